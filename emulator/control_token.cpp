/*
 * Creates the random secret that control requests carry, stores it on disk and compares a sent
 * value with it. A failed generator gives an empty token, and ControlTokenMatches refuses that
 * even when the request's value is empty too.
 */
#include "control_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util.h"

namespace zekemu {

std::string MakeControlToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string token = Hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // The hex string is what lives on. OPENSSL_cleanse is used because a plain memset just before
  // the return could be optimised away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

bool WriteControlToken(const std::string& path, const std::string& token, std::string* error) {
  const size_t slash = path.rfind('/');
  // The folder is needed for the sync at the end: "a/b" gives "a", "/b" gives "/" and "b" gives
  // ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string tmp = path + ".tmp." + RandomHex(8);
  auto fail = [&](const std::string& what, int err) {
    *error = "cannot write the control token " + path + ": " + what + ": " + std::strerror(err);
    return false;
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(tmp, errno);
  const std::string text = token + "\n";
  // Keeps the first failure. Later steps are skipped once it is set, except close, which must run
  // in either case.
  int err = 0;
  // The umask may have taken bits away; the mode must be exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = errno;
  for (size_t off = 0; err == 0 && off < text.size();) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in.
      err = w < 0 ? errno : EIO;
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail("write", err);
  }
  // The rename itself survives a crash only once its folder is synced.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool ControlTokenMatches(std::string_view sent, std::string_view token) {
  // The length is no secret: every token has the same.
  return !token.empty() && sent.size() == token.size() &&
         CRYPTO_memcmp(sent.data(), token.data(), token.size()) == 0;
}

}  // namespace zekemu
