// The sync command: the folder mode of the transfer engine with the
// recursive, force, flat and incremental switches fixed on. It brings a
// prefix or local folder up to date with its source and never deletes
// anything at the destination.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/transfer_front.h"
#include "command/value_map.h"

namespace command {

using assist::CheckBucketStatusError;
using assist::Error;
using assist::FileNotFoundError;
using assist::InvalidArgsError;

namespace {

// A name missing from the map counts as off. The lookup uses find because operator[] would insert
// the name and cannot be used on a const map.
bool globalOn(const FeatureMap& globals, const std::string& name) {
  auto it = globals.find(name);
  return it != globals.end() && it->second;
}

// Runs an upload, a download or a copy, depending on the kinds of the two URLs. The class itself
// checks arguments and resolves the source, while the transfers are done by front_, which shares
// the option values held in the other parts. A run goes through define, then action, then one of
// doUpload, doDownload and doCopy.
class SyncCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  // Members are constructed in the order of their declaration and each part is handed the ones
  // above it, so moving one of these lines up would pass on a part that is not constructed yet.
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};
  TransferCore core_{*this, reports_, rec_, par_};
  TransferFront front_{*this, reports_, rec_, par_, core_};

  SyncCommand() {
    key = "sync";
    usage = std::vector<std::string>{"file_url cloud_url [options...]", "cloud_url file_url [options...]",
                                     "cloud_url cloud_url [options...]"};
    description = "synchronize objects from the source to the destination";
    additional = false;
    fixSwitches();
    // Needs key, which is set above; define later passes constraints_ on to the option
    // definitions, and help reads both maps.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  // The switches are fixed a second time after core_.init(), so they hold their sync values
  // whatever init does to those fields. The feature maps were filled in the constructor and are
  // ready here.
  void define() override {
    core_.init();
    fixSwitches();
    core_.defineBasic(constraints_, globals_);
    // Being a declared flag, -delete is parsed like the others and reaches action, which turns it
    // down with its own message.
    flagSet->Bool("delete", &del_, false);
  }

  // Goes from the cheapest checks to the work itself: argument count, URLs, switches, payer, then
  // the numeric and path options behind prepareOptions. A run that fails one of them returns
  // before any of the three transfer methods is entered.
  Error action() override {
    const std::vector<std::string> args = flagSet->Args();
    if (args.size() < 2) {
      showHelp();
      printf("Error: Invalid args, please refer to help doc");
      return InvalidArgsError;
    }
    const TransferCore::Urls urls = core_.prepareUrls(args);
    if (urls.err) {
      printError(urls.err);
      return InvalidArgsError;
    }
    // Deleting what the source lacks is not built: accepting the switch
    // and deleting nothing would let a user believe the extra objects or
    // files are gone.
    if (del_) {
      printf(
          "Error: The option -delete is not supported, sync never deletes objects or files at the "
          "destination");
      return InvalidArgsError;
    }
    // The same check as cp and mv: an unknown -payer never reaches the
    // service as a header.
    if (!payer.empty() && !getRequestPayerType(payer).ok) return InvalidArgsError;
    // Comes after flag parsing, since it works on the option values, and before the mode is looked
    // at, so uploads, downloads and copies all pass through it.
    if (!par_.prepareOptions()) return InvalidArgsError;
    if (urls.mode == engine::RunKind::Upload) return doUpload(urls.src, urls.dst);
    if (urls.mode == engine::RunKind::Download) return doDownload(urls.src, urls.dst);
    // Only copies have these limits to meet. Any mode that is neither Upload nor Download ends up
    // here.
    if (Error err = front_.checkCopyLimits()) return err;
    return doCopy(urls.src, urls.dst);
  }

  void help() const override;

 private:
  // Sync is a folder transfer that is recursive, unprompted, flat and incremental; these four
  // fields are what makes it differ from a plain copy command, so they must not be left to user
  // options.
  void fixSwitches() {
    rec_.recursive = true;
    rec_.force = true;
    par_.flat = true;
    par_.update = true;
  }

  // What is to be uploaded, after links have been dealt with. When err is set the other fields may
  // be only partly filled, so the caller has to test it first.
  struct UploadSource {
    std::string path;
    struct stat info {};
    // True only when -link led from a symbolic link to a folder; a link to a file fills the field
    // link instead.
    bool fromLink = false;
    // The link given as the source when -link followed it to a file.
    std::string link;
    Error err;
  };

  // Makes the source absolute and decides which path and which file status stand for it. Take a
  // link /data/cur that points to the folder /data/v2: without -link the path stays /data/cur but
  // the status is the folder's; with -link the path becomes /data/v2 and fromLink is true.
  UploadSource prepareParamsForUpload(const std::string& source) const {
    UploadSource out;
    auto abs = assist::AbsPath(source);
    if (!abs.ok()) {
      printError(abs.error());
      out.err = InvalidArgsError;
      return out;
    }
    out.path = *abs;
    // lstat describes the link itself; stat would follow it, and the S_ISLNK test below could
    // never succeed.
    if (::lstat(out.path.c_str(), &out.info) != 0) {
      printError(Error::New(assist::Sprintf("lstat %s: %s", out.path, std::strerror(errno))));
      out.err = FileNotFoundError;
      return out;
    }
    if (!S_ISLNK(out.info.st_mode)) return out;
    if (!core_.link) {
      struct stat target {};
      // Only a link to a folder takes over the status of its target, which is what makes doUpload
      // choose the folder upload. A link to a file, or one whose target is gone, keeps its own
      // status and goes on as a single file.
      if (::stat(out.path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) out.info = target;
      return out;
    }
    const assist::RealPath real = assist::GetRealPath(out.path);
    if (!real.ok() || !real.info) {
      printError(real.err ? real.err : Error::New("No such file or directory"));
      out.err = FileNotFoundError;
      return out;
    }
    // Has to run before the next line, which overwrites the link's path with the real one.
    if (!S_ISDIR(real.info->st_mode)) out.link = out.path;
    out.path = real.path;
    out.info = *real.info;
    out.fromLink = S_ISDIR(out.info.st_mode);
    return out;
  }

  // The source, the destination and the archive folder are checked before printStart, so a run
  // refused by one of them never shows as started. The status found for the source then selects
  // the folder or the single-file upload.
  Error doUpload(const std::string& source, const std::string& dstUrl) {
    const UploadSource src = prepareParamsForUpload(source);
    if (src.err) return src.err;
    ObjectParams params;
    CloudUrlParts parts;
    if (Error err = front_.prepareUploadDestination(dstUrl, params, parts)) return err;
    if (Error err = front_.checkArchiveDir(src.path)) return err;
    printStart();
    if (S_ISDIR(src.info.st_mode)) {
      return front_.uploadWithRecursive(parts.bucket, parts.key, src.path, std::string(), src.fromLink,
                                        params);
    }
    return front_.uploadSingleFile(src.path, parts.bucket, parts.key, src.info, params, src.link);
  }

  Error doDownload(const std::string& cloudUrl, const std::string& localPath) {
    std::string absPath;
    CloudUrlParts parts;
    if (Error err = front_.prepareDownload(cloudUrl, localPath, absPath, parts)) return err;
    // The bucket is checked as soon as either credential is set; with both empty the run is
    // anonymous and skips the check.
    if (!configGet("ak").empty() || !configGet("sk").empty()) {
      // The shared pointer returned by getMainClient lives until this call ends, which keeps the
      // raw pointer valid for that long and no longer.
      if (Error err = ensureBucketByClient(parts.bucket, getMainClient().get())) {
        printError(err);
        assist::DoLog(assist::Level::ERROR, "%s", err.Text());
        return CheckBucketStatusError;
      }
    }
    printStart();
    LocalDestination dest;
    if (Error err = front_.localDestination(absPath, false, dest)) return err;
    return front_.downloadWithRecursive(
        parts.bucket, parts.key, absPath, dest,
        "Error: Cannot download to the folder [%s] due to a file with the same name exits!");
  }

  // prepareCopy has to come first, as it fills in the two buckets that the nesting test compares.
  Error doCopy(const std::string& srcUrl, const std::string& dstUrl) {
    ObjectParams params;
    CloudUrlParts src;
    CloudUrlParts dst;
    if (Error err = front_.prepareCopy(srcUrl, dstUrl, params, src, dst)) return err;
    // The copy lists the source prefix followed by "/", which lies inside
    // the source URL as typed: refusing either URL inside the other also
    // keeps the copy from listing its own results.
    if (front_.sameEndpoint() && src.bucket == dst.bucket &&
        (srcUrl.find(dstUrl) != std::string::npos || dstUrl.find(srcUrl) != std::string::npos)) {
      printf("The source url and the destination url are nested");
      return InvalidArgsError;
    }
    printStart();
    return front_.copyWithRecursive(src.bucket, src.key, dst.bucket, dst.key, params);
  }

  FeatureMap constraints_;
  FeatureMap globals_;
  bool del_ = false;
};

void SyncCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  // This tail goes to the syntax lines marked true. The download line is marked false: it takes no
  // storage class and already carries its own -config.
  const std::string scTail =
      CommonSyntaxWithFeatureParams(constraints_, {{"sc", "-sc=xxx"}}) + " [-config=xxx]";
  const std::string akTail =
      globalOn(globals_, "refreshAKSK") ? std::string(" [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx]") : std::string();

  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  const std::vector<std::pair<std::string, bool>> syntax = {
      {"zektool sync file_url zek://bucket[/key] [-dryRun] [-link] [-vlength] [-vmd5] [-p=1] "
       "[-threshold=52428800] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-cpd=xxx] [-fr] [-arcDir=xxx] "
       "[-o=xxx]",
       true},
      {"zektool sync folder_url zek://bucket[/prefix] [-dryRun] [-link] [-vlength] [-vmd5] [-j=1] [-p=1] "
       "[-threshold=52428800] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-include=*.xxx] "
       "[-exclude=*.xxx] "
       "[-timeRange=time1-time2] [-at] [-mf] [-arcDir=xxx] [-o=xxx] [-cpd=xxx]",
       true},
      {"zektool sync zek://bucket[/prefix] folder_url [-dryRun] [-tempFileDir=xxx] [-vlength] [-vmd5] [-j=1] "
       "[-p=1] [-threshold=52428800] [-ps=auto] [-include=*.xxx] [-exclude=*.xxx] [-timeRange=time1-time2] "
       "[-mf] [-o=xxx] [-cpd=xxx] [-config=xxx]",
       false},
      {"zektool sync zek://srcbucket[/src_prefix] zek://dstbucket[/dest_prefix] [-dryRun] [-crr] [-vlength] "
       "[-vmd5] [-j=1] [-p=1] [-threshold=52428800] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] "
       "[-include=*.xxx] [-exclude=*.xxx] [-timeRange=time1-time2] [-mf] [-o=xxx] [-cpd=xxx]",
       true},
  };
  // The index starts at 0 and the printed number at 1, so the first entry reads "Syntax 1:".
  for (size_t i = 0; i < syntax.size(); ++i) {
    printer.Printf(assist::Sprintf("Syntax %d:", static_cast<int>(i + 1)));
    printf("%2s%s", "", syntax[i].first + (syntax[i].second ? scTail : std::string()) + akTail);
    printf("");
  }

  printer.Printf("Options:");
  const auto entry = [&](const std::string& option, const std::string& text) {
    printOptionEntry(printer, option, text);
  };
  entry("-dryRun", "conduct a dry run");
  entry("-tempFileDir=xxx",
        "the temp file dir, used to save temporary files during the objects are downloading");
  entry("-link", "upload the actual path of the symbolic-link file/folder");
  entry("-fr", "force to generate the record files");
  entry("-crr", "copy the source object(s) through the client-side cross region replication mode");
  entry("-vlength", "verify the size after the objects are uploaded or downloaded or copied through crr");
  entry("-vmd5", "verify the MD5 value after the objects are uploaded or downloaded or copied through crr");
  entry("-cpd=xxx",
        "the directory where the part records reside, used to record the synchronization progress");
  entry("-j=1",
        "the maximum number of concurrent synchronization jobs, the default value can be set in the config "
        "file");
  entry("-p=1",
        "the maximum number of concurrent synchronization tasks (a task is a sub-job), the default value can "
        "be "
        "set in the config file");
  entry("-ps=auto",
        "the part size of each synchronization task, the default value can be set in the config file");
  entry(
      "-threshold=52428800",
      "the threshold, if it is exceeded, the synchronization job will be divided into multiple tasks by the "
      "part size, the default value can be set in the config file");
  entry("-meta=aaa:bbb#ccc:ddd", "the customized metadata of each object to be uploaded or copied");
  entry("-acl=xxx",
        "the ACL of each object to be uploaded or copied, possible values are "
        "[private|public-read|public-read-write|bucket-owner-full-control]");
  // Unlike the plain entries this one is given constraints_, so its output can follow the features
  // set for this command.
  PrintfWithFeatureParams(printer, "-sc=xxx",
                          "the storage class of each object to be uploaded or copied, possible values are "
                          "[standard|warm|cold]",
                          "sc", constraints_);
  entry("-include=*.xxx", "the objects whose names match this pattern will be included");
  entry("-exclude=*.xxx", "the objects whose names match this pattern will be excluded");
  entry("-at",
        "the files whose latest access time falls into the time range (-timeRange option) will be uploaded");
  entry("-timeRange=time1-time2",
        "the time range for last modified time, between which the objects will be uploaded, downloaded or "
        "copied");
  entry(
      "-mf",
      "the including pattern, the excluding pattern and the time range pattern will task effect on folders");
  entry("-arcDir=xxx", "the archive dir, used to archive the successful uploaded file(s)");
  entry("-o=xxx", "the output dir, used to record the synchronization results");
  entry("-config=xxx", "the path to the custom config file when running this command");
  commandCommonHelp(printer, globals_);
}

}  // namespace

std::shared_ptr<Command> initSync() {
  return std::make_shared<SyncCommand>();
}

}  // namespace command
