// Where the checkpoint of a ranged download lives, and the lock that keeps
// two runs off one checkpoint.
//
// A download's checkpoint is named by the object and by the local file it
// makes: two destinations of one object have two checkpoints, each naming
// its own temporary file, so a download to one never drops the other's (and
// `clear -d` finds both). Checkpoints named by the object alone, as earlier
// versions wrote them, are still found: `clear -d` clears them like any
// other, and a download to the destination such a checkpoint names takes it
// up (see takeUpOldDownloadCheckpoint).
//
// While a run downloads into a checkpoint it holds an advisory lock on a
// lock file of that checkpoint ("<checkpointDir>/download-locks/<name>.lock").
// The lock is the operating system's (flock), so a killed run holds nothing;
// the file itself is removed by whoever held the lock last.
#pragma once

#include <string>

#include "assist/error.h"
#include "engine/local_files.h"

namespace engine {

// "<checkpointDir>/download/<md5hex>.txt" for `bucket`/`key` (of
// `versionId`) downloaded to the absolute path `destination`.
std::string getDownloadCheckpointFile(const std::string& checkpointDir, const std::string& bucket,
                                      const std::string& key, const std::string& versionId,
                                      const std::string& destination);

// The lock file of the download checkpoint at `cpPath`.
std::string downloadLockFile(const std::string& cpPath);

// An exclusive advisory lock on a lock file, held until the object goes; the
// file is then removed (under the lock, so a waiting run that opened it
// notices and takes a new one).
class DownloadLock {
 public:
  DownloadLock() = default;
  ~DownloadLock();
  DownloadLock(DownloadLock&& other) noexcept;
  DownloadLock& operator=(DownloadLock&& other) noexcept;
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;

  // Takes the lock at `path` without waiting (its folder is made as
  // needed). `busy` tells whether another holder has it; the lock is then
  // not held and no error is returned.
  static assist::Error TryAcquire(LocalFiles& files, const std::string& path, DownloadLock& lock, bool& busy);

  bool held() const { return fd_ >= 0; }
  // Gives the lock up now and removes its file.
  void Release();

 private:
  LocalFiles* files_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

// With no checkpoint at `cpPath` yet, a checkpoint of the same object under
// the name earlier versions gave it (`oldPath`, named by the object alone)
// that names `destination` is moved to `cpPath`, so that its download
// resumes. One for another destination, or one that does not load, stays
// where it is. Call it holding the lock of `cpPath`.
void takeUpOldDownloadCheckpoint(LocalFiles& files, const std::string& oldPath, const std::string& cpPath,
                                 const std::string& destination);

}  // namespace engine
