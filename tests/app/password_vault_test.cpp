/*
 * Seals and opens text with key files in a temporary folder per test: text that cannot be opened
 * comes back unchanged, while sealing without an accepted key yields an empty string.
 */
#include "app/shell/password_vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_test_support.h"

namespace {
using namespace shell;
using apptest::TempDir;
using apptest::writeFile;

TEST(PasswordVault, SealsWithAPrivateKeyAndOpensAgain) {
  TempDir dir;
  PasswordVault vault(dir.path / "key");
  ASSERT_TRUE(vault.HasKey());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string sealed = vault.Protect("s3cret");
  EXPECT_TRUE(PasswordVault::IsSealed(sealed));
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_NE(vault.Protect("s3cret"), sealed) << "a fresh nonce every time";
  bool wasSealed = false;
  EXPECT_EQ(vault.Unprotect(sealed, &wasSealed), "s3cret");
  EXPECT_TRUE(wasSealed);
  // A second vault on the same path has to pick up the existing key; a newly made one could not
  // open this text.
  EXPECT_EQ(PasswordVault(dir.path / "key").Unprotect(sealed), "s3cret") << "the key persists";
  EXPECT_EQ(vault.Unprotect(vault.Protect("")), "");
}

TEST(PasswordVault, UnsealedOrForeignValuesAreTakenAsTheyAre) {
  TempDir dir;
  PasswordVault mine(dir.path / "mine");
  PasswordVault other(dir.path / "other");
  // Starts true so the check below proves that Unprotect clears the flag.
  bool wasSealed = true;
  EXPECT_EQ(mine.Unprotect("plain", &wasSealed), "plain");
  EXPECT_FALSE(wasSealed);
  const std::string foreign = other.Protect("x");
  EXPECT_EQ(mine.Unprotect(foreign, &wasSealed), foreign);
  EXPECT_FALSE(wasSealed);
  EXPECT_EQ(mine.Unprotect("sbx1:not base64!"), "sbx1:not base64!");
  EXPECT_EQ(mine.Unprotect("sbx1:"), "sbx1:");
}

TEST(PasswordVault, AKeyOthersCanReadIsRefused) {
  TempDir dir;
  // The chmod sets 0644 whatever the umask made of the new file, so group and others can read it.
  writeFile(dir.path / "key", std::string(32, 'k'));
  ::chmod((dir.path / "key").c_str(), 0644);
  PasswordVault vault(dir.path / "key");
  EXPECT_FALSE(vault.HasKey());
  EXPECT_EQ(vault.Protect("secret"), "") << "never written in the clear";
}

}  // namespace
