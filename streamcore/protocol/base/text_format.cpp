/*
 * Appends printf-style text to a string by formatting into a 256-byte stack buffer, and formats
 * again straight into the string when that is too small.
 */
#include "streamcore/protocol/base/text_format.h"

#include <cstdarg>
#include <cstdio>

namespace streamcore {

void AppendFormat(std::string& out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    out.append(line, static_cast<size_t>(n));
  } else if (n > 0) {
    const size_t at = out.size();
    // One byte beyond the text, since vsnprintf ends with a zero; the next resize drops it.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace streamcore
