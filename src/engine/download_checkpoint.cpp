/*
 * Names the checkpoint of a ranged download, guards it with a lock file and moves a checkpoint
 * from its older name to the new one. The lock's path is worked out from the checkpoint's path, so
 * runs that arrive at the same checkpoint contend for the same lock. The lock comes first and the
 * move after it, because looking whether the new name is free and renaming onto it are separate
 * steps that a second run could come between. A lock object owns one descriptor, and -1 marks it
 * as holding nothing.
 */
#include "engine/download_checkpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/text.h"
#include "engine/checkpoint.h"

namespace engine {

using assist::Error;

std::string getDownloadCheckpointFile(const std::string& checkpointDir, const std::string& bucket,
                                      const std::string& key, const std::string& versionId,
                                      const std::string& destination) {
  // The object's name as before, then the destination after a byte that no
  // path holds, so that no two pairs give one text.
  std::string text = checkpointObjectText(bucket, key, versionId);
  text += '\0';
  text += destination;
  return assist::Sprintf("%s/download/%s.txt", checkpointDir, assist::HexMd5(text));
}

std::string downloadLockFile(const std::string& cpPath) {
  std::string name = assist::BaseName(cpPath);
  // "/c/download/ab.txt" becomes "/c/download-locks/ab.lock": the suffix goes here, and the two
  // DirName calls below climb from the file past "download".
  if (name.ends_with(".txt")) name.resize(name.size() - 4);
  const std::string folder = assist::DirName(assist::DirName(cpPath));
  return folder + "/download-locks/" + name + ".lock";
}

DownloadLock::~DownloadLock() {
  Release();
}

// The source is left with -1, so its destructor returns early and does not remove a lock file that
// now belongs to this object.
DownloadLock::DownloadLock(DownloadLock&& other) noexcept
    : files_(other.files_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DownloadLock& DownloadLock::operator=(DownloadLock&& other) noexcept {
  if (this != &other) {
    Release();
    files_ = other.files_;
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error DownloadLock::TryAcquire(LocalFiles& files, const std::string& path, DownloadLock& lock, bool& busy) {
  busy = false;
  lock.Release();
  if (Error err = files.makeFolders(assist::DirName(path), 0750)) return err;
  // A holder removes the file before it lets go: a lock taken on a file no
  // longer at the path guards nothing, and is taken again on a new one.
  for (int round = 0; round < 100; ++round) {
    // O_CLOEXEC matters to the lock itself: flock belongs to the open file, so a program started
    // with the descriptor would keep the lock after this run closed it.
    const int fd = files.openPath(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return assist::MakeOsError("open", path, errno);
    int rc;
    do {
      rc = files.lock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int code = errno;
      files.close(fd);
      if (code == EWOULDBLOCK) {
        busy = true;
        return Error();
      }
      return assist::MakeOsError("lock", path, code);
    }
    struct stat held {};
    struct stat named {};
    // Example: this run opens inode 7 while another holds it, the holder unlinks and closes it,
    // and the lock on 7 then succeeds. If the path now names inode 9, or nothing, the numbers
    // differ and the next round opens the path again.
    if (files.statOf(fd, &held) == 0 && files.statPath(path.c_str(), &named, false) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      lock.files_ = &files;
      lock.fd_ = fd;
      lock.path_ = path;
      return Error();
    }
    files.close(fd);
  }
  return Error::New(assist::Sprintf("Cannot take the lock [%s]", path));
}

void DownloadLock::Release() {
  if (fd_ < 0) return;
  if (files_->unlinkPath(path_.c_str()) != 0 && errno != ENOENT) {
    assist::DoLog(assist::Level::WARN, "Remove lock file [%s] failed, %s", path_,
                  assist::MakeOsError("remove", path_, errno).Text());
  }
  files_->close(fd_);
  fd_ = -1;
}

void takeUpOldDownloadCheckpoint(LocalFiles& files, const std::string& oldPath, const std::string& cpPath,
                                 const std::string& destination) {
  struct stat st {};
  // Only ENOENT proves the new name free. After another stat failure a checkpoint may still be
  // there, and the rename below would replace it.
  if (oldPath == cpPath || files.statPath(cpPath.c_str(), &st, false) == 0 || errno != ENOENT) return;
  if (files.statPath(oldPath.c_str(), &st, false) != 0 || !S_ISREG(st.st_mode)) return;
  DownloadFileCheckpoint old;
  const CheckpointLoad load = loadCheckpoint(files, oldPath, old);
  if (load.status != CheckpointLoad::Status::Loaded || old.FileUrl != destination) return;
  if (files.renamePath(oldPath.c_str(), cpPath.c_str()) != 0) {
    assist::DoLog(assist::Level::WARN, "Move checkpoint file [%s] to [%s] failed, %s", oldPath, cpPath,
                  assist::MakeOsError("rename", oldPath, errno).Text());
    return;
  }
  assist::DoLog(assist::Level::DEBUG, "Take up checkpoint file [%s] as [%s]", oldPath, cpPath);
}

}  // namespace engine
