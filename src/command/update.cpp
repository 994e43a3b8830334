/*
 * Finds the latest release, downloads its program and swaps it in for the installed executable.
 * The action resolves the path, reads and checks the manifest, compares versions, asks the user,
 * and then hands the manifest to the install step, which owns the staged file from its creation to
 * the rename. The download step works on that open file alone and ends with ELF checks that
 * compare it with the running program. Errors travel back as values, and a failure after staging
 * leads to the removal of the staged file. Calls share the path override, guarded by a mutex, and
 * the host's ELF format, read once.
 */
#include "command/update.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "assist/gofmt.h"
#include "assist/log.h"
#include "assist/shutdown.h"
#include "assist/strings.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/release_client.h"

namespace command {

using assist::Error;
using assist::InvalidArgsError;

namespace {

// The program's name in the release URL. The local file may be called something else: its name
// comes from runningExecutable and is kept by the rename.
constexpr char kExecutableName[] = "zektoolamd";
constexpr char kManifestName[] = "latest.json";
// Bounds resolveLinks, so that links pointing at each other end in an error instead of an endless
// loop.
constexpr int kMaxLinkHops = 40;
// The staged executable: ".zektool.new.<pid>.XXXXXX" beside the old one. The
// process id tells a later start whether the update that made it still runs.
constexpr char kStagedPrefix[] = ".zektool.new.";

// Guards gExecutableOverride, which SetUpdateExecutablePath writes and runningExecutable copies
// out while holding the lock.
std::mutex gExecutableMu;
std::string gExecutableOverride;

Error osError(const std::string& what, const std::string& path, int err) {
  return Error::New(assist::Sprintf("%s %s: %s", what, path, std::string(std::strerror(err))));
}

// Purely textual, without touching the file system: "/opt/zek/tool" gives "/opt/zek", "/tool"
// gives "/", and a bare "tool" gives ".". The result can thus be opened as a folder or joined with
// "/" and a name.
std::string dirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty text passes, so the caller has to check the length itself, as decodeManifest does with
// its 64 digits.
bool isHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Member lookup as the manifest's decoder does it: exact name first, then
// without regard to case.
const nlohmann::json* member(const nlohmann::json& doc, const std::string& name) {
  auto it = doc.find(name);
  if (it != doc.end()) return &*it;
  // Reached only without an exact match. Keys are visited in sorted order, so of "Version" and
  // "VERSION" the latter wins, upper case sorting first.
  for (auto i = doc.begin(); i != doc.end(); ++i) {
    if (assist::ToLower(i.key()) == assist::ToLower(name)) return &*i;
  }
  return nullptr;
}

// Reads a text member; absent and null give an empty text.
Error textMember(const nlohmann::json& doc, const std::string& name, std::string* out) {
  const nlohmann::json* value = member(doc, name);
  // The output is left as it was, so it must start out empty, as the members of a fresh
  // ReleaseManifest do.
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    return Error::New(assist::Sprintf("the release manifest's member \"%s\" is not a text", name));
  }
  *out = value->get<std::string>();
  return {};
}

// Turns the reply into a manifest whose version can go into a URL and whose digest can be compared
// directly. The version is mandatory, because the empty text of an absent member fails
// isValidReleaseVersion; the release date and the digest may be missing.
assist::Result<ReleaseManifest> decodeManifest(const std::string& body) {
  nlohmann::json doc;
  // The JSON library reports malformed input by throwing; catching it here keeps to the file's
  // rule that errors are returned as values.
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Error::New(assist::Sprintf("the release manifest is not valid JSON: %s", ServerText(e.what())));
  }
  if (!doc.is_object()) return Error::New("the release manifest is not a JSON object");
  ReleaseManifest manifest;
  if (auto err = textMember(doc, "version", &manifest.version)) return err;
  if (auto err = textMember(doc, "releaseDate", &manifest.releaseDate)) return err;
  if (auto err = textMember(doc, "sha256", &manifest.sha256)) return err;
  // The release notes are checked for their type but not stored. When the member is no list, the
  // loop runs over an empty array instead, so that it never walks a value of another type.
  if (const nlohmann::json* notes = member(doc, "releaseNote"); notes != nullptr && !notes->is_null()) {
    bool ok = notes->is_array();
    for (const auto& note : ok ? *notes : nlohmann::json::array())
      ok = ok && (note.is_string() || note.is_null());
    if (!ok) return Error::New("the release manifest's member \"releaseNote\" is not a list of texts");
  }
  if (!isValidReleaseVersion(manifest.version)) {
    return Error::New(
        assist::Sprintf("the release manifest holds no valid version: \"%s\"", ServerText(manifest.version)));
  }
  if (!manifest.sha256.empty()) {
    if (manifest.sha256.size() != 64 || !isHex(manifest.sha256)) {
      return Error::New(
          assist::Sprintf("the release manifest holds no valid sha256: \"%s\"", ServerText(manifest.sha256)));
    }
    // downloadSpecifiedVersion compares digests as plain text, so upper-case digits in the
    // manifest would otherwise count as a mismatch.
    manifest.sha256 = assist::ToLower(manifest.sha256);
  }
  return manifest;
}

