#include "engine/archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "assist/files.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/wildcard.h"
#include "engine/upload_checks.h"

namespace engine {

using assist::Error;

namespace {

// Whether `at`, the status of a name, is the file the upload read (the one
// `reference.fd` holds) in the state it was planned in: after the file was
// renamed (`renamed`), which moved its change time, its size and
// modification time. `held` gets the descriptor's status.
bool isReadFile(LocalFiles& files, const struct stat& at, const ArchiveReference& reference, bool renamed,
                struct stat* held) {
  if (files.statOf(reference.fd, held) != 0 || !sameFile(at, *held)) return false;
  return renamed ? keptSizeAndTime(*held, reference.planned) : keepsPlannedState(*held, reference.planned);
}

Error changedError(const std::string& source) {
  return Error::New(assist::Sprintf("Try to archive file but source file [%s] changed", source));
}

ArchiveResult warning(Error err) {
  return {ArchiveOutcome::Warning, std::move(err)};
}

// The status of the file the upload read: a symbolic link is followed, since
// the upload read the file it leads to.
Error examine(LocalFiles& files, const std::string& path, struct stat* st) {
  if (files.statPath(path.c_str(), st, true) != 0) return assist::MakeOsError("stat", path, errno);
  if (S_ISDIR(st->st_mode)) return Error::New("The source is not a file");
  return Error();
}

Error syncFolder(LocalFiles& files, const std::string& folder) {
  const int fd = files.openPath(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return assist::MakeOsError("open", folder, errno);
  Error err;
  if (files.sync(fd) != 0 && errno != EINVAL) err = assist::MakeOsError("sync", folder, errno);
  files.close(fd);
  return err;
}

void step(const ArchiveOptions& options, std::string_view name) {
  if (options.trace) options.trace(name);
}

// Copies the open source into a new temporary file beside `target`, synced,
// with the source's permission bits, owner (when allowed) and times. Gives
// the temporary file's path; on failure nothing of it is left.
assist::Result<std::string> copyToTemporary(LocalFiles& files, int in, const struct stat& inSt,
                                            const std::string& source, const std::string& target,
                                            const ArchiveOptions& options) {
  const std::string temp = assist::DirName(target) + "/." + assist::BaseName(target) + "." +
                           assist::NewUuid().substr(0, 8) + ".zek.temp";
  if (!assist::AddOwnTemporary(temp)) return Error::New("interrupted");
  auto out = openFile(files, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out.ok()) {
    assist::ForgetOwnTemporary(temp);
    return out.error();
  }
  auto fail = [&](Error err) -> assist::Result<std::string> {
    out->Close();
    files.unlinkPath(temp.c_str());
    assist::ForgetOwnTemporary(temp);
    return err;
  };
  const size_t size = options.bufferSize < 1 ? 65536 : static_cast<size_t>(options.bufferSize);
  std::vector<char> buffer(size);
  // At its own offsets: the upload's reads left the descriptor's offset
  // wherever they did.
  int64_t copied = 0;
  for (;;) {
    const ssize_t n = files.readAt(in, buffer.data(), buffer.size(), copied);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(assist::MakeOsError("read", source, errno));
    if (n == 0) break;
    if (Error err = writeAll(files, out->fd(), buffer.data(), static_cast<size_t>(n), temp)) return fail(err);
    copied += static_cast<int64_t>(n);
  }
  if (copied != static_cast<int64_t>(inSt.st_size)) {
    return fail(Error::New(
        assist::Sprintf("copy %s: read %d bytes of %d", source, copied, static_cast<int64_t>(inSt.st_size))));
  }
  step(options, "copied");
  if (files.changeOwner(out->fd(), inSt.st_uid, inSt.st_gid) != 0) {
    // Only a privileged process may give a file away; the copy stays ours.
  }
  if (files.changeMode(out->fd(), inSt.st_mode & 07777) != 0)
    return fail(assist::MakeOsError("chmod", temp, errno));
  const struct timespec times[2] = {inSt.st_atim, inSt.st_mtim};
  if (files.changeTimes(out->fd(), times) != 0) return fail(assist::MakeOsError("utimes", temp, errno));
  if (files.sync(out->fd()) != 0) return fail(assist::MakeOsError("sync", temp, errno));
  if (Error err = out->Close()) return fail(err);
  step(options, "synced");
  return temp;
}

// The move across file systems (or wherever a rename is refused): a copy
// of what the upload's descriptor holds, then the name removed once it is
// checked to reach that file still.
ArchiveResult copyAndRemove(LocalFiles& files, const std::string& source, const std::string& target,
                            const ArchiveReference& reference, const ArchiveOptions& options) {
  struct stat inSt {};
  if (files.statOf(reference.fd, &inSt) != 0) return warning(assist::MakeOsError("stat", source, errno));
  if (!S_ISREG(inSt.st_mode))
    return warning(Error::New(assist::Sprintf("oldpath:%s is not a regular file", source)));
  if (!keepsPlannedState(inSt, reference.planned)) return {ArchiveOutcome::Changed, changedError(source)};

  auto temp = copyToTemporary(files, reference.fd, inSt, source, target, options);
  if (!temp.ok()) return warning(temp.error());
  auto dropTemp = [&]() {
    files.unlinkPath(temp->c_str());
    assist::ForgetOwnTemporary(*temp);
  };
  // The file must not have changed while it was copied, and the name must
  // still reach it.
  struct stat after {};
  struct stat held {};
  if (Error err = examine(files, source, &after)) {
    dropTemp();
    return warning(err);
  }
  if (!isReadFile(files, after, reference, false, &held)) {
    dropTemp();
    return {ArchiveOutcome::Changed, changedError(source)};
  }
  {
    auto hold = assist::HoldOwnTemporaries();
    if (assist::OwnTemporariesRemoved() || files.renamePath(temp->c_str(), target.c_str()) != 0) {
      const int code = errno;
      dropTemp();
      return warning(assist::MakeOsError("rename", target, code));
    }
    assist::ForgetOwnTemporary(*temp);
  }
  if (Error err = syncFolder(files, assist::DirName(target))) return warning(err);
  step(options, "placed");
  // Asked again right before the name goes: a file put there meanwhile
  // stays, and the copy of the one read stays archived.
  if (Error err = examine(files, source, &after)) return warning(err);
  if (!isReadFile(files, after, reference, false, &held)) {
    assist::DoLog(assist::Level::WARN, "Another file is at [%s] now: it stays, the file read is at [%s]",
                  source, target);
    return {ArchiveOutcome::Changed, changedError(source)};
  }
  if (files.unlinkPath(source.c_str()) != 0) return warning(assist::MakeOsError("remove", source, errno));
  if (Error err = syncFolder(files, assist::DirName(source))) {
    assist::DoLog(assist::Level::WARN, "%s", err.Text());
  }
  step(options, "removed");
  return {ArchiveOutcome::Moved, Error()};
}

}  // namespace

ArchiveResult archiveFile(const std::string& source, const std::string& archivePath,
                          const ArchiveReference& reference, const ArchiveOptions& options) {
  LocalFiles& files = options.files ? *options.files : systemFiles();
  struct stat st {};
  struct stat held {};
  if (Error err = examine(files, source, &st)) return warning(err);
  if (!isReadFile(files, st, reference, false, &held)) return {ArchiveOutcome::Changed, changedError(source)};

  // Where the archived file goes: through a link at the archive path to its
  // target; a folder or anything else but a regular file there is refused.
  // Making the path absolute asks the process for its working folder and
  // touches no file, so it stays outside the run's files.
  auto abs = assist::AbsPath(archivePath);
  if (!abs.ok()) return warning(abs.error());
  std::string target = *abs;
  struct stat dst {};
  if (files.statPath(target.c_str(), &dst, false) == 0 && S_ISLNK(dst.st_mode)) {
    auto resolved = resolveLinkTarget(files, target);
    if (!resolved.ok()) return warning(resolved.error());
    target = *resolved;
  }
  if (files.statPath(target.c_str(), &dst, false) == 0) {
    if (S_ISDIR(dst.st_mode)) return warning(Error::New(assist::Sprintf("newpath:%s is a dir", archivePath)));
    if (!S_ISREG(dst.st_mode)) {
      return warning(Error::New(assist::Sprintf("newpath:%s is not a regular file", archivePath)));
    }
    if (sameFile(held, dst)) {
      return warning(
          Error::New(assist::Sprintf("oldpath:%s and newpath:%s are the same file", source, archivePath)));
    }
  }
  if (Error err = files.makeFolders(assist::DirName(target), 0777)) return warning(err);

  // A link as the source is archived as the file it leads to: copied.
  struct stat own {};
  const bool sourceIsLink = files.statPath(source.c_str(), &own, false) == 0 && S_ISLNK(own.st_mode);
  if (!sourceIsLink) {
    const bool renamed = options.rename ? options.rename(source.c_str(), target.c_str()) == 0
                                        : files.renamePath(source.c_str(), target.c_str()) == 0;
    if (renamed) {
      // Renamed: the file read, unless another was put at the name in
      // between; that one goes back where it was.
      struct stat moved {};
      if (files.statPath(target.c_str(), &moved, false) != 0 ||
          !isReadFile(files, moved, reference, true, &held)) {
        if (files.renameAt2(AT_FDCWD, target.c_str(), AT_FDCWD, source.c_str(), RENAME_NOREPLACE) != 0) {
          assist::DoLog(assist::Level::WARN, "The changed file [%s] stays at [%s]: %s", source, target,
                        assist::MakeOsError("rename", source, errno).Text());
        }
        return {ArchiveOutcome::Changed, changedError(source)};
      }
      if (Error err = syncFolder(files, assist::DirName(target)))
        assist::DoLog(assist::Level::WARN, "%s", err.Text());
      if (assist::DirName(source) != assist::DirName(target)) {
        if (Error err = syncFolder(files, assist::DirName(source)))
          assist::DoLog(assist::Level::WARN, "%s", err.Text());
      }
      return {ArchiveOutcome::Moved, Error()};
    }
  }
  return copyAndRemove(files, source, target, reference, options);
}

Error archiveFolder(LocalFiles& files, const std::string& source, const std::string& archivePath) {
  struct stat st {};
  if (files.statPath(source.c_str(), &st, false) != 0) return assist::MakeOsError("lstat", source, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("The source is not a folder");
  auto abs = assist::AbsPath(archivePath);
  const std::string path = abs.ok() ? *abs : archivePath;
  if (Error err = files.makeFolders(path, 0777)) return err;
  assist::DoLog(assist::Level::INFO, "Archive folder %s --> %s succeed", source, archivePath);
  return Error();
}

int64_t removeEmptiedFolders(LocalFiles& files, const std::vector<std::string>& folders,
                             const std::function<void(const std::string& path)>& onRemoved) {
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    // The walk only proposes candidates: each one is looked at again and
    // removed through the run's files below, and only an empty folder or a
    // link goes, so a walk that saw another tree than the files removes
    // nothing they would keep.
    auto found = assist::FindDirsToDelete(folder);
    if (!found.ok()) continue;
    paths.insert(paths.end(), found->begin(), found->end());
  }
  std::sort(paths.begin(), paths.end());
  int64_t removed = 0;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    const std::string& path = *it;
    struct stat st {};
    int rc;
    if (files.statPath(path.c_str(), &st, false) != 0) {
      rc = -1;
    } else if (S_ISLNK(st.st_mode)) {
      rc = files.unlinkPath(path.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      rc = files.removeFolderPath(path.c_str());  // only an empty folder goes
    } else {
      errno = ENOTDIR;
      rc = -1;
    }
    if (rc != 0) {
      assist::DoLog(assist::Level::INFO, "Delete folder [%s] failed due to %s", path,
                    assist::MakeOsError("remove", path, errno).Text());
      continue;
    }
    assist::DoLog(assist::Level::INFO, "Delete folder [%s] succeed", path);
    ++removed;
    if (onRemoved) onRemoved(path);
  }
  return removed;
}

}  // namespace engine
