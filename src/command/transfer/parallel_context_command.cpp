/*
 * Turns option texts and the configuration file into one settled TransferSettings and builds the
 * engine's TransferRun from it. A run begins with init, which clears the sizes and the first
 * warning; prepareOptions then settles each value in the members, copies them into the settings
 * and builds the run anew. A usable option comes before the configuration, and several settings
 * have a built-in default behind that. The rest books warnings, which may come from several
 * threads, and frames a run with its report files, which have to be started before their headers
 * are written.
 */
#include "command/transfer/parallel_context_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "assist/files.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/misc.h"
#include "command/value_map.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"

namespace command {

using assist::Error;
using assist::InitializingError;

using engine::kMaxSinglePutSize;
using engine::RunOptions;
using engine::TransferRun;
using engine::TransferSettings;

namespace {

// A decimal setting as an int; `fallback` when it does not parse.
int intSetting(const std::string& name, int fallback) {
  const std::string text = assist::TrimSpace(configGet(name));
  if (text.empty()) return fallback;
  // stol throws on text that is no number or does not fit a long, and `used` catches what it
  // leaves unread: "8x" stops after one character of two and gives the fallback. The range check
  // matters where long is wider than int.
  try {
    size_t used = 0;
    const long value = std::stol(text, &used);
    if (used != text.size() || value > INT32_MAX || value < INT32_MIN) return fallback;
    return static_cast<int>(value);
  } catch (...) {
    return fallback;
  }
}

// A count of zero or less takes the configured value, and whatever results is raised to at least
// 1. So -3 with the setting "4" gives 4, while with the setting "0" it gives 1.
int settleWorkers(int value, const std::string& setting) {
  if (value <= 0) value = intSetting(setting, kDefaultParallelsValue);
  return value < 2 ? 1 : value;
}

// Why `path` (absolute) cannot be a folder, as making it with its parents
// (assist::EnsureDirectory) would say, without making anything: a non-folder
// there or at its nearest existing ancestor, or a dangling link on the way.
// What only the making can tell (permissions, a full disk) it tells later.
Error archiveDirectoryPossible(const std::string& path) {
  const std::string clean = assist::CleanPath(path);
  std::string head = clean;
  // Climbs from the path towards the root until something exists. For "/a/b/c" with only the
  // folder "/a" present, two steps up reach "/a" and the answer is no error.
  for (;;) {
    struct stat st {};
    if (::stat(head.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        // The path itself being a file gets its own message; a file further up is reported as the
        // mkdir failure it would cause.
        if (head == clean) {
          return Error::New(assist::Sprintf("path [%s] is not a directory", path));
        }
        return assist::MakeOsError("mkdir", head, ENOTDIR);
      }
      return Error();
    }
    // Saved at once, since a later call may overwrite errno.
    const int code = errno;
    // ENOTDIR means some ancestor is a file, so the climb goes on until stat reaches that file and
    // names it. Other codes, such as EACCES, leave the question open and end the search.
    if (code != ENOENT && code != ENOTDIR) return assist::MakeOsError("mkdir", head, code);
    // A link leading nowhere: mkdir would find its name taken.
    if (::lstat(head.c_str(), &st) == 0) return assist::MakeOsError("mkdir", head, EEXIST);
    const std::string up = assist::DirName(head);
    // At the top DirName gives back the same path; without this test the loop would never end.
    if (up == head) return Error();
    head = up;
  }
}

}  // namespace

// --- options -----------------------------------------------------------------

void ParallelContext::init() {
  // The recursion is reset first because runOptions, called by settleRun at the end, reads its
  // flags.
  rec_.init();
  rec_.scan.resetScan();
  partSize = 0;
  bigfileThreshold = 0;
  settings_ = TransferSettings();
  {
    // The flag and the stored warning are cleared together; a flag left at 1 would keep the next
    // run's first warning from being stored.
    std::lock_guard<std::mutex> lock(warnMutex_);
    warn_ = Error();
    warnFlag_.store(0);
  }
  settleRun();
}

// Builds the run on first use. The reference holds only until the next init, prepareOptions or
// resettle, each of which replaces the run.
TransferRun& ParallelContext::run() {
  if (!run_) settleRun();
  return *run_;
}

void ParallelContext::settleRun() {
  // The host is made once and kept across settlings, while the run is replaced each time. A core
  // attached after this point still adds its run options, but no longer changes the host.
  if (!host_) host_ = makeHost();
  run_ = std::make_unique<TransferRun>(settings_, runOptions(), *host_);
}

RunOptions ParallelContext::runOptions() const {
  RunOptions options;
  options.matchFolder = rec_.matchFolder;
  options.disableDirObject = rec_.disableDirObject;
  options.force = rec_.force;
  // The core comes last, so it sees the three options above already filled in and can change them.
  if (core_) core_->addRunOptions(options);
  return options;
}

// Stops at the first problem. The settings and the run are replaced only at the very end, so a
// refusal leaves the earlier ones in place, although some option members have already changed.
bool ParallelContext::prepareOptions() {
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
  // Reached without an option, or with one of zero or less. A malformed option has already ended
  // the run above, whereas a malformed setting is only logged and replaced by 52428800 bytes (50
  // MiB).
  if (bigfileThreshold <= 0) {
    const std::string setting = configGet("defaultBigfileThreshold");
    auto parsed = assist::TranslateToInt64(setting);
    if (parsed.ok()) {
      bigfileThreshold = parsed.value;
    } else {
      assist::DoLog(assist::Level::INFO,
                    "The default threshold [%s] in config file is not well-formed,  will use [%d] instead",
                    setting, kDefaultBigfileThreshold);
      bigfileThreshold = kDefaultBigfileThreshold;
    }
  }
  rec_.jobs = settleWorkers(rec_.jobs, "defaultJobs");
  if (!rec_.checkInclude() || !rec_.checkExclude() || !rec_.checkTimeRange()) return false;
  if (!arcDir.empty()) {
    arcDir = assist::TrimSpace(arcDir);
    // archiveDirectoryPossible climbs parent by parent and expects an absolute path. When none can
    // be worked out, the trimmed text is used as it is.
    if (auto abs = assist::AbsPath(arcDir); abs.ok()) arcDir = *abs;
    // Only checked here: the folder is made once the run's checks have
    // passed (ensureArchiveDirectory), so a refused run leaves nothing.
    if (Error err = archiveDirectoryPossible(arcDir)) {
      printf("Error: The archive dir is not valid, %s", err.Text());
      return false;
    }
  }
  // Unlike the archive folder, the checkpoint and temporary folders are made right here, so even a
  // dry run creates them.
  if (Error err = ensureCheckpointDirectory()) {
    printError(err);
    return false;
  }
  if (Error err = ensureTempFileDirectory()) {
    printError(err);
    return false;
  }
  // The settings must be stored before settled() is called, because it builds the run from them.
  settings_ = settleSettings();
  settled();
  return true;
}

// Copies the members as they stand and reads no option text, so sizes given as text must have been
// translated first. Values that come straight from the configuration are added last.
TransferSettings ParallelContext::settleSettings() const {
  TransferSettings s;
  s.partSize = partSize;
  s.bigfileThreshold = bigfileThreshold;
  s.parallel = parallel;
  s.jobs = rec_.jobs;
  s.verifyLength = verifyLength;
  s.verifyMd5 = verifyMd5;
  s.dryRun = dryRun;
  s.update = update;
  s.flat = flat;
  s.checkpointDir = checkpointDir;
  s.flushPolicy = checkpointFlushPolicy;
  s.tempFileDir = tempFileDir;
  s.arcDir = arcDir;
  s.payer = frame_.payer;
  s.snapshot = snapshot;
  settleConfiguredSettings(s, configGet);
  return s;
}

// Settles the part size in bytes, with -1 for automatic. The option is tried first, then the
// setting; an option of "0" parses but counts as not given, so the setting decides.
bool ParallelContext::preparePartSize() {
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
  if (partSize <= 0) {
    const std::string setting = configGet("defaultPartSize");
    if (setting == "auto") {
      partSize = -1;
    } else {
      // A setting that does not parse is logged and replaced by 9437184 bytes (9 MiB), but one
      // that parses to zero or less is refused with an error.
      auto parsed = assist::TranslateToInt64(setting);
      if (!parsed.ok()) {
        assist::DoLog(assist::Level::INFO,
                      "The default part size [%s] in config file is not well-formed, will use [%d] instead",
                      setting, kDefaultPartSize);
        partSize = kDefaultPartSize;
      } else if (parsed.value <= 0) {
        printf("Error: The default part size [%s] is in config file is less than 0", setting);
        return false;
      } else {
        partSize = parsed.value;
      }
    }
  }
  // Larger sizes are lowered without a message; the automatic -1 passes through untouched.
  if (partSize > kMaxSinglePutSize) partSize = kMaxSinglePutSize;
  return true;
}

Error ParallelContext::ensureCheckpointDirectory() {
  checkpointDir = assist::TrimSpace(checkpointDir);
  if (checkpointDir.empty()) {
    auto home = assist::Home();
    if (!home.ok()) return home.error();
    checkpointDir = *home + kCheckpointFolderName;
  }
  struct stat st {};
  // stat follows links, so a link to a folder is accepted. When nothing is there yet, stat fails
  // and the folder is made below.
  if (::stat(checkpointDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Error::New(
        assist::Sprintf("The specified checkpoint folder [%s] is a file, not a folder", checkpointDir));
  }
  // Making the subfolders makes the checkpoint folder along the way. Mode 0750 gives the owner
  // full access, lets the group read and enter, and shuts others out.
  for (const char* sub : {"/upload", "/download", "/copy"}) {
    if (Error err = assist::MkdirAll(checkpointDir + sub, 0750)) return err;
  }
  return Error();
}

Error ParallelContext::ensureArchiveDirectory() const {
  if (arcDir.empty()) return Error();
  // Looks again even though prepareOptions did, since the file system may have changed in between.
  if (dryRun) return archiveDirectoryPossible(arcDir);
  return assist::EnsureDirectory(arcDir);
}

Error ParallelContext::ensureTempFileDirectory() {
  tempFileDir = assist::TrimSpace(tempFileDir);
  // The setting is consulted only when the option is blank. With both blank no folder is made, the
  // member stays empty and that is no error.
  if (tempFileDir.empty()) tempFileDir = assist::TrimSpace(configGet("defaultTempFileDir"));
  if (tempFileDir.empty()) return Error();
  struct stat st {};
  if (::stat(tempFileDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Error::New(
        assist::Sprintf("The specified temp file folder [%s] is a file, not a folder", tempFileDir));
  }
  return assist::MkdirAll(tempFileDir, 0750);
}

std::shared_ptr<ratelimit::RateLimiter> ParallelContext::createRateLimiter() const {
  // A setting that does not parse also means no limiter. The limiter is given ten times the
  // threshold and the threshold itself: 10240 gives 102400 and 10240, while 10239 gives null.
  auto parsed = assist::TranslateToInt64(configGet("rateLimitThreshold"));
  if (!parsed.ok() || parsed.value < 10240) return nullptr;
  return ratelimit::NewRateLimiter(parsed.value * 10, parsed.value);
}

// --- booking -----------------------------------------------------------------

void ParallelContext::recordWarnMessage(const std::string& logText, const std::string& reportText) {
  if (logText.empty() && reportText.empty()) return;
  assist::DoLog(assist::Level::WARN, "%s", logText);
  progress::AddWarningCount(1);
  int32_t expected = 0;
  // Of several threads warning at once, only one finds the flag at 0 and stores its text; later
  // warnings are logged and counted but do not replace it. The lock is there for firstWarning,
  // which copies the stored error.
  if (warnFlag_.compare_exchange_strong(expected, 1)) {
    std::lock_guard<std::mutex> lock(warnMutex_);
    warn_ = Error::New(logText);
  }
  // The text names keys and paths: escaped as a whole, it stays one line.
  if (reports_.warningLogger) reports_.warningLogger->doRecordText(assist::EscapeRecordText(reportText));
}

Error ParallelContext::firstWarning() const {
  std::lock_guard<std::mutex> lock(warnMutex_);
  return warn_;
}

void ParallelContext::printParams(bool showOutputDir, bool showVerify, bool showArcDir,
                                  bool showTempFileDir) const {
  printf("");
  printf("%-15s%-20d%-15s%-20d", "Parallel:", parallel, "Jobs:", rec_.jobs);
  printf("%-15s%-20s%-15s%-20s", "Threshold:", assist::normalizeBytes(bigfileThreshold, "B"),
         "PartSize:", partSize <= 0 ? std::string("auto") : assist::normalizeBytes(partSize, "B"));
  if (showVerify) printf("%-15s%-20t%-15s%-20t", "VerifyLength:", verifyLength, "VerifyMd5:", verifyMd5);
  if (!rec_.excludes.values().empty())
    printf("%-15s%-30s", "Exclude:", assist::Join(rec_.excludes.values(), ","));
  if (!rec_.includes.values().empty())
    printf("%-15s%-30s", "Include:", assist::Join(rec_.includes.values(), ","));
  if (!rec_.timeRange.empty()) printf("%-15s%-30s", "TimeRange:", rec_.timeRange);
  // Used for display alone: the member keeps its own form, and a path that cannot be made absolute
  // is shown as given.
  const auto absOr = [](const std::string& p) {
    auto abs = assist::AbsPath(p);
    return abs.ok() ? *abs : p;
  };
  printf("%s%-30s", "CheckpointDir: ", absOr(checkpointDir));
  if (showOutputDir) printf("%s%-30s", "OutputDir: ", reports_.outDir);
  if (showTempFileDir) printf("%s%-30s", "TempFileDir: ", tempFileDir);
  if (showArcDir && !arcDir.empty()) printf("%s%-30s", "ArcDir: ", arcDir);
  printf("");
}

// Starts the reports with their column headers; the first column is the
// size of what is read, named by `size` ("file size", "object size").
assist::TimePoint ParallelContext::recordStartWithSizeColumn(const char* size) {
  // The loggers are used below without a null check, so the report files must already be started,
  // as ensureOuputAndStartLogger does before it runs the action.
  const assist::TimePoint start = reports_.recordStart();
  reports_.succeedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s]", size, "md5 value", "src --> dst",
                                   "cost(ms)", "status code", "success message", "request id");
  reports_.failedLogger->doRecord("[%s, %s, %s, %s, %s, %s, %s]", size, "src --> dst", "cost(ms)",
                                  "status code", "error code", "error message", "request id");
  reports_.warningLogger->doRecord("[%s, %s, %s]", size, "src --> dst", "warn message");
  return start;
}

assist::TimePoint ParallelContext::recordStartFuncForUpload() {
  return recordStartWithSizeColumn("file size");
}

assist::TimePoint ParallelContext::recordStartFuncForCopy() {
  return recordStartWithSizeColumn("object size");
}

// A download's reports have the columns of a copy's.
assist::TimePoint ParallelContext::recordStartFuncForDownload() {
  return recordStartFuncForCopy();
}

Error ParallelContext::ensureOuputAndStartLogger(const RunAction& runAction, bool withRecordEnd) {
  if (Error err = reports_.ensureOutputDirectory()) {
    printError(err);
    return InitializingError;
  }
  if (Error err = reports_.startLogger(true)) {
    printError(err);
    return InitializingError;
  }
  // Closes the reports when the function is left, even by an exception from the action. It is set
  // up only after startLogger succeeded, so the two early returns above do not go through it.
  struct Closer {
    ReportFiles* self;
    ~Closer() { self->endLogger(); }
  } closeReports{&reports_};
  if (!runAction) return Error();
  if (!withRecordEnd) return runAction();
  // The clock starts after the folder and files are ready, so the recorded cost is that of the
  // action.
  const assist::TimePoint start = assist::GetUtcNow();
  Error err = runAction();
  // Written whether or not the action failed, and before the closer's destructor ends the loggers.
  reports_.recordEnd(start);
  return err;
}

}  // namespace command
