/*
 * Clears the checkpoint files of one kind of transfer, upload, download or copy, and releases what
 * each one holds: a multipart upload on the service or a temporary file on disk. The action
 * settles the folder and the kind, then a scan on the calling thread submits one pool job per
 * non-directory entry and queues its future. A collector thread takes the futures in submission
 * order and gathers counts and path lists, which are printed after it has been joined. Inside a
 * job the held resource goes first and the checkpoint last, so a failed step leaves the record for
 * another run.
 */
#include "command/clear.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "assist/files.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/base_v3.h"
#include "command/client.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "concurrent/pool.h"
#include "engine/checkpoint.h"
#include "engine/download_checkpoint.h"
#include "engine/job_result.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"
#include "zekv3/client.h"

namespace command {

using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;
using assist::UncompeletedError;

using engine::CheckpointLoad;
using engine::CheckpointSalvage;
using engine::CopyObjectCheckpoint;
using engine::DownloadFileCheckpoint;
using engine::DownloadLock;
using engine::downloadLockFile;
using engine::removeCheckpointFile;
using engine::setAsideFrom;
using engine::UploadFileCheckpoint;

namespace {

constexpr char kClearBarTemplate[] = "{{bar .}} {{percent . }} {{counter . }} {{crtime . }}";
constexpr int64_t kDefaultClearJobs = 5;
constexpr int64_t kDefaultClearCache = 1000000;

struct Kind {
  const char* folder;
  const char* verb;
};
// The index into this table is the `kind` passed around below: 0 upload, 1 download, 2 copy.
// clearOne compares against these numbers directly, so the order here and the tests there must
// change together.
constexpr Kind kKinds[] = {{"upload", "uploading"}, {"download", "downloading"}, {"copy", "copying"}};

}  // namespace

// FullMatch anchors the pattern at both ends, so a name with anything before the digits or after
// ".txt" fails, as do upper-case hex digits. The pattern is a function-local static, compiled once
// and shared by the pool's threads.
bool isCheckpointFileName(const std::string& name) {
  static const RE2 pattern("[0-9a-f]{32}\\.txt");
  return RE2::FullMatch(name, pattern);
}

bool isOwnDownloadTempName(const std::string& tempUrl) {
  static const RE2 pattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.zek\\.temp");
  if (tempUrl.empty() || tempUrl[0] != '/') return false;
  return RE2::FullMatch(assist::BaseName(tempUrl), pattern);
}

// A relative `fileUrl` is made absolute first, since `tempUrl` must be absolute to pass the name
// test. The two folders are then compared as cleaned path strings; an empty or unresolvable
// destination gives false.
bool isOwnDownloadTempFile(const std::string& tempUrl, const std::string& fileUrl) {
  if (fileUrl.empty() || !isOwnDownloadTempName(tempUrl)) return false;
  auto destination = assist::AbsPath(fileUrl);
  if (!destination.ok()) return false;
  return assist::CleanPath(assist::DirName(tempUrl)) == assist::CleanPath(assist::DirName(*destination));
}

namespace {

struct ClearResult {
  // Failed is the starting value, so an early return in clearOne that sets nothing reports the
  // file as failed and its checkpoint stays.
  engine::Outcome outcome = engine::Outcome::Failed;
  std::string path;
};

// Futures in submission order, bounded: the scan waits while the collector
// falls behind.
class FutureQueue {
 public:
  // A capacity of 0 is raised to 1; with 0 the wait in push could not be satisfied and the scan
  // would hang.
  explicit FutureQueue(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}
  // Blocks while the queue is full, so a consumer must already be running. It doesn't look at
  // closed_, hence the producer has to finish pushing before it calls close.
  void push(std::shared_ptr<concurrent::Future<ClearResult>> future) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(future));
    notEmpty_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  // Null once closed and drained.
  std::shared_ptr<concurrent::Future<ClearResult>> pop() {
    std::unique_lock lock(mu_);
    // Items still queued at close are handed out first: the wait also ends on a non-empty queue,
    // and null is returned when nothing is left.
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return nullptr;
    auto future = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return future;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<std::shared_ptr<concurrent::Future<ClearResult>>> items_;
  bool closed_ = false;
};

// Both variants of the command share this class; newVersion_ picks the client that aborts uploads
// and the way errors are logged and read. The pool's jobs run clearOne on the same object at once,
// so what they read here must not change while a scan is going on.
class ClearCommand : public DefaultCommand {
 public:
  explicit ClearCommand(bool newVersion) : newVersion_(newVersion) {
    key = "clear";
    usage = std::string("[checkpoint_dir] [options...]");
    description = "delete part records";
    additional = true;
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    flagSet->Bool("u", &uploadMode_, false);
    flagSet->Bool("d", &downloadMode_, false);
    flagSet->Bool("c", &copyMode_, false);
  }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    // The lookup uses find because this method is const and operator[] would insert a missing
    // entry. The credential options are shown when the feature is present and on.
    auto it = globals_.find("refreshAKSK");
    const bool keys = it != globals_.end() && it->second;
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf(description));
    printf("");
    printer.Printf("Syntax:");
    printf("%2s%s", "",
           std::string("zektool clear [checkpoint_dir] [-u] [-d] [-c] [-config=xxx]") +
               (keys ? " [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx]" : ""));
    printf("");
    printer.Printf("Options:");
    printOptionEntry(printer, "-u", "delete the part records of all multipart upload jobs");
    printOptionEntry(printer, "-d", "delete the part records of all multipart download jobs");
    printOptionEntry(printer, "-c", "delete the part records of all multipart copy jobs");
    printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
    commandCommonHelp(printer, globals_);
  }

