// The command side of the transfer commands `cp`, `sync` and `mv`:
// TransferCore, a part such a command holds beside its ParallelContext
// (parallel_context_command.h), adds the options they share (defineBasic,
// prepareUrls, checkParams), the bucket probes, the object helpers and the
// source endpoint of a cross-endpoint copy. The drivers and the folder runs
// are the engine's (engine/upload.h, engine/download.h, engine/copy.h,
// engine/upload_folder.h, engine/download_folder.h): they take the run,
// never the command.
//
// A transfer command holds the parts (see TransferParts below), calls
// `core_.init` and `core_.defineBasic` when its option set is built and, in
// its action, `par_.prepareOptions` and `core_.checkParams` before it hands
// objects to a driver:
//
//   if (!par_.prepareOptions()) return InvalidArgsError;
//   auto params = core_.checkParams();
//   if (!params.ok) return InvalidArgsError;
//   ObjectJob job;
//   job.object = {bucket, key, ""};
//   job.localPath = path;
//   job.localStat = st;
//   job.hasStat = true;
//   job.metadata = params.metadata;
//   Outcome code = uploadFile(par_.run(), job);
//
// A driver returns its Outcome (Failed, Done or Skipped); the jobs of a
// folder run return it as a JobResult and are handed to their pool with
// submitJob (engine/job_result.h), which books it.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/error.h"
#include "command/listing.h"
#include "command/recursive.h"
#include "command/transfer/parallel_context_command.h"
#include "command/value_map.h"
#include "engine/copy.h"
#include "engine/download.h"
#include "engine/download_folder.h"
#include "engine/host.h"
#include "engine/job.h"
#include "engine/run.h"
#include "engine/settings.h"
#include "engine/upload.h"
#include "engine/upload_checks.h"
#include "engine/upload_folder.h"

namespace zek {
class ZekClient;
}

namespace command {

// The checked object options of an upload or copy.
struct ObjectParams {
  std::string acl;
  std::string sc;
  engine::Metadata metadata;
  bool ok = false;
};

class TransferCore : public RunExtension {
 public:
  TransferCore(DefaultCommand& frame, ReportFiles& reports, Recursion& recursion, ParallelContext& par)
      : frame_(frame), reports_(reports), rec_(recursion), par_(par) {
    par.attach(*this);
  }
  TransferCore(const TransferCore&) = delete;
  TransferCore& operator=(const TransferCore&) = delete;

  DefaultCommand& frame() const { return frame_; }
  ReportFiles& reports() const { return reports_; }
  Recursion& recursion() const { return rec_; }
  ParallelContext& parallelContext() const { return par_; }

  std::string acl;
  std::string sc;
  std::string metadata;
  std::string versionId;
  std::string rec;
  bool link = false;
  bool crr = false;
  std::map<std::string, std::string> folderMap;
  std::mutex folderMapLock;

  void init();
  // Defines the options cp, sync and mv all take on the current option set
  // (those other commands take too through defineOptions, command/options.h).
  void defineBasic(const FeatureMap& constraints, const FeatureMap& globals);
  // Classifies the first two arguments; the mode is -1 on an error. The two
  // become the roots of the run that its failed report names.
  struct Urls {
    std::string src;
    std::string dst;
    std::optional<engine::RunKind> mode = std::nullopt;
    assist::Error err;
  };
  Urls prepareUrls(const std::vector<std::string>& args);
  // The roots of an upload of listed files: with mode 1 `source` is the
  // comma-separated list of paths, with mode 2 the list file.
  void setSourceListRoots(const std::string& source, int multiSourceMode);
  // -acl, -sc and -meta; ok false after printing the problem.
  ObjectParams checkParams() const;

  // The buckets are probed (when the configuration holds keys): a failure
  // prints and gives CheckBucketStatusError. Then ensureOuputAndStartLogger.
  assist::Error ensureBucketsAndStartAction(const std::vector<std::string>& buckets,
                                            const ParallelContext::RunAction& runAction, bool withRecordEnd);

  // --- object helpers -------------------------------------------------------

  // The key prefix of a local folder: its last element and "/".
  static std::string getRelativeFolder(const std::string& folder);
  // The object and multipart requests of the run's main client and payer.
  engine::UploadRequests requests() const;
  // Books a listed key outside the prefix a folder run asked for
  // (zek::CheckListedKey) as a failed item: counted as finished and failed,
  // nothing sent or written for it, and a failed-report line without a
  // destination, which a re-run of the failed items does not act on.
  void refuseListedKey(const std::string& bucket, const std::string& objectKey, int64_t size,
                       const assist::Error& why);
  // Writes the folder objects above the key ("a/" and "a/b/" for "a/b/c")
  // that do not exist yet; failures are only logged.
  void ensureParentFolder(const std::string& bucket, const std::string& objectKey) const;

  // --- copy (engine/copy.h): what stays with the command ---------------------

  // Whether two buckets are in one location (a failed lookup counts as
  // equal); prints the difference otherwise.
  bool compareLocation(const std::string& srcBucket, const std::string& dstBucket) const;

  // The v2 client of the source endpoint, built from the "Crr" settings by
  // createZekClientCrr; null before. Benchmarks override it.
  virtual std::shared_ptr<zek::ZekClient> getCrrClient() const;
  // Builds the source endpoint's clients; false after printing why.
  bool createZekClientCrr();
  assist::Error ensureBucketCrr(const std::string& bucket);
  assist::Error ensureBucketsAndStartActionCrr(const std::string& srcBucket, const std::string& dstBucket,
                                               const ParallelContext::RunAction& runAction,
                                               bool withRecordEnd);

  // What the core adds to the run options of its ParallelContext.
  void addRunOptions(engine::RunOptions& options) const override;
  // The run's host, made once at the first run (transfer_run_host.cpp): it
  // answers for the source endpoint and keeps the folder map too.
  std::unique_ptr<CommandRunHost> makeHost() override;

 private:
  DefaultCommand& frame_;
  ReportFiles& reports_;
  Recursion& rec_;
  ParallelContext& par_;
};

// The parts of a transfer command in the order they refer to one another;
// a command holds them as members in this order, after its frame:
//
//   class MvCommand : public DefaultCommand {
//     ReportFiles reports_{*this};
//     Recursion rec_{*this, reports_};
//     ParallelContext par_{*this, reports_, rec_};
//     TransferCore core_{*this, reports_, rec_, par_};
//   };

}  // namespace command
