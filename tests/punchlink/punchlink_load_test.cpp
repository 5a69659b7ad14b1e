// The shared library initialises itself when it is loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "punchlink/punchlink.h"

TEST(PunchlinkLoad, LoadingInitialisesTheLibrary) {
  EXPECT_EQ(DLL_NATSocket_Init(1), NATT_ALREADY_INIT);
  // The log went to the per-user state folder given to this test, privately.
  const char* state = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(state, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((std::filesystem::path(state) / "orbisview" / "NATT_DBG.dbg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DLL_NATSocket_DeInit(), NATT_DEINIT_OK);
  EXPECT_EQ(DLL_NATSocket_CloseNATSocket(), NATT_NOT_INITIALIZED);
}