// Gives the override when one is set, without checking that it exists, and otherwise the target of
// /proc/self/exe.
assist::Result<std::string> runningExecutable() {
  {
    std::lock_guard<std::mutex> lock(gExecutableMu);
    if (!gExecutableOverride.empty()) return gExecutableOverride;
  }
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink writes no terminating zero, so the path is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n < 0) return osError("cannot find the running executable through", "/proc/self/exe", errno);
  std::string path(buffer.data(), static_cast<size_t>(n));
  struct stat st;
  // Linux appends " (deleted)" to the link's text once the running file has been removed or
  // replaced, so the text may name no file. The check turns that into an error before anything is
  // staged.
  if (::stat(path.c_str(), &st) != 0) return osError("cannot find the running executable", path, errno);
  return path;
}

// A signal can interrupt fsync before the data is on disk, so EINTR leads to another try; other
// errors are final and stay in errno for the caller's message.
bool writeSync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A rename is an entry in the folder, so syncing the file alone does not make it last through a
// power failure. Failures are ignored because the new executable is already in place by then.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  writeSync(fd);
  ::close(fd);
}

// Fills the whole buffer or fails: pread may return fewer bytes than asked, and 0 means the file
// ended first. It leaves the descriptor's own position alone, so the checks do not disturb a file
// that is being written.
bool readAt(int fd, void* buffer, size_t size, off_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The format of an ELF file: class, byte order and machine.
struct ElfFormat {
  unsigned char elfClass = 0;
  unsigned char byteOrder = 0;
  uint16_t machine = 0;
};

// Whether [offset, offset + count * size) lies within `fileSize`, free of overflow.
bool withinFile(uint64_t offset, uint64_t count, uint64_t size, uint64_t fileSize) {
  // The division finds a product that would wrap around before it is computed. The last comparison
  // subtracts for the same reason, since offset + length could wrap. Example: 13 records of 56
  // bytes at offset 64 take 728 bytes and need a file of at least 792.
  if (size != 0 && count > UINT64_MAX / size) return false;
  const uint64_t length = count * size;
  return offset <= fileSize && length <= fileSize - offset;
}

// Checks an ELF file of the host's byte order with the header and table
// records `Ehdr`, `Phdr` and `Shdr`: a program (executable or position
// independent) whose program headers, loaded segments and section headers all
// lie within the file, which a file cut short fails.
template <class Ehdr, class Phdr, class Shdr>
Error checkElfLayout(int fd, uint64_t fileSize) {
  Ehdr header;
  if (!readAt(fd, &header, sizeof header, 0)) return Error::New("it is too short for an ELF header");
  // Position-independent programs carry the type ET_DYN, the same as shared libraries, so both
  // types have to be accepted.
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return Error::New("it is no executable program");
  // The entry size must equal the record type, because the loop below steps by sizeof(Phdr) and
  // reads whole records into it.
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(Phdr) ||
      !withinFile(header.e_phoff, header.e_phnum, sizeof(Phdr), fileSize)) {
    return Error::New("its program headers are missing or cut short");
  }
  for (uint16_t i = 0; i < header.e_phnum; i++) {
    Phdr segment;
    if (!readAt(fd, &segment, sizeof segment,
                static_cast<off_t>(header.e_phoff + uint64_t{i} * sizeof(Phdr)))) {
      return Error::New("its program headers cannot be read");
    }
    // Segments without bytes in the file, such as one that only reserves zeroed memory, are
    // skipped, since their offset says nothing about the file's length.
    if (segment.p_filesz != 0 && !withinFile(segment.p_offset, 1, segment.p_filesz, fileSize)) {
      return Error::New("it is cut short");
    }
  }
  // Linkers usually put the section headers at the end of the file, so this catches a cut that
  // spares the loaded segments. A program stripped of its section headers has a count of 0 and
  // passes.
  if (header.e_shnum != 0 && (header.e_shentsize != sizeof(Shdr) ||
                              !withinFile(header.e_shoff, header.e_shnum, sizeof(Shdr), fileSize))) {
    return Error::New("it is cut short");
  }
  return {};
}

