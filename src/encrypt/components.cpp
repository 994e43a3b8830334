// The key-component files of the credential encryption.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "encrypt/encrypt.h"

namespace encrypt {
namespace {

// Access for the owner alone; used for new folders and to tighten existing ones.
constexpr mode_t kFolderMode = 0700;

// An operation error in the "op path: reason" shape, reason from errno.
assist::Error OsError(const char* op, const std::string& path, int errnum) {
  // The first letter is lowered to fit mid-sentence, as in "open /a/b: no such file or directory".
  // The error number comes in as an argument, so callers can save errno before a clean-up call
  // changes it.
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return assist::Error::New(assist::Sprintf("%s %s: %s", op, path, reason));
}

struct HomeSetting {
  std::mutex mu;
  std::function<assist::Result<std::string>()> lookup;
};

HomeSetting& homeSetting() {
  static HomeSetting setting;
  return setting;
}

// The lookup is copied under the lock and called after its release, so a lookup that itself calls
// SetHomeFolderLookup does not deadlock. With none set, assist::Home() decides.
assist::Result<std::string> HomeFolder() {
  std::function<assist::Result<std::string>()> lookup;
  {
    auto& setting = homeSetting();
    std::lock_guard<std::mutex> lock(setting.mu);
    lookup = setting.lookup;
  }
  return lookup ? lookup() : assist::Home();
}

// The path made absolute and cleaned; unchanged when that fails.
std::string Absolute(const std::string& path) {
  auto abs = assist::AbsPath(path);
  return abs.ok() ? *abs : path;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `path` and its missing parents with `mode`; an existing folder is
// no error.
assist::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, ENOTDIR);
  }
  // The recursion climbs until it meets an existing folder, "." or "/", then creates the missing
  // levels from the top down.
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the folder since the stat above; that counts as success as
    // long as it really is a folder.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, e);
  }
  return {};
}

// A single write may take only part of the bytes, so the loop goes on from the count already
// written. A signal that interrupts the call just causes a retry.
assist::Error WriteAll(int fd, const std::string& path, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    // Treating a zero-byte write as an I/O error keeps the loop from spinning without progress.
    if (n == 0) return OsError("write", path, EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes, syncs and closes the new file `path` open at `fd`; on failure the
// file is removed.
assist::Result<std::string> FillStaged(int fd, const std::string& path, const std::string& bytes) {
  assist::Error err = WriteAll(fd, path, bytes);
  // The content must reach the disk before any rename, or a crash could leave the final name on an
  // incomplete file. Close runs in every case, but the first error is the one kept.
  if (!err && fsync(fd) != 0) err = OsError("sync", path, errno);
  if (close(fd) != 0 && !err) err = OsError("close", path, errno);
  if (err) {
    unlink(path.c_str());
    assist::ForgetOwnTemporary(path);
    return err;
  }
  // On success the path stays registered as a temporary file; whoever renames or deletes it later
  // must also call ForgetOwnTemporary.
  return path;
}

// Creates `path` (0600, never over an existing file) as a temporary file of
// this process and writes `bytes` to it.
assist::Result<std::string> StageNamed(const std::string& path, const std::string& bytes) {
  auto hold = assist::HoldOwnTemporaries();
  // The name is known in advance, so it is registered before the file is created, with both steps
  // under the same hold.
  if (!assist::AddOwnTemporary(path))
    return assist::Error::New(assist::Sprintf("write %s: interrupted", path));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    // Only the registration is undone. With O_EXCL the open also fails when the name exists, and
    // that file was not made by this call, so it is not unlinked.
    assist::ForgetOwnTemporary(path);
    return OsError("open", path, e);
  }
  hold.unlock();
  // A component belongs to the owner of its folder (an administrator may
  // write in someone else's).
  struct stat folder;
  if (stat(DirName(path).c_str(), &folder) == 0 && folder.st_uid != geteuid()) {
    // The result is ignored on purpose: if the change of owner is refused, the file stays with the
    // current user and staging goes on.
    [[maybe_unused]] int rc = fchown(fd, folder.st_uid, folder.st_gid);
  }
  return FillStaged(fd, path, bytes);
}

// Writes `bytes` in full to a new private temporary file beside `target`,
// synced and closed. Returns its path; on failure nothing is left behind.
assist::Result<std::string> StageFile(const std::string& target, const std::string& bytes) {
  // The temporary file sits in the target's folder so that the later rename stays within one file
  // system.
  std::string tmp = target + ".tmp.XXXXXX";
  // Registered before it exists, so an interrupt never misses it.
  auto hold = assist::HoldOwnTemporaries();
  // Here mkstemp picks the name, so registration can only follow creation; the hold spans both.
  int fd = mkstemp(tmp.data());  // created 0600
  if (fd < 0) return OsError("open", target, errno);
  if (!assist::AddOwnTemporary(tmp)) {
    close(fd);
    unlink(tmp.c_str());
    return assist::Error::New(assist::Sprintf("write %s: interrupted", target));
  }
  hold.unlock();
  return FillStaged(fd, tmp, bytes);
}

// Syncing a file does not make its directory entry durable. New names and renames need this sync
// of the folder itself.
assist::Error SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", folder, errno);
  assist::Error err;
  if (fsync(fd) != 0) err = OsError("sync", folder, errno);
  close(fd);
  return err;
}

