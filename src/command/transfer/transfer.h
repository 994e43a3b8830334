// The transfer command: the command base of `cp`, `sync` and `mv` (and of
// the commands that reuse its options), the settling of the shared options
// into the engine's run, the booking of each object's result, the object
// helpers, and the copy and folder upload paths. The download and upload
// drivers are the engine's (engine/download.h, engine/download_folder.h,
// engine/upload.h); the members of the same names forward to them.
//
// A transfer command derives from transferCommand, calls `init` and
// `defineBasic` when its option set is built and, in its action,
// `prepareOptions` and `checkParams` before it hands objects to a driver:
//
//   if (!prepareOptions()) return InvalidArgsError;
//   auto params = checkParams();
//   if (!params.ok) return InvalidArgsError;
//   ObjectJob job;
//   job.object = {bucket, key, ""};
//   job.localPath = path;
//   job.localStat = st;
//   job.hasStat = true;
//   job.metadata = params.metadata;
//   int code = uploadFile(run(), job);
//
// A driver returns a result code (kResultFailed, kResultDone, kResultSkipped);
// the jobs of a folder run return it as a JobResult and are handed to their
// pool with submitJob (job_result.h), which books it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "command/listing.h"
#include "command/recursive.h"
#include "engine/checkpoint.h"
#include "engine/download.h"
#include "engine/download_folder.h"
#include "engine/job.h"
#include "engine/run.h"
#include "engine/settings.h"
#include "engine/upload.h"
#include "engine/upload_checks.h"
#include "engine/upload_folder.h"

namespace concurrent {
class Pool;
}
namespace progress {
class SingleBarChan;
}
namespace ratelimit {
class RateLimiter;
}
namespace zek {
class ZekClient;
}

namespace command {

// Transfer modes of prepareUrls.
inline constexpr int kModeUpload = 0;
inline constexpr int kModeDownload = 1;
inline constexpr int kModeCopy = 2;

inline constexpr int64_t kDefaultBigfileThreshold = 52428800;
inline constexpr int64_t kDefaultPartSize = 9437184;
inline constexpr int kDefaultParallelsValue = 5;
inline constexpr char kCheckpointFolderName[] = "/.zektool_checkpoint";

// The settings of a transfer in parts shared by every transfer command.
class parallelContextCommand : public recursiveCommand {
 public:
  int parallel = 0;
  std::string bigfileThresholdStr;
  std::string partSizeStr;
  std::string checkpointDir;
  std::string tempFileDir;
  std::string arcDir;
  std::string snapshot;
  bool verifyLength = false;
  bool verifyMd5 = false;
  bool dryRun = false;
  bool flat = false;
  bool update = false;
  int64_t partSize = 0;  // -1: automatic; never above 5 GiB once settled
  int64_t bigfileThreshold = 0;
  // When the checkpoint of an upload in parts is rewritten.
  CheckpointFlushPolicy checkpointFlushPolicy;

  // Resets the command for a run (the base's init, the scan context, the
  // settled sizes and the first warning).
  void init();

  // Settles -p, -ps, -threshold, -j, the filters, the archive, checkpoint and
  // temporary folders; false after printing the first problem.
  bool prepareOptions();
  bool preparePartSize();
  Error ensureCheckpointDirectory();
  Error ensureTempFileDirectory();
  // The run's rate limiter from `rateLimitThreshold`; null below 10240 B/s.
  std::shared_ptr<ratelimit::RateLimiter> createRateLimiter() const;

  // Books one warning: tool log, warned counter, warning report, and the
  // first warning of the run kept for the single-object summary.
  void recordWarnMessage(const std::string& logText, const std::string& reportText);
  // The first warning of the run, or no error.
  Error firstWarning() const;

  // The run's settings as the last prepareOptions settled them.
  const TransferSettings& settings() const { return settings_; }
  // Settles the settings again from the option members and the
  // configuration as they stand now, without the checks of prepareOptions:
  // for a caller that set the members itself.
  void resettle() {
    settings_ = settleSettings();
    settled();
  }

 protected:
  // Called at the end of a successful prepareOptions, once the settings
  // are settled.
  virtual void settled() {}

 private:
  // The settings of the options and configuration as they stand now.
  TransferSettings settleSettings() const;

