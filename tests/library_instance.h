// What the tests of process-wide state share: a library of the program loaded
// as the program loads it, the file a symbol resolves to, and the check that a
// library carries no copy of functions whose state must exist once a process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libtest {

// A library under test, by file (see the tests' CMake definitions).
struct Library {
  const char* name;
  const char* path;
};

// The libraries stay loaded until the process ends, as in the program: their
// intentionally immortal statics would read as leaks once unmapped.
inline void* load(const char* path) {
  return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

// The file that defines the symbol at `address`, or "".
inline std::string definingFile(void* address) {
  Dl_info info{};
  if (!address || !::dladdr(address, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

// Every symbol the file defines, demangled, local ones included.
inline std::vector<std::string> definedSymbols(const char* path) {
  std::vector<std::string> names;
  const std::string command = std::string("nm -C --defined-only '") + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    // "address type name"
    std::string_view text(line);
    const size_t first = text.find(' ');
    if (first == std::string_view::npos) continue;
    const size_t second = text.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view name = text.substr(second + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
    names.emplace_back(name);
  }
  ::pclose(pipe);
  return names;
}

// No library defines one of the stateful functions itself, not even as a
// hidden local copy (which dlsym would never show).
inline void expectNoOwnCopy(std::span<const Library> libraries,
                            std::span<const std::string_view> statefulFunctions) {
  for (const Library& lib : libraries) {
    SCOPED_TRACE(lib.name);
    const std::vector<std::string> symbols = definedSymbols(lib.path);
    ASSERT_FALSE(symbols.empty()) << "nm listed nothing for " << lib.path;
    for (const std::string& symbol : symbols)
      for (std::string_view stateful : statefulFunctions)
        EXPECT_NE(symbol.rfind(stateful, 0), 0u) << symbol;
  }
}

}  // namespace libtest
