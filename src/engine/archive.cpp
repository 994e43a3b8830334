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

namespace engine {

using assist::Error;

namespace {

bool matches(const struct stat& st, const ArchiveReference& reference) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) == reference.modifiedSeconds &&
         static_cast<int64_t>(st.st_size) == reference.size;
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
  int64_t copied = 0;
  for (;;) {
    auto n = readSome(files, in, buffer.data(), buffer.size(), source);
    if (!n.ok()) return fail(n.error());
    if (*n == 0) break;
    if (Error err = writeAll(files, out->fd(), buffer.data(), *n, temp)) return fail(err);
    copied += static_cast<int64_t>(*n);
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

// The move across file systems (or wherever a rename is refused).
ArchiveResult copyAndRemove(LocalFiles& files, const std::string& source, const std::string& target,
                            const ArchiveReference& reference, const ArchiveOptions& options) {
  auto in = openFile(files, source, O_RDONLY, 0);
  if (!in.ok()) return warning(in.error());
  struct stat inSt {};
  if (files.statOf(in->fd(), &inSt) != 0) return warning(assist::MakeOsError("stat", source, errno));
  if (!S_ISREG(inSt.st_mode))
    return warning(Error::New(assist::Sprintf("oldpath:%s is not a regular file", source)));
  if (!matches(inSt, reference)) return {ArchiveOutcome::Changed, changedError(source)};

  auto temp = copyToTemporary(files, in->fd(), inSt, source, target, options);
  if (!temp.ok()) return warning(temp.error());
  auto dropTemp = [&]() {
    files.unlinkPath(temp->c_str());
    assist::ForgetOwnTemporary(*temp);
  };
  // The file must not have changed while it was copied.
  struct stat after {};
  if (Error err = examine(files, source, &after)) {
    dropTemp();
    return warning(err);
  }
  if (!matches(after, reference) || after.st_ino != inSt.st_ino || after.st_dev != inSt.st_dev) {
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
  if (Error err = examine(files, source, &st)) return warning(err);
  if (!matches(st, reference)) return {ArchiveOutcome::Changed, changedError(source)};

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
    struct stat src {};
    if (files.statPath(source.c_str(), &src, true) == 0 && src.st_dev == dst.st_dev &&
        src.st_ino == dst.st_ino) {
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
      // Renamed: the same file, unless it changed in between; then it goes
      // back where it was.
      struct stat moved {};
      if (files.statPath(target.c_str(), &moved, false) == 0 && !matches(moved, reference)) {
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
