// foldfs: a pass-through FUSE file system over a folder that takes two
// names for one file by a rule chosen at mount time, for tests of what a
// download does on folders whose folding this kernel cannot mount:
//   --fold=ascii     A-Z only, as vfat with utf8 over a single-byte
//                    character set folds (no letter of more than one byte);
//   --fold=casefold  full Unicode case folding of the canonical forms, as
//                    ext4 and tmpfs casefold folders do;
//   --fold=vfat      A-Z, and each name without its trailing dots and
//                    spaces, as vfat compares names (`notes.txt.` is
//                    `notes.txt`); a new name is kept so cut, as vfat keeps it.
// Without --use-ino every spelling of a file gets a number of its own from
// libfuse (and a new one whenever the kernel forgets it), as libfuse's
// high-level API numbers files by default.
//
//   foldfs --fold=ascii|casefold|vfat [--use-ino] BACKING MOUNTPOINT [fuse options]
//
// It stays in the foreground; stopping it (SIGTERM) unmounts the folder.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Fold { kAscii, kCasefold, kVfat };

Fold g_fold = Fold::kAscii;
bool g_useIno = false;
std::string g_backing;

bool ValidUtf8(const std::string& name) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, name.data(), static_cast<int32_t>(name.size()), &err);
  return err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err);
}

// A name as the folder keeps it: vfat cuts the trailing dots and spaces
// (a name of nothing else stays as it is).
std::string Stored(const std::string& name) {
  if (g_fold != Fold::kVfat) return name;
  const size_t end = name.find_last_not_of(". ");
  return end == std::string::npos ? name : name.substr(0, end + 1);
}

