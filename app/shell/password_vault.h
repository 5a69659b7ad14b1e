// Device passwords in Device.xml are never stored in the clear: they are sealed
// with a per-user key (libsodium's secretbox) kept in a file of mode 0600 in the
// user's configuration folder, and stored as the text "sbx1:" followed by the
// base64 of nonce and sealed bytes. A value without the tag is a legacy clear
// password: it loads as it is and is sealed at the next save. A tagged value
// that does not open (another user's key, a damaged file) is taken as the
// password text itself, as the device list has always read unreadable values.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

class PasswordVault {
 public:
  // The key is read from `keyFile`, or created there when the file is missing.
  explicit PasswordVault(std::filesystem::path keyFile);

  bool HasKey() const { return hasKey_; }
  // The stored form of a password; empty when there is no usable key (the
  // password is then not written at all rather than written in the clear).
  std::string Protect(std::string_view password) const;
  // The password of a stored value. `wasSealed` tells whether it was sealed text.
  std::string Unprotect(std::string_view stored, bool* wasSealed = nullptr) const;

  static bool IsSealed(std::string_view stored);

 private:
  bool loadOrCreateKey();
  std::filesystem::path keyFile_;
  std::array<unsigned char, 32> key_{};
  bool hasKey_ = false;
};

}  // namespace shell
