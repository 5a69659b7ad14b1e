/*
 * Turns device passwords into tagged text and back with one symmetric key held in a file. The
 * constructor tries once to load or create the key, and the result steers the rest: without a key,
 * Protect returns empty text and Unprotect hands its input back. Both sides share one layout,
 * nonce first and then the sealed bytes, so a change to either must be matched in the other.
 */
#include "app/shell/password_vault.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "app/shell/warnings.h"

namespace shell {
namespace {

constexpr std::string_view kTag = "sbx1:";
// The vault's key array is declared with a literal 32, while libsodium reads this many bytes from
// it.
static_assert(crypto_secretbox_KEYBYTES == 32);

// Loops because read may return fewer bytes than asked; end of file before `size` bytes counts as
// failure.
bool readExactly(int fd, unsigned char* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PasswordVault::PasswordVault(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. It runs first because creating a key draws random bytes.
  hasKey_ = sodium_init() >= 0 && loadOrCreateKey();
  if (!hasKey_)
    Warn("no usable device password key in %s; passwords are not saved", keyFile_.c_str());
}

bool PasswordVault::loadOrCreateKey() {
  int fd = ::open(keyFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    // A key that others can read protects nothing: refuse it.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
                    (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(key_.size()) &&
                    readExactly(fd, key_.data(), key_.size());
    ::close(fd);
    return ok;
  }
  // Only a missing file leads to a new key. A link fails with ELOOP because of O_NOFOLLOW and ends
  // here.
  if (errno != ENOENT) return false;
  // O_EXCL keeps an existing key from being overwritten, which would leave passwords sealed under
  // it unopenable.
  fd = ::open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Another instance may have created it a moment ago.
    if (errno == EEXIST) return loadOrCreateKey();
    return false;
  }
  randombytes_buf(key_.data(), key_.size());
  bool ok = ::write(fd, key_.data(), key_.size()) == static_cast<ssize_t>(key_.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  // A partial file would fail the size check at each later start; once it is removed, the next
  // start can create a key again.
  if (!ok) ::unlink(keyFile_.c_str());
  return ok;
}

bool PasswordVault::IsSealed(std::string_view stored) {
  return stored.substr(0, kTag.size()) == kTag;
}

std::string PasswordVault::Protect(std::string_view password) const {
  if (!hasKey_) return {};
  // An 8-byte password needs 24 + 16 + 8 = 48 bytes.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 password.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                        nonce, key_.data());
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_ENCODED_LEN(box.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), variant);
  // The encoded length counts the terminating NUL: 48 bytes give 65, cut here to 64 characters.
  text.resize(std::char_traits<char>::length(text.c_str()));
  return std::string(kTag) + text;
}

std::string PasswordVault::Unprotect(std::string_view stored, bool* wasSealed) const {
  if (wasSealed) *wasSealed = false;
  if (!IsSealed(stored) || !hasKey_) return std::string(stored);
  const std::string_view text = stored.substr(kTag.size());
  if (text.empty()) return std::string(stored);
  // Decoded base64 is shorter than its text, so the text's length is room enough.
  std::vector<unsigned char> box(text.size());
  size_t boxSize = 0;
  if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &boxSize,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      boxSize < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::string(stored);
  // With 48 decoded bytes this is 24, leaving 8 for the password; the length check above keeps
  // both subtractions from wrapping.
  const size_t sealedSize = boxSize - crypto_secretbox_NONCEBYTES;
  std::string clear(sealedSize - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                 box.data() + crypto_secretbox_NONCEBYTES, sealedSize, box.data(),
                                 key_.data()) != 0)
    return std::string(stored);
  if (wasSealed) *wasSealed = true;
  return clear;
}

}  // namespace shell