// Reads the class, byte order and machine of the open ELF file. The machine
// is read only from a file of the host's byte order (0 otherwise).
Error readElf(int fd, ElfFormat* format) {
  unsigned char ident[EI_NIDENT];
  // A file shorter than the identification bytes fails in readAt, so memcmp never looks at an
  // unfilled buffer.
  if (!readAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return Error::New("it is not an ELF file");
  }
  format->elfClass = ident[EI_CLASS];
  format->byteOrder = ident[EI_DATA];
  const unsigned char hostOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  // Reading a two-byte machine number in the other byte order would give a wrong value. The caller
  // sees the differing order in the format and reports that instead.
  if (format->byteOrder != hostOrder) return {};
  // e_machine follows e_type in both classes, right after the identification.
  if (!readAt(fd, &format->machine, sizeof format->machine, offsetof(Elf64_Ehdr, e_machine))) {
    return Error::New("it is too short for an ELF header");
  }
  static_assert(offsetof(Elf64_Ehdr, e_machine) == offsetof(Elf32_Ehdr, e_machine));
  return {};
}

// Checks the layout of an ELF file of the host's class and byte order.
Error checkElfFile(int fd, unsigned char elfClass) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::New(std::strerror(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The class decides the record sizes, as the 32-bit and 64-bit headers differ in layout.
  if (elfClass == ELFCLASS64) return checkElfLayout<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(fd, size);
  if (elfClass == ELFCLASS32) return checkElfLayout<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(fd, size);
  return Error::New("its word size is unknown");
}

// The format of the running program, read once.
assist::Result<ElfFormat> hostFormat() {
  // A static local is initialised once, even with several threads calling. A failure is kept as
  // well, so a later call returns the same error without reading the file again.
  static const assist::Result<ElfFormat> format = []() -> assist::Result<ElfFormat> {
    // Opening this link reaches the file the process was started from, even when another file has
    // since been renamed over its path.
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("cannot read the format of", "/proc/self/exe", errno);
    ElfFormat host;
    Error err = readElf(fd, &host);
    ::close(fd);
    if (err) return Error::New("cannot read the format of this program: " + err.Text());
    return host;
  }();
  return format;
}

// The process id in the name of a staged executable, 0 when the name is none.
pid_t stagedOwner(const std::string& name) {
  if (!assist::HasPrefix(name, kStagedPrefix)) return 0;
  // The array's size counts the terminating zero, hence the minus one. For
  // ".zektool.new.4321.AbC123" the rest is "4321.AbC123", the dot is at 4 and the result is 4321.
  const std::string rest = name.substr(sizeof(kStagedPrefix) - 1);
  const size_t dot = rest.find('.');
  // At most ten digits are taken, which covers INT_MAX (2147483647) and cannot overflow the 64-bit
  // sum; the range check at the end rejects larger values such as 9999999999.
  if (dot == std::string::npos || dot == 0 || dot > 10) return 0;
  int64_t pid = 0;
  for (size_t i = 0; i < dot; i++) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Removes the staged executables in `folder` whose update has ended without
// installing them: ours (same owner), regular files, made by a process that
// no longer exists.
void removeStaleStagedFiles(const std::string& folder) {
  // The names are collected first and removed after the listing is closed, so the folder does not
  // change while readdir walks it.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t pid = stagedOwner(name);
    // Skipping our own process id protects a file that an update in this very process is still
    // writing.
    if (pid == 0 || pid == ::getpid()) continue;
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means that it does
    // but belongs to another user. If the id has been reused by a new process, the file simply
    // stays until that one has ended.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to know
    struct stat st;
    const std::string path = folder + "/" + name;
    // lstat looks at the entry itself, so a symbolic link with a matching name is not taken for a
    // staged file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    stale.push_back(path);
  }
  ::closedir(dir);
  for (const std::string& path : stale) ::unlink(path.c_str());
}

void printUpdateHelp() {
  const PrinterWrapper printer = GetCurrentPrinter();
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf("check and update to latest version"));
  printf("");
  printer.Printf("Syntax:");
  printf("%2s%s", "", "zektool update [-f=xxx] [-retrytimes=xxx]");
  printf("");
  printer.Printf("Options:");
  printf("%2s%s", "", "-f=xxx");
  printf("%4s%s", "", printer.Sprintf("force mode"));
  printf("");
  printf("%2s%s", "", "-retrytimes=xxx");
  printf("%4s%s", "",
         printer.Sprintf(
             "the max retry times when enter an error,default value is 3, possible values are [1,10]"));
  printf("");
}

}  // namespace

