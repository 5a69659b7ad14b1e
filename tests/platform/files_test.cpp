#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

using namespace platform;
namespace fs = std::filesystem;

TEST(Folders, DataAndStateFoldersFollowTheEnvironment) {
  fs::path root = fs::temp_directory_path() / ("orbis_files_" + std::to_string(getpid()));
  setenv("ORBISVIEW_DATA_DIR", (root / "data").c_str(), 1);
  EXPECT_EQ(programDataDir(), root / "data");
  EXPECT_TRUE(fs::is_directory(root / "data"));
  unsetenv("ORBISVIEW_DATA_DIR");
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  EXPECT_EQ(programDataDir(), root / "orbisview");
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  fs::path state = userStateDir();
  EXPECT_EQ(state, root / "state" / "orbisview");
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  fs::remove_all(root);
  EXPECT_FALSE(moduleDir(reinterpret_cast<const void*>(&programDataDir)).empty());
}
