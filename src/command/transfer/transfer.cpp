/*
 * Turns the options of a transfer in parts into the engine's settings, builds the engine run from
 * them and puts report files around a command's action. prepareOptions settles sizes, worker
 * counts and folders from option strings first and configuration second, copies them into
 * settings_ and calls settled(), which by default rebuilds the run that run() hands out. The run
 * reaches back through a host object, which forwards warnings, report start lines and, for a
 * transfer command, the source client and folder map. init clears the settled values, so it
 * belongs before prepareOptions. The kept warning and the folder map each have their own mutex.
 */
#include "command/transfer/transfer.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/client.h"
#include "command/command_run_host.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/misc.h"
#include "command/value_map.h"
#include "engine/job_result.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"

namespace command {

using engine::kMaxSinglePutSize;
using engine::RunKind;
using engine::RunOptions;
using engine::TransferRun;
using engine::TransferSettings;

namespace {

// A decimal setting as an int; `fallback` when it does not parse.
int intSetting(const std::string& name, int fallback) {
  const std::string text = assist::TrimSpace(configGet(name));
  if (text.empty()) return fallback;
  try {
    size_t used = 0;
    const long value = std::stol(text, &used);
    // stol stops at the first character that is no digit, so "8x" gives 8 with used at 1 while the
    // text has 2 characters, and the fallback is returned. The range test matters where long is
    // wider than int, as the cast would otherwise change the value.
    if (used != text.size() || value > INT32_MAX || value < INT32_MIN) return fallback;
    return static_cast<int>(value);
  } catch (...) {
    // stol throws both for text without a number and for one too large for a long; either way the
    // setting counts as absent.
    return fallback;
  }
}

// A positive option wins; otherwise the setting is read, with 5 as its fallback. The result is at
// least 1: option 0 with a setting of "-3" gives 1, with "abc" gives 5, and with "8" gives 8.
int settleWorkers(int value, const std::string& setting) {
  if (value <= 0) value = intSetting(setting, kDefaultParallelsValue);
  return value < 2 ? 1 : value;
}

}  // namespace

// --- options -----------------------------------------------------------------

void parallelContextCommand::init() {
  recursiveCommand::init();
  resetScan();
  // Zero means "not settled". prepareOptions and preparePartSize read the configuration only while
  // a size is 0 or less, so a value left from an earlier run would hide the configured one.
  partSize = 0;
  bigfileThreshold = 0;
  settings_ = TransferSettings();
  {
    // Text and flag are reset under one lock, so firstWarning cannot read the text halfway through
    // the change.
    std::lock_guard<std::mutex> lock(warnMutex_);
    warn_ = Error();
    warnFlag_.store(0);
  }
  // The run built here has default settings until prepareOptions settles real ones.
  settleRun();
}

TransferRun& parallelContextCommand::run() {
  if (!run_) settleRun();
  return *run_;
}

// Reaches the virtual runOptions and makeHost, so it must not be called from a constructor of this
// class, where a derived command's overrides do not apply yet.
void parallelContextCommand::settleRun() {
  // The host is made once and kept over later rebuilds; it refers to the command itself and so
  // sees option changes without being made again.
  if (!host_) host_ = makeHost();
  // Assigning the new run destroys the old one. A reference taken from run() before this point is
  // dangling afterwards, so callers should ask run() again after each settling.
  run_ = std::make_unique<TransferRun>(settings_, runOptions(), *host_);
}

RunOptions parallelContextCommand::runOptions() const {
  RunOptions options;
  options.matchFolder = matchFolder;
  options.disableDirObject = disableDirObject;
  options.force = force;
  return options;
}

std::unique_ptr<CommandRunHost> parallelContextCommand::makeHost() {
  return std::make_unique<ParallelRunHost>(*this);
}

// Stops at the first problem. Members settled up to then stay changed, but settings_ and the run
// are replaced only at the end, so a failed call leaves both as they were.
bool parallelContextCommand::prepareOptions() {
  // Written back into the option member, so the summary of printParams and the settings show the
  // number really used.
  parallel = settleWorkers(parallel, "defaultParallels");
  if (!preparePartSize()) return false;
  if (!bigfileThresholdStr.empty()) {
    auto parsed = assist::TranslateToInt64(bigfileThresholdStr);
    if (!parsed.ok()) {
      printf("Error: The threshold [%s] is not well-formed", bigfileThresholdStr);
      return false;
    }
    bigfileThreshold = parsed.value;
  }
  // Also reached when the option was given as 0 or a negative size: such a value counts as not
  // given and the configuration decides.
  if (bigfileThreshold <= 0) {
    const std::string setting = configGet("defaultBigfileThreshold");
    auto parsed = assist::TranslateToInt64(setting);
    if (parsed.ok()) {
      bigfileThreshold = parsed.value;
    } else {
      assist::doLog(assist::Level::INFO,
                    "The default threshold [%s] in config file is not well-formed,  will use [%d] instead",
                    setting, kDefaultBigfileThreshold);
      bigfileThreshold = kDefaultBigfileThreshold;
    }
  }
  jobs = settleWorkers(jobs, "defaultJobs");
  if (!checkInclude() || !checkExclude() || !checkTimeRange()) return false;
  if (!arcDir.empty()) {
    arcDir = assist::TrimSpace(arcDir);
    // If no absolute path can be had, the trimmed text is kept and EnsureDirectory decides whether
    // it will do.
    if (auto abs = assist::AbsPath(arcDir); abs.ok()) arcDir = *abs;
    if (Error err = assist::EnsureDirectory(arcDir)) {
      printf("Error: The archive dir is not valid, %s", err.Text());
      return false;
    }
  }
  if (Error err = ensureCheckpointDirectory()) {
    printError(err);
    return false;
  }
  if (Error err = ensureTempFileDirectory()) {
    printError(err);
    return false;
  }
  // The settings must be stored before settled() is called, because settleRun builds the run from
  // settings_.
  settings_ = settleSettings();
  settled();
  return true;
}

TransferSettings parallelContextCommand::settleSettings() const {
  TransferSettings s;
  s.partSize = partSize;
  s.bigfileThreshold = bigfileThreshold;
  s.parallel = parallel;
  s.jobs = jobs;
  s.verifyLength = verifyLength;
  s.verifyMd5 = verifyMd5;
  s.dryRun = dryRun;
  s.update = update;
  s.flat = flat;
  s.checkpointDir = checkpointDir;
  s.flushPolicy = checkpointFlushPolicy;
  s.tempFileDir = tempFileDir;
  s.arcDir = arcDir;
  s.payer = payer;
  s.snapshot = snapshot;
  // Comes after the option members are copied; configGet is handed over as the lookup for what the
  // configuration adds.
  settleConfiguredSettings(s, configGet);
  return s;
}

// The option comes first, then the "defaultPartSize" setting, then the built-in size. With "auto"
// from either source partSize is -1; with no option and a setting that does not parse it is
// 9437184.
bool parallelContextCommand::preparePartSize() {
  if (partSizeStr == "auto") {
    partSize = -1;
    return true;
  }
  if (!partSizeStr.empty()) {
    auto parsed = assist::TranslateToInt64(partSizeStr);
    if (!parsed.ok()) {
      printf("Error: The part size [%s] is not well-formed", partSizeStr);
      return false;
    }
    partSize = parsed.value;
  }
  // An option of 0 or less lands here too and is replaced by the configured size.
  if (partSize <= 0) {
    const std::string setting = configGet("defaultPartSize");
    if (setting == "auto") {
      partSize = -1;
    } else {
      auto parsed = assist::TranslateToInt64(setting);
      if (!parsed.ok()) {
        assist::doLog(assist::Level::INFO,
                      "The default part size [%s] in config file is not well-formed, will use [%d] instead",
                      setting, kDefaultPartSize);
        partSize = kDefaultPartSize;
      } else if (parsed.value <= 0) {
        // A configured size that parses but is 0 or less ends the command, while one that does not
        // parse only falls back to the default.
        printf("Error: The default part size [%s] is in config file is less than 0", setting);
        return false;
      } else {
        partSize = parsed.value;
      }
    }
  }
  // Only the upper end is cut. The -1 of an automatic size passes unchanged.
  if (partSize > kMaxSinglePutSize) partSize = kMaxSinglePutSize;
  return true;
}

Error parallelContextCommand::ensureCheckpointDirectory() {
  checkpointDir = assist::TrimSpace(checkpointDir);
  if (checkpointDir.empty()) {
    auto home = assist::Home();
    if (!home.ok()) return home.error();
    // The folder name constant begins with a slash, so the home path is joined to it without a
    // separator.
    checkpointDir = *home + kCheckpointFolderName;
  }
  struct stat st {};
  // A failing stat is no error here, as the folder may not exist yet; MkdirAll below creates it or
  // reports why it cannot. Only an existing path that is not a folder is refused at this point.
  if (::stat(checkpointDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Error::New(
        assist::Sprintf("The specified checkpoint folder [%s] is a file, not a folder", checkpointDir));
  }
  // Each direction gets its own subfolder. The first MkdirAll also creates checkpointDir itself,
  // and mode 0750 keeps other users out.
  for (const char* sub : {"/upload", "/download", "/copy"}) {
    if (Error err = assist::MkdirAll(checkpointDir + sub, 0750)) return err;
  }
  return Error();
}

Error parallelContextCommand::ensureTempFileDirectory() {
  tempFileDir = assist::TrimSpace(tempFileDir);
  if (tempFileDir.empty()) tempFileDir = assist::TrimSpace(configGet("defaultTempFileDir"));
  // No temporary folder from the option or the configuration is a valid state: the member stays
  // empty and nothing is created.
  if (tempFileDir.empty()) return Error();
  struct stat st {};
  if (::stat(tempFileDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Error::New(
        assist::Sprintf("The specified temp file folder [%s] is a file, not a folder", tempFileDir));
  }
  return assist::MkdirAll(tempFileDir, 0750);
}

std::shared_ptr<ratelimit::RateLimiter> parallelContextCommand::createRateLimiter() const {
  auto parsed = assist::TranslateToInt64(configGet("rateLimitThreshold"));
  // A setting that does not parse gives no limiter, just like a small one. 10240 itself is
  // accepted and yields the arguments 102400 and 10240.
  if (!parsed.ok() || parsed.value < 10240) return nullptr;
  return ratelimit::NewRateLimiter(parsed.value * 10, parsed.value);
}

// --- booking -----------------------------------------------------------------

void parallelContextCommand::recordWarnMessage(const std::string& logText, const std::string& reportText) {
  if (logText.empty() && reportText.empty()) return;
  assist::doLog(assist::Level::WARN, "%s", logText);
  progress::AddWarningCount(1);
  int32_t expected = 0;
  // Only the thread that turns the flag from 0 to 1 stores its text, so the first warning is kept
  // and later ones do not take the lock.
  if (warnFlag_.compare_exchange_strong(expected, 1)) {
    std::lock_guard<std::mutex> lock(warnMutex_);
    warn_ = Error::New(logText);
  }
  // The text names keys and paths: escaped as a whole, it stays one line.
  if (warningLogger) warningLogger->doRecordText(assist::EscapeRecordText(reportText));
}

Error parallelContextCommand::firstWarning() const {
  // The error is copied while the lock is held, so the caller's copy does not change if a warning
  // is booked meanwhile.
  std::lock_guard<std::mutex> lock(warnMutex_);
  return warn_;
}

void ParallelRunHost::bookWarning(const std::string& logText, const std::string& reportText) {
  cmd_.recordWarnMessage(logText, reportText);
}

Error ParallelRunHost::firstWarning() const {
  return cmd_.firstWarning();
}

assist::TimePoint ParallelRunHost::recordRunStart(RunKind kind) {
  switch (kind) {
    case RunKind::Download:
      return cmd_.recordStartFuncForDownload();
    case RunKind::Copy:
      return cmd_.recordStartFuncForCopy();
    case RunKind::Upload:
      // An upload leaves the switch and shares the final return, which also gives the function a
      // result for a value outside the listed kinds.
      break;
  }
  return cmd_.recordStartFuncForUpload();
}

// --- transferCommand options ------------------------------------------------

namespace {

// The command as the host of its engine run: the shared host over its
// report, filter and warning state, and what only a transfer command keeps.
class transferRunHost final : public ParallelRunHost {
 public:
  // The base keeps its own private reference of the wider command type; this second one is needed
  // to reach getCrrClient and the folder map.
  explicit transferRunHost(transferCommand& cmd) : ParallelRunHost(cmd), cmd_(cmd) {}

  std::shared_ptr<zek::ZekClient> sourceClient() const override { return cmd_.getCrrClient(); }
  void rememberFolder(const std::string& key, const std::string& folder) override {
    // The same lock guards the clearing in init. A key remembered twice keeps the later folder.
    std::lock_guard<std::mutex> lock(cmd_.folderMapLock);
    cmd_.folderMap[key] = folder;
  }

 private:
  transferCommand& cmd_;
};

}  // namespace

RunOptions transferCommand::runOptions() const {
  // The base fills its part first; the lines below add to that result, so options set there are
  // kept.
  RunOptions options = parallelContextCommand::runOptions();
  options.followLinks = link;
  options.crossEndpoint = crr;
  options.recursive = recursive;
  options.accessTimeFilter = at;
  options.timeRange = timeRange;
  return options;
}

std::unique_ptr<CommandRunHost> transferCommand::makeHost() {
  return std::make_unique<transferRunHost>(*this);
}

void transferCommand::init() {
  parallelContextCommand::init();
  std::lock_guard<std::mutex> lock(folderMapLock);
  folderMap.clear();
}

void transferCommand::defineBasic(const FeatureMap& constraints, const FeatureMap& globals) {
  assist::FlagSet& fs = *flagSet;
  fs.Bool("dryRun", &dryRun, false);
  fs.Bool("vlength", &verifyLength, false);
  fs.Bool("vmd5", &verifyMd5, false);
  fs.Bool("link", &link, false);
  fs.Bool("fr", &forceRecord, false);
  fs.Bool("crr", &crr, false);
  fs.Bool("at", &at, false);
  fs.Bool("disableDirObject", &disableDirObject, false);
  fs.Bool("mf", &matchFolder, false);
  // A default of 0 for both worker counts tells settleWorkers to look in the configuration.
  fs.Int("j", &jobs, 0);
  fs.Int("p", &parallel, 0);
  fs.String("threshold", &bigfileThresholdStr, "");
  // Kept as text because "auto" is a valid value; preparePartSize parses it later.
  fs.String("ps", &partSizeStr, "");
  fs.String("acl", &acl, "");
  fs.String("cpd", &checkpointDir, "");
  fs.String("meta", &metadata, "");
  fs.String("o", &outDir, "");
  fs.Slice("include", &includes);
  fs.Slice("exclude", &excludes);
  fs.String("timeRange", &timeRange, "");
  fs.String("arcDir", &arcDir, "");
  fs.String("tempFileDir", &tempFileDir, "");
  StringFlagSet(fs, constraints, &sc, "sc", "");
  // The payer option is left out only if the map names it with false. A command whose map does not
  // mention it gets the option.
  if (auto it = globals.find("payer"); it == globals.end() || it->second) {
    fs.String("payer", &payer, "");
  }
}

namespace {

// A root as the run's items name it: a cloud URL as given, a local path made
// absolute the way the engine makes it.
std::string rootText(const std::string& url) {
  if (assist::HasPrefix(url, kCloudUrlScheme)) return url;
  auto abs = assist::AbsPath(url);
  return abs.ok() ? *abs : url;
}

}  // namespace

void transferCommand::setSourceListRoots(const std::string& source, int multiSourceMode) {
  // Drops the source root that prepareUrls stored and keeps the destination, which therefore comes
  // first. With mode 1, "a.txt, ,b.txt" then adds two source roots, since the blank entry is
  // skipped.
  std::erase_if(reportRoots, [](const auto& root) { return root.first != kDestinationRootLabel; });
  if (multiSourceMode == 2) {
    reportRoots.emplace_back(kSourceListLabel, rootText(source));
    return;
  }
  for (const std::string& text : assist::Split(source, ",")) {
    const std::string path = assist::TrimSpace(text);
    if (!path.empty()) reportRoots.emplace_back(kSourceRootLabel, rootText(path));
  }
}

// Needs at least two arguments: at() throws std::out_of_range otherwise. Cloud to cloud is a copy,
// cloud to local a download and local to cloud an upload; two local paths are an error.
transferCommand::Urls transferCommand::prepareUrls(const std::vector<std::string>& args) {
  Urls urls;
  urls.src = args.at(0);
  urls.dst = args.at(1);
  const auto isCloud = [](const std::string& s) { return s.rfind(kCloudUrlScheme, 0) == 0; };
  TransferMode mode = TransferMode::None;
  if (isCloud(urls.src)) {
    // The bare scheme names no bucket, so it cannot be a source.
    if (urls.src == kCloudUrlScheme) {
      urls.err = Error::New(assist::Sprintf("cloud_url [%s] is not well-formed", urls.src));
      return urls;
    }
    mode = isCloud(urls.dst) ? TransferMode::Copy : TransferMode::Download;
  } else if (isCloud(urls.dst)) {
    mode = TransferMode::Upload;
  } else {
    urls.err = Error::New("Missing a valid cloud_url");
    return urls;
  }
  if (mode != TransferMode::Download && urls.dst == kCloudUrlScheme) {
    urls.err = Error::New(assist::Sprintf("cloud_url [%s] is not well-formed", urls.dst));
    return urls;
  }
  // The two URLs are already taken, so only what follows them is checked; with exactly two
  // arguments the vector is empty.
  if (Error err = checkArgs(std::vector<std::string>(args.begin() + 2, args.end()))) {
    urls.err = err;
    return urls;
  }
  // Set only once every check has passed, so on an error the mode stays None and the report roots
  // keep their former value.
  urls.mode = mode;
  reportRoots = {{kSourceRootLabel, rootText(urls.src)}, {kDestinationRootLabel, rootText(urls.dst)}};
  return urls;
}

// Checks the access list, then the class, then the metadata, and returns at the first bad one with
// ok still false. Fields before it may be filled already, so callers must test ok before using the
// rest.
ObjectParams transferCommand::checkParams() const {
  ObjectParams out;
  if (!acl.empty()) {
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
    // Maps the option's words to the names sent on, for example "warm" to "STANDARD_IA". The match
    // is exact, so "Warm" is refused.
    static const std::map<std::string, std::string> classes = {
        {"standard", "STANDARD"}, {"warm", "STANDARD_IA"}, {"cold", "GLACIER"}};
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
  out.ok = true;
  return out;
}

void parallelContextCommand::printParams(bool showOutputDir, bool showVerify, bool showArcDir,
                                         bool showTempFileDir) const {
  printf("");
  printf("%-15s%-20d%-15s%-20d", "Parallel:", parallel, "Jobs:", jobs);
  // Reads the members, not settings_, so it belongs after prepareOptions. A part size of -1 is
  // shown as "auto".
  printf("%-15s%-20s%-15s%-20s", "Threshold:", assist::normalizeBytes(bigfileThreshold, "B"),
         "PartSize:", partSize <= 0 ? std::string("auto") : assist::normalizeBytes(partSize, "B"));
  if (showVerify) printf("%-15s%-20t%-15s%-20t", "VerifyLength:", verifyLength, "VerifyMd5:", verifyMd5);
  if (!excludes.values().empty()) printf("%-15s%-30s", "Exclude:", assist::Join(excludes.values(), ","));
  if (!includes.values().empty()) printf("%-15s%-30s", "Include:", assist::Join(includes.values(), ","));
  if (!timeRange.empty()) printf("%-15s%-30s", "TimeRange:", timeRange);
  const auto absOr = [](const std::string& p) {
    auto abs = assist::AbsPath(p);
    return abs.ok() ? *abs : p;
  };
  printf("%s%-30s", "CheckpointDir: ", absOr(checkpointDir));
  if (showOutputDir) printf("%s%-30s", "OutputDir: ", outDir);
  if (showTempFileDir) printf("%s%-30s", "TempFileDir: ", tempFileDir);
  if (showArcDir && !arcDir.empty()) printf("%s%-30s", "ArcDir: ", arcDir);
  printf("");
}

assist::TimePoint parallelContextCommand::recordStartFuncForUpload() {
  const assist::TimePoint start = recordStart();
  // The loggers are used without a null check, so the report files must be open by now, as they
  // are inside an action of ensureOuputAndStartLogger. The column order here must match the record
  // lines written later.
  succeedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s]", "file size", "md5 value", "src --> dst", "cost(ms)",
                          "status code", "success message", "request id");
  failedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s]", "file size", "src --> dst", "cost(ms)",
                         "status code", "error code", "error message", "request id");
  warningLogger->doRecord("[%s, %s, %s]", "file size", "src --> dst", "warn message");
  return start;
}