  TransferSettings settings_;
  mutable std::mutex warnMutex_;
  Error warn_;
  std::atomic<int32_t> warnFlag_{0};
};

// The checked object options of an upload or copy.
struct ObjectParams {
  std::string acl;
  std::string sc;
  Metadata metadata;
  bool ok = false;
};

class transferCommand : public parallelContextCommand {
 public:
  std::string acl;
  std::string sc;
  std::string metadata;
  std::string versionId;
  std::string rec;
  bool link = false;
  bool crr = false;
  std::map<std::string, std::string> folderMap;
  std::mutex folderMapLock;

  transferCommand();
  ~transferCommand() override;

  void init();
  // The engine's run of this command: the settings as the last
  // prepareOptions settled them (the defaults before), the options and the
  // command as its RunHost. A command that does not call prepareOptions
  // calls settleRun once its options are parsed.
  TransferRun& run() { return *run_; }
  // Builds the run again from the settings and options as they stand now.
  void settleRun();
  // Defines the options shared by cp, sync and mv on the current option set.
  void defineBasic(const FeatureMap& constraints, const FeatureMap& globals);
  // Classifies the first two arguments; the mode is -1 on an error. The two
  // become the roots of the run that its failed report names.
  struct Urls {
    std::string src;
    std::string dst;
    int mode = -1;
    Error err;
  };
  Urls prepareUrls(const std::vector<std::string>& args);
  // The roots of an upload of listed files: with mode 1 `source` is the
  // comma-separated list of paths, with mode 2 the list file.
  void setSourceListRoots(const std::string& source, int multiSourceMode);
  // -acl, -sc and -meta; ok false after printing the problem.
  ObjectParams checkParams() const;
  // The parameter summary before a run.
  void printParams(bool showOutputDir, bool showVerify, bool showArcDir, bool showTempFileDir) const;

  // Start and header lines of an upload run's reports; the start time.
  assist::TimePoint recordStartFuncForUpload();

  // The frame of a run with report files. The buckets are probed first
  // (when the configuration holds keys): a failure prints and gives
  // CheckBucketStatusError. Then the output folder and the report files
  // are set up (InitializingError when they cannot be) and the action runs;
  // the reports are closed on every way out. With `withRecordEnd` the end
  // line and the cost are written after the action. The action may be empty.
  using RunAction = std::function<Error()>;
  Error ensureBucketsAndStartAction(const std::vector<std::string>& buckets, const RunAction& runAction,
                                    bool withRecordEnd);
  Error ensureOuputAndStartLogger(const RunAction& runAction, bool withRecordEnd);

  // --- object helpers -------------------------------------------------------

  // The key prefix of a local folder: its last element and "/".
  static std::string getRelativeFolder(const std::string& folder);
  // The object and multipart requests of the run's main client and payer.
  UploadRequests requests() const;
  // Books a listed key outside the prefix a folder run asked for
  // (zek::CheckListedKey) as a failed item: counted as finished and failed,
  // nothing sent or written for it, and a failed-report line without a
  // destination, which a re-run of the failed items does not act on.
  void refuseListedKey(const std::string& bucket, const std::string& objectKey, int64_t size,
                       const Error& why);
  // Writes the folder objects above the key ("a/" and "a/b/" for "a/b/c")
  // that do not exist yet; failures are only logged.
  void ensureParentFolder(const std::string& bucket, const std::string& objectKey) const;

  // --- upload of one file (engine/upload.h) --------------------------------
  // A forwarder to the engine's upload driver on this command's run.
  int uploadFile(const std::string& bucket, const std::string& objectKey, const std::string& arcPath,
                 const std::string& fileUrl, const struct stat& fileStat, const Metadata& meta,
                 const std::string& aclType, const std::string& storageClassType,
                 std::shared_ptr<progress::SingleBarChan> barCh,
                 std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode, const Error& fastFailed);

  // Copy
  // --- server-side copy of one object (transfer_copy.cpp) -------------------

  // Start and header lines of a copy run's reports; the start time.
  assist::TimePoint recordStartFuncForCopy();
  // Whether two buckets are in one location (a failed lookup counts as
  // equal); prints the difference otherwise.
  bool compareLocation(const std::string& srcBucket, const std::string& dstBucket) const;

