/*
 * Deletes a bucket, one object or version, or what lies under a prefix. For a prefix,
 * recursiveDelete picks the way by the bucket's file-system status. If that is "disabled", one
 * listing feeds a bounded queue which pool workers empty in batch requests. Otherwise folders are
 * listed one level at a time, and a counter in each folder node tells when the folder's own object
 * may go, after its content. Both ways share the abort flag and the report files. The batch way
 * needs its workers started before the listing and its queue closed after it.
 */
#include "command/rm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "assist/log.h"
#include "command/base_v3.h"
#include "command/client.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/recursive_listing.h"
#include "command/recursive_v3.h"
#include "command/result.h"
#include "concurrent/pool.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/pager.h"
#include "zekv3/pager.h"

namespace command {

using engine::ErrorInfo;

using assist::CheckBucketStatusError;
using assist::Error;
using assist::ExecutedError;

using engine::RecordMode;

namespace {

// Whole milliseconds, rounded down, so 1.9 ms gives 1. The steady clock keeps the result from
// going negative when the system time is set back.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// A key counts as a folder by its trailing slash alone: "a/b/" is one, "a/b" and the empty key are
// not.
bool isFolderKey(const std::string& k) {
  return !k.empty() && k.back() == '/';
}

// Recorded for keys that were sent but appear in neither list of the reply; they count as failed.
constexpr char kMissingMessage[] = "The reply of the batch deletion does not mention the key";

// One key (or version) of a batch.
struct Target {
  // An empty version id means the key was sent without one; the report then shows "n/a".
  std::string key;
  std::string versionId;
};

// The keys confirmed by the listing, waiting for a worker to take them as a
// batch. A batch is at most kMaxBatch keys, and smaller while that keeps
// every worker busy: a worker takes its share of what waits, so the first
// page already fills all of them and the last keys spread over them too,
// instead of one page becoming one request while the others sit idle. The
// listing waits while a full batch per worker is queued (memory stays
// bounded).
class BatchQueue {
 public:
  // Upper limit of keys in one request, and the unit in which the queue's capacity is measured.
  static constexpr size_t kMaxBatch = 1000;

  // Zero workers are treated as one, which keeps the divisions by workers_ valid. With 5 workers
  // the capacity is 5000 keys and the floor 200; with 32 workers the capacity stops at 16 batches,
  // 16000 keys, and the floor is 1000 / 32 = 31. The members are initialised in declaration order,
  // so workers_ has to stay declared before the two that use it.
  explicit BatchQueue(size_t workers)
      : workers_(std::max<size_t>(workers, 1)),
        cap_(std::min<size_t>(workers_, 16) * kMaxBatch),
        // A page is never cut into more batches than there are workers, so
        // the tail of a listing does not go out in ever smaller requests.
        floor_(std::max<size_t>(kMaxBatch / workers_, 1)) {}