  Error action() override {
    std::string folder;
    const std::vector<std::string> args = flagSet->Args();
    if (!args.empty()) {
      folder = args[0];
      // Options typed after the folder are still in the argument list, so the rest is parsed
      // again. For "clear /tmp/cp -u" the first parse leaves "/tmp/cp" and "-u"; this one gets
      // "-u" and sets uploadMode_. Whatever remains after it is a surplus argument and is refused.
      if (Error err = flagSet->Parse(std::vector<std::string>(args.begin() + 1, args.end()))) {
        showHelp();
        printf("Error: %s", err.Text());
        return InvalidArgsError;
      }
      if (!flagSet->Args().empty()) {
        showHelp();
        printf("Error: Invalid args, please refer to help doc");
        return InvalidArgsError;
      }
    }
    folder = assist::TrimSpace(folder);
    if (folder.empty()) {
      auto home = assist::Home();
      if (!home.ok()) {
        printf("Error: %s", home.error().Text());
        // With no argument typed this is an execution failure; when the user passed a blank folder
        // it is reported as a bad argument.
        return args.empty() ? ExecutedError : InvalidArgsError;
      }
      folder = *home + "/.zektool_checkpoint";
    }
    struct stat info {};
    // A folder that does not exist passes this test and is caught below, when the subfolder of the
    // chosen kind is checked. stat follows links, so the checkpoint folder may itself be a link to
    // a directory.
    if (::stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      printf("Error: The specified checkpoint folder [%s] is a file", folder);
      return InvalidArgsError;
    }
    // One run handles one kind. When several options are given the first in the order -u, -d, -c
    // wins: "-d -c" clears the download records and leaves the copy records alone.
    int kind = 0;
    if (uploadMode_) {
      kind = 0;
    } else if (downloadMode_) {
      kind = 1;
    } else if (copyMode_) {
      kind = 2;
    } else {
      printf("Error: No mode specified!");
      return InvalidArgsError;
    }
    const std::string sub = folder + "/" + kKinds[kind].folder;
    printf("Clear checkpoint files for %s in folder [%s]", kKinds[kind].verb, sub);
    if (::stat(sub.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      printf("Error: Clear checkpoint files for %s failed, [%s] is not a valid folder", kKinds[kind].verb,
             sub);
      return InvalidArgsError;
    }
    return clearCheckpointDir(sub, kind);
  }

 private:
  // Text that does not parse or lies outside the 32-bit range yields the fallback, which keeps the
  // later casts to int from truncating. For example 3000000000 for defaultJobs gives 5 workers.
  static int64_t setting(const std::string& name, int64_t fallback) {
    auto parsed = assist::ParseInt64InRange(configGet(name), INT32_MIN, INT32_MAX);
    return parsed.ok() ? parsed.value : fallback;
  }

  // Runs the scan, the pool and the collector over one subfolder and prints the totals. Skipped
  // files count as neither succeeded nor failed: 3 done, 1 failed and 1 skipped print 3 and 1. A
  // failed path or a scan error makes the result UncompeletedError; skipped files alone do not.
  Error clearCheckpointDir(const std::string& folder, int kind) {
    printStart();
    const int64_t cache = setting("defaultJobsCacheCount", kDefaultClearCache);
    const int64_t workers = setting("defaultJobs", kDefaultClearJobs);
    FutureQueue futures(static_cast<size_t>(std::max<int64_t>(cache, 0)));
    auto pool = std::make_shared<concurrent::RoutinePool>(static_cast<int>(workers),
                                                          static_cast<int>(std::max<int64_t>(cache, 0)));
    std::shared_ptr<progress::SingleBarChan> bar =
        progress::NewSingleBarChanFor(configTrue("showProgressBar"));
    bar->SetTemplate(kClearBarTemplate);

    std::vector<std::string> failedPaths;
    std::vector<std::string> skippedPaths;
    failedPaths.reserve(10);
    // Started before the scan because push blocks on a full queue and nothing else empties it. The
    // path lists belong to this thread until the join below; the calling thread reads them after
    // that.
    std::thread collector([&] {
      while (auto future = futures.pop()) {
        ClearResult result;
        try {
          // Get rethrows what a job threw; catching it here matters because an exception leaving
          // the thread function would terminate the program.
          result = future->Get();
        } catch (const std::exception& e) {
          result.outcome = engine::Outcome::Failed;
          assist::DoLog(assist::Level::ERROR, "A clear job failed, %s", std::string(e.what()));
        }
        switch (result.outcome) {
          case engine::Outcome::Done:
            bar->Send(1);
            progress::AddSucceedCount(1);
            break;
          case engine::Outcome::Failed:
            failedPaths.push_back(result.path);
            progress::AddFailedCount(1);
            break;
          case engine::Outcome::Skipped:
            bar->Send(1);
            skippedPaths.push_back(result.path);
            break;
        }
        progress::AddFinishedCount(1);
      }
    });

    // The scan: lexical order at every level, folders are not followed
    // through links, every other entry is one job.
    int64_t count = 0;
    Error scanErr;
    const auto submit = [&](const std::string& path) {
      ++count;
      // Captures path and folder by value, since the job may run after this call has returned and
      // the scan's strings are gone.
      auto future = pool->SubmitFunc([this, path, kind, folder]() { return clearOne(path, kind, folder); });
      if (!future.ok()) {
        assist::DoLog(assist::Level::ERROR, "Submit the job of [%s] failed, %s", path, future.error().Text());
        return;
      }
      futures.push(*future);
    };
    scanErr = scanFolder(folder, submit);

    // The total is known only once the scan has ended, while the collector may have been reporting
    // finished jobs for some time.
    bar->SetTotalCount(count);
    progress::SetTotalCount(count);
    bar->Start();
    // Closing comes after the last push and before the join: without it the collector would wait
    // in pop for another future and the join would not return.
    futures.close();
    pool->ShutDown();
    collector.join();
    bar->WaitToFinished();

    printf("%-20s%-10d%-20s%-10d", "Succeed files is: ", progress::GetSucceedCount(),
           "Failed files is: ", progress::GetFailedCount());
    for (size_t i = 0; i < failedPaths.size(); ++i) {
      printf("The [%d] failed path: %s", static_cast<int64_t>(i), failedPaths[i]);
    }
    for (size_t i = 0; i < skippedPaths.size(); ++i) {
      printf("The [%d] skipped path, not a checkpoint file: %s", static_cast<int64_t>(i), skippedPaths[i]);
    }
    // A broken scan is reported after the summary, so the files submitted before the error have
    // been dealt with and listed.
    if (scanErr) {
      logErrorOn(newVersion_, scanErr, assist::Level::ERROR,
                 assist::Sprintf("List local files in local folder [%s] failed", folder));
      return UncompeletedError;
    }
    return failedPaths.empty() ? Error() : UncompeletedError;
  }

  // Visits `dir` in lexical order, depth first; the first error that stops
  // the scan is returned.
  template <class Submit>
  Error scanFolder(const std::string& dir, const Submit& submit) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    // The whole directory is read before anything in it is submitted, so jobs deleting files here
    // do not disturb the iteration, and the entries can be sorted.
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return assist::MakeOsError("open", dir, ec.value());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    // An iterator that reports an error becomes the end iterator, so the loop can finish without
    // reaching its inner check; this test is what catches a failed increment.
    if (ec) return assist::MakeOsError("readdir", dir, ec.value());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
    for (const auto& entry : entries) {
      const std::string path = entry.path().string();
      struct stat st {};
      // lstat does not follow links, so a link to a directory is submitted as an ordinary entry,
      // which clearOne then skips. An entry that vanished since the listing ends the scan with an
      // error.
      if (::lstat(path.c_str(), &st) != 0) return assist::MakeOsError("lstat", path, errno);
      if (S_ISDIR(st.st_mode)) {
        if (Error err = scanFolder(path, submit)) return err;
        continue;
      }
      submit(path);
    }
    return Error();
  }

