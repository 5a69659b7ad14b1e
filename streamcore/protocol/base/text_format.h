// printf-style appending to a std::string, for the answer texts the protocol
// code composes from format texts of the devices' vocabulary.
#pragma once

#include <string>

namespace streamcore {

// Appends the formatted text whole, however long.
void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace streamcore