  // What a copy carries over from its source: -meta merged with the source's
  // user metadata (-meta wins, but the source's "md5chksum" always does), and
  // the source's content headers, storage class and redirect location. `err` is
  // set when the source could not be read: the copy then fails rather than
  // drop what it cannot see.
  struct CopyAttributes {
    Metadata metadata;
    std::string contentType;
    zek::HttpHeader sourceHeaders;
    std::string storageClass;
    std::string websiteRedirectLocation;
    Error err;
    // Fills the content headers of a write that -meta left empty. Without
    // -meta every header of the source is kept, as a one-request copy keeps
    // them; with -meta only the source's content type fills a gap.
    void fillFromSource(zek::HttpHeader& to, bool withMeta) const;
  };
  // Reads the source with a HEAD through `client` unless `srcMeta` carries
  // its user metadata already (a listing entry never does).
  CopyAttributes ensureObjectAttributesByClient(const std::string& bucket, const std::string& objectKey,
                                                const std::string& versionId, const MetaContext* srcMeta,
                                                const Metadata& meta, const zek::ZekClient& client) const;

  // The number of parts a copy of `size` bytes makes (1 in one request).
  int64_t copyPartCountEstimate(int64_t size) const;

  // The HEAD of a copy's source through `client`: its attributes into
  // `srcMeta`, else the error (`noClient` without a client).
  Error headCopySource(const zek::ZekClient* client, const char* noClient, const std::string& srcBucket,
                       const std::string& srcKey, const std::string& srcVersionId,
                       MetaContext& srcMeta) const;
  // The copy of one named object: HEAD of the source, then the driver.
  int copyObject(const std::string& srcBucket, const std::string& srcKey, const std::string& versionId,
                 const std::string& dstBucket, const std::string& dstKey, const Metadata& meta,
                 const std::string& aclType, const std::string& storageClassType,
                 std::shared_ptr<progress::SingleBarChan> barCh, int recordMode, const Error& fastFailed);
  // The driver of one copy on the main endpoint. `srcMeta` is null when the
  // source HEAD failed (`lookupErr`); `count` is its part-count estimate.
  int copyObjectWithMetaContext(const std::string& srcBucket, const std::string& srcKey,
                                const std::string& versionId, const MetaContext* srcMeta,
                                const Metadata& meta, const Error& lookupErr, const std::string& dstBucket,
                                const std::string& dstKey, const std::string& aclType,
                                const std::string& storageClassType,
                                std::shared_ptr<progress::SingleBarChan> barCh, int recordMode, int64_t count,
                                const Error& fastFailed);

  // The names a copy's records print: "<size>, zek://<src><version> --> zek://<dst>".
  struct CopyRecordNames {
    std::string sizeText;
    std::string srcBucket;
    std::string srcKey;
    std::string vs;  // the version suffix of the source
    std::string dstBucket;
    std::string dstKey;
    int recordMode = kRecordBoth;
    // The names of a copy whose source attributes are `srcMeta` (null: unknown size).
    static CopyRecordNames Of(const MetaContext* srcMeta, const std::string& srcBucket,
                              const std::string& srcKey, const std::string& srcVersionId,
                              const std::string& dstBucket, const std::string& dstKey, int recordMode);
  };
  // What both kinds of copy check before any request: the fast failure, the
  // abort, the incremental skip (`advance` books its progress) and a dry run
  // whose source lookup failed. The result code when the copy ends there.
  std::optional<int> copyPrecheck(const CopyRecordNames& names, const MetaContext* srcMeta,
                                  const Error& lookupErr, const Error& fastFailed,
                                  const std::function<void()>& advance);
  // Books a failed copy (report line, cost, console) and returns kResultFailed.
  int recordCopyFailure(const CopyRecordNames& names, const Error& err, int64_t cost);

