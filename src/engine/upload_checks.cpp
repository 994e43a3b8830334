#include "engine/upload_checks.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "assist/files.h"
#include "assist/gofmt.h"

namespace engine {

using assist::Error;

bool etagMatchesMd5(const std::string& etag, const std::string& md5Hex) {
  std::string plain = etag;
  if (plain.size() >= 2 && plain.front() == '"' && plain.back() == '"')
    plain = plain.substr(1, plain.size() - 2);
  if (plain.size() != 32 || md5Hex.size() != 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned char a = static_cast<unsigned char>(plain[i]);
    const unsigned char b = static_cast<unsigned char>(md5Hex[i]);
    if (!std::isxdigit(a) || std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

Error checkSourceChangedForUpload(LocalFiles& files, const std::string& path, const struct stat& planned,
                                  std::atomic<int32_t>* abortFlag) {
  const auto setAbort = [abortFlag] {
    if (!abortFlag) return;
    int32_t expected = 0;
    abortFlag->compare_exchange_strong(expected, 1);
  };
  struct stat st {};
  if (files.statPath(path.c_str(), &st, true) != 0) {
    setAbort();
    return Error::New(assist::Sprintf("Source file [%s] doesnot exist", path));
  }
  if (st.st_size != planned.st_size || st.st_mtim.tv_sec != planned.st_mtim.tv_sec ||
      st.st_mtim.tv_nsec != planned.st_mtim.tv_nsec) {
    setAbort();
    return Error::New(assist::Sprintf("Source file [%s] changed", path));
  }
  return Error();
}

Error checkHeldSourceChangedForUpload(LocalFiles& files, int fd, const std::string& name,
                                      const struct stat& planned, std::atomic<int32_t>* abortFlag) {
  struct stat st {};
  Error err;
  if (files.statOf(fd, &st) != 0) {
    err = assist::MakeOsError("stat", name, errno);
  } else if (st.st_size != planned.st_size || st.st_mtim.tv_sec != planned.st_mtim.tv_sec ||
             st.st_mtim.tv_nsec != planned.st_mtim.tv_nsec) {
    err = Error::New(assist::Sprintf("Source file [%s] changed", name));
  }
  if (err && abortFlag) {
    int32_t expected = 0;
    abortFlag->compare_exchange_strong(expected, 1);
  }
  return err;
}

}  // namespace engine