bool isValidReleaseVersion(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  // True just after a digit, which is the only place where a dot or the end may come. "5.4.11"
  // passes, while ".5", "5..4" and "5.4." fail. Slashes and other characters are refused, so the
  // version stays a single segment of the download URL.
  bool digitBefore = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

void SetUpdateExecutablePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gExecutableMu);
  gExecutableOverride = path;
}

// The rename at the end of an update replaces the name it is given. Given a link, it would put the
// program in the link's place and leave the real file old, so the chain is followed to its end
// first.
assist::Result<std::string> resolveLinks(const std::string& path) {
  std::string current = path;
  if (current.empty()) return Error::New("empty executable path");
  if (current[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return osError("cannot resolve", current, errno);
    current = std::string(cwd.data()) + "/" + current;
  }
  // Looks at up to 41 paths, which allows for 40 links and the file behind the last one.
  for (int hop = 0; hop <= kMaxLinkHops; hop++) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return osError("cannot find the executable", current, errno);
    if (!S_ISLNK(st.st_mode)) return current;
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
    if (n < 0) return osError("cannot read the link", current, errno);
    std::string target(buffer.data(), static_cast<size_t>(n));
    // A relative target is joined textually: "/usr/bin/tool" pointing to "../lib/tool" becomes
    // "/usr/bin/../lib/tool". The ".." stays in the path, and the kernel resolves it on use.
    current = target[0] == '/' ? target : dirName(current) + "/" + target;
  }
  return osError("cannot resolve", path, ELOOP);
}

assist::Result<UpdatePaths> getUpdateFilePath() {
  auto exe = runningExecutable();
  if (!exe.ok()) return exe.error();
  auto resolved = resolveLinks(*exe);
  if (!resolved.ok()) return resolved.error();
  UpdatePaths paths;
  paths.executable = *resolved;
  // For "/opt/zek/zektoolamd" this is "/opt/zek/.temp_zektoolamd".
  paths.temporary = dirName(paths.executable) + "/.temp_" + baseName(paths.executable);
  return paths;
}

void removeTempUpdateFile() {
  auto paths = getUpdateFilePath();
  if (!paths.ok()) return;
  ::unlink(paths->temporary.c_str());
  removeStaleStagedFiles(dirName(paths->executable));
}

constexpr int kMaxUpdateRetryTimes = 10;

int64_t updateAttempts(int retryTime) {
  // Checked before the addition: the largest count must not overflow.
  if (retryTime <= 0) return 1;
  // The value counts retries after the first try, so 3 gives 4 attempts.
  return static_cast<int64_t>(retryTime) + 1;
}

Error checkNativeExecutable(int fd) {
  auto host = hostFormat();
  if (!host.ok()) return host.error();
  ElfFormat format;
  Error err = readElf(fd, &format);
  // The first mismatch is the one reported, since each later test runs only without an error. Byte
  // order comes before the machine because readElf leaves the machine at 0 for a foreign order,
  // and the layout comes last because it needs a file of the host's order.
  if (!err && format.elfClass != host->elfClass)
    err = Error::New("its word size differs from this machine's");
  if (!err && format.byteOrder != host->byteOrder)
    err = Error::New("its byte order differs from this machine's");
  if (!err && format.machine != host->machine) {
    err = Error::New(assist::Sprintf("it is built for machine %d, this machine is %d",
                                     static_cast<int64_t>(format.machine),
                                     static_cast<int64_t>(host->machine)));
  }
  if (!err) err = checkElfFile(fd, format.elfClass);
  if (err) return Error::New("the downloaded file is not an executable of this machine: " + err.Text());
  return {};
}

