// Checkpoint files: reading, atomic and batched writing, and the disposal
// of damaged ones. The XML of the records is checkpoint_codec's.
#include "engine/checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/text.h"
#include "assist/timeutil.h"
#include "engine/checkpoint_codec.h"

namespace engine {

using assist::Error;

namespace {

// A checkpoint of 50000 parts is a few megabytes; anything far larger is not
// one of ours and is not read whole into memory.
constexpr int64_t kMaxCheckpointBytes = 64 << 20;

// Failures of a system call or a wrong file type are built with an errno, the size limit from text
// alone. loadAny tells the two apart by that, so a new error path here must choose its kind with
// care.
Error readWhole(LocalFiles& files, const std::string& path, std::string& out) {
  // Non-blocking, so that a pipe at the path cannot hang the transfer.
  auto opened = openFile(files, path, O_RDONLY | O_NONBLOCK, 0);
  if (!opened.ok()) return opened.error();
  const assist::File file = std::move(opened).value();
  struct stat st {};
  // The checks look at the open descriptor, not the path, so they judge the very file that is read
  // below even if the path is replaced meanwhile.
  if (files.statOf(file.fd(), &st) != 0) return assist::MakeOsError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return assist::MakeOsError("read", path, EISDIR);
  // A pipe without a writer reads as end of file at once and would otherwise pass for an empty
  // checkpoint.
  if (!S_ISREG(st.st_mode)) return assist::MakeOsError("read", path, EINVAL);
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = files.read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return assist::MakeOsError("read", path, errno);
    }
    if (n == 0) break;
    // Tested before the append, so `out` never grows past 64 MiB (67108864 bytes); a file of
    // exactly that size is still accepted.
    if (static_cast<int64_t>(out.size()) + n > kMaxCheckpointBytes) {
      return checkpointDecodeError(assist::Sprintf("larger than %d bytes", kMaxCheckpointBytes));
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return {};
}

// The status starts as Loaded and changes only when a step fails or the file is empty. Reading,
// the empty test and decoding run in that order, since an empty text would otherwise be reported
// as damaged.
template <class Record>
CheckpointLoad loadAny(LocalFiles& files, const std::string& path, Record& record) {
  CheckpointLoad load;
  std::string raw;
  if (Error err = readWhole(files, path, raw)) {
    // An errno means the content is unknown, so nothing may be concluded about the file. An error
    // without one condemns the file itself; its salvage stays empty, because the text was not
    // taken in whole.
    load.status =
        assist::ErrnoOf(err) != 0 ? CheckpointLoad::Status::ReadFailed : CheckpointLoad::Status::Unreadable;
    load.err = err;
    return load;
  }
  if (raw.empty()) {
    load.status = CheckpointLoad::Status::Empty;
    return load;
  }
  if (Error err = decodeCheckpoint(raw, record)) {
    load.status = CheckpointLoad::Status::Unreadable;
    load.err = std::move(err);
    // The salvage searches the raw text, not a parsed tree, so it also works on text that the XML
    // parser refused.
    load.salvage = salvageCheckpoint(raw);
  }
  return load;
}

// Both recordCheckpointFile and the batched writer end here, so mode and link handling are the
// same for either.
Error writeCheckpoint(LocalFiles& files, const std::string& path, const std::string& text) {
  assist::WriteOptions options;
  options.mode = 0666;
  options.followLinks = true;
  return writeFileAtomic(files, path, text, options);
}

}  // namespace

// ---- Paths ----------------------------------------------------------------

std::string checkpointObjectText(const std::string& bucket, const std::string& key,
                                 const std::string& versionId) {
  return versionId.empty() ? assist::Sprintf("%s_%s", bucket, key)
                           : assist::Sprintf("%s_%s_%s", bucket, key, versionId);
}

std::string getCheckpointFile(const std::string& checkpointDir, const std::string& bucket,
                              const std::string& key, const std::string& versionId, CheckpointKind kind) {
  const std::string text = checkpointObjectText(bucket, key, versionId);
  // The folder names are part of the layout on disk: with another name, a later run would not find
  // the checkpoints already written.
  const char* sub = kind == CheckpointKind::Upload     ? "upload"
                    : kind == CheckpointKind::Download ? "download"
                                                       : "copy";
  // The digest turns a key with slashes, or a very long one, into one flat file name of fixed
  // length.
  return assist::Sprintf("%s/%s/%s.txt", checkpointDir, sub, assist::HexMd5(text));
}

// ---- Files ----------------------------------------------------------------

Error recordCheckpointFile(LocalFiles& files, const std::string& path, const UploadFileCheckpoint& record) {
  return writeCheckpoint(files, path, encodeCheckpoint(record));
}
Error recordCheckpointFile(LocalFiles& files, const std::string& path, const DownloadFileCheckpoint& record) {
  return writeCheckpoint(files, path, encodeCheckpoint(record));
}
Error recordCheckpointFile(LocalFiles& files, const std::string& path, const CopyObjectCheckpoint& record) {
  return writeCheckpoint(files, path, encodeCheckpoint(record));
}

CheckpointLoad loadCheckpoint(LocalFiles& files, const std::string& path, UploadFileCheckpoint& record) {
  return loadAny(files, path, record);
}
CheckpointLoad loadCheckpoint(LocalFiles& files, const std::string& path, DownloadFileCheckpoint& record) {
  return loadAny(files, path, record);
}
CheckpointLoad loadCheckpoint(LocalFiles& files, const std::string& path, CopyObjectCheckpoint& record) {
  return loadAny(files, path, record);
}

// For "/d/ab.txt" the prefix is ".ab.txt.tmp-", and the entry ".ab.txt.tmp-4711-2" gives process
// 4711. Names are gathered first and deleted after the listing, so the folder does not change
// under the walk.
void removeStaleCheckpointCopies(LocalFiles& files, const std::string& path) {
  const std::string folder = assist::DirName(path);
  const std::string base = assist::BaseName(path);
  const std::string prefix = "." + base + ".tmp-";
  std::vector<std::string> stale;
  const int listed = files.forEachNameAt(folder.c_str(), [&](const char* entry) {
    const std::string_view name = entry;
    if (!name.starts_with(prefix)) return true;
    const std::string_view rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) return true;
    // The lower bound matters: kill with 0 or a negative number addresses process groups, not one
    // process. The upper bound keeps the cast to pid_t exact.
    const assist::ParsedInt64 pid =
        assist::ParseInt64InRange(std::string(rest.substr(0, dash)), 1, INT32_MAX);
    if (!pid.ok()) return true;
    // Signal 0 only asks whether the process exists. ESRCH alone proves that it is gone; EPERM
    // means that it runs under another user, so its copy stays.
    if (::kill(static_cast<pid_t>(pid.value), 0) != 0 && errno == ESRCH) stale.emplace_back(name);
    return true;
  });
  if (listed != 0) return;
  for (const std::string& name : stale) {
    const std::string stalePath = assist::JoinPath(folder, name);
    if (files.unlinkPath(stalePath.c_str()) != 0 && errno != ENOENT) {
      assist::DoLog(assist::Level::WARN, "Failed to remove the stale checkpoint copy [%s]", stalePath);
    }
  }
}