// The form two names share when this folder takes them for one file.
std::string FoldName(const std::string& name) {
  if (g_fold == Fold::kAscii || g_fold == Fold::kVfat) {
    std::string out = Stored(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Bytes that are no UTF-8 fold to themselves, as a casefold folder that
  // is not strict keeps them.
  if (!ValidUtf8(name)) return name;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  if (U_FAILURE(err)) return name;
  // The canonical caseless match: NFD, full case folding, NFD again.
  icu::UnicodeString text = nfd->normalize(icu::UnicodeString::fromUTF8(name), err);
  text.foldCase(U_FOLD_CASE_DEFAULT);
  text = nfd->normalize(text, err);
  if (U_FAILURE(err)) return name;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The entry of `dir` that `name` reaches: the entry spelled so, else one
// that folds alike, else `name` as the folder keeps it (a name still to be
// made).
std::string Entry(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  const std::string wanted = FoldName(name);
  std::string alike;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == name) {
      alike = entry;
      break;
    }
    if (alike.empty() && entry != "." && entry != ".." && FoldName(entry) == wanted) alike = entry;
  }
  ::closedir(d);
  return alike.empty() ? Stored(name) : alike;
}

// The backing path of a path of the mount, folded component by component.
std::string Backing(const char* path) {
  std::string real = g_backing;
  const std::string_view rest = path;
  size_t at = 0;
  while (at < rest.size()) {
    const size_t end = std::min(rest.find('/', at), rest.size());
    if (end > at) {
      const std::string entry = Entry(real, std::string(rest.substr(at, end - at)));
      real.append(1, '/').append(entry);
    }
    at = end + 1;
  }
  return real;
}

std::string Parent(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}
std::string LastName(const char* path) {
  const std::string_view p = path;
  return std::string(p.substr(p.rfind('/') + 1));
}

int Errno(int rc) {
  return rc < 0 ? -errno : rc;
}

int DoGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return Errno(fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(Backing(path).c_str(), st));
}
int DoReadlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlink(Backing(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}
int DoMknod(const char* path, mode_t mode, dev_t rdev) {
  return Errno(::mknod(Backing(path).c_str(), mode, rdev));
}
int DoMkdir(const char* path, mode_t mode) {
  return Errno(::mkdir(Backing(path).c_str(), mode));
}
int DoUnlink(const char* path) {
  return Errno(::unlink(Backing(path).c_str()));
}
int DoRmdir(const char* path) {
  return Errno(::rmdir(Backing(path).c_str()));
}
int DoSymlink(const char* target, const char* path) {
  return Errno(::symlink(target, Backing(path).c_str()));
}
int DoRename(const char* from, const char* to, unsigned int flags) {
  const std::string source = Backing(from);
  std::string target = Backing(to);
  // A new spelling of the same entry renames it to that spelling; onto
  // another entry, the rename replaces that entry under its own spelling.
  if (target == source) target = Parent(target) + "/" + Stored(LastName(to));
  return Errno(::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags));
}
int DoLink(const char* from, const char* to) {
  return Errno(::link(Backing(from).c_str(), Backing(to).c_str()));
}
int DoChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return Errno(fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(Backing(path).c_str(), mode));
}
int DoChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return Errno(fi ? ::fchown(static_cast<int>(fi->fh), uid, gid) : ::lchown(Backing(path).c_str(), uid, gid));
}
int DoTruncate(const char* path, off_t size, fuse_file_info* fi) {
  return Errno(fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(Backing(path).c_str(), size));
}
int DoUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  return Errno(fi ? ::futimens(static_cast<int>(fi->fh), tv)
                  : ::utimensat(AT_FDCWD, Backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}
int DoOpen(const char* path, fuse_file_info* fi) {
  const int fd = ::open(Backing(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}
int DoCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(Backing(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}
int DoRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}
int DoWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}
int DoStatfs(const char*, struct statvfs* st) {
  return Errno(::statvfs(g_backing.c_str(), st));
}
int DoRelease(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}
int DoFsync(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Errno(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}
int DoFsyncdir(const char*, int, fuse_file_info*) {
  return 0;
}
int DoReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  DIR* d = ::opendir(Backing(path).c_str());
  if (!d) return -errno;
  while (const dirent* e = ::readdir(d)) {
    struct stat st = {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buffer, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}
int DoAccess(const char* path, int mask) {
  return Errno(::access(Backing(path).c_str(), mask));
}
int DoFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return Errno(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

void* DoInit(fuse_conn_info*, fuse_config* config) {
  config->use_ino = g_useIno ? 1 : 0;
  config->readdir_ino = g_useIno ? 1 : 0;
  // The kernel keeps no answer about a name: each look-up comes here, so a
  // name made under one spelling is found under another at once.
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->attr_timeout = 0;
  // An unlinked open file goes at once, leaving no hidden name in listings.
  config->hard_remove = 1;
  return nullptr;
}

fuse_operations Operations() {
  fuse_operations ops = {};
  ops.getattr = DoGetattr;
  ops.readlink = DoReadlink;
  ops.mknod = DoMknod;
  ops.mkdir = DoMkdir;
  ops.unlink = DoUnlink;
  ops.rmdir = DoRmdir;
  ops.symlink = DoSymlink;
  ops.rename = DoRename;
  ops.link = DoLink;
  ops.chmod = DoChmod;
  ops.chown = DoChown;
  ops.truncate = DoTruncate;
  ops.open = DoOpen;
  ops.read = DoRead;
  ops.write = DoWrite;
  ops.statfs = DoStatfs;
  ops.release = DoRelease;
  ops.fsync = DoFsync;
  ops.readdir = DoReaddir;
  ops.fsyncdir = DoFsyncdir;
  ops.init = DoInit;
  ops.access = DoAccess;
  ops.create = DoCreate;
  ops.utimens = DoUtimens;
  ops.fallocate = DoFallocate;
  return ops;
}

int Usage() {
  std::fprintf(stderr,
               "usage: foldfs --fold=ascii|casefold|vfat [--use-ino] BACKING MOUNTPOINT [fuse options]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::vector<std::string> extra;
  bool folded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fold=ascii" || arg == "--fold=casefold" || arg == "--fold=vfat") {
      g_fold = arg == "--fold=ascii"      ? Fold::kAscii
               : arg == "--fold=casefold" ? Fold::kCasefold
                                          : Fold::kVfat;
      folded = true;
    } else if (arg == "--use-ino") {
      g_useIno = true;
    } else if (arg.starts_with("-") || positional.size() == 2) {
      extra.push_back(arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (!folded || positional.size() != 2) return Usage();
  char resolved[PATH_MAX];
  if (!::realpath(positional[0].c_str(), resolved)) {
    std::perror(positional[0].c_str());
    return 1;
  }
  g_backing = resolved;
  // Foreground and one request at a time: each operation sees the folder
  // as the one before left it.
  std::vector<std::string> args = {argv[0], positional[1], "-f", "-s", "-o", "fsname=foldfs,subtype=foldfs"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> fuseArgv;
  for (std::string& a : args) fuseArgv.push_back(a.data());
  fuseArgv.push_back(nullptr);
  const fuse_operations ops = Operations();
  return fuse_main(static_cast<int>(fuseArgv.size() - 1), fuseArgv.data(), &ops, nullptr);
}
