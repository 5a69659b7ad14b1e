// The platform layer's process-wide state exists once however many of the
// program's libraries a process loads: each library reaches the one platform
// library instead of carrying a copy of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/time.h"

namespace {

// Functions that hold or reach state which must exist once per process: the
// clock's time scale, the sync monitor, the trace sink.
constexpr std::string_view kStatefulFunctions[] = {
    "platform::setTimeScale(double)", "platform::timeScale()",
    "platform::tickMs64()",           "platform::realWaitMs(unsigned int)",
    "platform::waitAny(std::span<",   "platform::Event::set()",
    "platform::setTraceSink(",
};

// The libraries under test, by file (see the test's CMake definitions).
struct Library {
  const char* name;
  const char* path;
};
const Library kLibraries[] = {
    {"capturehub", ORBIS_LIB_CAPTUREHUB},
    {"streamcore", ORBIS_LIB_STREAMCORE},
    {"viewhub", ORBIS_LIB_VIEWHUB},
    {"punchlink", ORBIS_LIB_PUNCHLINK},
};

// The libraries stay loaded until the process ends, as in the program: their
// intentionally immortal statics would read as leaks once unmapped.
void* load(const char* path) {
  return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

// The file that defines the symbol as `handle` resolves it, or "".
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

// No library of the program defines the platform's stateful functions itself,
// not even as hidden local copies (which dlsym would never show).
TEST(PlatformInstance, NoLibraryCarriesItsOwnCopy) {
  for (const Library& lib : kLibraries) {
    SCOPED_TRACE(lib.name);
    const std::vector<std::string> symbols = definedSymbols(lib.path);
    ASSERT_FALSE(symbols.empty()) << "nm listed nothing for " << lib.path;
    for (const std::string& symbol : symbols)
      for (std::string_view stateful : kStatefulFunctions)
        EXPECT_NE(symbol.rfind(stateful, 0), 0u) << symbol;
  }
}

// Two libraries loaded side by side: a time scale set through one is what the
// other's clock runs at.
TEST(PlatformInstance, TimeScaleSetThroughOneLibraryIsSeenInAnother) {
  void* recorder = load(ORBIS_LIB_CAPTUREHUB);
  ASSERT_NE(recorder, nullptr) << ::dlerror();
  void* engine = load(ORBIS_LIB_STREAMCORE);
  ASSERT_NE(engine, nullptr) << ::dlerror();

  // Mangled names of platform::setTimeScale(double), platform::timeScale()
  // and platform::realWaitMs(unsigned int).
  using SetScale = void (*)(double);
  using GetScale = double (*)();
  using RealWait = uint32_t (*)(uint32_t);
  auto setThroughRecorder =
      reinterpret_cast<SetScale>(::dlsym(recorder, "_ZN8platform12setTimeScaleEd"));
  auto scaleThroughEngine = reinterpret_cast<GetScale>(::dlsym(engine, "_ZN8platform9timeScaleEv"));
  auto waitThroughEngine =
      reinterpret_cast<RealWait>(::dlsym(engine, "_ZN8platform10realWaitMsEj"));
  ASSERT_NE(setThroughRecorder, nullptr);
  ASSERT_NE(scaleThroughEngine, nullptr);
  ASSERT_NE(waitThroughEngine, nullptr);

  // Both resolve into one platform library, neither into the library itself.
  const std::string setFile = definingFile(reinterpret_cast<void*>(setThroughRecorder));
  const std::string getFile = definingFile(reinterpret_cast<void*>(scaleThroughEngine));
  EXPECT_EQ(setFile, getFile);
  EXPECT_NE(setFile.find("orbisplatform"), std::string::npos) << setFile;

  setThroughRecorder(50.0);
  EXPECT_EQ(scaleThroughEngine(), 50.0);
  EXPECT_EQ(waitThroughEngine(30000), 600u);
  // And this test's own view of the platform is the same one.
  EXPECT_EQ(platform::timeScale(), 50.0);
  platform::setTimeScale(1.0);
  EXPECT_EQ(scaleThroughEngine(), 1.0);
  EXPECT_EQ(waitThroughEngine(30000), 30000u);
}

}  // namespace
