// The key-component files of the credential encryption.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "encrypt/encrypt.h"

namespace encrypt {
namespace {

constexpr mode_t kFolderMode = 0700;

// An operation error in the "op path: reason" shape, reason from errno.
assist::Error OsError(const char* op, const std::string& path, int errnum) {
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
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, e);
  }
  return {};
}

assist::Error WriteAll(int fd, const std::string& path, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    if (n == 0) return OsError("write", path, EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes `bytes` in full to a new private temporary file beside `target`,
// synced and closed. Returns its path; on failure nothing is left behind.
assist::Result<std::string> StageFile(const std::string& target, const std::string& bytes) {
  std::string tmp = target + ".tmp.XXXXXX";
  int fd = mkstemp(tmp.data());  // created 0600
  if (fd < 0) return OsError("open", target, errno);
  assist::Error err = WriteAll(fd, tmp, bytes);
  if (!err && fsync(fd) != 0) err = OsError("sync", tmp, errno);
  if (close(fd) != 0 && !err) err = OsError("close", tmp, errno);
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  return tmp;
}

assist::Error SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", folder, errno);
  assist::Error err;
  if (fsync(fd) != 0) err = OsError("sync", folder, errno);
  close(fd);
  return err;
}

assist::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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

ComponentPaths PathsIn(const std::string& folder, const std::string& keyName) {
  return {folder + "/" + kIvFilePrefix + keyName, folder + "/" + kKeyComponentFilePrefix + keyName,
          folder + "/" + kSaltFilePrefix + keyName};
}

}  // namespace

void SetHomeFolderLookup(std::function<assist::Result<std::string>()> lookup) {
  auto& setting = homeSetting();
  std::lock_guard<std::mutex> lock(setting.mu);
  setting.lookup = std::move(lookup);
}

namespace detail {

assist::Result<std::string> componentFolder(const std::string& baseFolder) {
  std::string base = baseFolder;
  if (base.empty()) {
    auto home = HomeFolder();
    if (!home.ok()) return home.error();
    base = *home;
  }
  return Absolute(base + "/" + kComponentFolderName);
}

assist::Error writeBuffToFile(const std::string& path, const std::string& bytes) {
  auto tmp = StageFile(path, bytes);
  if (!tmp.ok()) return tmp.error();
  if (rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp->c_str());
    return OsError("rename", path, e);
  }
  return SyncFolder(DirName(path));
}

assist::Error saveEncryptComponent(const std::string& keyName, const std::string& baseFolder,
                                   const std::string& iv, const std::string& component,
                                   const std::string& salt) {
  if (iv.empty() || component.empty() || salt.empty()) {
    return assist::Error::New("Invalid iv or keyComponentBuf or pbkdf2SaltBuf.");
  }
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
    return OsError("stat", *folder, errno);
  } else if (auto err = MkdirAll(*folder, kFolderMode)) {
    return err;
  }

  // Stage all three files first, so that a failure leaves the old set whole.
  const ComponentPaths paths = PathsIn(*folder, keyName);
  const std::pair<const std::string*, const std::string*> files[] = {
      {&paths.iv, &iv}, {&paths.component, &component}, {&paths.salt, &salt}};
  std::vector<std::string> staged;
  auto discard = [&staged](size_t from) {
    for (size_t i = from; i < staged.size(); i++) unlink(staged[i].c_str());
  };
  for (const auto& [target, bytes] : files) {
    auto tmp = StageFile(*target, *bytes);
    if (!tmp.ok()) {
      discard(0);
      return tmp.error();
    }
    staged.push_back(std::move(tmp).value());
  }
  for (size_t i = 0; i < staged.size(); i++) {
    if (rename(staged[i].c_str(), files[i].first->c_str()) != 0) {
      int e = errno;
      discard(i);
      return OsError("rename", *files[i].first, e);
    }
  }
  return SyncFolder(*folder);
}

assist::Result<Components> loadEncryptComponent(const std::string& keyName, const std::string& baseFolder) {
  auto folder = componentFolder(baseFolder);
  if (!folder.ok()) return folder.error();
  const ComponentPaths paths = PathsIn(*folder, keyName);
  for (const std::string* path : {&paths.iv, &paths.component, &paths.salt}) {
    struct stat st;
    if (stat(path->c_str(), &st) != 0) return OsError("stat", *path, errno);
  }
  Components out;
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