  // Blocks the listing while the queue is full, so workers must be running already. An empty page
  // returns at once, without waiting for room it does not need.
  void push(std::vector<Target>&& keys) {
    if (keys.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The test looks at what waits now, not at the size of the new page, so the capacity can be
    // passed by almost a page: with a capacity of 5000, 4999 waiting keys let another 1000 in,
    // making 5999.
    notFull_.wait(lock, [this] { return pending_.size() < cap_; });
    for (Target& t : keys) pending_.push_back(std::move(t));
    // Wakes all waiting workers, because one page is usually enough for several batches.
    notEmpty_.notify_all();
  }
  // No more keys come; the workers end once the queue is empty.
  void close() {
    // The flag is set under the mutex, so a worker between its test and its wait cannot miss the
    // change. All are woken since each has to see the end for itself.
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  // The next batch, or false once the queue is closed and empty.
  bool take(std::vector<Target>* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A closed queue that still holds keys goes on handing them out; closing stops the workers
    // only after the last key is taken.
    notEmpty_.wait(lock, [this] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return false;
    const size_t n = pending_.size();
    // The share is n / workers_ rounded up. With 5 workers and 1000 waiting keys it is 200, and a
    // worker takes 200. The next finds 800, a share of 160, and the floor lifts it to 200 again,
    // so the page makes five requests. With 3 keys left the floor of 200 is cut down to 3, and
    // with 5999 waiting the share of 1200 is cut to 1000.
    const size_t share = (n + workers_ - 1) / workers_;
    const size_t size = std::min({kMaxBatch, n, std::max(share, floor_)});
    // Moves the strings out and replaces what the caller's vector held before, so one vector can
    // serve for many batches. The emptied entries are erased from the queue right after, still
    // under the lock.
    batch->assign(std::make_move_iterator(pending_.begin()),
                  std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(size)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
    notFull_.notify_all();
    return true;
  }

 private:
  const size_t workers_;
  const size_t cap_;
  const size_t floor_;
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  // Guarded by mutex_, as is closed_. Taken from the front and filled at the back, so keys leave
  // in listing order, though the requests may overtake one another.
  std::deque<Target> pending_;
  bool closed_ = false;
};

// A folder of the folder-by-folder walk. `pending` counts the folder's own
// listing, its object deletions and its sub-folders not yet finished; the
// one that brings it to zero finishes the folder.
struct FolderNode {
  // The prefix that is listed for this node. For the root it is the prefix the user typed, which
  // may be empty or not end in a slash.
  std::string folder;
  // Null for the root. Nodes point upwards only, so a child keeps its parents alive and no cycle
  // of shared pointers arises.
  std::shared_ptr<FolderNode> parent;
  // Starts at 1 for the listing itself. Without that share, a first object deleted before the
  // second is listed would bring the counter to zero and finish the folder too early.
  std::atomic<int64_t> pending{1};
  // Stays true while everything under the folder was listed and deleted.
  std::atomic<bool> emptied{true};
  // With -v: the versions and delete markers of the folder's own object.
  std::vector<Target> folderVersions;
};

// The command object is shared by the listing and the pool jobs of a run. Its option fields are
// read by them without a lock, so they must not change once a run has begun.
class RmCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};

  explicit RmCommand(bool newVersion) : newVersion_(newVersion) {
    key = "rm";
    usage = std::string("cloud_url [options...]");
    description = "delete a bucket or objects in a bucket";
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    rec_.init();
    defineOptions(*flagSet, {&reports_, &rec_},
                  {Option::Recursive, Option::Force, Option::ForceRecord, Option::Out, Option::Jobs});
    definePayer(*flagSet, *this, globals_);
    flagSet->Bool("v", &version_, false);
    defineVersionId(*flagSet, versionId_);
  }

  Error action() override;
  void help() const override;

 private:
  // ---- what differs between the client lines ----
  void printErr(const Error& err) const { printErrorOn(newVersion_, err); }
  std::string logErr(const Error& err, assist::Level level, const std::string& message) const {
    return logErrorOn(newVersion_, err, level, message);
  }
  // The error is first read by the function of the client line in use, since each line knows its
  // own service error; the abort rule then sees the same ErrorInfo for both.
  ErrorInfo abortCheck(const Error& err, const std::vector<int>& statuses) {
    return reports_.checkAbortInfo(errorInfoOn(newVersion_)(err), statuses);
  }
  std::shared_ptr<zek::ZekClient> clientV2() const { return getMainClient(); }

  // The common form of an answer from either client line. When err is set, status is 0 and the
  // request id empty; the details of a service error have to be read from err.
  struct Reply {
    int status = 0;
    std::string requestId;
    Error err;
  };
  template <class R>
  static Reply replyFrom(const R& output) {
    if (!output.ok()) return {0, "", output.error()};
    return {output->StatusCode, output->RequestId, Error()};
  }
  Reply sendDeleteBucket(const std::string& bucket) const;
  Reply sendDeleteObject(const std::string& bucket, const std::string& objectKey,
                         const std::string& versionId) const;
  // The lists are filled only when reply.err is empty. Both client lines deliver them in the v2
  // types, so that deleteMultiObjects needs no second form.
  struct BatchReply {
    Reply reply;
    std::vector<zek::Deleted> deleted;
    std::vector<zek::DeleteError> errors;
  };
  BatchReply sendDeleteObjects(const std::string& bucket, const std::vector<Target>& batch) const;

  // ---- the ways ----
  Error deleteBucket(const std::string& bucket);
  bool deleteObject(const std::string& bucket, const std::string& objectKey, const std::string& versionId,
                    RecordMode mode);
  assist::TimePoint recordStartFunc();
  Error recursiveDelete(const std::string& bucket, const std::string& prefix);

  // Hands the listing pager of this run to `objects`, or with -v to
  // `versions`: under `prefix`, one folder level at a time when `delimiter`
  // is set. What `noClient` returns when the line has no client.
  template <class NoClient, class Objects, class Versions>
  auto withPager(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                 const NoClient& noClient, const Objects& objects, const Versions& versions) const {
    // The four input types have these fields under the same names, so one generic lambda can fill
    // them. The payer is left out because v2 carries it in the input and v3 in the extensions of
    // the call.
    const auto fill = [&](auto& input) {
      input.Bucket = bucket;
      input.Prefix = prefix;
      input.Delimiter = delimiter;
      input.MaxKeys = engine::kListPageSize;
    };
    // The return type is deduced, so every branch must give the same type: noClient has to return
    // exactly what the two callbacks return, a ListResult for the batch way and a bool for a
    // folder scan.
    if (newVersion_) {
      zekv3::ZekClient client = getMainClientV3();
      if (!client) return noClient();
      if (version_) {
        zekv3::ListVersionsInput input;
        fill(input);
        // The pager lives in this stack frame, so the callback has to read its pages before it
        // returns and must not hand the pager to a job.
        zekv3::VersionPager pager({client, payerExtensions(payer)}, input);
        return versions(pager);
      }
      zekv3::ListObjectsInput input;
      fill(input);
      zekv3::ObjectPager pager({client, payerExtensions(payer)}, input);
      return objects(pager);
    }
    // The shared pointer is declared before the pager and thus outlives it, which keeps the client
    // alive for the whole listing.
    auto client = clientV2();
    if (!client) return noClient();
    if (version_) {
      zek::ListVersionsInput input;
      fill(input);
      input.RequestPayer = payer;
      zek::VersionPager pager(*client, input);
      return versions(pager);
    }
    zek::ListObjectsInput input;
    fill(input);
    input.RequestPayer = payer;
    zek::ObjectPager pager(*client, input);
    return objects(pager);
  }

  Error deleteObjects(const std::string& bucket, const std::string& prefix);
  template <class PagerT>
  ListResult submitDeleteTask(PagerT& pager, const std::string& bucket, const std::string& prefix,
                              BatchQueue& queue);
  template <class PagerT>
  ListResult submitDeleteVersionsTask(PagerT& pager, const std::string& bucket, const std::string& prefix,
                                      BatchQueue& queue);
  // Starts the workers that take the batches of `queue` and send them.
  void startBatchWorkers(const std::string& bucket, const std::shared_ptr<BatchQueue>& queue,
                         concurrent::Pool& pool, progress::SingleBarChan* bar);
  void deleteMultiObjects(const std::string& bucket, const std::vector<Target>& batch,
                          progress::SingleBarChan* bar);

  Error dropFolder(const std::string& bucket, const std::string& prefix);
  struct FolderRun;
  void scanFolder(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node);
  template <class PagerT>
  bool scanObjects(PagerT& pager, const std::shared_ptr<FolderRun>& run,
                   const std::shared_ptr<FolderNode>& node);
  template <class PagerT>
  bool scanVersions(PagerT& pager, const std::shared_ptr<FolderRun>& run,
                    const std::shared_ptr<FolderNode>& node);
  // Reads the pages of `pager` until it ends or the run is aborted, logs
  // each listing (`listed` says of what) and hands each page, with the
  // marker it was asked from, to `onPage`, which returns false to stop. True
  // when the pager came to its end; a listing error goes to *err.
  template <class PagerT, class OnPage>
  bool eachPage(PagerT& pager, const std::string& bucket, const char* listed, Error* err,
                const OnPage& onPage);
  // Counts a refused entry of the folder's listing (booked as a failed job)
  // among the run's jobs; the folder and those above it keep their objects.
  static void countRefused(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node);
  // Starts the scans of the sub-folders; false once the run is aborted.
  bool startSubFolders(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node,
                       const std::vector<std::string>& folders);
  void startSubFolder(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node,
                      const std::string& folder);
  void submitFolderDelete(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node,
                          const std::string& objectKey, const std::string& versionId);
  void release(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node, bool ok);
  void finishFolder(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node);

  bool newVersion_;
  bool version_ = false;
  std::string versionId_;
  FeatureMap constraints_;
  FeatureMap globals_;
};

// ---- client calls -------------------------------------------------------------

RmCommand::Reply RmCommand::sendDeleteBucket(const std::string& bucket) const {
  if (newVersion_) {
    zekv3::ZekClient client = getMainClientV3();
    if (!client) return {0, "", Error::New("the storage client is not initialised")};
    return replyFrom(client.DeleteBucket(bucket, payerExtensions(payer)));
  }
  auto client = clientV2();
  if (!client) return {0, "", Error::New("the storage client is not initialised")};
  // This call takes the bucket name and no input structure, so the payer travels as a request
  // header instead of a field.
  return replyFrom(client->DeleteBucket(bucket, {zek::setHeaderPrefix("request-payer", payer)}));
}

RmCommand::Reply RmCommand::sendDeleteObject(const std::string& bucket, const std::string& objectKey,
                                             const std::string& versionId) const {
  if (newVersion_) {
    zekv3::ZekClient client = getMainClientV3();
    if (!client) return {0, "", Error::New("the storage client is not initialised")};
    zekv3::DeleteObjectInput input;
    input.Bucket = bucket;
    input.Key = objectKey;
    input.VersionId = versionId;
    return replyFrom(client.DeleteObject(input, payerExtensions(payer)));
  }
  auto client = clientV2();
  if (!client) return {0, "", Error::New("the storage client is not initialised")};
  // The v2 line's call for deleting one object bears the name DropFile; its input has the same key
  // and version fields as the v3 one, plus the payer.
  zek::DropFileInput input;
  input.Bucket = bucket;
  input.Key = objectKey;
  input.VersionId = versionId;
  input.RequestPayer = payer;
  return replyFrom(client->DropFile(input));
}

RmCommand::BatchReply RmCommand::sendDeleteObjects(const std::string& bucket,
                                                   const std::vector<Target>& batch) const {
  BatchReply out;
  // Works on the output of either line, as both name these fields alike. The lists are moved out,
  // so the output must not be read for them afterwards.
  auto take = [&out](auto& output) {
    out.reply = {output.StatusCode, output.RequestId, Error()};
    out.deleted = std::move(output.Deleteds);
    out.errors = std::move(output.Errors);
  };
  if (newVersion_) {
    zekv3::ZekClient client = getMainClientV3();
    if (!client) {
      out.reply.err = Error::New("the storage client is not initialised");
      return out;
    }
    zekv3::DeleteObjectsInput input;
    input.Bucket = bucket;
    // The reply has to name the deleted keys too. In quiet mode it would list failures only, and
    // deleteMultiObjects would count each deleted key as missing and so as failed.
    input.Quiet = false;
    input.Objects.reserve(batch.size());
    for (const Target& t : batch) input.Objects.push_back({t.key, t.versionId});
    auto output = client.DeleteObjects(input, payerExtensions(payer));
    if (!output.ok()) {
      out.reply.err = output.error();
      return out;
    }
    take(*output);
    return out;
  }
  auto client = clientV2();
  if (!client) {
    out.reply.err = Error::New("the storage client is not initialised");
    return out;
  }
  // The same request as above for the v2 line. The objects keep the order of the batch, but the
  // evaluation of the reply goes by key and version, not by position.
  zek::DeleteObjectsInput input;
  input.Bucket = bucket;
  input.Quiet = false;
  input.RequestPayer = payer;
  input.Objects.reserve(batch.size());
  for (const Target& t : batch) input.Objects.push_back({t.key, t.versionId});
  auto output = client->DeleteObjects(input);
  if (!output.ok()) {
    out.reply.err = output.error();
    return out;
  }
  take(*output);
  return out;
}

// ---- the action ---------------------------------------------------------------

Error RmCommand::action() {
  // rm has no further options to check, so the key itself is ignored and only the payer is
  // examined.
  const Recursion::KeyCheck keyCheck = [this](const std::string&) { return getRequestPayerType(payer).ok; };
  const Recursion::BucketAction bucketAction = [this](const std::string& bucket) {
    return deleteBucket(bucket);
  };
  // The callback gets the bucket first, while the question names the object first, so the
  // arguments are swapped on purpose.
  const Recursion::Confirmation confirmation = [](const std::string& bucket, const std::string& objectKey) {
    return confirm("Do you want delete object [%s] in the bucket [%s]? Please input (y/n) to confirm:",
                   objectKey, bucket);
  };
  const Recursion::SingleAction single = [this](const std::string& bucket, const std::string& objectKey,
                                                RecordMode mode) {
    // deleteObject has printed or recorded the reason already; ExecutedError merely tells the
    // caller that the command failed.
    return deleteObject(bucket, objectKey, versionId_, mode) ? Error() : ExecutedError;
  };
  const Recursion::RecursiveAction prefixAction = [this](const std::string& bucket,
                                                         const std::string& prefix) {
    return recursiveDelete(bucket, prefix);
  };
  const Recursion::RecordStartFunc start = [this]() { return recordStartFunc(); };
  if (newVersion_)
    return rec_.chooseActionNew(keyCheck, bucketAction, confirmation, single, prefixAction, start);
  return rec_.chooseAction(keyCheck, bucketAction, confirmation, single, prefixAction, start);
}

Error RmCommand::recursiveDelete(const std::string& bucket, const std::string& prefix) {
  // The status decides how to delete, so a failed query ends the command before anything is listed
  // or removed.
  const FSStatusResult fs = newVersion_ ? rec_.checkBucketFSStatusNew(bucket) : checkBucketFSStatus(bucket);
  if (fs.err) {
    printErr(fs.err);
    return CheckBucketStatusError;
  }
  // Only the exact word "disabled" leads to batch deletion. Any other status takes the
  // folder-by-folder way, which removes the content of a folder before the folder's own object.
  if (fs.status == "disabled") return deleteObjects(bucket, prefix);
  return dropFolder(bucket, prefix);
}

assist::TimePoint RmCommand::recordStartFunc() {
  return reports_.recordStartObjects("version id");
}

Error RmCommand::deleteBucket(const std::string& bucket) {
  // With -f the question is not asked, thanks to the short circuit. A declined question sends no
  // request and ends with the same error as a failed deletion.
  if (!rec_.force && !confirm("Do you want delete bucket [%s] ? Please input (y/n) to confirm:", bucket)) {
    return ExecutedError;
  }
  const Reply r = sendDeleteBucket(bucket);
  if (r.err) {
    logErr(r.err, assist::Level::INFO, assist::Sprintf("Delete bucket [%s] failed", bucket));
    return ExecutedError;
  }
  printf("Delete bucket [%s] successfully!", bucket);
  assist::DoLog(assist::Level::INFO, "Delete bucket [%s] successfully, request id [%s]", bucket, r.requestId);
  return Error();
}

bool RmCommand::deleteObject(const std::string& bucket, const std::string& objectKey,
                             const std::string& versionId, RecordMode mode) {
  // Captures by reference, which is fine while objectAction runs the request before it returns. On
  // an error the status is 0, and the report takes its details from the error.
  const auto requestStep = [&](int* status) -> ReportFiles::ActionResult {
    const Reply r = sendDeleteObject(bucket, objectKey, versionId);
    *status = r.status;
    return {r.requestId, r.err};
  };
  // Success goes to the console and the log as one line; failure goes through logErr, which knows
  // the error form of the client line in use.
  const ReportFiles::ResultCallback printStep = [&](int64_t cost, const std::string& requestId,
                                                    const Error& err) {
    const std::string object = reports_.objectText(objectKey, versionId);
    if (!err) {
      const std::string line =
          assist::Sprintf("Delete %s in the bucket [%s] successfully, cost [%d], request id [%s]", object,
                          bucket, cost, requestId);
      printf("%s", line);
      assist::DoLog(assist::Level::INFO, "%s", line);
      return;
    }
    logErr(err, assist::Level::INFO,
           assist::Sprintf("Delete %s in the bucket [%s] failed, cost [%d]", object, bucket, cost));
  };
  // The result is true when the deletion succeeded. The folder way relies on this to decide
  // whether a folder may lose its own object.
  return reports_.objectAction(mode, bucket, objectKey, reports_.versionField(versionId), requestStep,
                               errorInfoOn(newVersion_), printStep);
}

// ---- batch deletion -------------------------------------------------------------

Error RmCommand::deleteObjects(const std::string& bucket, const std::string& prefix) {
  const Recursion::ListFunc listFunc = [this, &bucket, &prefix](concurrent::Pool& pool,
                                                                progress::SingleBarChan* bar) -> ListResult {
    const recursive_listing::AbortLog abortLog{reports_.abort};
    // Shared with the workers, which may still be draining it after this function has returned.
    // The queue is built for the same number of workers that startBatchWorkers starts; its batch
    // sizes depend on that number.
    auto queue =
        std::make_shared<BatchQueue>(static_cast<size_t>(std::max<int64_t>(pool.GetMaxWorkerCnt(), 1)));
    // Has to come before the listing. With nobody taking batches, push would wait forever as soon
    // as the queue reached its capacity.
    startBatchWorkers(bucket, queue, pool, bar);
    // The workers end once the listing ended, whichever way it did.
    struct Closer {
      BatchQueue& queue;
      // Runs on a normal end, an early return and an exception alike. Without it the workers would
      // stay in take, waiting for keys that no longer come.
      ~Closer() { queue.close(); }
    } closer{*queue};
    // The empty delimiter asks for a flat listing, so keys in sub-folders come in the same pages
    // and no folder tree is needed.
    return withPager(
        bucket, prefix, "",
        [] {
          return ListResult{0, Error::New("the storage client is not initialised")};
        },
        [&](auto& pager) { return submitDeleteTask(pager, bucket, prefix, *queue); },
        [&](auto& pager) { return submitDeleteVersionsTask(pager, bucket, prefix, *queue); });
  };
  const Recursion::ErrorFunc errorFunc = [this, &bucket](const Error& err) {
    logErr(err, assist::Level::ERROR,
           assist::Sprintf("\nList objects in the bucket [%s] to delete failed", bucket));
  };
  // bucket and prefix are captured by reference in the callbacks, so the run has to end before
  // this function returns.
  return rec_.recursiveAction(
      bucket, prefix, listFunc, errorFunc, [this]() { return recordStartFunc(); }, false);
}

template <class PagerT, class OnPage>
bool RmCommand::eachPage(PagerT& pager, const std::string& bucket, const char* listed, Error* err,
                         const OnPage& onPage) {
  // False has three causes: an abort, a listing error or a stop by onPage. Only the listing error
  // sets *err, which is how callers tell a broken listing from an aborted one.
  while (!pager.done()) {
    if (reports_.abort.load() == 1) return false;
    // Copied before Next, because the pager moves its marker on when it reads a page; afterwards
    // the starting point would be lost for the log.
    const auto sent = pager.marker();
    const auto start = std::chrono::steady_clock::now();
    auto page = pager.Next();
    if (!page.ok()) {
      *err = page.error();
      return false;
    }
    assist::DoLog(assist::Level::INFO,
                  "List %s in the bucket [%s] to delete successfully, cost [%d], request id [%s]", listed,
                  bucket, millisSince(start), page->RequestId);
    if (!onPage(*page, sent)) return false;
  }
  return true;
}

template <class PagerT>
ListResult RmCommand::submitDeleteTask(PagerT& pager, const std::string& bucket, const std::string& prefix,
                                       BatchQueue& queue) {
  // Counts the jobs the run has to expect: the keys queued plus those refused, which are booked as
  // failed. Declined keys are left out. A page of 1000 keys with 2 refused and 3 declined queues
  // 995 and adds 997.
  int64_t count = 0;
  Error err;
  // The return value is not needed: err tells of a failed listing, and after an abort the count
  // reached so far is still right for what was queued.
  eachPage(pager, bucket, "objects", &err, [&](const auto& page, const std::string& sentMarker) {
    std::vector<Target> batch;
    batch.reserve(page.Contents.size());
    for (const auto& content : page.Contents) {
      // Tested before the question, so the user is not asked about a key that would not be deleted
      // anyway.
      if (recursive_listing::refuseOutside(rec_, pager, bucket, content.Key, "n/a")) {
        ++count;
        continue;
      }
      if (!rec_.force &&
          !confirm("Do you want delete object [%s] ? Please input (y/n) to confirm:", content.Key)) {
        continue;
      }
      batch.push_back({content.Key, ""});
    }
    // Has to stand before the push, which takes the vector's content; afterwards size() would no
    // longer give the number of keys.
    count += static_cast<int64_t>(batch.size());
    // May block until the workers have made room, which also holds back the request for the next
    // page.
    queue.push(std::move(batch));
    if (!page.IsTruncated) {
      assist::DoLog(assist::Level::INFO,
                    "List objects to delete finished, bucket [%s], prefix [%s], marker [%s]", bucket, prefix,
                    sentMarker);
    }
    return true;
  });
  return {count, err};
}

template <class PagerT>
ListResult RmCommand::submitDeleteVersionsTask(PagerT& pager, const std::string& bucket,
                                               const std::string& prefix, BatchQueue& queue) {
  int64_t count = 0;
  Error err;
  eachPage(pager, bucket, "objects", &err, [&](const auto& page, const zek::KeyPairMarker& sent) {
    std::vector<Target> batch;
    // Versions and delete markers go into one batch, as both are removed by key and version id; a
    // key can therefore appear in it several times.
    batch.reserve(page.Versions.size() + page.DeleteMarkers.size());
    for (const auto& v : page.Versions) {
      if (recursive_listing::refuseOutside(rec_, pager, bucket, v.Key,
                                           ReportFiles::versionField(v.VersionId))) {
        ++count;
        continue;
      }
      if (!rec_.force &&
          !confirm("Do you want delete object [%s] with version id [%s] ? Please input (y/n) to confirm:",
                   v.Key, v.VersionId)) {
        continue;
      }
      batch.push_back({v.Key, v.VersionId});
    }
    // Delete markers follow the same steps as versions, with their own question. They have to go
    // as well, since a marker left behind is still an entry of its key.
    for (const auto& m : page.DeleteMarkers) {
      if (recursive_listing::refuseOutside(rec_, pager, bucket, m.Key,
                                           ReportFiles::versionField(m.VersionId))) {
        ++count;
        continue;
      }
      if (!rec_.force &&
          !confirm("Do you want delete marker [%s] with version id [%s] ? Please input (y/n) to confirm:",
                   m.Key, m.VersionId)) {
        continue;
      }
      batch.push_back({m.Key, m.VersionId});
    }
    // As in submitDeleteTask, the size is read before the push empties the vector, and refused
    // entries were added above while declined ones were not.
    count += static_cast<int64_t>(batch.size());
    queue.push(std::move(batch));
    if (!page.IsTruncated) {
      assist::DoLog(assist::Level::INFO,
                    "List versioning objects to delete finished, bucket [%s], prefix [%s], marker [%s], "
                    "versionIdMarker [%s]",
                    bucket, prefix, sent.key, sent.second);
    }
    return true;
  });
  return {count, err};
}

void RmCommand::startBatchWorkers(const std::string& bucket, const std::shared_ptr<BatchQueue>& queue,
                                  concurrent::Pool& pool, progress::SingleBarChan* bar) {
  // Starts one long-running job per pool worker, and at least one. Each job loops until the queue
  // is closed and empty. The captures are copies, so the job does not depend on the caller's
  // bucket string or queue pointer.
  for (int64_t i = std::max<int64_t>(pool.GetMaxWorkerCnt(), 1); i > 0; --i) {
    pool.ExecuteFunc([this, bucket, queue, bar]() {
      // A batch that throws must not stop the worker: the listing waits on
      // the workers to drain the queue. The first failure is passed on to
      // the pool once the queue is drained.
      std::exception_ptr failure;
      std::vector<Target> batch;
      while (queue->take(&batch)) {
        try {
          deleteMultiObjects(bucket, batch, bar);
        } catch (...) {
          // Later failures are dropped, and the loop goes on, so that the remaining keys are still
          // handled and push is not left waiting.
          if (!failure) failure = std::current_exception();
        }
      }
      if (failure) std::rethrow_exception(failure);
    });
  }
}

void RmCommand::deleteMultiObjects(const std::string& bucket, const std::vector<Target>& batch,
                                   progress::SingleBarChan* bar) {
  // After an abort the workers keep emptying the queue, but send nothing: the keys are written to
  // the failed report, so that it names what was not deleted.
  if (reports_.abort.load() == 1) {
    for (const Target& t : batch) {
      reports_.failedLogger->doRecord(
          "Bucket [%s], Key [%s], %s, n/a, n/a, error code [%s], error message [%s], n/a", bucket, t.key,
          reports_.versionField(t.versionId), "AbortError", "Task is aborted");
    }
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  BatchReply out = sendDeleteObjects(bucket, batch);
  const int64_t cost = millisSince(start);
  const auto n = static_cast<int64_t>(batch.size());
  // The whole batch is finished now, however the reply turns out. The split into succeeded and
  // failed follows below and adds up to the same n.
  progress::AddFinishedCount(n);
  // The request as a whole failed, so there is no answer per key. It counts as one transaction but
  // as n failed items, and it is booked once against the abort rule: a refused batch of 200 keys
  // uses up one failure, not 200.
  if (out.reply.err) {
    progress::AddTransaction(1);
    progress::AddFailedCount(n);
    const ErrorInfo info = abortCheck(out.reply.err, {401, 405, 403});
    for (const Target& t : batch) {
      reports_.failedLogger->doRecord(
          "Bucket [%s], key [%s], %s, n/a, status [%d], error code [%s], error message [%s], request id [%s]",
          bucket, t.key, reports_.versionField(t.versionId), info.status, info.code, info.message,
          info.requestId);
    }
    return;
  }
  // Every key of the batch must come back as deleted or as failed; a key the
  // reply leaves out was not deleted as far as anyone can tell. Only the keys
  // sent are counted: an entry for any other key (or one answered twice) is
  // logged and left out. A failure wins over a success for the same key.
  std::multimap<std::string, std::string> unanswered;
  // A multimap, because with -v one key may be sent in several versions, each of which needs its
  // own answer. Entries are removed as they are answered, so what remains in the end was not
  // mentioned.
  for (const Target& t : batch) unanswered.emplace(t.key, t.versionId);
  // Looks for the exact pair of key and version first. If there is none, an entry with a version
  // id may still answer a key sent without one: "a" sent without a version is answered by "a" with
  // "v7". The reverse does not hold, so an entry without a version id cannot answer "a" sent as
  // "v1". Erasing makes the iterator invalid, hence the return directly after it.
  const auto answer = [&unanswered](const std::string& k, const std::string& vid) {
    auto [lo, hi] = unanswered.equal_range(k);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == vid) {
        unanswered.erase(it);
        return true;
      }
    }
    // A reply may leave out the version id of a key sent without one.
    if (vid.empty()) return false;
    for (auto it = lo; it != hi; ++it) {
      if (it->second.empty()) {
        unanswered.erase(it);
        return true;
      }
    }
    return false;
  };
  const auto ignored = [&](const char* list, const std::string& k, const std::string& vid) {
    assist::DoLog(assist::Level::WARN,
                  "The reply of the batch deletion in the bucket [%s] names in its %s list the key [%s], %s, "
                  "which was not sent or was answered already, ignored, request id [%s]",
                  bucket, list, k, reports_.versionField(vid), out.reply.requestId);
  };
  int64_t e = 0;
  // Has to run before the loop over the deleted keys. An error entry uses up the key's place in
  // unanswered, so a Deleted entry for the same key finds nothing and is logged as ignored.
  for (const auto& entry : out.errors) {
    if (!answer(entry.Key, entry.VersionId)) {
      ignored("Error", entry.Key, entry.VersionId);
      continue;
    }
    // Counted only after answer accepted the entry; adding up the size of the reply's list instead
    // could give more than the keys sent.
    ++e;
    reports_.failedLogger->doRecord(
        "Bucket [%s], key [%s], %s, cost [%d], status [%d], error code [%s], error message [%s], request id "
        "[%s]",
        bucket, entry.Key, reports_.versionField(entry.VersionId), cost, out.reply.status, entry.Code,
        entry.Message, out.reply.requestId);
  }
  int64_t d = 0;
  for (const auto& entry : out.deleted) {
    if (!answer(entry.Key, entry.VersionId)) {
      ignored("Deleted", entry.Key, entry.VersionId);
      continue;
    }
    ++d;
    reports_.succeedLogger->doRecord("Bucket [%s], key [%s], %s, cost [%d], status [%d], request id [%s]",
                                     bucket, entry.Key, reports_.versionField(entry.VersionId), cost,
                                     out.reply.status, out.reply.requestId);
  }
  // Each accepted entry removed one target, so d + e + missing equals n. With 1000 keys sent, 995
  // deleted and 3 refused, 2 are missing: 1000 transactions, 995 succeeded and 5 failed.
  const auto missing = static_cast<int64_t>(unanswered.size());
  progress::AddTransaction(d + e + missing);
  progress::AddSucceedCount(d);
  progress::AddFailedCount(e + missing);
  // The bar moves by the deleted keys alone, in line with handleResult, which does not move it for
  // a failure either.
  if (bar) bar->Send64(d);
  // These keys have no error code from the service, so the code column stays empty and the fixed
  // message says why they count as failed.
  for (const auto& [k, vid] : unanswered) {
    reports_.failedLogger->doRecord(
        "Bucket [%s], key [%s], %s, cost [%d], status [%d], error code [%s], error message [%s], request id "
        "[%s]",
        bucket, k, reports_.versionField(vid), cost, out.reply.status, "", kMissingMessage,
        out.reply.requestId);
  }
}

// ---- folder-by-folder deletion ----------------------------------------------------

struct RmCommand::FolderRun {
  std::string bucket;
  // Borrowed from the recursive run, like the bar. Both must stay valid until the root folder is
  // finished, as deletion jobs use them up to then.
  concurrent::Pool* pool = nullptr;  // the object deletions (-j workers)
  progress::SingleBarChan* bar = nullptr;
  std::shared_ptr<concurrent::Pool> scanPool;  // the folder listings
  // The number of jobs: object deletions, refused entries and deletions of folder objects. It
  // grows during the run and is complete once done is set.
  std::atomic<int64_t> total{0};
  // Guards done, which the listing thread waits for; the other counters of the run are atomic and
  // do not need it.
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
};

Error RmCommand::dropFolder(const std::string& bucket, const std::string& prefix) {
  const Recursion::ListFunc listFunc = [this, &bucket, &prefix](concurrent::Pool& pool,
                                                                progress::SingleBarChan* bar) -> ListResult {
    const recursive_listing::AbortLog abortLog{reports_.abort};
    auto run = std::make_shared<FolderRun>();
    run->bucket = bucket;
    run->pool = &pool;
    run->bar = bar;
    // Listings get a pool of their own, apart from the deletion jobs, so a long line of deletions
    // does not hold up the scans of sub-folders.
    run->scanPool = concurrent::NewNochanPool(0);
    rec_.scan.scanPool = run->scanPool;
    auto root = std::make_shared<FolderNode>();
    root->folder = prefix;
    // The root starts with its listing share pending and no parent, so the finish of this node is
    // the end of the whole tree.
    run->scanPool->ExecuteFunc([this, run, root]() { scanFolder(run, root); });
    {
      std::unique_lock<std::mutex> lock(run->doneMutex);
      // Scans start further scans and deletions, so the number of jobs is not known here. The
      // root's counter reaches zero only after everything below it has been released, and
      // finishFolder then sets done.
      run->doneCv.wait(lock, [&run] { return run->done; });
    }
    // Comes after the wait, when no folder can start another scan.
    run->scanPool->ShutDown();
    // The scans run as jobs and cannot return an error to this point, so they leave it in the scan
    // state, from where it is read once they have finished.
    return {run->total.load(), rec_.scan.getScanError()};
  };
  const Recursion::ErrorFunc errorFunc = [this, &bucket](const Error& err) {
    logErr(err, assist::Level::ERROR,
           assist::Sprintf("\nList objects in the bucket [%s] to delete failed", bucket));
  };
  return rec_.recursiveAction(
      bucket, prefix, listFunc, errorFunc, [this]() { return recordStartFunc(); }, true);
}

void RmCommand::scanFolder(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node) {
  // Lists one level of the folder. The slash as delimiter makes deeper keys come back as
  // sub-folder names, which get nodes of their own. All outcomes lead to the release below,
  // including a missing client; a scan that skipped it would leave dropFolder waiting.
  const bool listed = withPager(
      run->bucket, node->folder, "/",
      [this] {
        rec_.scan.setScanError(Error::New("the storage client is not initialised"));
        return false;
      },
      [&](auto& pager) { return scanObjects(pager, run, node); },
      [&](auto& pager) { return scanVersions(pager, run, node); });
  // The listing's own share of `pending`: a folder that could not be listed
  // to its end is not known to be empty.
  release(run, node, listed);
}

bool RmCommand::startSubFolders(const std::shared_ptr<FolderRun>& run,
                                const std::shared_ptr<FolderNode>& node,
                                const std::vector<std::string>& folders) {
  for (const std::string& sub : folders) {
    // Tested per folder, since one page can name many. The false makes the listing count as
    // incomplete, so this folder and those above it keep their objects.
    if (reports_.abort.load() == 1) return false;
    // A name that does not pass as a sub-folder of this one is not scanned. It is booked as a
    // failed entry, and the loop goes on with the next name.
    if (Error refused = zek::CheckListedFolder(sub, node->folder)) {
      rec_.bookRefusedEntry(run->bucket, sub, "n/a", refused);
      countRefused(run, node);
      continue;
    }
    startSubFolder(run, node, sub);
  }
  return true;
}

template <class PagerT>
bool RmCommand::scanObjects(PagerT& pager, const std::shared_ptr<FolderRun>& run,
                            const std::shared_ptr<FolderNode>& node) {
  // Kept outside the callback, so that the log line at the end can name the marker of the last
  // page.
  std::string sentMarker;
  Error err;
  const bool ended =
      eachPage(pager, run->bucket, "objects", &err, [&](const auto& page, const std::string& sent) {
        sentMarker = sent;
        for (const auto& content : page.Contents) {
          if (reports_.abort.load() == 1) return false;
          if (recursive_listing::refuseOutside(rec_, pager, run->bucket, content.Key, "n/a")) {
            countRefused(run, node);
            continue;
          }
          // Folder objects are not deleted here, as other content may still be there. finishFolder
          // deletes the folder's own one last.
          if (isFolderKey(content.Key)) continue;
          if (!rec_.force &&
              !confirm("Do you want delete object [%s] ? Please input (y/n) to confirm:", content.Key)) {
            // A declined object is neither a job nor a failure, but it stays, so the folder must
            // not be taken for empty.
            node->emptied.store(false);
            continue;
          }
          submitFolderDelete(run, node, content.Key, "");
        }
        // Started page by page, so scans of sub-folders can run while this folder is still being
        // listed. Its own listing share keeps it from finishing meanwhile.
        return startSubFolders(run, node, page.CommonPrefixes);
      });
  // An abort leaves err empty, so it is not reported as a listing error; it still makes the
  // function return false.
  if (err) rec_.scan.setScanError(err);
  if (!ended) return false;
  assist::DoLog(assist::Level::INFO, "List objects to delete finished, bucket [%s], folder [%s], marker [%s]",
                run->bucket, node->folder, sentMarker);
  return true;
}

template <class PagerT>
bool RmCommand::scanVersions(PagerT& pager, const std::shared_ptr<FolderRun>& run,
                             const std::shared_ptr<FolderNode>& node) {
  zek::KeyPairMarker sentMarker;
  Error err;
  // One path for versions and delete markers, which differ in the question alone. A refused or
  // declined entry marks the folder as not emptied, and the scan continues with the next one.
  const auto take = [&](const std::string& objectKey, const std::string& vid, const char* question) {
    if (recursive_listing::refuseOutside(rec_, pager, run->bucket, objectKey,
                                         ReportFiles::versionField(vid))) {
      countRefused(run, node);
      return;
    }
    if (isFolderKey(objectKey)) {
      // The folder's own object goes, every version of it, once the
      // folder is empty.
      if (objectKey == node->folder) node->folderVersions.push_back({objectKey, vid});
      return;
    }
    if (!rec_.force && !confirm(question, objectKey, vid)) {
      node->emptied.store(false);
      return;
    }
    submitFolderDelete(run, node, objectKey, vid);
  };
  const bool ended = eachPage(
      pager, run->bucket, "versioning objects", &err, [&](const auto& page, const zek::KeyPairMarker& sent) {
        sentMarker = sent;
        for (const auto& v : page.Versions) {
          if (reports_.abort.load() == 1) return false;
          take(v.Key, v.VersionId,
               "Do you want delete object [%s] with version id [%s] ? Please input (y/n) to confirm:");
        }
        for (const auto& m : page.DeleteMarkers) {
          if (reports_.abort.load() == 1) return false;
          take(m.Key, m.VersionId,
               "Do you want delete marker [%s] with version id [%s] ? Please input (y/n) to confirm:");
        }
        return startSubFolders(run, node, page.CommonPrefixes);
      });
  if (err) rec_.scan.setScanError(err);
  // Reached after an abort too, with err empty; the false result reaches release and keeps the
  // folder's own object.
  if (!ended) return false;
  assist::DoLog(assist::Level::INFO,
                "List versioning objects to delete finished, bucket [%s], folder [%s], marker [%s], "
                "versionIdMarker [%s]",
                run->bucket, node->folder, sentMarker.key, sentMarker.second);
  return true;
}

void RmCommand::submitFolderDelete(const std::shared_ptr<FolderRun>& run,
                                   const std::shared_ptr<FolderNode>& node, const std::string& objectKey,
                                   const std::string& versionId) {
  // Counted before the job is handed over. If the job ran first, its release could take the
  // listing's share and finish the folder while it is still being scanned.
  node->pending.fetch_add(1);
  run->total.fetch_add(1);
  // The shared pointers are copied into the job and keep run and node alive until it has ended,
  // even if the scan that made it is long over.
  run->pool->ExecuteFunc([this, run, node, objectKey, versionId]() {
    // handleResult books the job and passes the result through, so a failed deletion also reaches
    // release as false.
    const bool ok =
        handleResult(deleteObject(run->bucket, objectKey, versionId, RecordMode::Report), run->bar);
    release(run, node, ok);
  });
}

void RmCommand::countRefused(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node) {
  // No share of pending is taken, because a refused entry starts no job that could give it back.
  run->total.fetch_add(1);
  node->emptied.store(false);
}

void RmCommand::startSubFolder(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node,
                               const std::string& folder) {
  // The parent is charged before the child starts. The share is given back by the child's
  // finishFolder, not by the end of its listing, so it covers the child's whole subtree.
  node->pending.fetch_add(1);
  auto child = std::make_shared<FolderNode>();
  child->folder = folder;
  child->parent = node;
  run->scanPool->ExecuteFunc([this, run, child]() { scanFolder(run, child); });
}

void RmCommand::release(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node,
                        bool ok) {
  // The mark has to be set before the counter goes down. In the other order, another thread could
  // bring the counter to zero and still read the folder as emptied.
  if (!ok) node->emptied.store(false);
  // fetch_sub returns the value before the subtraction, so exactly one caller sees 1 and finishes
  // the folder. A folder with two objects and one sub-folder counts 1 + 2 + 1 = 4 and is finished
  // by the fourth release, whichever part that is.
  if (node->pending.fetch_sub(1) == 1) finishFolder(run, node);
}

void RmCommand::finishFolder(const std::shared_ptr<FolderRun>& run, const std::shared_ptr<FolderNode>& node) {
  // Runs once per folder, on the thread of the last release. No other job of the folder is left,
  // so folderVersions can be read without a lock.
  bool gone = node->emptied.load();
  // A folder object may go only once nothing is left under it: a folder
  // whose listing failed, or with an entry that was declined or could not
  // be deleted, keeps its own object (and so do the folders above it).
  if (gone && isFolderKey(node->folder)) {
    if (version_) {
      for (const Target& t : node->folderVersions) {
        // The deletion stands to the left of the "&&", so the remaining versions are still tried
        // after one has failed. With the operands swapped, the first failure would skip them. A
        // folder without listed versions sends nothing and stays gone.
        run->total.fetch_add(1);
        gone =
            handleResult(deleteObject(run->bucket, t.key, t.versionId, RecordMode::Report), run->bar) && gone;
      }
    } else {
      // Without -v the request goes out whether or not the listing showed an object for the
      // folder. The job is added to the total before it is run, as for the other deletions.
      run->total.fetch_add(1);
      gone = handleResult(deleteObject(run->bucket, node->folder, "", RecordMode::Report), run->bar);
    }
  }
  if (node->parent) {
    // Gives back the parent's share taken in startSubFolder. If it was the last one, the parent
    // finishes within this call, so one last deletion can close a whole chain of folders up to the
    // root.
    release(run, node->parent, gone);
    return;
  }
  // Only the root gets here. The flag is set under the mutex dropFolder waits with, so the wake-up
  // cannot be lost.
  std::lock_guard<std::mutex> lock(run->doneMutex);
  run->done = true;
  run->doneCv.notify_all();
}

// ---- help -----------------------------------------------------------------------

void RmCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  // Appended to the syntax of objects and prefixes but not to that of a bucket, so that line stays
  // the same whatever the global features are.
  const std::string fragments = commonSyntaxTail(globals_);
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  printf("");
  printer.Printf("Syntax 1:");
  printf("%2s%s", "", "zektool rm zek://bucket [-f] [-config=xxx]");
  printf("");
  printer.Printf("Syntax 2:");
  printf("%2s%s", "",
         "zektool rm zek://bucket/key [-f] [-versionId=xxx] [-fr] [-o=xxx] [-config=xxx]" + fragments);
  printf("");
  printer.Printf("Syntax 3:");
  printf("%2s%s", "",
         "zektool rm zek://bucket/[prefix] -r [-j=1] [-f] [-v] [-o=xxx] [-config=xxx]" + fragments);
  printf("");
  printer.Printf("Options:");
  printOptionEntry(printer, "-r", "batch delete objects by prefix");
  printOptionEntry(
      printer, "-f",
      "force mode, the progress will not be suspended while a bucket or an object is to be deleted");
  printOptionEntry(printer, "-fr", "force to generate the record files when deleting one object");
  printOptionEntry(printer, "-v", "batch delete versions of objects and the delete markers by prefix");
  printOptionEntry(printer, "-versionId=xxx", "the version ID of the object to be deleted");
  printOptionEntry(
      printer, "-j=1",
      "the maximum number of concurrent delete jobs, the default value can be set in the config file");
  printOptionEntry(printer, "-o=xxx", "the output dir, used to record the deleted results");
  printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
  commandCommonHelp(printer, globals_);
  commandRequestPayerHelp(printer, globals_);
}

}  // namespace

// The flag picks the client line for the life of the command: false for v2 here, true for v3
// below. RmCommand is local to this source, so these two functions are the way to create one from
// elsewhere.
std::shared_ptr<Command> initRm() {
  return std::make_shared<RmCommand>(false);
}
std::shared_ptr<Command> initRmNew() {
  return std::make_shared<RmCommand>(true);
}

}  // namespace command