// Reads chunk by chunk until read returns 0, so short reads and zero bytes in the content do no
// harm. An empty file gives an empty string, not an error.
assist::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return OsError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

struct ComponentPaths {
  std::string iv;
  std::string component;
  std::string salt;
};

// Staging, promoting and loading all take their names from here, so they agree on the three files
// that form one set.
ComponentPaths PathsIn(const std::string& folder, const std::string& keyName) {
  return {folder + "/" + kIvFilePrefix + keyName, folder + "/" + kKeyComponentFilePrefix + keyName,
          folder + "/" + kSaltFilePrefix + keyName};
}

}  // namespace

// An empty function brings back the default, assist::Home().
void SetHomeFolderLookup(std::function<assist::Result<std::string>()> lookup) {
  auto& setting = homeSetting();
  std::lock_guard<std::mutex> lock(setting.mu);
  setting.lookup = std::move(lookup);
}

namespace detail {

// Only works out the path and creates nothing, so readers can use it without side effects; writers
// go through prepareComponentFolder.
assist::Result<std::string> componentFolder(const std::string& baseFolder) {
  std::string base = baseFolder;
  if (base.empty()) {
    auto home = HomeFolder();
    if (!home.ok()) return home.error();
    base = *home;
  }
  return Absolute(base + "/" + kComponentFolderName);
}

// The bytes go to a temporary file that is then renamed over the target, so a reader sees either
// the old content or the new, not a mixture. An error from the final folder sync is returned
// although the new file is already in place.
assist::Error writeBuffToFile(const std::string& path, const std::string& bytes) {
  auto tmp = StageFile(path, bytes);
  if (!tmp.ok()) return tmp.error();
  {
    auto hold = assist::HoldOwnTemporaries();
    if (rename(tmp->c_str(), path.c_str()) != 0) {
      int e = errno;
      unlink(tmp->c_str());
      assist::ForgetOwnTemporary(*tmp);
      return OsError("rename", path, e);
    }
    assist::ForgetOwnTemporary(*tmp);
  }
  return SyncFolder(DirName(path));
}

// An existing folder is tightened, a missing one is created, and a plain file in its place is an
// error.
assist::Result<std::string> prepareComponentFolder(const std::string& baseFolder) {
  auto folder = componentFolder(baseFolder);
  if (!folder.ok()) return folder.error();
  struct stat st;
  if (stat(folder->c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return assist::Error::New(
          assist::Sprintf("The component folder [%s] is a file, not a folder", *folder));
    }
    // Tighten a folder made by an older version. A folder we may write but
    // not change (someone else's) still gets private files, so go on.
    if ((st.st_mode & 07777) != kFolderMode) chmod(folder->c_str(), kFolderMode);
  } else if (errno != ENOENT) {
    // Only "does not exist" leads on to creation; other failures, such as a parent that may not be
    // searched, are returned as they are.
    return OsError("stat", *folder, errno);
  } else if (auto err = MkdirAll(*folder, kFolderMode)) {
    return err;
  } else {
    // Made by an administrator in someone else's folder: the folder's owner
    // must still be able to read the components.
    struct stat base;
    if (stat(DirName(*folder).c_str(), &base) == 0 && base.st_uid != geteuid()) {
      [[maybe_unused]] int rc = chown(folder->c_str(), base.st_uid, base.st_gid);
    }
  }
  return folder;
}

// findLeftovers reads the tag back as everything after the infix, so the tag must stay the last
// part of the name.
std::string stagedPath(const std::string& finalPath, const std::string& tag) {
  return finalPath + kStagedInfix + tag;
}

// Writes a new set beside the one in force without touching it. The caller then either calls
// PromoteStaged to put it in force or DiscardStaged to drop it.
assist::Result<StagedSecret> stageEncryptComponent(const std::string& keyName, const std::string& baseFolder,
                                                   const std::string& iv, const std::string& component,
                                                   const std::string& salt) {
  // Checked before the folder is prepared, so a refused call leaves nothing on disk.
  if (iv.empty() || component.empty() || salt.empty()) {
    return assist::Error::New("Invalid iv or keyComponentBuf or pbkdf2SaltBuf.");
  }
  auto folder = prepareComponentFolder(baseFolder);
  if (!folder.ok()) return folder.error();
  // One generator per thread, seeded on that thread's first call, needs no lock.
  static thread_local std::mt19937_64 random(std::random_device{}());
  StagedSecret staged;
  staged.keyName = keyName;
  staged.folder = *folder;
  // All three files share this tag of 16 hex digits, padded with zeros, so 255 becomes
  // 00000000000000ff.
  staged.tag = assist::Sprintf("%016x", static_cast<uint64_t>(random()));
  const ComponentPaths paths = PathsIn(*folder, keyName);
  const std::pair<const std::string*, const std::string*> files[] = {
      {&paths.iv, &iv}, {&paths.component, &component}, {&paths.salt, &salt}};
  for (const auto& [target, bytes] : files) {
    auto done = StageNamed(stagedPath(*target, staged.tag), *bytes);
    if (!done.ok()) {
      // If the second or third file fails, the earlier ones are removed too, so no partial set
      // stays behind.
      DiscardStaged(staged);
      return done.error();
    }
  }
  // The staged set must be on disk before a configuration file names it.
  if (auto err = SyncFolder(*folder)) {
    DiscardStaged(staged);
    return err;
  }
  return staged;
}

// Stages and promotes in one go, for callers with nothing to save in between. When staging fails,
// the set in force is unchanged.
assist::Error saveEncryptComponent(const std::string& keyName, const std::string& baseFolder,
                                   const std::string& iv, const std::string& component,
                                   const std::string& salt) {
  auto staged = stageEncryptComponent(keyName, baseFolder, iv, component, salt);
  if (!staged.ok()) return staged.error();
  return PromoteStaged(*staged);
}

// The component set of `keyName` as the tagged staged set would make it:
// each file staged under `tag` if there, else the one in force.
assist::Result<Components> loadOverlay(const std::string& folder, const std::string& keyName,
                                       const std::string& tag) {
  // Suppose a promotion stopped after renaming iv: the staged iv is gone, but the one in force is
  // already the new one, while component and salt still come from their staged files. The result
  // is the complete new set.
  const ComponentPaths paths = PathsIn(folder, keyName);
  Components out;
  for (auto [path, target] : {std::pair{&paths.iv, &out.iv}, std::pair{&paths.component, &out.component},
                              std::pair{&paths.salt, &out.salt}}) {
    auto bytes = ReadWholeFile(stagedPath(*path, tag));
    if (!bytes.ok()) bytes = ReadWholeFile(*path);
    if (!bytes.ok()) return bytes.error();
    *target = std::move(bytes).value();
  }
  return out;
}

}  // namespace detail

