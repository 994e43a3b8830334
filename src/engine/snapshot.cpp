/*
 * Loads, queries and rewrites the text file that lets a folder upload skip unchanged files.
 * Loading checks the folder, opens or creates the file and parses it line by line into a map.
 * During the run a test compares a file's current status with its entry, and finished uploads
 * store new entries. Updates change only the map, so they are lost unless a rewrite follows. A
 * shared mutex guards the map and is not held during file system calls.
 */
#include "engine/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/io.h"
#include "assist/log.h"
#include "engine/console.h"
#include "engine/local_files.h"

namespace engine {

using assist::Error;
using assist::Level;

namespace {

// from_chars skips no blanks and accepts no plus sign, and the end test refuses trailing text, so
// " 12" and "12x" both fail, as does a number too large for int64_t.
bool parseInt64(std::string_view text, int64_t& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// The log line names the path that failed, while the returned error names `value`, the snapshot
// folder, even when the path was a file to upload.
Error statError(const std::string& value, const std::string& path, int code) {
  assist::DoLog(Level::ERROR, "stat file failed, %s", assist::MakeOsError("stat", path, code));
  return Error::New(assist::Sprintf("stat snapshot path [%s] failed", value));
}

// One line of the file into `entries`; a malformed one is logged and left out.
void parseLine(std::string_view line, std::unordered_map<std::string, SnapshotState>& entries) {
  // Trims the end only: leading blanks may belong to the path.
  while (!line.empty() &&
         (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t\v\f") == std::string_view::npos) return;
  // Fields are cut from the right because a path may hold commas: "a,b,100,5" gives the path
  // "a,b", the time 100 and the size 5.
  const size_t last = line.rfind(',');
  if (last == std::string_view::npos) {
    assist::DoLog(Level::WARN, "The length of line in snapshot file is not 2, the line is %s", line);
    return;
  }
  const std::string_view head = line.substr(0, last);
  const std::string_view tail = line.substr(last + 1);
  const size_t middle = head.rfind(',');
  SnapshotState state;
  if (middle == std::string_view::npos) {
    // The older form "path,seconds": kept, never a reason to skip.
    int64_t seconds = 0;
    if (!parseInt64(tail, seconds)) {
      assist::DoLog(Level::WARN, "Transfer %s to int64 failed with error %s", tail, "invalid syntax");
      return;
    }
    // The seconds go unscaled into the nanoseconds field. Size -1 marks the entry, so that test
    // does not compare it and rewrite prints the same number back.
    state.ModifiedNanos = seconds;
    state.Size = -1;
    entries[std::string(head)] = state;
    return;
  }
  const std::string_view modified = head.substr(middle + 1);
  // A negative size is refused because -1 is reserved for entries of the older form.
  if (!parseInt64(modified, state.ModifiedNanos) || !parseInt64(tail, state.Size) || state.Size < 0) {
    assist::DoLog(Level::WARN, "The line in snapshot file is malformed, the line is %s", line);
    return;
  }
  entries[std::string(head.substr(0, middle))] = state;
}

}  // namespace

SnapshotState SnapshotState::of(const struct stat& info) {
  // A time of 2 s and 5 ns gives 2000000005; the cast comes before the multiplication so that the
  // product is computed in 64 bits.
  return {static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
          static_cast<int64_t>(info.st_size)};
}

std::string snapshotFilePath(const std::string& snapshotValue) {
  return snapshotValue + ".zektool_upload_snapshot";
}

assist::Result<std::shared_ptr<UploadSnapshot>> UploadSnapshot::load(
    LocalFiles& files, const std::string& snapshotValue,
    const std::function<void(const std::string&)>& console) {
  struct stat st {};
  if (files.statPath(snapshotValue.c_str(), &st, true) != 0)
    return statError(snapshotValue, snapshotValue, errno);
  if (!S_ISDIR(st.st_mode)) {
    return Error::New(
        assist::Sprintf("%s is not a directory, snapshot path must be a directory", snapshotValue));
  }
  const std::string file = snapshotFilePath(snapshotValue);
  // O_RDWR makes an existing file without write permission fail here, before anything is uploaded;
  // there is no O_TRUNC, so the old entries survive to be read.
  auto opened = openFile(files, file, O_RDWR | O_CREAT, 0600);
  if (!opened.ok()) {
    if (console) console(consoleSprintf("Error: Try to open [%s] failed, %s", file, opened.error().Text()));
    return opened.error();
  }
  const assist::File handle = std::move(opened).value();

  std::shared_ptr<UploadSnapshot> snapshot(new UploadSnapshot(files, snapshotValue, file));
  struct stat own {};
  // If this fails the identity stays 0, and test then knows the snapshot file by its path alone.
  if (files.statOf(handle.fd(), &own) == 0) {
    snapshot->fileDev_ = own.st_dev;
    snapshot->fileIno_ = own.st_ino;
  }
  // Carries an unfinished line from one read to the next, so a line that crosses the 4096-byte
  // buffer is still parsed once and whole.
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = files.read(handle.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Read what came so far, as a reader that stops at its first error does.
      assist::DoLog(Level::WARN, "Read snapshot file [%s] failed, %s", file,
                    assist::MakeOsError("read", file, errno));
      break;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      parseLine(std::string_view(pending).substr(start, end - start), snapshot->entries_);
    }
    pending.erase(0, start);
  }
  // The last line need not end in a newline.
  if (!pending.empty()) parseLine(pending, snapshot->entries_);
  return snapshot;
}

assist::Result<UploadSnapshot::Verdict> UploadSnapshot::test(const std::string& path) const {
  // The snapshot file can lie inside the folder being uploaded and must not upload itself; the
  // test by path comes first and needs no stat.
  if (path == file_ || assist::CleanPath(path) == assist::CleanPath(file_)) return Verdict::Skip;
  struct stat st {};
  if (files_.statPath(path.c_str(), &st, true) != 0) return statError(value_, path, errno);
  // The snapshot file reached by another spelling of its path or a link.
  if (S_ISREG(st.st_mode) && st.st_dev == fileDev_ && st.st_ino == fileIno_ && fileIno_ != 0)
    return Verdict::Skip;
  const std::optional<SnapshotState> stored = find(path);
  if (stored && stored->Size >= 0 && *stored == SnapshotState::of(st)) return Verdict::Skip;
  return Verdict::Upload;
}

void UploadSnapshot::update(const std::string& path, const SnapshotState& seen) {
  std::unique_lock lock(mu_);
  entries_[path] = seen;
}

void UploadSnapshot::recordResult(const std::string& path, Outcome outcome, bool dryRun,
                                  const SnapshotState& seen) {
  // A failed file keeps whatever entry it had, so the next run compares against that older state.
  if (outcome != Outcome::Failed && !dryRun) update(path, seen);
}

std::optional<SnapshotState> UploadSnapshot::find(const std::string& path) const {
  std::shared_lock lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t UploadSnapshot::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

Error UploadSnapshot::rewrite() {
  std::vector<std::pair<std::string, SnapshotState>> entries;
  {
    // Copies the entries so that the stat calls and the write run without the lock; updates that
    // arrive meanwhile reach the map but not this text.
    std::shared_lock lock(mu_);
    entries.assign(entries_.begin(), entries_.end());
  }
  std::string text;
  std::vector<std::string> gone;
  for (const auto& [path, state] : entries) {
    struct stat st {};
    // Only ENOENT drops an entry; a path that cannot be examined for another reason, such as a
    // missing permission, is kept.
    if (files_.statPath(path.c_str(), &st, true) != 0 && errno == ENOENT) {
      gone.push_back(path);
      continue;
    }
    // A line break in the path would split its line at the next load. The entry is left out of the
    // file but stays in the map.
    if (path.find_first_of("\r\n") != std::string::npos) {
      assist::DoLog(Level::WARN, "Path %q cannot be kept in the snapshot file", path);
      continue;
    }
    text += path;
    if (state.Size < 0) {
      text += assist::Sprintf(",%d\n", state.ModifiedNanos);
    } else {
      text += assist::Sprintf(",%d,%d\n", state.ModifiedNanos, state.Size);
    }
  }
  assist::WriteOptions options;
  options.mode = 0640;
  options.followLinks = true;
  if (Error err = writeFileAtomic(files_, file_, text, options)) return err;
  // Vanished paths leave the map only after the write succeeded; a failed write returns above with
  // the map untouched.
  std::unique_lock lock(mu_);
  for (const std::string& path : gone) entries_.erase(path);
  return {};
}

}  // namespace engine
