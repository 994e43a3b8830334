// The share-cp command: downloads one object or a whole shared prefix
// through a share code, without access keys.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/listing.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/share.h"
#include "command/transfer/walk_hooks.h"
#include "command/transfer_front.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "engine/download.h"
#include "engine/download_bookings.h"
#include "engine/download_claims.h"
#include "engine/download_folder.h"
#include "engine/key_turns.h"
#include "engine/walk.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "ratelimit/ratelimit.h"
#include "zek/client.h"

namespace command {

using engine::Question;

using assist::Error;
using assist::InvalidArgsError;
using assist::UncompeletedError;

using engine::DownloadFileBookings;
using engine::downloadLocalPath;
using engine::DownloadPathClaims;
using engine::FinishedLog;
using engine::JobResult;
using engine::ListedDownload;
using engine::listedDownload;
using engine::ListingPages;
using engine::ObjectJob;
using engine::Outcome;
using engine::RecordMode;
using engine::SignedListingPages;
using engine::SignedPageLister;
using engine::SignedSource;
using engine::statDownloadTarget;
using engine::WalkEntry;
using engine::walkListing;
using engine::WalkPlan;

namespace {

constexpr char kShareBarTemplate[] =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} {{counter . "
    "\"stream\"}} {{crtime . \"stream\" }}";

// A value that does not parse or lies outside the range falls back to 1000000. The upper bound of
// INT32_MAX is what allows downloadShareDir to narrow the result to int.
int64_t jobsCacheSize() {
  auto parsed = assist::ParseInt64InRange(configGet("defaultJobsCacheCount"), 1, INT32_MAX);
  return parsed.ok() ? parsed.value : 1000000;
}

// Opens the share code first, then settles which key or prefix is meant, and goes one of two ways.
// Without -r one object is fetched through ShareDownload. With -r the prefix is listed page by
// page through a signed URL, and SharedPrefixRun turns each listed key into a job for the pool.
// Both ways end in the same engine call, downloadFileWithMetaContext, on par_'s run.
class ShareCpCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};
  ShareDownload share_{*this, reports_, rec_, par_};

  ShareCpCommand() {
    key = "share-cp";
    usage = std::string("authorization_code file_url [options...]");
    description = "download objects using authorization code and access code";
    skipCheckAkSk = true;
    keyOptions = false;  // every request goes through the code's signed URL
    // Looked up by the command's key, so this has to follow the assignment of key above.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    // Comes first because it resets par_; the option definitions after it then bind to freshly
    // initialised fields.
    share_.initShare();
    share_.defineDownloadOptions();
    // The null first slot is the place of the ReportFiles part, so an option added to this list
    // must not need it.
    defineOptions(*flagSet, {nullptr, &rec_, &par_},
                  {Option::MatchFolder, Option::Jobs, Option::Include, Option::Exclude, Option::TimeRange,
                   Option::Recursive, Option::Force, Option::Flat});
    // Holds one object key without -r and a key prefix with it; action fills in the authorized
    // prefix when -r comes without -key.
    flagSet->String("key", &objectKey_, "");
  }

  Error action() override;
  void help() const override;

 private:
  // `absPath` names the destination as the user gave it, `dest` what it
  // resolved to (resolveLocalDestination).
  Error shareCpWithoutRecursive(const ParsedUrl& access, const std::string& typedPath,
                                const std::string& absPath, const LocalDestination& dest);
  Error downloadShareDir(const ParsedUrl& access, const std::string& prefix, const std::string& folder);
  struct SharedPrefixRun;
  WalkPlan shareWalkSpec(const std::string& display, assist::TimePoint start);

  FeatureMap constraints_;
  FeatureMap globals_;
  std::string objectKey_;
};

Error ShareCpCommand::shareCpWithoutRecursive(const ParsedUrl& access, const std::string& typedPath,
                                              const std::string& absPath, const LocalDestination& dest) {
  // Reached with an empty key only when the authorized prefix is empty too, since action has
  // already refused an empty key under a non-empty prefix.
  if (objectKey_.empty()) {
    printf("Error: No key specified for download, please specify the key parameter");
    return InvalidArgsError;
  }
  // A key ending in "/" is a folder marker, so fetching it alone brings no contents. Answering no
  // is not an error: the command ends successfully with nothing downloaded. With -f the question
  // is skipped.
  if (objectKey_.ends_with("/") && !rec_.force) {
    if (!confirm("Do you forget pass \"-r\" to recursively download? \nThis command will only "
                 "download a empty folder as [%s]. Please input (y/n) to confirm:",
                 absPath)) {
      return Error();
    }
  }
  // Whether the destination means a folder is judged from the path as typed, not from absPath.
  auto file = singleDownloadFile(dest, objectKey_, namesFolder(typedPath));
  if (!file.ok()) {
    printError(file.error());
    return InvalidArgsError;
  }
  return share_.downloadSingle(share_.signedSource(access, objectKey_), objectKey_,
                               {file->path, file->exists, file->info});
}

// What one listed key of a shared prefix becomes: its local path below the
// root (one per key), its signed source and its download job.
struct ShareCpCommand::SharedPrefixRun {
  ShareCpCommand& cmd;
  ParsedUrl access;
  std::string root;
  // listPrefix is what a key must start with to be accepted; cut is the part removed from the key
  // to form its local path. They differ without -flat: prefix a/b lists under a/b but cuts only
  // a/.
  std::string listPrefix;
  std::string cut;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  std::shared_ptr<progress::SingleBarChan> bar;
  DownloadPathClaims claims;
  // Queued jobs hold a bare pointer to this and to the command, so the run must stay where it is
  // until the walk is over; downloadShareDir keeps it on its stack across walkListing.
  DownloadFileBookings bookings;

