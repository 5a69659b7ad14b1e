# cmake -P GenerateStrings.cmake IN=<strings.txt> OUT=<strings.h>
# Turns the program's text list (name, string-table number, text; tab-separated)
# into a header of constants and the numbered string table.
file(STRINGS ${IN} lines ENCODING UTF-8)
set(constants "")
set(table "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z0-9]+)\t([0-9]+)\t(.*)$")
    message(FATAL_ERROR "bad line in ${IN}: ${line}")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(id ${CMAKE_MATCH_2})
  string(REPLACE "\\" "\\\\" text "${CMAKE_MATCH_3}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(APPEND constants "inline constexpr std::string_view ${name} = \"${text}\";\n")
  if(NOT id EQUAL 0)
    string(APPEND table "    StringTableEntry{${id}, ${name}},\n")
  endif()
endforeach()
set(content "// Generated from app/shell/strings.txt by the build. Do not edit.
#pragma once

#include <array>
#include <string_view>

namespace shell::text {

${constants}
struct StringTableEntry {
  int id;
  std::string_view text;
};

inline constexpr auto kStringTable = std::to_array<StringTableEntry>({
${table}});

// The string-table text of `id`; empty for an unknown id.
constexpr std::string_view LoadString(int id) {
  for (const auto& e : kStringTable)
    if (e.id == id) return e.text;
  return {};
}

}  // namespace shell::text
")
file(WRITE ${OUT}.tmp "${content}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
