#include "common/helpers.h"

#include <climits>
#include <cstring>
#include <string>

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace common {

int IsValidDateTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                    unsigned second) {
  return year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
                 minute <= 59 && second <= 59
             ? 1
             : 0;
}

int IsValidPackedDateTime(platform::SystemTime time) {
  return IsValidDateTime(time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
                         time.wSecond);
}

int PerfCounterElapsed(int64_t& start, int restart, int unit) {
  const uint64_t frequency = platform::perfFrequency();
  if (frequency == 0) return 0;
  const int64_t now = static_cast<int64_t>(platform::perfCounter());
  if (restart) {
    start = now;
    return 1;
  }
  const uint64_t counts = now >= start ? static_cast<uint64_t>(now) - static_cast<uint64_t>(start)
                                       : static_cast<uint64_t>(start) - static_cast<uint64_t>(now);
  const uint64_t perUnit = unit == kElapsedSeconds        ? 1
                           : unit == kElapsedMilliseconds ? 1000
                                                          : 1000000;
  // Whole units without a floating-point detour: the old double-to-int cast was
  // undefined past INT_MAX microseconds (about 36 minutes).
  const unsigned __int128 units = static_cast<unsigned __int128>(counts) * perUnit / frequency;
  return units > INT_MAX ? INT_MAX : static_cast<int>(units);
}

int AnsiToWide(const char* text, char16_t* wide, size_t capacity) {
  if (!text || !wide) return 0;
  const std::u16string converted = platform::ansiToWide(text);
  if (converted.size() + 1 > capacity) return 0;
  std::memcpy(wide, converted.c_str(), (converted.size() + 1) * sizeof(char16_t));
  return 1;
}

int WideToAnsi(const char16_t* wide, char* text, size_t capacity) {
  if (!wide || !text) return 0;
  const std::string converted = platform::wideToAnsi(std::u16string_view(wide));
  if (converted.size() + 1 > capacity) return 0;
  std::memcpy(text, converted.c_str(), converted.size() + 1);
  return 1;
}

namespace {
int32_t scaled(int32_t value, float factor) {
  // Truncation toward zero, as the layouts were designed with; saturate so an
  // absurd factor cannot make the conversion undefined.
  const double product = static_cast<double>(value) * factor;
  if (!(product > INT32_MIN - 1.0)) return INT32_MIN;
  if (!(product < INT32_MAX + 1.0)) return INT32_MAX;
  return static_cast<int32_t>(product);
}
}  // namespace

int ScaleRectToScreen(Rect& rect, float xFactor, float yFactor) {
  rect.left = scaled(rect.left, xFactor);
  rect.right = scaled(rect.right, xFactor);
  rect.top = scaled(rect.top, yFactor);
  rect.bottom = scaled(rect.bottom, yFactor);
  return 1;
}

int GetModuleFolder(const void* moduleAddress, char* buffer, size_t capacity) {
  if (!moduleAddress || !buffer) return 0;
  const std::filesystem::path dir = platform::moduleDir(moduleAddress);
  if (dir.empty()) return 0;
  std::string folder = dir.string();
  if (folder.back() != '/') folder += '/';
  if (folder.size() + 1 > capacity) return 0;
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return 1;
}

}  // namespace common