  // Settles what depends on the key alone: path, listed size and prompt. What depends on the other
  // keys, claiming the path and entering the booking, waits until accept is called. A key that
  // cannot be downloaded is not dropped: its first error is kept in fastFailed and carried into a
  // job, so it still ends as a result of its own.
  WalkEntry map(const zek::Content& content) {
    const std::string& objectKey = content.Key;
    const bool folderMarker = objectKey.ends_with("/");
    // Every key lands below the local folder: a key outside the listed
    // prefix, or one with an empty, "." or ".." element, is refused.
    Error fastFailed;
    std::string localPath = root;
    if (!objectKey.starts_with(listPrefix) ||
        !downloadLocalPath(root, objectKey, cut, cmd.par_.settings().skipCheckEmptyFolder, &localPath)) {
      fastFailed = Error::New(assist::Sprintf("Cannot download the specified key [%s]", objectKey));
    }
    const ListedDownload listed = listedDownload(content, folderMarker);
    if (!fastFailed && listed.impossibleSize) {
      fastFailed =
          Error::New(assist::Sprintf("The listed size of key [%s] is not a possible object size", objectKey));
    }
    // The file status is asked for only where it is used, to compare under -u or for a folder
    // marker, which spares other keys a file-system call. A null statCopy reaches the job as
    // hasStat = false.
    auto statCopy = statDownloadTarget(engine::systemFiles(), localPath,
                                       !fastFailed && (cmd.par_.update || folderMarker));
    // Only a reference into the local `listed`, but the lambdas below capture by value and so copy
    // the object it refers to, which is why the job can use it after this function has returned.
    const auto& meta = listed.meta;
    const int64_t size = meta->Size;

    WalkEntry entry;
    // Folder markers get no prompt text, so no question is prepared for them.
    if (!folderMarker) {
      entry.prompt = Question(
          "Do you want download key [%s] to [%s] ? Please input (y/n) to confirm:", objectKey, localPath);
    }
    entry.stream = folderMarker ? 0 : size;
    // An empty object still weighs 1 unit although its stream is 0, so it is not lost from a count
    // of units. An object of 5000 bytes has 5000 for both, and a folder marker 1 unit and stream
    // 0.
    entry.units = folderMarker ? 1 : (size > 0 ? size : 1);
    // Shared because accept writes what the late function reads. Until accept has run the answer
    // is false, whatever the booking will say.
    auto late = std::make_shared<bool>(false);
    entry.late = [late] { return *late; };
    entry.accept = [this, objectKey, folderMarker, localPath, fastFailed, statCopy, meta, size,
                    late]() mutable {
      if (!fastFailed) {
        // Gives each local path to one key. A key whose claim is refused fails instead of writing
        // over another's file, and its status is cleared because it describes a file that is not
        // this key's.
        if (Error err = claims.Claim(objectKey, localPath, folderMarker)) {
          fastFailed = err;
          statCopy = nullptr;
        }
      }
      // Held by a shared pointer so that the queued job owns its source; the job record below
      // takes only the bare pointer.
      auto source = std::make_shared<SignedSource>(cmd.share_.signedSource(access, objectKey));
      ShareCpCommand* self = &cmd;
      DownloadFileBookings::Entered entered;
      // A key that has already failed books nothing, so it keeps the default Entered and cannot
      // hold up other keys for a file it will never write.
      if (!fastFailed) entered = bookings.enter(cmd.par_.run().files(), localPath, root, folderMarker);
      *late = entered.late;
      auto turn = entered.turn;
      // The record is made when the job runs: a queued job holds only what
      // differs from one key to the next.
      return WalkEntry::Job([self, objectKey, meta, limiter = limiter, localPath, statCopy, bar = bar,
                             fastFailed, root = root, folderMarker, size, source, bookings = &bookings,
                             turn] {
        ObjectJob job;
        job.object.key = objectKey;
        // The bare pointers set here and for signedSource stay valid because this lambda holds its
        // own copies of meta and source for as long as it runs.
        job.planned = meta.get();
        job.limiter = limiter;
        job.localPath = localPath;
        if (statCopy) job.localStat = *statCopy;
        job.hasStat = statCopy != nullptr;
        job.bar = bar;
        job.recordMode = RecordMode::Report;
        job.fastFailed = fastFailed;
        job.root = root;
        job.signedSource = source.get();
        job.bookings = bookings;
        const Outcome code =
            engine::runInTurn(turn, [&] { return downloadFileWithMetaContext(self->par_.run(), job); });
        // The size is the listed one, whatever the outcome. A folder marker gives 0 in both number
        // fields, although it counted as 1 in entry.units.
        return JobResult{code, folderMarker ? 0 : size, folderMarker ? 0 : 1};
      });
    };
    return entry;
  }
};

// Builds the walk's settings and texts; the caller still has to set the mapper, which needs the
// run. The text functions capture display by value because they are called after this function has
// returned.
WalkPlan ShareCpCommand::shareWalkSpec(const std::string& display, assist::TimePoint start) {
  WalkPlan plan;
  plan.matchFolder = rec_.matchFolder;
  plan.force = rec_.force;
  plan.finishedLog = FinishedLog::LastPageUnlessStopped;
  plan.texts.listed = [display](const std::string& requestId, int64_t cost) {
    return assist::Sprintf("List objects through [%s] to download successfully, cost [%d], request id [%s]",
                           display, cost, requestId);
  };
  plan.texts.finished = [display](const std::string& marker) {
    return assist::Sprintf("List objects through [%s] to download finished, marker [%s]", display, marker);
  };
  plan.texts.counted = [](int64_t count, int64_t bytes) {
    return assist::Sprintf("Number of objects to download [%d], total size to download [%d(B)]", count,
                           bytes);
  };
  plan.texts.listFailed = assist::Sprintf("List objects through [%s] to download failed", display);
  // Without `refuse`: a key outside the prefix is a failed download of its own.
  plan.hooks = recursiveWalkHooks(rec_, start);
  // The error prepared for a walk without pages: downloadShareDir passes a null pointer when there
  // is no client.
  plan.noLister = Error::New("the storage client is not initialised");
  plan.incomplete = UncompeletedError;
  return plan;
}

// Sets up pool, bar and limiter, works out the listing prefix and the part cut from keys, and then
// leaves the listing and the jobs to walkListing. Expects the logger to be running and the folder
// to be prepared, both of which action does first.
Error ShareCpCommand::downloadShareDir(const ParsedUrl& access, const std::string& prefix,
                                       const std::string& folder) {
  const assist::TimePoint start = par_.recordStartFuncForDownload();
  auto pool = concurrent::NewRoutinePool(rec_.jobs, static_cast<int>(jobsCacheSize()));
  auto bar = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
  bar->SetBytes(true);
  bar->SetTemplate(kShareBarTemplate);
  auto limiter = par_.createRateLimiter();

  // The prefix cut from keys to form local paths.
  std::string listPrefix = prefix;
  std::string cut;
  if (par_.flat) {
    // With -flat, prefix a/b becomes a/b/ for listing and cutting alike: a/b/c lands as c, and
    // a/bc is not listed. The added "/" keeps the cut on a folder boundary.
    if (!listPrefix.empty() && !listPrefix.ends_with("/")) listPrefix += "/";
    cut = listPrefix;
  } else {
    std::string search = prefix;
    // The final "/" is dropped before the search so that a/b and a/b/ cut alike: the last slash is
    // at index 1, cut is a/, and key a/b/c lands as b/c. A prefix without an inner slash, such as
    // ab/, cuts nothing.
    if (search.ends_with("/")) search.pop_back();
    const size_t slash = search.rfind('/');
    if (slash != std::string::npos) cut = prefix.substr(0, slash + 1);
  }
  const std::string display = listingDisplayUrl(access, listPrefix);

  std::string base = listRequestBase(access);
  // Each member added here ends in "&", as the base does, so the marker can later be appended
  // without checking for a separator. The prefix is escaped here, while display above keeps it
  // readable.
  if (!listPrefix.empty()) base += "prefix=" + queryEscape(listPrefix) + "&";
  base += assist::Sprintf("%s=%d&", "max-keys", 1000);
  assist::DoLog(assist::Level::INFO, "The common url for listing objects is [%s]", plainUrlText(base));

  std::string root = assist::CleanPath(folder);
  // Falls back to the cleaned path when no absolute one can be formed, instead of failing the
  // whole download.
  if (auto abs = assist::AbsPath(folder); abs.ok()) root = *abs;
  SharedPrefixRun run{*this, access, root, listPrefix, cut, limiter, bar, {}, {}};
  WalkPlan plan = shareWalkSpec(display, start);
  // Captures the run by reference, so the plan must not be used after this function returns.
  plan.mapper = [&run](const zek::Content& content) { return run.map(content); };

  auto client = getMainClient();
  std::unique_ptr<ListingPages> pages;
  if (client && *client) {
    SignedPageLister list = [client, base](const std::string& marker) {
      // Starts from a fresh copy of base for each page, so markers do not pile up. The first page
      // has an empty marker and sends none.
      std::string url = base;
      if (!marker.empty()) url += "marker=" + queryEscape(marker);
      return client->ListObjectsWithSignedUrl(url, {});
    };
    pages = std::make_unique<SignedListingPages>(std::move(list), listPrefix);
  }
  return walkListing(pages.get(), plan, *pool, *bar);
}

Error ShareCpCommand::action() {
  const std::vector<std::string> args = flagSet->Args();
  if (args.size() < 2) {
    showHelp();
    printf("Error: Invalid args, please refer to help doc");
    return InvalidArgsError;
  }
  auto abs = assist::AbsPath(args[1]);
  if (!abs.ok()) {
    printError(abs.error());
    return InvalidArgsError;
  }
  const std::string absPath = *abs;
  // Options follow the two positionals, so objectKey_, rec_ and par_ hold their command-line
  // values only after this call; nothing before it may rely on them.
  command::ShareDownload::Access access =
      share_.prepareAccessUrl(args[0], std::vector<std::string>(args.begin() + 2, args.end()));
  if (access.err) {
    printf("Error: %s", access.err.Text());
    return InvalidArgsError;
  }
  // Wrapped in a lambda so that every return inside it, early or late, still leads to the
  // authorized prefix being printed again at the end.
  Error result = [&]() -> Error {
    // A key given by hand, or any download without -r, must lie under the authorized prefix: with
    // a/ authorized, b/x is refused here before a request is made. Only -r without -key takes the
    // authorized prefix itself.
    if (!objectKey_.empty() || !rec_.recursive) {
      if (!access.prefix.empty() && !objectKey_.starts_with(access.prefix)) {
        printf("Error: Invalid key [%s], must start with [%s]", objectKey_, access.prefix);
        return InvalidArgsError;
      }
    } else {
      objectKey_ = access.prefix;
    }
    if (!par_.prepareOptions()) return InvalidArgsError;
    printStart();
    // A trailing separator decides only for a single object; with -r the destination is a folder
    // in any case.
    auto dest = resolveLocalDestination(absPath, !rec_.recursive && namesFolder(args[1]));
    if (!dest.ok()) {
      printError(dest.error());
      return InvalidArgsError;
    }
    // Leaves before the output directory and logger are set up, because downloadSingle starts the
    // logger itself and only under -fr.
    if (!rec_.recursive) return shareCpWithoutRecursive(access.url, args[1], absPath, *dest);
    const std::string& folder = dest->path;
    if (Error err = prepareDownloadFolder(
            *dest, par_.dryRun, absPath,
            "Error: Cannot download to the folder [%s] due to a file with the same name exits")) {
      return err;
    }
    // The output directory has to exist before the logger starts, and the logger has to run before
    // the walk, whose jobs record into the report files. A failure of either step stops the
    // command before anything is listed.
    if (Error err = reports_.ensureOutputDirectory()) {
      printError(err);
      return InvalidArgsError;
    }
    if (Error err = reports_.startLogger(true)) {
      printError(err);
      return InvalidArgsError;
    }
    par_.printParams(true, true, false, true);
    assist::DoLog(assist::Level::INFO, "Download objects from cloud folder [%s] of [%s] to local folder [%s]",
                  objectKey_, access.url.host, folder);
    Error err = downloadShareDir(access.url, objectKey_, folder);
    // Runs whatever the walk returned, so the reports are closed after a failed download too; err
    // is kept and returned afterwards.
    reports_.endLogger();
    return err;
  }();
  printAuthorizedPrefix(access.prefix);
  return result;
}

void ShareCpCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  // Written by hand, as is the option list below, so an option added in define or
  // defineDownloadOptions has to be entered in both. -fr appears only in this single form because
  // a download with -r writes records without it.
  const std::string single =
      " file_url|folder_url -key=xxx [-ac=xxx] [-dryRun] [-tempFileDir=xxx] [-u] [-vlength] [-vmd5] [-p=1] "
      "[-threshold=52428800] [-ps=auto] [-cpd=xxx] [-fr] [-o=xxx] [-config=xxx]";
  const std::string folder =
      " folder_url -r [-key=xxx] [-ac=xxx] [-dryRun] [-tempFileDir=xxx] [-f] [-u] [-vlength] [-vmd5] [-flat] "
      "[-j=1] [-p=1] [-threshold=52428800] [-ps=auto] [-include=*.xxx] [-exclude=*.xxx] "
      "[-timeRange=time1-time2] [-mf] [-o=xxx] [-cpd=xxx] [-config=xxx]";
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  // Two forms times two sources of the code, the text itself or a result file; the loop numbers
  // them from 1.
  const std::vector<std::string> syntaxes = {"zektool share-cp authorization_code" + single,
                                             "zektool share-cp file://authorization_code_file_url" + single,
                                             "zektool share-cp authorization_code" + folder,
                                             "zektool share-cp file://authorization_code_file_url" + folder};
  for (size_t i = 0; i < syntaxes.size(); ++i) {
    printer.Printf(assist::Sprintf("Syntax %d:", static_cast<int64_t>(i + 1)));
    printf("%2s%s", "", syntaxes[i]);
    printf("");
  }
  printer.Printf("Options:");
  printOptionEntry(printer, "-key=xxx", "the key to download, or the prefix to batch download");
  printOptionEntry(printer, "-ac=xxx", "the access code");
  printOptionEntry(printer, "-dryRun", "conduct a dry run");
  printOptionEntry(printer, "-tempFileDir=xxx",
                   "the temp file dir, used to save temporary files during the objects are downloading");
  printOptionEntry(printer, "-r", "batch downloads objects by prefix");
  printOptionEntry(printer, "-f",
                   "force mode, the progress will not be suspended while objects are to be downloaded");
  printOptionEntry(printer, "-fr", "force to generate the record files");
  printOptionEntry(printer, "-u", "download the changed sources only");
  printOptionEntry(printer, "-vlength", "verify the size after the objects are downloaded");
  printOptionEntry(printer, "-vmd5", "verify the MD5 value after the objects are downloaded");
  printOptionEntry(printer, "-flat", "download the sources without the relative parent prefix");
  printOptionEntry(
      printer, "-cpd=xxx",
      "the directory where the part records reside, used to record the progress of download jobs");
  printOptionEntry(
      printer, "-j=1",
      "the maximum number of concurrent download jobs, the default value can be set in the config "
      "file");
  printOptionEntry(
      printer, "-p=1",
      "the maximum number of concurrent download tasks (a task is a sub-job), the default value can "
      "be set in the config file");
  printOptionEntry(printer, "-ps=auto",
                   "the part size of each download task, the default value can be set in the config file");
  printOptionEntry(
      printer, "-threshold=52428800",
      "the threshold, if it is exceeded, the download job will be divided into multiple tasks by the "
      "part size, the default value can be set in the config file");
  printOptionEntry(printer, "-include=*.xxx", "the objects whose names match this pattern will be included");
  printOptionEntry(printer, "-exclude=*.xxx", "the objects whose names match this pattern will be excluded");
  printOptionEntry(printer, "-timeRange=time1-time2",
                   "the time range, between which the objects will be uploaded, downloaded or copied");
  printOptionEntry(
      printer, "-mf",
      "the including pattern, the excluding pattern and the time range pattern will task effect on "
      "folders");
  printOptionEntry(printer, "-o=xxx", "the output dir, used to record the download results");
  printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
}

}  // namespace

std::shared_ptr<Command> initShareCp() {
  return std::make_shared<ShareCpCommand>();
}

}  // namespace command
