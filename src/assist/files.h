// Local file-system helpers: the home folder, program paths, symbolic links,
// folders, copying and moving files, atomic rewrites, nested-path checks and
// the shared pool of 8192-byte buffers.
//
// Errors of system calls are OsError values (see io.h): "<op> <path>: <text>".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/io.h"
#include "assist/timeutil.h"

namespace assist {

// ---- Paths --------------------------------------------------------------

// Lexical clean-up: runs of "/" become one, "." elements go, ".." removes the
// element before it (at the root it is dropped), no trailing "/" (except the
// root itself); an empty result is ".".
std::string CleanPath(std::string_view path);
// `path` made absolute against the working folder, then cleaned.
Result<std::string> AbsPath(std::string_view path);
// CleanPath(a + "/" + b); an empty part is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// Everything before the last element, cleaned ("." when there is none).
std::string DirName(std::string_view path);
// The last element ("." for an empty path, "/" for the root).
std::string BaseName(std::string_view path);

// ---- Home folder and program paths --------------------------------------

// The user's home folder: the account database first, then HOME (trimmed),
// then the shell's tilde expansion of USER. Cached after the first success.
Result<std::string> Home();

// Where Home looks; each step can be replaced in tests.
struct HomeSources {
  // The home folder of the current account; an error when the lookup fails.
  std::function<Result<std::string>()> lookupAccount;
  // An environment variable, empty when not set.
  std::function<std::string(const std::string& name)> getenv;
  // Runs `sh -c script` and returns its standard output.
  std::function<Result<std::string>(const std::string& script)> runShell;
};
HomeSources SystemHomeSources();
// The home folder from the given sources, uncached.
Result<std::string> HomeFrom(const HomeSources& sources);

// The message of a blank shell answer.
inline constexpr char kBlankHomeMessage[] = "Get blank output after exectuing command to read home directory";

// Resolves a program name through `which`; without an answer the name itself
// when it does not exist, else the name made absolute.
std::string GetOsPath(const std::string& name);

// ---- Symbolic links -----------------------------------------------------

// The two calls a walk along a chain of links makes, lstat(2) and
// readlink(2), each answering as the system call does (-1 or a negative
// count, errno set). A caller that keeps its own view of the files (the
// engine's run, a test's faulty files) walks through it; everyone else
// takes the system's.
struct LinkCalls {
  std::function<int(const char* path, struct stat* st)> lstat;
  std::function<ssize_t(const char* path, char* buffer, size_t size)> readlink;
};
const LinkCalls& SystemLinkCalls();

// The end of a chain of symbolic links. `path` is set on failure too (see
// GetRealPath); `info` is the status of the final, non-link path on success
// and the status read so far (if any) on failure.
struct RealPath {
  std::string path;
  std::optional<struct stat> info;
  Error err;
  bool ok() const { return err.ok(); }
};

// Follows symbolic links from `path`. A relative target is taken against the
// link's own folder; a link to itself ends after ten hops with "No such file
// or directory"; any chain longer than 40 hops (a cycle through several
// links) ends with the system's "Too many levels of symbolic links". The
// final path has runs of "/" collapsed and one trailing "/" removed.
RealPath GetRealPath(const std::string& path, const LinkCalls& calls = SystemLinkCalls());

// The folders (and links to folders) of the tree at `path` that an archiving
// upload may remove afterwards, in scan order. Only the status error of the
// path itself is returned; a path that is no folder gives an empty list.
Result<std::vector<std::string>> FindDirsToDelete(const std::string& path);

// Scans the tree at `root`: depth-first, a folder before its entries, entries
// in ascending byte order, links never followed. `fn` gets each path (the
// root as given, below it JoinPath(parent, name)) with its own status, or
// with null status and the error when the status cannot be read; a folder
// that cannot be listed is passed with its status and the listing error. A
// non-empty error from `fn` ends the scan and is returned, except SkipDir,
// which skips the folder's entries.
inline const Error SkipDir = Error::New("skip this directory");
using ScanTreeFn = std::function<Error(const std::string& path, const struct stat* info, const Error& err)>;
Error ScanTree(const std::string& root, const ScanTreeFn& fn);

// ---- Folders and files --------------------------------------------------

// An open file descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the error; closing twice is no error.
  Error Close();
  int release();

 private:
  int fd_ = -1;
  std::string name_;
};

// Creates the folder and missing parents with `mode`; an existing folder is
// no error, an existing file in the way is.
Error MkdirAll(const std::string& path, mode_t mode);
// open(2) with the given flags and mode (O_CLOEXEC is added).
Result<File> OpenFile(const std::string& path, int flags, mode_t mode);
// "path [%s] is not a directory" for an existing non-folder, else MkdirAll 0777.
Error EnsureDirectory(const std::string& path);

