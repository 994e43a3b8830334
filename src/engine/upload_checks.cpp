/*
 * Compares a source file's present status with the one its upload planned from, by path or through
 * an open descriptor. Both checks return an empty Error on a match; on a failure they raise the
 * caller's abort flag, if given, before returning the error.
 */
#include "engine/upload_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "assist/files.h"
#include "assist/gofmt.h"

namespace engine {

using assist::Error;

namespace {

void raiseAbort(std::atomic<int32_t>* abortFlag) {
  if (!abortFlag) return;
  int32_t expected = 0;
  // A flag that is already nonzero keeps its value, so a later or concurrent failure changes
  // nothing.
  abortFlag->compare_exchange_strong(expected, 1);
}

}  // namespace

Error checkSourceChangedForUpload(LocalFiles& files, const std::string& path, const struct stat& planned,
                                  std::atomic<int32_t>* abortFlag) {
  struct stat st {};
  // Any stat failure, a denied permission included, gets this one text, since errno is not
  // consulted.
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
    // errno has to be read before another call can overwrite it.
    err = assist::MakeOsError("stat", name, errno);
  } else if (!keptSizeAndTime(st, planned)) {
    err = Error::New(assist::Sprintf("Source file [%s] changed", name));
  }
  if (err) raiseAbort(abortFlag);
  return err;
}

}  // namespace engine