Error revertRename(const std::string& stagedPath) {
  // A file that is already gone counts as removed, so calling this after someone else deleted it
  // is no error.
  if (::unlink(stagedPath.c_str()) != 0 && errno != ENOENT) {
    const Error err = osError("cannot remove", stagedPath, errno);
    assist::DoLog(assist::Level::WARN, "Failed to remove file [%s] with error [%v]", stagedPath, err);
    return err;
  }
  return {};
}

assist::Result<std::string> UpdateCommand::downloadFileWithRetryTimes(const std::string& url) const {
  const int64_t attempts = updateAttempts(retryTime);
  // A placeholder that is always replaced, as updateAttempts gives at least 1.
  assist::Result<std::string> result = Error::New("not tried");
  for (int64_t i = 0; i < attempts; i++) {
    auto response = HttpsGet(url);
    if (!response.ok()) {
      // Failed connections and error replies are both retried, and the caller gets the error of
      // the last attempt.
      result = response.error();
    } else if (response->status > 299) {
      result = Error::New(ReplyErrorText(response->status, response->body));
    } else {
      return std::move(response->body);
    }
  }
  return result;
}

assist::Result<ReleaseManifest> UpdateCommand::getLatestVersion() const {
  // The base and the name are joined without a separator, so the base has to end with a slash.
  // Only the download is retried: a manifest that arrives but fails its checks is an error at
  // once.
  auto body = downloadFileWithRetryTimes(GetUpdateUrl() + kManifestName);
  if (!body.ok()) return body.error();
  auto manifest = decodeManifest(*body);
  if (!manifest.ok()) return manifest.error();
  assist::DoLog(assist::Level::INFO, "Get latest version, %s, release date, %s",
                ServerText(manifest->version), ServerText(manifest->releaseDate));
  return manifest;
}

Error UpdateCommand::downloadSpecifiedVersion(const ReleaseManifest& manifest, int fd) const {
  // The version was checked to be digits and dots before it gets here.
  if (!isValidReleaseVersion(manifest.version)) return Error::New("invalid release version");
  // For version 5.4.11 this is the base followed by "5.4.11/zektoolamd".
  const std::string url = GetUpdateUrl() + manifest.version + "/" + kExecutableName;
  const int64_t attempts = updateAttempts(retryTime);
  Error last;
  for (int64_t i = 0; i < attempts; i++) {
    // Truncating does not move the write position. Without the seek, a second attempt would start
    // where the first one stopped and leave a gap of zeros at the front.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return Error::New(
          assist::Sprintf("cannot empty the download file: %s", std::string(std::strerror(errno))));
    }
    DownloadInfo info;
    last = HttpsGetToFile(url, fd, &info);
    if (last) continue;
    // A negative length means that none was announced. The checks go from cheap to thorough, and a
    // failure in one of them counts as a failed attempt, so the file is fetched again.
    if (info.contentLength >= 0 && info.bytes != info.contentLength) {
      last = Error::New(assist::Sprintf("the downloaded executable has %d bytes, %d were announced",
                                        info.bytes, info.contentLength));
    } else if (info.bytes == 0) {
      last = Error::New("the downloaded executable is empty");
    } else if (!manifest.sha256.empty() && info.sha256 != manifest.sha256) {
      last = Error::New(assist::Sprintf("the SHA-256 digest of the downloaded executable is %s, expected %s",
                                        info.sha256, manifest.sha256));
    } else if (Error notExecutable = checkNativeExecutable(fd)) {
      // Without a digest this is what tells a page of HTML or a download cut
      // short without an announced length from the program.
      last = notExecutable;
    } else {
      return {};
    }
  }
  return last;
}

