// Checkpoint files of transfers in parts: one file per object that keeps the
// plan of its parts and which of them are done, so that a later run resumes
// an interrupted multipart upload, ranged download or multipart copy.
//
// A file holds one XML element on one line, without declaration. Files are
// replaced atomically (temporary file, sync, rename), so a kill leaves the
// old or the new content, never a torn one. Loading is strict: a record whose
// parts do not tile the planned size exactly is refused, so a damaged file is
// never used to skip bytes. A file that cannot be loaded still gives back the
// multipart upload or temporary file it names, so that nothing billed or
// large is orphaned when it is replaced.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assist/error.h"
#include "engine/checkpoint_records.h"
#include "engine/local_files.h"
#include "engine/object_meta.h"

namespace engine {

// The subfolder of the checkpoint folder: 0 "upload", 1 "download", 2 "copy"
// (server-side and cross-region copies share it).
enum class CheckpointKind { Upload = 0, Download = 1, Copy = 2 };

// The text a checkpoint name digests for an object: "bucket_key_versionId",
// or "bucket_key" without a version id.
std::string checkpointObjectText(const std::string& bucket, const std::string& key,
                                 const std::string& versionId);

// "<checkpointDir>/<upload|download|copy>/<md5hex>.txt", the digest of the
// object's text (checkpointObjectText).
std::string getCheckpointFile(const std::string& checkpointDir, const std::string& bucket,
                              const std::string& key, const std::string& versionId, CheckpointKind kind);

// Replaces the file at `path` with the record's text atomically (a new file
// gets 0666 before the umask; an existing one keeps owner and mode; a link is
// written through; anything but a regular file is refused).
assist::Error recordCheckpointFile(LocalFiles& files, const std::string& path,
                                   const UploadFileCheckpoint& record);
assist::Error recordCheckpointFile(LocalFiles& files, const std::string& path,
                                   const DownloadFileCheckpoint& record);
assist::Error recordCheckpointFile(LocalFiles& files, const std::string& path,
                                   const CopyObjectCheckpoint& record);

// The outcome of loadCheckpoint.
struct [[nodiscard]] CheckpointLoad {
  enum class Status {
    Loaded,      // the record is filled
    Empty,       // an empty file: the record is untouched (and no isValid accepts it)
    ReadFailed,  // the file could not be read: err; leave it (and fail the
                 // transfer), since what it names is unknown
    Unreadable,  // the content is damaged or not a checkpoint: err, and salvage
  };
  Status status = Status::Loaded;
  assist::Error err;
  CheckpointSalvage salvage;