  // ---- one file ----

  ClearResult clearOne(const std::string& path, int kind, const std::string& folder) const {
    ClearResult result;
    result.path = path;
    struct stat st {};
    const std::string name = assist::BaseName(path);
    // A checkpoint that a transfer could not load and set aside is ours too.
    const bool setAside = !isCheckpointFileName(name) && isCheckpointFileName(setAsideFrom(name));
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(isCheckpointFileName(name) || setAside)) {
      result.outcome = engine::Outcome::Skipped;
      return result;
    }
    // A download that is running holds the lock of its checkpoint (only
    // those at the top of the folder have one): its temporary file is in use.
    DownloadLock lock;
    if (kind == 1 && !setAside && assist::CleanPath(assist::DirName(path)) == assist::CleanPath(folder)) {
      bool busy = false;
      if (Error err = DownloadLock::TryAcquire(engine::systemFiles(), downloadLockFile(path), lock, busy)) {
        assist::DoLog(assist::Level::ERROR, "Lock checkpoint file [%s] failed, %s", path, err.Text());
        return result;
      }
      // Another holder of the lock makes this item a failure, not a skip, so the run ends as
      // incomplete and the path is listed.
      if (busy) {
        assist::DoLog(assist::Level::ERROR,
                      "Keep checkpoint file [%s], it is being downloaded by another run", path);
        return result;
      }
    }
    bool cleared = false;
    bool recognised = true;
    // Loads the record; a loaded one is cleared by `clear`, an empty one
    // counts as cleared, and so does a damaged one set aside once the upload
    // it still names is gone.
    const auto load = [&](auto record, const auto& clear) {
      const CheckpointLoad loaded = loadCheckpoint(engine::systemFiles(), path, record);
      const CheckpointSalvage& named = loaded.salvage;
      recognised = loaded.status != CheckpointLoad::Status::Unreadable || setAside;
      cleared = loaded.status == CheckpointLoad::Status::Loaded  ? clear(record)
                : loaded.status == CheckpointLoad::Status::Empty ? true
                : loaded.status == CheckpointLoad::Status::Unreadable && setAside
                    ? kind == 1 || abortUpload(named.Bucket, named.Key, named.UploadId)
                    : false;
    };
    if (kind == 1) {
      load(DownloadFileCheckpoint{}, [&](const auto& record) { return removeTempFile(record); });
    } else if (kind == 0) {
      load(UploadFileCheckpoint{},
           [&](const auto& record) { return abortUpload(record.Bucket, record.Key, record.UploadId); });
    } else {
      load(CopyObjectCheckpoint{}, [&](const auto& record) {
        return abortUpload(record.DestinationBucket, record.DestinationKey, record.UploadId);
      });
    }
    if (!recognised) {
      assist::DoLog(assist::Level::WARN, "Skip the file [%s], it is not a checkpoint file for %s", path,
                    std::string(kKinds[kind].verb));
      result.outcome = engine::Outcome::Skipped;
      return result;
    }
    // Keeps the checkpoint when its upload or temporary file could not be dealt with, since it is
    // the record that names them.
    if (!cleared) return result;
    // Deleted last on purpose. If this fails after an upload was aborted, a later run can load the
    // checkpoint again, get 404 for the upload and still finish the job.
    if (Error err = removeCheckpointFile(engine::systemFiles(), path)) {
      assist::DoLog(assist::Level::ERROR, "Delete checkpoint file [%s] failed, %s", path, err.Text());
      return result;
    }
    result.outcome = engine::Outcome::Done;
    return result;
  }

  // Deletes the temporary file of a download checkpoint when it is one of
  // ours; false when that deletion failed. Beside the destination our name
  // is enough. In another folder (the folder of temporary files of its run)
  // the file must also have the length the checkpoint gave it, and a copy
  // under its name beside the destination (a move across file systems cut
  // short) goes too.
  static bool removeTempFile(const DownloadFileCheckpoint& record) {
    const std::string& temp = record.TempFileInfo.TempFileUrl;
    if (temp.empty()) return true;
    const bool beside = isOwnDownloadTempFile(temp, record.FileUrl);
    // The destination must be absolute here because the path of the copy is built from its folder.
    // A name that fails these tests keeps the file but returns true, so the checkpoint itself is
    // still removed.
    if (!beside && !(isOwnDownloadTempName(temp) && !record.FileUrl.empty() && record.FileUrl[0] == '/')) {
      assist::DoLog(assist::Level::WARN,
                    "Keep the file [%s] named by a checkpoint, it is not a temporary download file of [%s]",
                    temp, record.FileUrl);
      return true;
    }
    if (!beside) {
      // With the temporary file /tmp/t/<uuid>.zek.temp and the destination /data/a.bin, the copy
      // is /data/<uuid>.zek.temp. It goes first and without a length test, as a move cut short
      // leaves it shorter than recorded.
      const std::string copy = assist::JoinPath(assist::DirName(record.FileUrl), assist::BaseName(temp));
      if (!unlinkTemp(copy, -1)) return false;
    }
    return unlinkTemp(temp, beside ? -1 : record.TempFileInfo.Size);
  }

  // Deletes the regular file at `path`, when `size` is not -1 only if it has
  // that length; false when the deletion failed.
  static bool unlinkTemp(const std::string& path, int64_t size) {
    struct stat st {};
    // A missing file is the wanted end state and counts as success; other lstat errors count as a
    // failed deletion.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) {
      assist::DoLog(assist::Level::WARN, "Keep the temporary path [%s], it is not a regular file", path);
      return true;
    }
    // A recorded length of 0 keeps the file even when it is empty. A file of 4096 bytes recorded
    // as 1048576 is kept too; both cases return true, so they do not hold back the checkpoint.
    if (size != -1 && (size <= 0 || st.st_size != size)) {
      assist::DoLog(assist::Level::WARN,
                    "Keep the file [%s] named by a checkpoint, its length is not the one recorded", path);
      return true;
    }
    // ENOENT is accepted here as well, because the file may disappear between lstat and unlink.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      assist::DoLog(assist::Level::ERROR, "Delete the temporary file [%s] failed, %s", path,
                    std::string(std::strerror(errno)));
      return false;
    }
    return true;
  }

  // Whether the upload is dealt with: aborted now, or already gone (404).
  bool abortUpload(const std::string& bucket, const std::string& objectKey,
                   const std::string& uploadId) const {
    // Without all three names there is no upload to address, so the record counts as dealt with
    // and its checkpoint can be deleted.
    if (bucket.empty() || objectKey.empty() || uploadId.empty()) return true;
    // Starts as an error so that a client that tests false leaves a failure behind; `take`
    // replaces it once a call has been made.
    Error err = Error::New("the storage client is not initialised");
    std::string requestId;
    const auto take = [&](const auto& out) {
      if (out.ok()) {
        err = Error();
        requestId = out->RequestId;
      } else {
        err = out.error();
      }
    };
    // The inputs of the two clients are different types with the same field names, which is why
    // this and `take` are generic lambdas.
    const auto fill = [&](auto& input) {
      input.Bucket = bucket;
      input.Key = objectKey;
      input.UploadId = uploadId;
    };
    if (newVersion_) {
      if (zekv3::ZekClient client = zekClientV3()) {
        zekv3::AbortMultipartUploadInput input;
        fill(input);
        take(client.AbortMultipartUpload(input));
      }
    } else if (zek::ZekClient client = zekClient()) {
      zek::AbortMultipartUploadInput input;
      fill(input);
      take(client.AbortMultipartUpload(input));
    }
    const int status = errorInfoOn(newVersion_)(err).status;
    if (!err) {
      assist::DoLog(assist::Level::DEBUG,
                    "Abort multipart upload [%s] in the bucket [%s] successfully, request id [%s]", objectKey,
                    bucket, requestId);
      return true;
    }
    // The upload may have been completed or aborted elsewhere. Treating 404 as done lets its
    // checkpoint go; other errors return false and keep it.
    if (status == 404) {
      assist::DoLog(assist::Level::DEBUG, "Multipart upload [%s] in the bucket [%s] is already gone",
                    objectKey, bucket);
      return true;
    }
    assist::DoLog(assist::Level::DEBUG, "Abort multipart upload [%s] in the bucket [%s] failed, %s",
                  objectKey, bucket, err.Text());
    return false;
  }

  bool newVersion_;
  FeatureMap constraints_;
  FeatureMap globals_;
  bool uploadMode_ = false;
  bool downloadMode_ = false;
  bool copyMode_ = false;
};

}  // namespace

std::shared_ptr<Command> initClear() {
  return std::make_shared<ClearCommand>(false);
}

std::shared_ptr<Command> initClearNew() {
  return std::make_shared<ClearCommand>(true);
}

}  // namespace command
