/*
 * Gives a transfer command its shared options, URL and parameter checks, bucket probes, object
 * helpers and source endpoint, working on separate parts for the command frame, the reports, the
 * recursive options and the parallel options. A command's flow goes from init and defineBasic
 * through prepareUrls and checkParams to one of the two bucket-probing starters, which pass the
 * action on to the parallel part. Roots set while the URLs are checked stay in the reports part.
 * For a cross-endpoint copy createZekClientCrr has to succeed before the source bucket is probed.
 * Failures are printed where they are found or returned as an Error.
 */
#include "command/transfer/transfer_command.h"

#include <set>
#include <string>
#include <vector>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/client.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/result.h"
#include "command/value_map.h"
#include "engine/engine_util.h"
#include "engine/upload_requests.h"
#include "progress/context.h"
#include "zek/client.h"

namespace command {

using engine::doLogError;

using assist::CheckBucketStatusError;
using assist::Error;

using engine::RunOptions;

// --- options ---------------------------------------------------------------------

void TransferCore::addRunOptions(RunOptions& options) const {
  // Writes only these five fields and leaves the others as the caller filled them, so it can add
  // to options that another part has begun.
  options.followLinks = link;
  options.crossEndpoint = crr;
  options.recursive = rec_.recursive;
  options.accessTimeFilter = rec_.at;
  options.timeRange = rec_.timeRange;
}

void TransferCore::init() {
  par_.init();
  // The map is shared with whoever remembers folders during a run, so it is cleared under its
  // lock.
  std::lock_guard<std::mutex> lock(folderMapLock);
  folderMap.clear();
}

void TransferCore::defineBasic(const FeatureMap& constraints, const FeatureMap& globals) {
  assist::FlagSet& fs = *frame_.flagSet;
  // These options are stored in the three parts passed here. Only those defined one by one below
  // live in this class, or in the frame for the payer.
  defineOptions(fs, {&reports_, &rec_, &par_},
                {Option::DryRun, Option::VerifyLength, Option::VerifyMd5, Option::ForceRecord, Option::At,
                 Option::DisableDirObject, Option::MatchFolder, Option::Jobs, Option::Parallel,
                 Option::Threshold, Option::PartSize, Option::CheckpointDir, Option::Out, Option::Include,
                 Option::Exclude, Option::TimeRange, Option::ArcDir, Option::TempFileDir});
  fs.Bool("link", &link, false);
  fs.Bool("crr", &crr, false);
  fs.String("acl", &acl, "");
  fs.String("meta", &metadata, "");
  StringFlagSet(fs, constraints, &sc, "sc", "");
  definePayer(fs, frame_, globals);
}

namespace {

// A root as the run's items name it: a cloud URL as given, a local path made
// absolute the way the engine makes it.
std::string rootText(const std::string& url) {
  // A path that cannot be made absolute is returned as given, so a root always has some text to
  // show.
  if (assist::HasPrefix(url, kCloudUrlScheme)) return url;
  auto abs = assist::AbsPath(url);
  return abs.ok() ? *abs : url;
}

}  // namespace

void TransferCore::setSourceListRoots(const std::string& source, int multiSourceMode) {
  // Sources are replaced and the destination kept, so prepareUrls has to run first if the
  // destination is to be listed. Mode 2 then adds the list file as one root, while other modes add
  // one root for each path that is not blank.
  std::erase_if(reports_.reportRoots, [](const auto& root) { return root.first != kDestinationRootLabel; });
  if (multiSourceMode == 2) {
    reports_.reportRoots.emplace_back(kSourceListLabel, rootText(source));
    return;
  }
  for (const std::string& text : assist::Split(source, ",")) {
    const std::string path = assist::TrimSpace(text);
    if (!path.empty()) reports_.reportRoots.emplace_back(kSourceRootLabel, rootText(path));
  }
}

TransferCore::Urls TransferCore::prepareUrls(const std::vector<std::string>& args) {
  Urls urls;
  // at() throws std::out_of_range for fewer than two arguments, so the count must be checked
  // before the call.
  urls.src = args.at(0);
  urls.dst = args.at(1);
  const auto isCloud = [](const std::string& s) { return s.rfind(kCloudUrlScheme, 0) == 0; };
  std::optional<engine::RunKind> mode = std::nullopt;
  if (isCloud(urls.src)) {
    if (urls.src == kCloudUrlScheme) {
      urls.err = Error::New(assist::Sprintf("cloud_url [%s] is not well-formed", urls.src));
      return urls;
    }
    // The source is a cloud URL here, so the destination alone decides: cloud means copy, anything
    // else download.
    mode = isCloud(urls.dst) ? engine::RunKind::Copy : engine::RunKind::Download;
  } else if (isCloud(urls.dst)) {
    mode = engine::RunKind::Upload;
  } else {
    urls.err = Error::New("Missing a valid cloud_url");
    return urls;
  }
  // mode holds a value here, since the branch without one has returned. An upload or copy needs
  // more than the bare scheme as its destination.
  if (mode != engine::RunKind::Download && urls.dst == kCloudUrlScheme) {
    urls.err = Error::New(assist::Sprintf("cloud_url [%s] is not well-formed", urls.dst));
    return urls;
  }
  // A problem in the remaining arguments also leaves urls.mode empty, as it is assigned only
  // below.
  if (Error err = frame_.checkArgs(std::vector<std::string>(args.begin() + 2, args.end()))) {
    urls.err = err;
    return urls;
  }
  urls.mode = mode;
  // Replaces the whole list, so roots of an earlier call do not pile up.
  reports_.reportRoots = {{kSourceRootLabel, rootText(urls.src)},
                          {kDestinationRootLabel, rootText(urls.dst)}};
  return urls;
}

ObjectParams TransferCore::checkParams() const {
  ObjectParams out;
  if (!acl.empty()) {
    // An empty option is not checked and leaves the field empty; a given one must match one of the
    // four names exactly, case included.
    if (acl != "private" && acl != "public-read" && acl != "public-read-write" &&
        acl != "bucket-owner-full-control") {
      printf(
          "Error: Invalid acl [%s], possible values "
          "are:[private|public-read|public-read-write|bucket-owner-full-control]",
          acl);
      return out;
    }
    out.acl = acl;
  }
  if (!sc.empty()) {
    static const std::map<std::string, std::string> classes = {
        {"standard", "STANDARD"}, {"warm", "STANDARD_IA"}, {"cold", "GLACIER"}};
    // "cold" becomes "GLACIER", for example; a word not in the table ends the check with ok false.
    auto it = classes.find(sc);
    if (it == classes.end()) {
      printf("Error: Invalid sc [%s], possible values are:[standard|warm|cold]", sc);
      return out;
    }
    out.sc = it->second;
  }
  if (!metadata.empty()) {
    auto parsed = parseMetadata(metadata, true);
    if (!parsed) {
      printf("Error: Invalid metadata [%s]", metadata);
      return out;
    }
    out.metadata = std::move(*parsed);
  }
  // Reached only when each given option was valid, so ok is what tells a complete result from a
  // partial one.
  out.ok = true;
  return out;
}
Error TransferCore::ensureBucketsAndStartAction(const std::vector<std::string>& buckets,
                                                const ParallelContext::RunAction& runAction,
                                                bool withRecordEnd) {
  // Without any key in the configuration the probes are skipped, and the report set-up follows at
  // once.
  if (!configGet("ak").empty() || !configGet("sk").empty()) {
    std::set<std::string> probed;
    auto client = frame_.getMainClient();
    for (const std::string& bucket : buckets) {
      // insert reports false for a bucket seen before, which spares a second request when source
      // and destination share one.
      if (!probed.insert(bucket).second) continue;
      if (Error err = frame_.ensureBucketByClient(bucket, client.get())) {
        printError(err);
        assist::DoLog(assist::Level::ERROR, "%s", err.Text());
        return CheckBucketStatusError;
      }
    }
  }
  return par_.ensureOuputAndStartLogger(runAction, withRecordEnd);
}

// --- object helpers ----------------------------------------------------------

std::string TransferCore::getRelativeFolder(const std::string& folder) {
  return engine::relativeFolderKey(folder);
}

engine::UploadRequests TransferCore::requests() const {
  // The abort statuses come from the settled settings, so this should be called after the options
  // are prepared.
  return engine::UploadRequests(frame_.getMainClient(), frame_.payer, par_.settings().abortStatuses);
}

void TransferCore::refuseListedKey(const std::string& bucket, const std::string& objectKey, int64_t size,
                                   const Error& why) {
  assist::DoLog(assist::Level::ERROR, "Bucket [%s], %s", bucket, why.Text());
  // The fields follow the columns of the failed report: size, source, cost, status code, error
  // code, message and request id. Those without a value get "n/a", so the line keeps its seven
  // fields.
  reports_.failedLogger->doRecord("%s, zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a",
                                  normalizeBytes(size), bucket, objectKey, why.Text());
  // Counted as finished and as failed, because a refused item is also one the run is done with.
  progress::AddFinishedCount(1);
  progress::AddFailedCount(1);
}

void TransferCore::ensureParentFolder(const std::string& bucket, const std::string& objectKey) const {
  auto client = frame_.getMainClient();
  if (!client) return;
  std::string rest = objectKey;
  const bool folderKey = !rest.empty() && rest.back() == '/';
  // The closing slash is removed before the split, and folderKey remembers it, because the last
  // element of such a key is a folder itself.
  if (folderKey) rest.pop_back();
  const auto parts = assist::Split(rest, "/");
  std::string prefix;
  // "a/b/c" gives three parts and a count of 2, so "a/" and "a/b/" are written; "a/b/" gives two
  // parts and also a count of 2. A plain "c" gives 0. The test for no parts keeps size() - 1 from
  // wrapping around.
  const size_t count = parts.empty() ? 0 : (folderKey ? parts.size() : parts.size() - 1);
  for (size_t i = 0; i < count; ++i) {
    // prefix grows with each round, so parents are written before their children. Each put is sent
    // without looking for an existing object first.
    prefix += parts[i] + "/";
    zek::PutObjectInput input;
    input.Bucket = bucket;
    input.Key = prefix;
    input.ContentLength = 0;
    input.RequestPayer = frame_.payer;
    auto out = client->PutObject(input);
    // A failure is logged and the loop goes on, so deeper levels are still tried.
    if (!out.ok()) doLogError(out.error(), assist::Level::WARN, "Cannot create folder " + prefix);
  }
}

// --- copy: the location check and the source endpoint (-crr) ---------------------

bool TransferCore::compareLocation(const std::string& srcBucket, const std::string& dstBucket) const {
  auto client = frame_.getMainClient();
  // The answer is false only when both locations are known and differ. No client or a failed
  // lookup counts as equal, so it does not stop the copy.
  if (!client) return true;
  const auto location = [&](const std::string& bucket, std::string* out) {
    auto got = client->GetBucketLocation(bucket, {zek::setHeaderPrefix("request-payer", frame_.payer)});
    if (!got.ok()) {
      assist::DoLog(assist::Level::WARN,
                    "Cannot get the location of bucket [%s], skip to compare location, %s", bucket,
                    got.error().Text());
      return false;
    }
    *out = got->Location;
    return true;
  };
  std::string srcLocation, dstLocation;
  // If the first lookup fails, the second is not sent.
  if (!location(srcBucket, &srcLocation) || !location(dstBucket, &dstLocation)) return true;
  if (srcLocation == dstLocation) return true;
  printf(
      "Check the locations of two buckets failed, the location of source bucket [%s] is [%s], the location "
      "of "
      "dest bucket [%s] is [%s]",
      srcBucket, srcLocation, dstBucket, dstLocation);
  return false;
}

// --- the source endpoint ----------------------------------------------------------

std::shared_ptr<zek::ZekClient> TransferCore::getCrrClient() const {
  zek::ZekClient client = zekClientCrr();
  if (!client) return nullptr;
  // Each call wraps the client in a new shared object, so callers should not compare the pointers
  // of two calls.
  return std::make_shared<zek::ZekClient>(std::move(client));
}

bool TransferCore::createZekClientCrr() {
  const std::string endpointCrr = configGet("endpointCrr");
  // Keys are compared only with their placeholders, so empty ones pass, while the endpoint must
  // also hold more than blanks.
  if (configGet("akCrr") == kAkPlaceholder || configGet("skCrr") == kSkPlaceholder ||
      endpointCrr == kEndpointPlaceholder || assist::TrimSpace(endpointCrr).empty()) {
    printf("Warn: Please set akCrr, skCrr and endpointCrr in the configuration file!");
    return false;
  }
  if (Error err = refreshZekClientCrr(configTrue("autoChooseSecurityProvider"))) {
    printError(err);
    return false;
  }
  return true;
}

Error TransferCore::ensureBucketCrr(const std::string& bucket) {
  // With neither source key set the probe is skipped and counts as success.
  if (configGet("akCrr").empty() && configGet("skCrr").empty()) return Error();
  // The pointer is null until the source clients are built, so createZekClientCrr has to come
  // first.
  auto client = getCrrClient();
  return frame_.ensureBucketByClient(bucket, client.get());
}

Error TransferCore::ensureBucketsAndStartActionCrr(const std::string& srcBucket, const std::string& dstBucket,
                                                   const ParallelContext::RunAction& runAction,
                                                   bool withRecordEnd) {
  Error err = ensureBucketCrr(srcBucket);
  // The source is probed through its own endpoint and the destination through the main client. A
  // failed source skips the second probe, and its error is the one reported below.
  if (!err && (!configGet("ak").empty() || !configGet("sk").empty())) {
    auto client = frame_.getMainClient();
    err = frame_.ensureBucketByClient(dstBucket, client.get());
  }
  if (err) {
    printError(err);
    assist::DoLog(assist::Level::ERROR, "%s", err.Text());
    // The details were printed and logged just above; the caller gets one fixed error for either
    // bucket, and no report file has been set up yet.
    return CheckBucketStatusError;
  }
  return par_.ensureOuputAndStartLogger(runAction, withRecordEnd);
}

}  // namespace command
