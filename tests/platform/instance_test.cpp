// The platform layer's process-wide state exists once however many of the
// program's libraries a process loads: each library reaches the one platform
// library instead of carrying a copy of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "library_instance.h"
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

const libtest::Library kLibraries[] = {
    {"capturehub", ORBIS_LIB_CAPTUREHUB},
    {"streamcore", ORBIS_LIB_STREAMCORE},
    {"viewhub", ORBIS_LIB_VIEWHUB},
    {"punchlink", ORBIS_LIB_PUNCHLINK},
};

// No library of the program defines the platform's stateful functions itself,
// not even as hidden local copies (which dlsym would never show).
TEST(PlatformInstance, NoLibraryCarriesItsOwnCopy) {
  libtest::expectNoOwnCopy(kLibraries, kStatefulFunctions);
}

// Two libraries loaded side by side: a time scale set through one is what the
// other's clock runs at.
TEST(PlatformInstance, TimeScaleSetThroughOneLibraryIsSeenInAnother) {
  void* recorder = libtest::load(ORBIS_LIB_CAPTUREHUB);
  ASSERT_NE(recorder, nullptr) << ::dlerror();
  void* engine = libtest::load(ORBIS_LIB_STREAMCORE);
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
  const std::string setFile = libtest::definingFile(reinterpret_cast<void*>(setThroughRecorder));
  const std::string getFile = libtest::definingFile(reinterpret_cast<void*>(scaleThroughEngine));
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
