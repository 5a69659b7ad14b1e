// A most-significant-bit-first writer for hand-made bitstreams in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace visualdec_test {

class BitWriter {
 public:
  BitWriter& put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) putBit((value >> i) & 1);
    return *this;
  }
  // Bits written as a string of '0' and '1'; other characters are ignored.
  BitWriter& bits(const std::string& s) {
    for (char c : s)
      if (c == '0' || c == '1') putBit(c == '1');
    return *this;
  }
  BitWriter& bytes(std::initializer_list<uint8_t> b) {
    for (uint8_t v : b) put(v, 8);
    return *this;
  }
  // Pads to a byte boundary with a 0 and ones (MPEG-4 stuffing).
  BitWriter& stuff() {
    putBit(0);
    while (bit_) putBit(1);
    return *this;
  }
  std::vector<uint8_t> data() const {
    std::vector<uint8_t> d = buf_;
    return d;
  }

 private:
  void putBit(bool b) {
    if (bit_ == 0) buf_.push_back(0);
    if (b) buf_.back() |= static_cast<uint8_t>(0x80 >> bit_);
    bit_ = (bit_ + 1) & 7;
  }
  std::vector<uint8_t> buf_;
  int bit_ = 0;
};

struct VolParams {
  int width = 176;
  int height = 144;
  int resolution = 30000;
  int shape = 0;
  int verid = 1;
  bool quantType = false;
  std::vector<int> intraMatrix;  // loaded in zigzag order, ends with 0 when short
  bool scalability = false;
  bool interlaced = false;
  bool dataPartitioned = false;
};

// Visual object sequence, visual object and video object headers, then a layer.
inline std::vector<uint8_t> makeStreamHeaders(const VolParams& p) {
  BitWriter w;
  w.bytes({0, 0, 1, 0xB0, 0x01});                     // visual_object_sequence, profile
  w.bytes({0, 0, 1, 0xB5}).bits("0 0001 0").stuff();  // visual object: no id, video, no signal type
  w.bytes({0, 0, 1, 0x00});                           // video_object_start_code
  w.bytes({0, 0, 1, 0x20});                           // video_object_layer_start_code
  w.put(0, 1).put(1, 8);                              // random_accessible_vol, type
  if (p.verid != 1) {
    w.put(1, 1).put(p.verid, 4).put(1, 3);
  } else {
    w.put(0, 1);
  }
  w.put(1, 4);  // aspect ratio
  w.put(0, 1);  // vol_control_parameters
  w.put(p.shape, 2);
  w.put(1, 1).put(p.resolution, 16).put(1, 1);
  w.put(0, 1);  // fixed_vop_rate
  w.put(1, 1).put(p.width, 13).put(1, 1).put(p.height, 13).put(1, 1);
  w.put(p.interlaced, 1).put(1, 1);  // interlaced, obmc_disable
  w.put(0, p.verid == 1 ? 1 : 2);    // sprite_enable
  w.put(0, 1);                       // not_8_bit
  w.put(p.quantType, 1);
  if (p.quantType) {
    w.put(!p.intraMatrix.empty(), 1);
    for (int v : p.intraMatrix) w.put(v, 8);
    w.put(0, 1);
  }
  if (p.verid != 1) w.put(0, 1);  // quarter_sample
  w.put(1, 1);                    // complexity_estimation_disable
  w.put(1, 1);                    // resync_marker_disable
  w.put(p.dataPartitioned, 1);
  if (p.dataPartitioned) w.put(0, 1);
  if (p.verid != 1) w.put(0, 1).put(0, 1);
  w.put(p.scalability, 1);
  w.stuff();
  return w.data();
}

}  // namespace visualdec_test
