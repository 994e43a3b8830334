// The upload snapshot of `-snapshot`: a text file that remembers, for each
// local path a folder upload handled, the state of the file when it was read
// for upload, so that later runs skip what has not changed since without
// asking the service.
//
// One line per path: the path, ",", the modification time in nanoseconds
// since the epoch, ",", the size in bytes. The state is the one seen when
// the file was opened for upload, not the time the upload ended, so a file
// changed during its upload differs from its entry and goes again next run.
// Lines of the older form "path,seconds" are kept as they are but never
// make a path skip (they hold no file state to compare).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "assist/error.h"
#include "engine/job_result.h"

namespace engine {

class LocalFiles;

// The state of a file that decides whether it changed.
struct SnapshotState {
  int64_t ModifiedNanos = 0;  // modification time, nanoseconds since the epoch
  int64_t Size = -1;          // bytes; -1 for an entry of the older form

  static SnapshotState of(const struct stat& info);
  bool operator==(const SnapshotState&) const = default;
};

// The snapshot file named by a `-snapshot` value: the value followed directly
// by ".zektool_upload_snapshot" ("/d/s/" names a file inside /d/s, "/d/s"
// one beside it).
std::string snapshotFilePath(const std::string& snapshotValue);

// The map of one upload run, safe for concurrent tests and updates
// from the scan's threads and the upload tasks.
class UploadSnapshot {
 public:
  // Snapshot load: `snapshotValue` must be an existing folder (links
  // followed); the snapshot file is created empty (0600) when missing, then
  // read. Malformed lines are logged and ignored; a later line of a path
  // replaces an earlier one. A snapshot file that cannot be opened is told
  // as one console line to `console` (the run's lines) besides the error.
  // The snapshot's folder, its file and the files it names are looked at,
  // read and written through `files` (the run's), which outlive it.
  static assist::Result<std::shared_ptr<UploadSnapshot>> load(
      LocalFiles& files, const std::string& snapshotValue,
      const std::function<void(const std::string&)>& console);

  enum class Verdict { Upload, Skip };
  // Snapshot test for a file or folder about to be uploaded: the snapshot
  // file itself (by its path, cleaned, or by its identity) is skipped; a path whose current state (links
  // followed) equals its entry is skipped; anything else is uploaded. A path that cannot be examined gives
  // "stat snapshot path [%s] failed".
  assist::Result<Verdict> test(const std::string& path) const;

  // Snapshot update: the path's entry becomes `seen`, the state of the file
  // when it was read for upload (or found unchanged).
  void update(const std::string& path, const SnapshotState& seen);
  // The update after an upload task: only when it was done or skipped as
  // unchanged, and never in a dry run.
  void recordResult(const std::string& path, Outcome outcome, bool dryRun, const SnapshotState& seen);

  // Snapshot rewrite: replaces the file atomically (temporary file, sync,
  // rename; a new file gets 0640, an existing one keeps owner and mode).
  // Entries of paths that no longer exist are dropped; paths that cannot be
  // written on one line are left out.
  assist::Error rewrite();

  std::optional<SnapshotState> find(const std::string& path) const;
  size_t size() const;
  const std::string& filePath() const { return file_; }

 private:
  UploadSnapshot(LocalFiles& files, std::string value, std::string file)
      : files_(files), value_(std::move(value)), file_(std::move(file)) {}

  LocalFiles& files_;

  const std::string value_;  // the -snapshot value
  const std::string file_;   // the snapshot file
  dev_t fileDev_ = 0;        // and its identity when it was loaded
  ino_t fileIno_ = 0;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SnapshotState> entries_;
};

}  // namespace engine
