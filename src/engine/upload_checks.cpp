#include "engine/upload_checks.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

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

namespace {

// Whether the file system of `fd` says it may number one file anew while
// the file stays: FUSE (fuse and fuseblk alike) and CIFS/SMB2. An answer it
// cannot give keeps the inode number in the check.
bool renumbersFiles(LocalFiles& files, int fd) {
  struct statfs fs {};
  if (files.fileSystemKindOf(fd, &fs) != 0) return false;
  const auto kind = static_cast<uint32_t>(fs.f_type);
  return kind == FUSE_SUPER_MAGIC || kind == CIFS_SUPER_MAGIC || kind == SMB2_SUPER_MAGIC;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void raiseAbort(std::atomic<int32_t>* abortFlag) {
  if (!abortFlag) return;
  int32_t expected = 0;
  abortFlag->compare_exchange_strong(expected, 1);
}

}  // namespace

bool keptSizeAndTime(const struct stat& st, const struct stat& planned) {
  return st.st_size == planned.st_size && sameTime(st.st_mtim, planned.st_mtim);
}

bool keepsPlannedState(const struct stat& now, const struct stat& planned) {
  if (!keptSizeAndTime(now, planned)) return false;
  // A name that goes or comes moves the change time too, and so does the
  // rename of any name of a file with several (which a run archiving its
  // other name makes itself).
  if (now.st_nlink != planned.st_nlink || planned.st_nlink > 1) return true;
  return sameTime(now.st_ctim, planned.st_ctim);
}

bool isPlannedSource(LocalFiles& files, int fd, const struct stat& planned, const struct stat& opened) {
  if (opened.st_dev != planned.st_dev || !keepsPlannedState(opened, planned)) return false;
  if (opened.st_ino == planned.st_ino) return true;
  return renumbersFiles(files, fd) && sameTime(opened.st_ctim, planned.st_ctim);
}

Error checkSourceChangedForUpload(LocalFiles& files, const std::string& path, const struct stat& planned,
                                  std::atomic<int32_t>* abortFlag) {
  struct stat st {};
  if (files.statPath(path.c_str(), &st, true) != 0) {
    raiseAbort(abortFlag);
    return Error::New(assist::Sprintf("Source file [%s] doesnot exist", path));
  }
  if (!keptSizeAndTime(st, planned)) {
    raiseAbort(abortFlag);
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
  } else if (!keepsPlannedState(st, planned)) {
    err = Error::New(assist::Sprintf("Source file [%s] changed", name));
  }
  if (err) raiseAbort(abortFlag);
  return err;
}

}  // namespace engine