  // What one copy gives back.
  struct CopyOutcome {
    int status = 0;
    std::string requestId;
    std::string md5;  // cross-endpoint copies: the MD5 text to book
    // The version that the copy made, when the bucket keeps versions.
    std::string versionId;
    Error err;
  };
  // The frame both kinds of copy share: copyPrecheck, the dry run, the copy
  // itself (`run`, timed; not called when the source lookup failed) and the
  // booking of its outcome. A `streamed` (cross-endpoint) copy names an MD5
  // text in its lines and calls its success "copy done".
  int driveCopy(const CopyRecordNames& names, const MetaContext* srcMeta, const Error& lookupErr,
                const Error& fastFailed, const std::function<void()>& advance, bool streamed,
                const std::function<CopyOutcome()>& run);
  // Books a dry run (with the MD5 text of a cross-endpoint copy, else none)
  // and returns kResultDone.
  int recordCopyDryRun(const CopyRecordNames& names, const std::string* md5Text);
  // Books a successful copy (report line, cost, console) and returns kResultDone.
  int recordCopySuccess(const CopyRecordNames& names, const CopyOutcome& outcome, bool streamed,
                        int64_t cost);
  CopyOutcome copySmallObject(const std::string& srcBucket, const std::string& srcKey,
                              const std::string& versionId, const std::string& dstBucket,
                              const std::string& dstKey, const MetaContext& srcMeta, const Metadata& meta,
                              const std::string& aclType, const std::string& storageClassType,
                              progress::SingleBarChan* barCh);
  CopyOutcome copyBigObject(const std::string& srcBucket, const std::string& srcKey,
                            const std::string& versionId, const std::string& dstBucket,
                            const std::string& dstKey, const MetaContext& srcMeta, const Metadata& meta,
                            const std::string& aclType, const std::string& storageClassType,
                            std::shared_ptr<progress::SingleBarChan> barCh);
  // The incremental rule of copies: (copy needed, error); the error is the
  // lookup error handed in.
  std::pair<bool, Error> ensureKeyForCopy(const MetaContext* srcMeta, const Error& lookupErr,
                                          const std::string& dstBucket, const std::string& dstKey) const;

  // The resumable copy in parts shared by both kinds of copy: with `crr`
  // each part streams from the source endpoint through this process, else
  // the service copies it.
  CopyOutcome copyInParts(const std::string& srcBucket, const std::string& srcKey,
                          const std::string& versionId, const std::string& dstBucket,
                          const std::string& dstKey, const MetaContext& srcMeta, const Metadata& meta,
                          const std::string& aclType, const std::string& storageClassType,
                          std::shared_ptr<progress::SingleBarChan> barCh,
                          std::shared_ptr<ratelimit::RateLimiter> limiter, bool crr);

  // --- folder copy (transfer_copy_folder.cpp) -------------------------------

  // Copies every object under the source prefix (through the source
  // endpoint with -crr): UncompeletedError when the listing or any object
  // failed.
  Error copyDir(const std::string& srcBucket, const std::string& srcPrefix, const std::string& dstBucket,
                const std::string& dstPrefix, const Metadata& meta, const std::string& aclType,
                const std::string& storageClassType);
  // The destination key of a listed key; empty to skip it.
  static std::string getCopyTaskParams(const std::string& key, const std::string& dstPrefix,
                                       const std::string& cutPart);

  // --- cross-endpoint copy (transfer_crr.cpp) --------------------------------