  bool ok() const { return status == Status::Loaded || status == Status::Empty; }
};

// Reads and decodes the file into `record`. The decoder is strict: the root
// must be the record's, every number in range, no element of the record
// twice, and the parts numbered 1, 2, ... in order, tiling the planned size
// exactly (offsets and ranges contiguous from 0), within the planners'
// limits; a completed upload or copy part must carry its ETag. Unknown
// elements are ignored. On any decode failure the record is untouched.
CheckpointLoad loadCheckpoint(LocalFiles& files, const std::string& path, UploadFileCheckpoint& record);
CheckpointLoad loadCheckpoint(LocalFiles& files, const std::string& path, DownloadFileCheckpoint& record);
CheckpointLoad loadCheckpoint(LocalFiles& files, const std::string& path, CopyObjectCheckpoint& record);

// Deletes a checkpoint file; a missing file is no error.
assist::Error removeCheckpointFile(LocalFiles& files, const std::string& path);

// Deletes the temporary copies of the checkpoint file at `path` that runs
// killed while writing it left (".<name>.tmp-<pid>-<n>" beside it, of a
// process that no longer runs).
void removeStaleCheckpointCopies(LocalFiles& files, const std::string& path);

// Disposes of a checkpoint that did not load: Unreadable, or an empty file
// (which names nothing). A temporary download file that it names (only a
// name ending in ".zek.temp" is salvaged) is deleted; a failure is only
// logged. When the salvage names a multipart upload, `abortUpload` (bucket,
// key, upload id) is called; it answers whether the upload can be treated
// as gone. The file is then moved aside to the first free
// "<path>.unreadable.<n>" and a warning is logged: the transfer starts anew,
// the damaged file stays for a look, and `clear` removes it (aborting the
// upload it names). When no name is free and nothing named is left, the
// file is deleted instead. A failed move (or deletion) is returned; the
// caller then must not replace the file.
struct UnreadableDisposal {
  assist::Error err;
  bool setAside = false;
  std::string setAsidePath;
};
using AbortUploadFn =
    std::function<bool(const std::string& bucket, const std::string& key, const std::string& uploadId)>;
[[nodiscard]] UnreadableDisposal disposeUnreadableCheckpoint(LocalFiles& files, const std::string& path,
                                                             const CheckpointLoad& load,
                                                             const AbortUploadFn& abortUpload);

// An AbortUploadFn for the take-up of a transfer to bucket/key: it aborts
// through `abort` only an upload of that same bucket and key. A damaged file
// that names another key is no proof that its upload is ours to end; that
// upload is left (not gone) and its id stays in the file set aside.
AbortUploadFn abortOnlyUploadOf(const std::string& bucket, const std::string& key, AbortUploadFn abort);

// The name of the checkpoint file that the file named `name` was set aside
// from ("<name>.unreadable.<n>"), or empty when `name` is no such file.
std::string setAsideFrom(const std::string& name);

// When a record in the making is written: after `everyParts` newly done parts
// or `everyMillis` since the last write, whichever comes first, and on Flush.
struct CheckpointFlushPolicy {
  int everyParts = 64;
  std::chrono::milliseconds everyMillis{1000};
};

// Keeps the record of one transfer in parts and writes it in batches: a part
// that finishes marks the record, and the file is rewritten only as the
// policy says, so the cost does not grow with the square of the part count.
// Marks left unwritten are written by a thread of the writer once
// `everyMillis` has passed, even when no other part finishes (one slow part
// must not hold back the marks of the others). A crash loses at most the
// marks of the last interval; those parts are sent again on resume, never
// skipped. Safe to call from the part pool's threads. Record is
// UploadFileCheckpoint, DownloadFileCheckpoint or CopyObjectCheckpoint.
template <class Record>
class CheckpointWriter {
 public:
  CheckpointWriter(LocalFiles& files, std::string path, Record record, CheckpointFlushPolicy policy = {});
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;
  // Stops the timed writes; a write under way ends first.
  ~CheckpointWriter();

  // Marks the part done (with its ETag, required for uploads and copies; a
  // download part has none) and writes the file when the policy says so. An
  // unknown part number is an error;
  // marking a part twice keeps the later ETag. Returns the write's error when
  // this call wrote and failed.
  // `amend`, when given, changes the record as part of the same change (what
  // the part's transfer learned that a resume needs), so that no file shows
  // the part done without it.
  assist::Error MarkPartDone(int partNumber, const std::string& etag = {},
                             const std::function<void(Record&)>& amend = {});
  // Writes the file now when anything changed since the last write (the
  // first call always writes, so it may write the plan); call it at the end
  // of the transfer and when it fails. The destructor writes nothing, so
  // nothing is written after the caller removed the file once the last
  // marks were flushed.
  assist::Error Flush();

  // A copy of the record as it stands.
  Record record() const;
  const std::string& path() const { return path_; }
  // Number of file writes made (for tests and diagnostics).
  int64_t writes() const;

 private:
  assist::Error writeIfNewer(uint64_t version, const std::string& text);
  void timedWrites();

  LocalFiles& files_;
  const std::string path_;
  const CheckpointFlushPolicy policy_;

  mutable std::mutex mu_;  // guards the record and the counters below
  Record record_;
  uint64_t version_ = 0;  // changes made to the record
  int pending_ = 0;       // marks since the last encoded write
  std::chrono::steady_clock::time_point lastWrite_;
  std::condition_variable wake_;  // a first mark since a write, or the stop
  bool stop_ = false;
  std::thread timer_;  // started with the first mark left unwritten

  std::mutex writeMu_;  // one write at a time, never an older one after a newer one
  uint64_t writtenVersion_ = 0;
  std::atomic<int64_t> writes_{0};
};

extern template class CheckpointWriter<UploadFileCheckpoint>;
extern template class CheckpointWriter<DownloadFileCheckpoint>;
extern template class CheckpointWriter<CopyObjectCheckpoint>;

}  // namespace engine
