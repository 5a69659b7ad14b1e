// A record's layout on the wire, written once: its fields in wire order, each
// with its offset. The encoder and the decoder of the record both walk the same
// table, and a compile-time check makes sure the offsets leave no gap and no
// overlap and end at the record's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "punchlink/wire_bytes.h"

namespace punchlink::wire {

template <class Record, class T>
struct Field {
  constexpr Field(T Record::*m, size_t at) : member(m), offset(at) {}
  T Record::*member;
  size_t offset;
  static constexpr size_t size = sizeof(T);
};

// True when the fields follow each other without gap or overlap from offset 0
// and end at `recordSize`.
template <class Layout>
constexpr bool coversRecord(const Layout& layout, size_t recordSize) {
  size_t at = 0;
  bool contiguous = true;
  std::apply(
      [&](const auto&... f) { ((contiguous = contiguous && f.offset == at, at += f.size), ...); },
      layout);
  return contiguous && at == recordSize;
}

// Numbers are little-endian; texts are zero-terminated inside their fields,
// cut to fit on the way out and terminated on the way in, whatever the peer sent.
inline void putField(uint8_t* out, int32_t v) {
  common::putLeI32(out, v);
}
inline void putField(uint8_t* out, uint32_t v) {
  common::putLe32(out, v);
}
template <size_t N>
void putField(uint8_t* out, const char (&text)[N]) {
  putText(out, text);
}
inline void getField(const uint8_t* in, int32_t& v) {
  v = common::getLeI32(in);
}
inline void getField(const uint8_t* in, uint32_t& v) {
  v = common::getLe32(in);
}
template <size_t N>
void getField(const uint8_t* in, char (&text)[N]) {
  getText(text, in);
}

template <class Record, class Layout>
void encodeWith(const Layout& layout, const Record& record, uint8_t* out) {
  std::apply([&](const auto&... f) { (putField(out + f.offset, record.*(f.member)), ...); },
             layout);
}

// False, leaving the record as it was, when fewer than sizeof(Record) bytes
// are given.
template <class Record, class Layout>
bool decodeWith(const Layout& layout, std::span<const uint8_t> in, Record& record) {
  if (in.size() < sizeof(Record)) return false;
  std::apply([&](const auto&... f) { (getField(in.data() + f.offset, record.*(f.member)), ...); },
             layout);
  return true;
}

}  // namespace punchlink::wire
