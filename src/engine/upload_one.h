// The upload of one local file as its two sources share it: upload.cpp
// (the driver, the one-request upload and the upload in parts) and
// upload_finish.cpp (the finishing step that holds the object to one state
// of the file, and the archive step's reference). Internal to the engine.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assist/digest.h"
#include "assist/error.h"
#include "assist/gofmt.h"
#include "assist/io.h"
#include "engine/file_identity.h"
#include "engine/job.h"
#include "engine/local_files.h"
#include "engine/run.h"
#include "engine/settings.h"
#include "engine/upload_outcome.h"
#include "engine/values.h"

namespace engine {

// The one descriptor every read and check of an upload's source goes
// through: the caller's (`ObjectJob::localFd`, which stays the caller's) or
// one opened when the upload starts. Each part reads it at its own offsets
// (pread), so a file replaced at its name meanwhile is never read: the
// object holds one version of one file, whatever the file system tells of
// the new one (fuse-exfat shows a twin renamed over it with the same size
// and all times). The descriptor opened here closes once the upload, the
// archive step and every body reading it are done: while it is open, the
// file keeps its inode number, and the archive step asks the name for it.
struct SourceFile {
  int fd = -1;
  std::shared_ptr<assist::File> owned;
};

// The descriptor of the source `path`: the caller's `held` one, or one
// opened now.
assist::Result<SourceFile> holdSource(LocalFiles& files, const std::string& path, int held);

// Whether the descriptor of `source` is of the file the upload examined
// (isPlannedFile), its status at the open in `opened`; a status that cannot
// be read is `err`.
bool holdsPlannedSource(LocalFiles& files, const SourceFile& source, const std::string& path,
                        const struct stat& planned, struct stat* opened, assist::Error* err);

// The text of the MD5 check's failure: the bytes of the single PUT
// (`partNumber` 0) or of a part, their MD5 `local`, and the ETag the server
// gave them.
std::string md5MismatchText(int partNumber, const std::string& fileUrl, const std::string& local,
                            const std::string& etag);
// The MD5 check's failure (VerifyMd5Error) with that text.
assist::Error md5Mismatch(const std::string& text);

class UploadParts;

// The upload of one file of a run: the file's state as planned and the
// steps before, of and after the transfer.
class OneUpload {
 public:
  OneUpload(TransferRun& run, const ObjectJob& job, const struct stat& st)
      : run_(run),
        job_(job),
        settings_(run.settings()),
        bucket_(job.object.bucket),
        key_(job.object.key),
        fileUrl_(job.localPath),
        heldFd_(job.localFd),
        st_(st),
        size_(st.st_size),
        sizeText_(normalizeBytes(st.st_size, run.settings().humanReadableFormat)) {}

  // None when the upload goes on, else its outcome.
  std::optional<Outcome> before(const assist::Error& prepared);
  std::optional<Outcome> dryRun();
  // Opens the source (openSource) and sends it, every read and check
  // through that one descriptor, which stays open for the archive step.
  UploadOutcome transfer();
  assist::Error after(const UploadOutcome& outcome);
  // Moves the uploaded file into the archive folder while its name still
  // reaches the file the upload read (opened now where `-u` left the object
  // alone), in the state its upload started from, then lets the source go.
  // A problem that leaves the upload standing is a warning; a changed file
  // (or another at its name) is the error "Try to archive file but source
  // file [%s] changed", and its object is deleted again only when
  // `uploadedNow` (this run wrote it): an object that `-u` left alone is
  // never deleted.
  assist::Error archive(bool uploadedNow);
  Outcome book(const UploadOutcome& outcome, assist::Error err, int64_t cost);
  const std::string& sizeText() const { return sizeText_; }

 private:
  friend class UploadParts;

  // A range of the source the server acknowledged, as the finishing step
  // holds it.
  struct Acknowledged {
    SentRange range;
    int partNumber = 0;   // 0: the single PUT
    std::string sentMd5;  // -vmd5: the MD5 of the bytes as they were sent, where this run sent them
  };
  // Ends the object the finishing step failed: deletes it or aborts its
  // upload, and gives the error to report. `why` says what failed, for a log.
  using Undo = std::function<assist::Error(const assist::Error& err, const std::string& why)>;
  // What the finishing step leaves: no error, and with -vmd5 the MD5 to
  // store (empty where the file could not be read for it).
  struct Finished {
    assist::Error err;
    std::string md5;
  };

  UploadOutcome small();
  UploadOutcome big();
  // The one end of every upload, once the server acknowledged every byte
  // (`acked`: the PUT, or each part, with its ETag): whether the object
  // holds one state of the file, the rule of file_identity.h. A size or
  // modification time moved is a change; a change time moved alone is asked
  // of the bytes, read again through the held descriptor and held to the
  // ETags. With -vmd5 the bytes sent are held to their ETags first (the MD5
  // check's own error), and the file is read again in any case, the MD5
  // stored coming from that read. A read that fails is the answer where the
  // bytes' answer needed it, else a warning and no MD5 stored. A change (or
  // an MD5 check failed) is undone by `undo`. `showHint`: the wait for the
  // MD5 is shown.
  Finished finishSent(std::vector<Acknowledged> acked, bool showHint, const Undo& undo);
  // checkHeldSourceChangedForUpload of the open source.
  assist::Error checkSource(std::atomic<int32_t>* abortFlag);
  // Whether the open source still has the bytes the server acknowledged
  // (`sent_`), read again only where its change time moved since they were
  // last confirmed (`baseline_`), or where `whole` asks for the whole file's
  // digest from the same read: confirmSentBytes, `seen` its ReadBack.
  assist::Result<BytesAnswer> confirmBytes(assist::HashWriter* whole = nullptr, ReadBack* seen = nullptr);
  assist::Error changedError() const {
    return assist::Error::New(assist::Sprintf("Source file [%s] changed", fileUrl_));
  }
  void warn(const std::string& logText);
  // Deletes an object whose verification failed; a failure is a warning.
  void deleteAfterFailedVerify();
  Outcome skipUnchanged();

  TransferRun& run_;
  const ObjectJob& job_;
  const TransferSettings& settings_;
  const std::string& bucket_;
  const std::string& key_;
  const std::string& fileUrl_;
  const int heldFd_;
  SourceFile source_;
  // The source's status when its bytes were last known to be the ones read:
  // at the open, moved on by each answer of the bytes.
  struct stat baseline_ {};
  // What the server acknowledged of the bytes sent: the PUT, or every part.
  std::vector<SentRange> sent_;
  // Every tag of `sent_` was shown to be the MD5 of the bytes sent: held
  // to the bytes as they were sent (-vmd5), or to the file read again.
  bool sentTagsAreMd5_ = false;
  const struct stat st_;
  const int64_t size_;
  const std::string sizeText_;
};

}  // namespace engine
