/*
 * Routes a run either to one abort request or to a listing that feeds a worker pool. action hands
 * a set of callbacks to Recursion, which chooses between them. Both paths end in
 * abortMultipartUpload, which supplies the request and the console text and leaves the rest to
 * ReportFiles::objectAction. On the recursive path submitAbortTask builds the client and the
 * pager, and walkUploads turns the listed uploads into pool jobs. The stop flag in reports_ is
 * read before each page and each upload.
 */
#include "command/abort.h"

#include <chrono>

#include "assist/gofmt.h"
#include "assist/log.h"
#include "command/base_v3.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/recursive_listing.h"
#include "command/result.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "zek/client.h"
#include "zek/pager.h"
#include "zekv3/pager.h"

namespace command {

using assist::Error;
using assist::ExecutedError;

using engine::RecordMode;

namespace {

// Whole milliseconds, truncated: 1.9 ms gives 1. The steady clock keeps the cost right when the
// system time is changed meanwhile.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

AbortCommand::AbortCommand(bool newVersion) : newVersion_(newVersion) {
  key = "abort";
  usage = std::string("cloud_url [options...]");
  description = "abort multipart uploads";
  // Needs key, so it has to stay after that assignment.
  std::tie(constraints_, globals_) = getFeatureConstrains(key);
}

void AbortCommand::define() {
  rec_.init();
  defineOptions(*flagSet, {&reports_, &rec_},
                {Option::Recursive, Option::Force, Option::ForceRecord, Option::Jobs, Option::Out});
  definePayer(*flagSet, *this, globals_);
  flagSet->String("u", &uploadId, "");
}

// The texts are written by hand, not derived from the flags that define registers, so a change of
// options there needs one here too.
void AbortCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  const std::string tail = commonSyntaxTail(globals_);
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  printf("");
  printer.Printf("Syntax 1:");
  printf("%2s%s", "", "zektool abort zek://bucket/key -u=xxx [-f] [-fr] [-o=xxx] [-config=xxx]" + tail);
  printf("");
  printer.Printf("Syntax 2:");
  printf("%2s%s", "", "zektool abort zek://bucket/[prefix] -r [-f] [-o=xxx] [-j=1] [-config=xxx]" + tail);
  printf("");
  printer.Printf("Options:");
  const auto entry = [&](const std::string& option, const std::string& text) {
    printOptionEntry(printer, option, text);
  };
  entry("-u=xxx", "the ID of the multipart upload to be aborted");
  entry("-r", "batch abort multipart uploads by prefix");
  entry("-f", "force mode, the progress will not be suspended while a multipart upload is to be aborted");
  entry("-fr", "force to generate the record files when aborting one multipart upload");
  entry("-j=1",
        "the maximum number of concurrent abort jobs, the default value can be set in the config file");
  entry("-o=xxx", "the output dir, used to record the abort results");
  entry("-config=xxx", "the path to the custom config file when running this command");
  commandCommonHelp(printer, globals_);
  commandRequestPayerHelp(printer, globals_);
}

assist::TimePoint AbortCommand::recordStartFunc() {
  return reports_.recordStartObjects("upload id");
}

// Builds two callbacks and lets objectAction run them. Both capture the arguments by reference, so
// they are valid only until this method returns. It is called directly for a single upload and
// from pool jobs for a prefix.
bool AbortCommand::abortMultipartUpload(const std::string& bucket, const std::string& objectKey,
                                        const std::string& upload, RecordMode mode) {
  // Without a client the result holds an error and an empty request id, and statusCode is left
  // unwritten.
  auto request = [&](int* statusCode) -> ReportFiles::ActionResult {
    if (newVersion_) {
      zekv3::ZekClient client = getMainClientV3();
      if (!client) return {"", Error::New("the storage client is not initialised")};
      zekv3::AbortMultipartUploadInput input;
      input.Bucket = bucket;
      input.Key = objectKey;
      input.UploadId = upload;
      // The v3 line takes the payer as an extension beside the input; the v2 input below has a
      // field for it.
      return reports_.replyOf(client.AbortMultipartUpload(input, payerExtensions(payer)), statusCode);
    }
    auto client = getMainClient();
    if (!client) return {"", Error::New("the storage client is not initialised")};
    zek::AbortMultipartUploadInput input;
    input.Bucket = bucket;
    input.Key = objectKey;
    input.UploadId = upload;
    input.RequestPayer = payer;
    return reports_.replyOf(client->AbortMultipartUpload(input), statusCode);
  };
  // A failure goes through logErrorOn, which is told the client line; a success is written to both
  // the console and the log.
  auto printCallback = [&](int64_t cost, const std::string& requestId, const Error& err) {
    if (err) {
      logErrorOn(newVersion_, err, assist::Level::INFO,
                 assist::Sprintf("Abort multipart upload [%s] in the bucket [%s] failed, cost [%d]",
                                 objectKey, bucket, cost));
      return;
    }
    const std::string line = assist::Sprintf(
        "Abort multipart upload [%s] in the bucket [%s] successfully, cost [%d], request id [%s]", objectKey,
        bucket, cost, requestId);
    printf("%s", line);
    assist::DoLog(assist::Level::INFO, "%s", line);
  };
  return reports_.objectAction(mode, bucket, objectKey, assist::Sprintf("upload id [%s]", upload), request,
                               errorInfoOn(newVersion_), printCallback);
}

// A template so that both client lines share one walk: the pager only has to offer done, marker
// and Next. The count returned covers submitted and refused uploads, not declined ones: of 5
// listed, with 1 refused and 1 declined, it is 4 with 3 jobs in the pool.
template <class PagerT>
ListResult AbortCommand::walkUploads(PagerT& pager, const std::string& bucket, const std::string& prefix,
                                     concurrent::Pool& pool, progress::SingleBarChan* bar) {
  int64_t count = 0;
  const recursive_listing::AbortLog abortLog{reports_.abort};
  while (!pager.done()) {
    // A stop is not a listing failure: the count so far is returned with an empty error.
    if (reports_.abort.load() == 1) return {count, Error()};
    // Copied before Next, so that the closing log line shows the position the last page was asked
    // from, even if Next moves the pager on.
    const zek::KeyPairMarker sent = pager.marker();
    const auto start = std::chrono::steady_clock::now();
    auto page = pager.Next();
    // Jobs submitted from earlier pages are not withdrawn, so their count goes back along with the
    // error.
    if (!page.ok()) return {count, page.error()};
    assist::DoLog(
        assist::Level::INFO,
        "List multipart uploads in the bucket [%s] to abort successfully, cost [%d], request id [%s]", bucket,
        millisSince(start), page->RequestId);
    for (const auto& upload : page->Uploads) {
      if (reports_.abort.load() == 1) return {count, Error()};
      if (recursive_listing::refuseOutside(rec_, pager, bucket, upload.Key,
                                           assist::Sprintf("upload id [%s]", upload.UploadId))) {
        // Counted although no job is submitted for it.
        ++count;
        continue;
      }
      // With -f the question is skipped by short circuit. Otherwise it is asked here in the
      // listing loop, before the job exists, so a declined upload never reaches the pool.
      if (!rec_.force && !confirm("Do you want abort multipart upload [%s] ? Please input (y/n) to "
                                  "confirm:",
                                  upload.Key)) {
        continue;
      }
      ++count;
      // The strings are copied because the page they come from is gone once the loop moves on,
      // while the job may still be waiting. The command and the bar are captured as plain pointers
      // and must outlive the job.
      pool.ExecuteFunc([this, bucket, objectKey = upload.Key, jobUploadId = upload.UploadId, bar]() {
        handleResult(abortMultipartUpload(bucket, objectKey, jobUploadId, RecordMode::Report), bar);
      });
    }
    if (!page->IsTruncated) {
      assist::DoLog(assist::Level::INFO,
                    "List multipart uploads to abort finished, bucket [%s], prefix [%s], marker [%s], "
                    "uploadIdMarker [%s]",
                    bucket, prefix, sent.key, sent.second);
    }
  }
  return {count, Error()};
}

// The client and pager made here serve the listing only and live until the walk returns; each job
// fetches its own client in abortMultipartUpload.
ListResult AbortCommand::submitAbortTask(const std::string& bucket, const std::string& prefix,
                                         concurrent::Pool& pool, progress::SingleBarChan* bar) {
  if (newVersion_) {
    zekv3::ZekClient client = getMainClientV3();
    if (!client) return {0, Error::New("the storage client is not initialised")};
    zekv3::ListMultipartUploadsInput input;
    input.Bucket = bucket;
    input.Prefix = prefix;
    input.MaxUploads = engine::kListPageSize;
    zekv3::UploadPager pager({client, payerExtensions(payer)}, input);
    return walkUploads(pager, bucket, prefix, pool, bar);
  }
  auto client = getMainClient();
  if (!client) return {0, Error::New("the storage client is not initialised")};
  zek::ListMultipartUploadsInput input;
  input.Bucket = bucket;
  input.Prefix = prefix;
  input.MaxUploads = engine::kListPageSize;
  input.RequestPayer = payer;
  zek::UploadPager pager(*client, input);
  return walkUploads(pager, bucket, prefix, pool, bar);
}

// The callbacks hold bucket and prefix by reference, so they must not be kept beyond the
// recursiveAction call.
Error AbortCommand::abortMultipartUploads(const std::string& bucket, const std::string& prefix) {
  return rec_.recursiveAction(
      bucket, prefix,
      [this, &bucket, &prefix](concurrent::Pool& pool, progress::SingleBarChan* bar) {
        return submitAbortTask(bucket, prefix, pool, bar);
      },
      [this, &bucket](const Error& err) {
        logErrorOn(newVersion_, err, assist::Level::ERROR,
                   assist::Sprintf("\nList multipart uploads in the bucket [%s] to abort failed", bucket));
      },
      [this] { return recordStartFunc(); }, true);
}

Error AbortCommand::action() {
  // The key is ignored: only the request payer value decides whether the run may go on.
  auto keyCheck = [this](const std::string&) { return getRequestPayerType(payer).ok; };
  auto confirmation = [](const std::string& bucket, const std::string& objectKey) {
    return confirm(
        "Do you want abort multipart upload [%s] in the bucket [%s] ? Please input (y/n) to confirm:",
        objectKey, bucket);
  };
  // Turns the yes or no of the abort into the command's error. The service's own error has by then
  // gone to the print callback, so only the general ExecutedError is returned.
  auto single = [this](const std::string& bucket, const std::string& objectKey, RecordMode mode) -> Error {
    return abortMultipartUpload(bucket, objectKey, uploadId, mode) ? Error() : ExecutedError;
  };
  auto prefixAction = [this](const std::string& bucket, const std::string& prefix) {
    return abortMultipartUploads(bucket, prefix);
  };
  auto startRecord = [this] { return recordStartFunc(); };
  // Both entries get the same callbacks; the client line is chosen again inside them through
  // newVersion_.
  if (newVersion_)
    return rec_.chooseActionNew(keyCheck, nullptr, confirmation, single, prefixAction, startRecord);
  return rec_.chooseAction(keyCheck, nullptr, confirmation, single, prefixAction, startRecord);
}

// The line is fixed at construction, so listing and aborting within one command object use the
// same one.
std::shared_ptr<Command> initAbort() {
  return std::make_shared<AbortCommand>(false);
}
std::shared_ptr<Command> initAbortNew() {
  return std::make_shared<AbortCommand>(true);
}

}  // namespace command
