// The protocol core's process-wide state exists once however many of the
// program's libraries a process loads: the live engine and the download library
// both reach the one protocol library instead of each carrying a copy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "library_instance.h"

namespace {

// Functions that hold or reach state which must exist once per process: the
// connect through NAT traversal (installed by the download library, used by
// every connection of the live engine) and the maker word of the HTTP texts.
constexpr std::string_view kStatefulFunctions[] = {
    "streamcore::SetNatConnector(", "streamcore::SocketAPI::connect(",
    "streamcore::SocketAPI::bind(", "streamcore::SetMakerServerWord(",
    "streamcore::MakerServerWord(",
};

const libtest::Library kLibraries[] = {
    {"streamcore", ORBIS_LIB_STREAMCORE},
    {"replaycore", ORBIS_LIB_REPLAYCORE},
};

// Mangled streamcore::SetNatConnector(int (*)(int, const char*, unsigned short, int)).
constexpr char kSetNatConnector[] = "_ZN10streamcore15SetNatConnectorEPFiiPKctiE";

// Neither library defines the protocol's stateful functions itself, not even as
// hidden local copies (which dlsym would never show).
TEST(ProtocolInstance, NoLibraryCarriesItsOwnCopy) {
  libtest::expectNoOwnCopy(kLibraries, kStatefulFunctions);
}

// Both libraries loaded side by side resolve the connector's installer to one
// function in one protocol library: what the download library installs is what
// the live engine's connections use.
TEST(ProtocolInstance, BothLibrariesReachOneNatConnector) {
  void* engine = libtest::load(ORBIS_LIB_STREAMCORE);
  ASSERT_NE(engine, nullptr) << ::dlerror();
  void* replay = libtest::load(ORBIS_LIB_REPLAYCORE);
  ASSERT_NE(replay, nullptr) << ::dlerror();

  void* throughEngine = ::dlsym(engine, kSetNatConnector);
  void* throughReplay = ::dlsym(replay, kSetNatConnector);
  ASSERT_NE(throughEngine, nullptr);
  ASSERT_NE(throughReplay, nullptr);
  EXPECT_EQ(throughEngine, throughReplay);
  const std::string file = libtest::definingFile(throughEngine);
  EXPECT_NE(file.find("orbisprotocol"), std::string::npos) << file;
}

}  // namespace
