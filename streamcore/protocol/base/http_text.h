// Reading HTTP answer heads from devices, shared by every client of the library:
// one tolerant Content-Length reader, case-insensitive header names, every scan
// bounded by the bytes actually held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace streamcore {

// Offset just past the first "\r\n\r\n", or npos when the head has not ended.
size_t FindHeadEnd(std::string_view bytes);

// The number between the first and the second blank of the status line; nullopt
// when the line holds no such number.
std::optional<int> ParseHttpStatus(std::string_view head);

// The value of the first header line named Content-Length (any case, blanks or
// tabs allowed around the colon and the value). nullopt when there is no such
// line or its value is not a plain decimal number that fits 32 bits.
std::optional<uint32_t> FindContentLength(std::string_view head);

// The value of the first header line named `name` (case ignored), blanks
// trimmed; nullopt when absent. Only lines before the blank line count.
std::optional<std::string_view> FindHeaderValue(std::string_view head, std::string_view name);

// True when the head carries a Server header whose value begins with the maker
// word (case ignored): such devices start every answer with a status head.
bool HasMakerBanner(std::string_view head);
// The maker word of the Server banner; a setting, "KELMAR" unless changed.
void SetMakerServerWord(std::string_view word);
std::string MakerServerWord();

// HTTP or RTSP status to the library's error code (401 gives -8, unknown -100).
int HttpStatusToError(int status);

// Carriage return or line feed would end a request line or header early.
bool HasLineBreak(std::string_view text);

// A fixed-width text of a record: up to its first NUL and never past its width,
// so a field written to its full width does not run into the next one.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}
// True when the text fills its whole width with no NUL: not a usable text.
template <size_t N>
bool FieldUnterminated(const char (&field)[N]) {
  return strnlen(field, N) == N;
}

// Decimal value at the start of a device's answer text, like the devices' own
// atoi: blanks (space, tab) skipped, one sign, then digits up to the first other
// character; 0 when no digit follows. A value past 2147483647 stays there, so a
// negative one stops at -2147483647.
int32_t LeadingNumber(std::string_view text);

// The text up to its first blank (space or tab).
std::string_view FirstWord(std::string_view text);

// Copies a text into a fixed-width record field, cut to leave room for the NUL,
// and zeroes the rest of the field.
template <size_t N>
void CopyFieldText(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// Body status of a device answer: lines end at "\n". A first line not beginning
// with "0" gives its integer value; "0" followed by a line beginning "OK" (any
// case) gives 1; "0" followed by anything else gives 0.
int DeviceAnswerStatus(std::string_view body);

}  // namespace streamcore