// Copies a regular file through the pool's buffers and a write buffer of
// `bufferSize` bytes (below 1: 4096), forcing the data to storage when
// `sync`. A copy onto the source file itself (the same path, a link to it or
// another hard link) is refused and leaves the file untouched.
Error CopyFile(const std::string& src, const std::string& dst, bool check, int bufferSize, bool sync);
// Moves a file; across file systems by copy and delete. With `force` an
// existing destination is removed first, unless it is the source file itself.
Error RenameFile(const std::string& src, const std::string& dst, bool force, int bufferSize, bool sync);
// Creates or truncates the file (0666) and sets its length without writing.
Error QuickCreateFile(const std::string& path, int64_t size);
// "The path [%s] is nested with path [%s]" (inner path first) for the first
// pair of paths of which one lies in the other.
Error PathListNested(const std::vector<std::string>& paths);
// The last access of the file in whole seconds; the epoch when `info` is null.
TimePoint GetFileAccessTime(const struct stat* info);

// Replaces the file at `path` with `content` atomically: a temporary file in
// the same folder, every write checked, synced, closed, renamed over the
// target, and the folder synced. An existing file keeps its owner, group and
// mode (`mode` is for a new file); anything but a regular file is refused.
// Any failure leaves the old file as it was and is returned.
struct WriteOptions {
  mode_t mode = 0600;
  // Writes to the end of a chain of symbolic links (created when the last
  // link dangles), so the links stay links.
  bool followLinks = false;
  // When the folder refuses the temporary file but the file itself is
  // writable, rewrites the file in place (write, truncate, sync).
  bool inPlaceFallback = false;
  // The file gets `mode` (and this process's owner) even when it replaces
  // one: for a file that holds a secret, whatever the old file allowed.
  bool forceMode = false;
};
// The name prefix of the temporary copies that WriteFileAtomic writes beside a
// file named `base`: hidden, with a single leading dot (".a.tmp-" for "a" and
// for ".a").
std::string TemporaryNamePrefix(std::string_view base);
Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);
Error WriteFileAtomic(const std::string& path, std::string_view content, const WriteOptions& options);
// The system calls an atomic rewrite makes, each answering as the call does
// (-1 or a negative count, errno set). A caller that keeps its own view of
// the files (the engine's run, a test's faulty files) rewrites through it.
// The temporary file's own descriptor is closed by its File.
struct RewriteCalls {
  LinkCalls links;
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<off_t(int fd, off_t offset, int whence)> seek;
  std::function<int(int fd, off_t size)> truncate;
  std::function<int(int fd)> sync;
  std::function<int(int fd, uid_t uid, gid_t gid)> changeOwner;
  std::function<int(int fd, struct stat* st)> statOf;
  std::function<int(int fd, mode_t mode)> changeMode;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path)> unlink;
  std::function<int(int fd)> close;
};
const RewriteCalls& SystemRewriteCalls();
Error WriteFileAtomic(const std::string& path, std::string_view content, const WriteOptions& options,
                      const RewriteCalls& calls);
// The end of the chain of symbolic links from `path`, which need not exist
// (a relative link is taken against its own folder).
Result<std::string> ResolveLinkTarget(const std::string& path, const LinkCalls& calls = SystemLinkCalls());

// Temporary files of this process that an interrupt must not leave behind.
// The interrupt sequence calls RemoveOwnTemporaries, after which no new one
// is accepted (AddOwnTemporary answers false). A temporary file is renamed
// into place and forgotten while HoldOwnTemporaries is held, so the removal
// never races a rename; the lock may be taken again by the same thread.
bool AddOwnTemporary(const std::string& path);
void ForgetOwnTemporary(const std::string& path);
std::unique_lock<std::recursive_mutex> HoldOwnTemporaries();
void RemoveOwnTemporaries();
// Whether RemoveOwnTemporaries has run: a file that names temporary files
// (staged for a later rename) must not be committed after it.
bool OwnTemporariesRemoved();

// ---- Buffers ------------------------------------------------------------

// A process-wide pool of 8192-byte buffers, safe for concurrent use.
class ByteArrayPool {
 public:
  static constexpr size_t kBufferSize = 8192;

  // One buffer, given back to the pool when the lease goes.
  class Lease {
   public:
    explicit Lease(std::unique_ptr<char[]> buffer) : buffer_(std::move(buffer)) {}
    ~Lease();
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    char* data() { return buffer_.get(); }
    static constexpr size_t size() { return kBufferSize; }

   private:
    std::unique_ptr<char[]> buffer_;
  };

  static Lease Get();
  // Number of idle buffers kept (for tests and diagnostics).
  static size_t Idle();
};

}  // namespace assist