Error removeCheckpointFile(LocalFiles& files, const std::string& path) {
  if (files.unlinkPath(path.c_str()) != 0 && errno != ENOENT)
    return assist::MakeOsError("remove", path, errno);
  return {};
}

namespace {

// Renames `from` to the first free "<from>.unreadable.<n>", never over an
// existing file.
Error setAside(LocalFiles& files, const std::string& from, std::string& to) {
  for (int n = 1; n <= 1000; ++n) {
    to = assist::Sprintf("%s.unreadable.%d", from, n);
    // The kernel checks the name and renames in one step, so two runs cannot overwrite each
    // other's file.
    if (files.renameAt2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    // ENOSYS and EINVAL speak of a missing feature and lead to the link below; any other error is
    // final.
    if (errno != EINVAL && errno != ENOSYS) return assist::MakeOsError("rename", from, errno);
    // A file system without the no-replace rename: a new link fails when the
    // name is taken.
    if (files.linkPath(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return assist::MakeOsError("link", from, errno);
    }
    // Between link and unlink the file has both names, so a kill here loses nothing. A failed
    // unlink is returned as an error although the new name exists.
    if (files.unlinkPath(from.c_str()) != 0) return assist::MakeOsError("remove", from, errno);
    return {};
  }
  return assist::MakeOsError("rename", from, EEXIST);
}

}  // namespace

// The checkpoint is moved last: a run killed during the earlier steps leaves it at its old path,
// still naming what has to be ended.
UnreadableDisposal disposeUnreadableCheckpoint(LocalFiles& files, const std::string& path,
                                               const CheckpointLoad& load, const AbortUploadFn& abortUpload) {
  UnreadableDisposal out;
  const CheckpointSalvage& salvage = load.salvage;
  if (!salvage.TempFileUrl.empty() && files.unlinkPath(salvage.TempFileUrl.c_str()) != 0 && errno != ENOENT) {
    assist::DoLog(assist::Level::WARN, "Failed to remove file [%s] with error[%v].", salvage.TempFileUrl,
                  assist::MakeOsError("remove", salvage.TempFileUrl, errno));
  }
  // True at once when no upload is named. Without a callback a named upload counts as left, which
  // forbids the deletion further down.
  const bool gone =
      !salvage.namesUpload() || (abortUpload && abortUpload(salvage.Bucket, salvage.Key, salvage.UploadId));
  const std::string why = load.status == CheckpointLoad::Status::Empty ? "it is empty" : load.err.Text();
  out.err = setAside(files, path, out.setAsidePath);
  if (out.err.ok()) {
    out.setAside = true;
    assist::DoLog(assist::Level::WARN,
                  "Checkpoint file [%s] cannot be loaded (%s), moved it to [%s] and start the transfer anew",
                  path, why, out.setAsidePath);
    return out;
  }
  out.setAsidePath.clear();
  // No free name: with nothing named left, the file itself can go.
  if (gone && assist::ErrnoOf(out.err) == EEXIST) {
    out.err = removeCheckpointFile(files, path);
    if (out.err.ok()) {
      assist::DoLog(assist::Level::WARN,
                    "Checkpoint file [%s] cannot be loaded (%s), removed it and start the transfer anew",
                    path, why);
    }
  }
  return out;
}

AbortUploadFn abortOnlyUploadOf(const std::string& bucket, const std::string& key, AbortUploadFn abort) {
  // Bucket and key are captured by value, so the returned function may outlive the caller's
  // strings.
  return [bucket, key, abort = std::move(abort)](const std::string& b, const std::string& k,
                                                 const std::string& id) {
    if (b != bucket || k != key) {
      assist::DoLog(assist::Level::WARN,
                    "A damaged checkpoint of [%s]-[%s] names the upload [%s] of [%s]-[%s], left for clear",
                    bucket, key, id, b, k);
      // False keeps `gone` false in disposeUnreadableCheckpoint, so the file with the foreign id
      // can be moved but not deleted.
      return false;
    }
    return abort ? abort(b, k, id) : false;
  };
}

// "ab.txt.unreadable.12" gives "ab.txt"; "ab.txt.unreadable.012" and ".unreadable.1" give an empty
// string.
std::string setAsideFrom(const std::string& name) {
  constexpr std::string_view kMark = ".unreadable.";
  // The last mark counts, so "x.unreadable.1.unreadable.2" goes back one step, to
  // "x.unreadable.1".
  const size_t at = name.rfind(kMark);
  if (at == std::string::npos || at == 0) return {};
  const std::string_view number = std::string_view(name).substr(at + kMark.size());
  if (number.empty() || number.size() > 9 || number.front() == '0') return {};
  for (const char c : number) {
    if (c < '0' || c > '9') return {};
  }
  return name.substr(0, at);
}

// ---- Batched writer -------------------------------------------------------

namespace {

// Part n sits at index n - 1, an order that the decoder enforces. With three parts, 0 and 4 return
// false and leave the record as it was.
bool markPart(UploadFileCheckpoint& r, int number, const std::string& etag) {
  if (number < 1 || static_cast<size_t>(number) > r.UploadParts.size()) return false;
  UploadPart& part = r.UploadParts[number - 1];
  part.IsCompleted = true;
  part.ETag = etag;
  return true;
}
bool markPart(CopyObjectCheckpoint& r, int number, const std::string& etag) {
  if (number < 1 || static_cast<size_t>(number) > r.CopyParts.size()) return false;
  CopyPart& part = r.CopyParts[number - 1];
  part.IsCompleted = true;
  part.ETag = etag;
  return true;
}
// Takes the ETag only so that MarkPartDone can make the same call for every record type.
bool markPart(DownloadFileCheckpoint& r, int number, const std::string&) {
  if (number < 1 || static_cast<size_t>(number) > r.DownloadParts.size()) return false;
  r.DownloadParts[number - 1].IsCompleted = true;
  return true;
}

}  // namespace

template <class Record>
CheckpointWriter<Record>::CheckpointWriter(LocalFiles& files, std::string path, Record record,
                                           CheckpointFlushPolicy policy)
    : files_(files),
      path_(std::move(path)),
      policy_(policy),
      record_(std::move(record)),
      lastWrite_(std::chrono::steady_clock::now()) {}

// The record is marked and encoded under mu_, but the file is written after its release, so a slow
// disk does not hold up other threads that finish parts.
template <class Record>
Error CheckpointWriter<Record>::MarkPartDone(int partNumber, const std::string& etag,
                                             const std::function<void(Record&)>& amend) {
  // A done part of an upload or copy is completed by its ETag; without one
  // the file would not load again.
  if (!std::is_same_v<Record, DownloadFileCheckpoint> && etag.empty()) {
    return Error::New(assist::Sprintf("part %d of %s is done without an ETag", partNumber, path_));
  }
  uint64_t version = 0;
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!markPart(record_, partNumber, etag)) {
      return Error::New(assist::Sprintf("part %d is not in the checkpoint of %s", partNumber, path_));
    }
    // Runs with mu_ held, so `amend` must not call back into MarkPartDone, Flush or record() of
    // this writer: the mutex is not recursive.
    if (amend) amend(record_);
    ++version_;
    ++pending_;
    const auto now = std::chrono::steady_clock::now();
    // With the default policy, a 63rd mark half a second after the last write returns unwritten;
    // the 64th, or any mark after a full second, goes on to write.
    if (pending_ < policy_.everyParts && now - lastWrite_ < policy_.everyMillis) {
      if (!timer_.joinable()) {
        try {
          timer_ = std::thread([this] { timedWrites(); });
        } catch (const std::system_error& e) {
          // Without the thread the marks still go with the next batch.
          assist::DoLog(assist::Level::WARN, "Start the checkpoint timer of [%s] failed, %s", path_,
                        e.what());
        }
      } else if (pending_ == 1) {
        // Only the first mark after a write finds the thread waiting without a deadline; for later
        // marks it already waits for the due time.
        wake_.notify_one();
      }
      return {};
    }
    // Reset before the write, so marks that arrive while it runs count towards the next batch.
    pending_ = 0;
    lastWrite_ = now;
    version = version_;
    text = encodeCheckpoint(record_);
  }
  return writeIfNewer(version, text);
}