assist::Error PromoteStaged(const StagedSecret& staged) {
  // An empty tag means nothing was staged, so there is nothing to promote.
  if (staged.tag.empty()) return {};
  const ComponentPaths paths = PathsIn(staged.folder, staged.keyName);
  {
    // Renamed in a fixed order (iv, component, salt): a set cut short by a
    // kill is completed by taking the staged file where one is left.
    auto hold = assist::HoldOwnTemporaries();
    for (const std::string* target : {&paths.iv, &paths.component, &paths.salt}) {
      const std::string from = detail::stagedPath(*target, staged.tag);
      // A missing staged file is taken as already renamed by an earlier run, which lets a
      // promotion that was cut short be repeated until it is complete.
      if (rename(from.c_str(), target->c_str()) != 0 && errno != ENOENT)
        return OsError("rename", *target, errno);
      assist::ForgetOwnTemporary(from);
    }
  }
  return SyncFolder(staged.folder);
}

// Deletes staged names only, so the files in force are left alone. Failed unlinks are ignored,
// since a set that broke off early lacks some of its files.
void DiscardStaged(const StagedSecret& staged) {
  if (staged.tag.empty()) return;
  const ComponentPaths paths = PathsIn(staged.folder, staged.keyName);
  auto hold = assist::HoldOwnTemporaries();
  for (const std::string* target : {&paths.iv, &paths.component, &paths.salt}) {
    const std::string path = detail::stagedPath(*target, staged.tag);
    unlink(path.c_str());
    assist::ForgetOwnTemporary(path);
  }
}

