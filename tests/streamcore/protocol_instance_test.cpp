// The protocol core's process-wide state exists once however many of the
// program's libraries a process loads: the live engine and the download library
// both reach the one protocol library instead of each carrying a copy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Functions that hold or reach state which must exist once per process: the
// connect through NAT traversal (installed by the download library, used by
// every connection of the live engine) and the maker word of the HTTP texts.
constexpr std::string_view kStatefulFunctions[] = {
    "streamcore::SetNatConnector(", "streamcore::SocketAPI::connect(",
    "streamcore::SocketAPI::bind(", "streamcore::SetMakerServerWord(",
    "streamcore::MakerServerWord(",
};

struct Library {
  const char* name;
  const char* path;
};
const Library kLibraries[] = {
    {"streamcore", ORBIS_LIB_STREAMCORE},
    {"replaycore", ORBIS_LIB_REPLAYCORE},
};

// Mangled streamcore::SetNatConnector(int (*)(int, const char*, unsigned short, int)).
constexpr char kSetNatConnector[] = "_ZN10streamcore15SetNatConnectorEPFiiPKctiE";

// The libraries stay loaded until the process ends, as in the program.
void* load(const char* path) {
  return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

std::string definingFile(void* address) {
  Dl_info info{};
  if (!address || !::dladdr(address, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

std::vector<std::string> definedSymbols(const char* path) {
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

// Neither library defines the protocol's stateful functions itself, not even as
// hidden local copies (which dlsym would never show).
TEST(ProtocolInstance, NoLibraryCarriesItsOwnCopy) {
  for (const Library& lib : kLibraries) {
    SCOPED_TRACE(lib.name);
    const std::vector<std::string> symbols = definedSymbols(lib.path);
    ASSERT_FALSE(symbols.empty()) << "nm listed nothing for " << lib.path;
    for (const std::string& symbol : symbols)
      for (std::string_view stateful : kStatefulFunctions)
        EXPECT_NE(symbol.rfind(stateful, 0), 0u) << symbol;
  }
}

// Both libraries loaded side by side resolve the connector's installer to one
// function in one protocol library: what the download library installs is what
// the live engine's connections use.
TEST(ProtocolInstance, BothLibrariesReachOneNatConnector) {
  void* engine = load(ORBIS_LIB_STREAMCORE);
  ASSERT_NE(engine, nullptr) << ::dlerror();
  void* replay = load(ORBIS_LIB_REPLAYCORE);
  ASSERT_NE(replay, nullptr) << ::dlerror();

  void* throughEngine = ::dlsym(engine, kSetNatConnector);
  void* throughReplay = ::dlsym(replay, kSetNatConnector);
  ASSERT_NE(throughEngine, nullptr);
  ASSERT_NE(throughReplay, nullptr);
  EXPECT_EQ(throughEngine, throughReplay);
  const std::string file = definingFile(throughEngine);
  EXPECT_NE(file.find("orbisprotocol"), std::string::npos) << file;
}

}  // namespace