template <class Record>
CheckpointWriter<Record>::~CheckpointWriter() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the thread cannot miss it between its test of stop_ and its wait.
    stop_ = true;
  }
  wake_.notify_one();
  // The thread uses the members of this object and must end before they are destroyed.
  if (timer_.joinable()) timer_.join();
}

template <class Record>
void CheckpointWriter<Record>::timedWrites() {
  std::unique_lock lock(mu_);
  // Each wait leads back to the tests at the top, so a spurious wake-up does no harm, and the due
  // time is worked out anew after another thread has written.
  while (!stop_) {
    if (pending_ == 0) {
      wake_.wait(lock);
      continue;
    }
    const auto due = lastWrite_ + policy_.everyMillis;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    pending_ = 0;
    lastWrite_ = std::chrono::steady_clock::now();
    const uint64_t version = version_;
    const std::string text = encodeCheckpoint(record_);
    lock.unlock();
    // A failure is retried by the next write, and the final Flush reports it.
    if (Error err = writeIfNewer(version, text)) {
      assist::DoLog(assist::Level::WARN, "Write checkpoint file [%s] failed, %s", path_, err.Text());
    }
    lock.lock();
  }
}

template <class Record>
Error CheckpointWriter<Record>::Flush() {
  uint64_t version = 0;
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Clears the count without testing it: after a failed write it may be 0 while marks are still
    // missing on disk. The version comparison in writeIfNewer decides instead.
    pending_ = 0;
    lastWrite_ = std::chrono::steady_clock::now();
    version = version_;
    text = encodeCheckpoint(record_);
  }
  return writeIfNewer(version, text);
}

template <class Record>
Error CheckpointWriter<Record>::writeIfNewer(uint64_t version, const std::string& text) {
  // Texts are encoded under mu_ but may arrive here out of order: if version 7 gets in before
  // version 5, the latter is dropped. The test of writes_ lets the bare plan through at version 0.
  std::lock_guard lock(writeMu_);
  // A later version already on disk holds every mark of this one.
  if (version <= writtenVersion_ && writes_ > 0) return {};
  if (Error err = writeCheckpoint(files_, path_, text)) return err;
  // Set only after success, so a version whose write failed can be written again.
  writtenVersion_ = version;
  ++writes_;
  return {};
}

template <class Record>
Record CheckpointWriter<Record>::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

template <class Record>
int64_t CheckpointWriter<Record>::writes() const {
  return writes_.load();
}

// The template bodies live in this file, so a further record type needs an instantiation here, its
// extern line in the header and a markPart overload.
template class CheckpointWriter<UploadFileCheckpoint>;
template class CheckpointWriter<DownloadFileCheckpoint>;
template class CheckpointWriter<CopyObjectCheckpoint>;

}  // namespace engine