namespace {

// The tags of the staged sets of `keyName` in `folder`, and every leftover
// temporary file of its components.
struct Leftovers {
  // Each tag appears once, in sorted order, however many files of its set remain.
  std::vector<std::string> tags;
  std::vector<std::string> files;
};

Leftovers findLeftovers(const std::string& folder, const std::string& keyName) {
  Leftovers out;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened, or does not exist yet, counts as having no leftovers.
  if (dir == nullptr) return out;
  std::map<std::string, bool> tags;
  for (const char* prefix : {kIvFilePrefix, kKeyComponentFilePrefix, kSaltFilePrefix}) {
    const std::string staged = std::string(prefix) + keyName + kStagedInfix;
    // The text after the key name ends the match there, so key "a" does not pick up "ab.tmp."
    // files.
    const std::string temp = std::string(prefix) + keyName + ".tmp.";
    // The same handle is scanned once per prefix; without rewinding, the second and third scans
    // would find nothing.
    rewinddir(dir);
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.compare(0, staged.size(), staged) == 0) {
        tags[name.substr(staged.size())] = true;
        out.files.push_back(folder + "/" + name);
      } else if (name.compare(0, temp.size(), temp) == 0) {
        // These come from StageFile and carry no set tag, so they can be removed but not
        // recovered.
        out.files.push_back(folder + "/" + name);
      }
    }
  }
  closedir(dir);
  for (const auto& [tag, unused] : tags) out.tags.push_back(tag);
  return out;
}

}  // namespace

// A folder path that cannot be worked out gives false, the same answer as no leftovers.
bool HasLeftovers(const std::string& keyName, const std::string& baseFolder) {
  auto folder = detail::componentFolder(baseFolder);
  return folder.ok() && !findLeftovers(*folder, keyName).files.empty();
}

// Finds the staged set that belongs to the stored text by trial: each tag is overlaid on the files
// in force and used to decrypt. The first set that works is put in force, and its plain text is
// returned.
assist::Result<std::string> RecoverStaged(const std::string& stored, const std::string& keyName,
                                          const std::string& baseFolder,
                                          const std::function<bool(const std::string&)>& plausible) {
  auto folder = detail::componentFolder(baseFolder);
  if (!folder.ok()) return folder.error();
  for (const std::string& tag : findLeftovers(*folder, keyName).tags) {
    auto components = detail::loadOverlay(*folder, keyName, tag);
    if (!components.ok()) continue;
    auto plain = DecryptWithComponents(stored, *components);
    // The caller's test can turn down a text that decrypts but makes no sense; with an empty
    // function, successful decryption is enough.
    if (!plain.ok() || (plausible && !plausible(*plain))) continue;
    // Promotion comes before the text is returned, so a caller that gets a result knows the
    // matching set is in force.
    if (auto err = PromoteStaged(StagedSecret{keyName, "", *folder, tag})) return err;
    return plain;
  }
  return assist::Error::New(assist::Sprintf("no staged key components of [%s] fit", keyName));
}

// Staged sets go as well as temporary files, so run RecoverStaged first if a stored text may still
// depend on one. Failed deletions are not reported.
void RemoveLeftovers(const std::string& keyName, const std::string& baseFolder) {
  auto folder = detail::componentFolder(baseFolder);
  if (!folder.ok()) return;
  for (const auto& path : findLeftovers(*folder, keyName).files) unlink(path.c_str());
}

namespace detail {

assist::Result<Components> loadEncryptComponent(const std::string& keyName, const std::string& baseFolder) {
  auto folder = componentFolder(baseFolder);
  if (!folder.ok()) return folder.error();
  const ComponentPaths paths = PathsIn(*folder, keyName);
  // All three files must exist before any is read; the error names the first one missing, in the
  // order iv, component, salt.
  for (const std::string* path : {&paths.iv, &paths.component, &paths.salt}) {
    struct stat st;
    if (stat(path->c_str(), &st) != 0) return OsError("stat", *path, errno);
  }
  Components out;
  // Reads only the files in force. Staged ones are left to RecoverStaged, which can test them
  // against a stored text.
  for (auto [path, target] : {std::pair{&paths.iv, &out.iv}, std::pair{&paths.component, &out.component},
                              std::pair{&paths.salt, &out.salt}}) {
    auto bytes = ReadWholeFile(*path);
    if (!bytes.ok()) return bytes.error();
    *target = std::move(bytes).value();
  }
  return out;
}

}  // namespace detail
}  // namespace encrypt