assist::TimePoint parallelContextCommand::recordStartFuncForCopy() {
  const assist::TimePoint start = recordStart();
  // Same layout as for an upload; only the first column is named after the object instead of the
  // file.
  succeedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s]", "object size", "md5 value", "src --> dst",
                          "cost(ms)", "status code", "success message", "request id");
  failedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s]", "object size", "src --> dst", "cost(ms)",
                         "status code", "error code", "error message", "request id");
  warningLogger->doRecord("[%s, %s, %s]", "object size", "src --> dst", "warn message");
  return start;
}

Error transferCommand::ensureBucketsAndStartAction(const std::vector<std::string>& buckets,
                                                   const RunAction& runAction, bool withRecordEnd) {
  // One key is enough to probe. With neither set, the buckets are not checked and the run goes
  // straight to its report files.
  if (!configGet("ak").empty() || !configGet("sk").empty()) {
    std::set<std::string> probed;
    auto client = getMainClient();
    for (const std::string& bucket : buckets) {
      // A bucket named twice, as in a copy within one bucket, is probed once.
      if (!probed.insert(bucket).second) continue;
      if (Error err = ensureBucketByClient(bucket, client.get())) {
        printError(err);
        assist::doLog(assist::Level::ERROR, "%s", err.Text());
        return CheckBucketStatusError;
      }
    }
  }
  return ensureOuputAndStartLogger(runAction, withRecordEnd);
}

Error parallelContextCommand::ensureOuputAndStartLogger(const RunAction& runAction, bool withRecordEnd) {
  if (Error err = ensureOutputDirectory()) {
    printError(err);
    return InitializingError;
  }
  if (Error err = startLogger(true)) {
    printError(err);
    return InitializingError;
  }
  // Declared only after startLogger succeeded, so a failed set-up does not reach endLogger. From
  // here the destructor closes the reports on a return as well as on an exception.
  struct closer {
    parallelContextCommand* self;
    ~closer() { self->endLogger(); }
  } closeReports{this};
  if (!runAction) return Error();
  if (!withRecordEnd) return runAction();
  // Taken after the set-up, so the cost written by recordEnd covers the action alone.
  const assist::TimePoint start = assist::GetUtcNow();
  Error err = runAction();
  // Runs for a failed action too, and before closeReports is destroyed, while the reports are
  // still open. An action that throws skips it.
  recordEnd(start);
  return err;
}

}  // namespace command