  // The v2 client of the source endpoint, built from the "Crr" settings by
  // createZekClientCrr; null before. Tests override it.
  virtual std::shared_ptr<zek::ZekClient> getCrrClient() const;
  // Builds the source endpoint's clients; false after printing why.
  bool createZekClientCrr();
  Error ensureBucketCrr(const std::string& bucket);
  Error ensureBucketsAndStartActionCrr(const std::string& srcBucket, const std::string& dstBucket,
                                       const RunAction& runAction, bool withRecordEnd);
  int copyObjectCrr(const std::string& srcBucket, const std::string& srcKey, const std::string& versionId,
                    const std::string& dstBucket, const std::string& dstKey, const Metadata& meta,
                    const std::string& aclType, const std::string& storageClassType,
                    std::shared_ptr<progress::SingleBarChan> barCh,
                    std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode, const Error& fastFailed);
  int copyObjectCrrWithMetaContext(const std::string& srcBucket, const std::string& srcKey,
                                   const std::string& versionId, const MetaContext* srcMeta,
                                   const Metadata& meta, const Error& lookupErr, const std::string& dstBucket,
                                   const std::string& dstKey, const std::string& aclType,
                                   const std::string& storageClassType,
                                   std::shared_ptr<progress::SingleBarChan> barCh,
                                   std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode,
                                   const Error& fastFailed);
  CopyOutcome copySmallObjectCrrWithRetry(const std::string& srcBucket, const std::string& srcKey,
                                          const std::string& versionId, const std::string& dstBucket,
                                          const std::string& dstKey, const MetaContext& srcMeta,
                                          const Metadata& meta, const std::string& aclType,
                                          const std::string& storageClassType,
                                          std::shared_ptr<progress::SingleBarChan> barCh,
                                          std::shared_ptr<ratelimit::RateLimiter> limiter);
  CopyOutcome copyBigObjectCrr(const std::string& srcBucket, const std::string& srcKey,
                               const std::string& versionId, const std::string& dstBucket,
                               const std::string& dstKey, const MetaContext& srcMeta, const Metadata& meta,
                               const std::string& aclType, const std::string& storageClassType,
                               std::shared_ptr<progress::SingleBarChan> barCh,
                               std::shared_ptr<ratelimit::RateLimiter> limiter);
  // The part attempts of a cross-endpoint part: a ranged GET of the source
  // streamed into one part upload, tried again (from a new GET) up to
  // maxRetryCount times. Gives the part's ETag and the source's user
  // metadata, or the error.
  struct CrrPart {
    std::string etag;
    Metadata sourceMetadata;
    Error err;
  };
  CrrPart copyPartCrrWithRetry(const CopyObjectCheckpoint& record, const CopyPart& part,
                               std::atomic<int32_t>* abortFlag,
                               std::shared_ptr<progress::SingleBarChan> barCh,
                               std::shared_ptr<ratelimit::RateLimiter> limiter);
  // Books a warning of a copy: the log text, and the report line naming the copy.
  void copyWarn(const CopyRecordNames& names, const std::string& text);
  // The checks after a cross-endpoint copy: with -vmd5 and an MD5 text the
  // text is stored on the new object (storeCrrMd5; failures are warnings),
  // else with -vlength the new object's length is compared with `size`
  // (verifyCrrLength: a mismatch deletes the copy and fails it).
  void checkCrrCopy(const CopyRecordNames& names, int64_t size, const Metadata& meta,
                    progress::SingleBarChan* barCh, CopyOutcome& outcome);
  void storeCrrMd5(const CopyRecordNames& names, const Metadata& meta, const std::string& md5);
  Error verifyCrrLength(const CopyRecordNames& names, int64_t size, const std::string& requestId);
  // --- download (engine/download.h, engine/download_folder.h) ---------------
  // Forwarders to the engine's download drivers on this command's run.

  int downloadFile(const std::string& bucket, const std::string& objectKey,
                   const std::string& objectVersionId, const std::string& fileUrl,
                   const struct stat* fileStat, std::shared_ptr<progress::SingleBarChan> barCh,
                   std::shared_ptr<ratelimit::RateLimiter> limiter, int recordMode, const Error& fastFailed);
  int downloadFileWithMetaContext(const std::string& bucket, const std::string& objectKey,
                                  const std::string& objectVersionId, const MetaContext* meta,
                                  std::shared_ptr<ratelimit::RateLimiter> limiter, const Error& headErr,
                                  const std::string& fileUrl, const struct stat* fileStat,
                                  std::shared_ptr<progress::SingleBarChan> barCh, int recordMode,
                                  const Error& fastFailed, const std::string& root = {},
                                  const SignedSource* source = nullptr);
  // Start and header lines of a download run's reports; the start time.
  assist::TimePoint recordStartFuncForDownload();
  Error downloadDir(const std::string& bucket, const std::string& keyPrefix, const std::string& folder);

 protected:
  void settled() override { settleRun(); }

 private:
  std::unique_ptr<RunHost> host_;
  std::unique_ptr<TransferRun> run_;
};

// Copy
// With `checkSourceChange` "true": HEADs the source through `client` and
// fails with "Source object [%s] in the bucket [%s] doesnot exist" (404) or
// "... changed" (another last-modified second), setting `abortFlag` (when
// given) from 0 to 1. Other HEAD failures pass.
Error checkSourceChangedForCopyByClient(const std::string& srcBucket, const std::string& srcKey,
                                        const std::string& versionId, int64_t lastModifiedSeconds,
                                        std::atomic<int32_t>* abortFlag, const zek::ZekClient& client,
                                        const std::string& payer);
// downloadLocalPath of the folder download with the setting
// skipCheckEmptyFolder as it stands now.
bool downloadLocalPath(const std::string& root, const std::string& objectKey, const std::string& cut,
                       std::string* localPath);

}  // namespace command