Error UpdateCommand::updateVersion(const ReleaseManifest& manifest) const {
  auto paths = getUpdateFilePath();
  if (!paths.ok()) return paths.error();
  const std::string& exe = paths->executable;
  struct stat st;
  if (::stat(exe.c_str(), &st) != 0) return osError("cannot read the status of", exe, errno);
  // Keeps the set-user-id, set-group-id and sticky bits along with the ordinary permissions, and
  // drops the file type.
  const mode_t mode = st.st_mode & 07777;

  // The new executable is staged beside the old one, so that the final rename
  // stays within one file system and replaces the old file in one step.
  std::string staged =
      assist::Sprintf("%s/%s%d.XXXXXX", dirName(exe), kStagedPrefix, static_cast<int64_t>(::getpid()));
  // mkostemp writes the random letters into the string itself, so from here on staged holds the
  // real name. It creates the file readable and writable by the owner alone, which is why the old
  // mode has to be set later.
  const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
  if (fd < 0) {
    const Error err = osError("cannot create a file in", dirName(exe), errno);
    printError(err);
    return err;
  }
  // An interrupt ends the process without coming back here: the interrupt
  // sequence removes the staged file (after the rename nothing is there).
  const int interruptStep = assist::AddInterruptStep([staged] { ::unlink(staged.c_str()); });
  Error err = downloadSpecifiedVersion(manifest, fd);
  if (!err && ::fchmod(fd, mode) != 0) err = osError("cannot set the permissions of", staged, errno);
  // The data must reach the disk before the rename. Otherwise a power failure could leave the
  // program's name pointing at a file with missing content.
  if (!err && !writeSync(fd)) err = osError("cannot write", staged, errno);
  // The descriptor is closed on every path, but a close error is kept only when no earlier error
  // explains the failure.
  if (::close(fd) != 0 && !err) err = osError("cannot write", staged, errno);
  // Renaming works while the old program is running, where writing into its file would be refused
  // as busy. The running process keeps the old file until it ends.
  if (!err && ::rename(staged.c_str(), exe.c_str()) != 0) err = osError("cannot replace", exe, errno);
  if (err) {
    // The interrupt step stays registered until the file is gone, so an interrupt during the
    // cleanup still removes it.
    if (const Error revertErr = revertRename(staged)) printError(revertErr);
    assist::RemoveInterruptStep(interruptStep);
    printError(err);
    return err;
  }
  assist::RemoveInterruptStep(interruptStep);
  syncFolder(dirName(exe));
  printf("Update Success!");
  return {};
}

Error UpdateCommand::action() {
  // Each attempt follows the last at once: a count beyond the documented
  // range would hammer the release server.
  if (retryTime > kMaxUpdateRetryTimes) {
    printf("Error: Invalid retrytimes [%d], possible values are [1,%d]", static_cast<int64_t>(retryTime),
           static_cast<int64_t>(kMaxUpdateRetryTimes));
    return InvalidArgsError;
  }
  // Looked up before the manifest so that an executable that cannot be found ends the command
  // without network traffic or a question to the user.
  auto paths = getUpdateFilePath();
  if (!paths.ok()) {
    printError(paths.error());
    return paths.error();
  }
  auto manifest = getLatestVersion();
  if (!manifest.ok()) {
    printError(manifest.error());
    return manifest.error();
  }
  // The versions are compared as text for equality, not by order, so a manifest that names a lower
  // version is offered for installation too.
  if (manifest->version == kUpdateCurrentVersion) {
    printf("Current version is the lastest version, no need to update.");
    return {};
  }
  printf("Current version is: %s, the latest version is: %s", kUpdateCurrentVersion, manifest->version);
  // With -f the question is never asked. Declining is not an error: the command ends with success
  // and nothing has been downloaded but the manifest.
  if (!force && !confirm("Do you want %s zektool ? Please input (y/n) to confirm:", key)) {
    writeStdout("operation is canceled.");
    return {};
  }
  return updateVersion(*manifest);
}

UpdateCommand::UpdateCommand() {
  key = "update";
  usage = std::string("cloud_url [options...]");
  description = "update zektool";
  additional = false;
}

void UpdateCommand::define() {
  // Binds the options to the members that action and the downloads read. The defaults repeat the
  // member initialisers in the header, so both places need the same change.
  flagSet->Bool("f", &force, false, "");
  flagSet->Int("retrytimes", &retryTime, 3, "");
}

void UpdateCommand::help() const {
  printUpdateHelp();
}

std::shared_ptr<Command> initUpdateCommand() {
  return std::make_shared<UpdateCommand>();
}

}  // namespace command
