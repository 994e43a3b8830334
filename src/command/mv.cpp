// The mv command: options, help, the action's checks and dispatch, the move
// of a single object and the per-object move that folder moves run.
#include "command/mv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
#include "command/misc.h"
#include "command/options.h"
#include "command/transfer/transfer_command.h"
#include "command/value_map.h"
#include "engine/checkpoint.h"
#include "engine/engine_util.h"
#include "engine/part_plan.h"
#include "engine/parts.h"
#include "engine/upload_requests.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "zek/client.h"

namespace command {

using engine::doLogError;
using engine::ErrorInfo;
using engine::getErrorInfo;

using assist::CheckBucketStatusError;
using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;

using engine::CopyOutcome;
using engine::costMillis;
using engine::getObjectMetadataByClient;
using engine::MetaContext;
using engine::ObjectJob;
using engine::Outcome;
using engine::RecordMode;
using engine::serviceStatus;
using engine::unquote;
using engine::versionIdSuffix;

namespace {

// A key that ends in / names a folder object. The empty key does not count as one, so
// moveWithoutRecursive tests for it separately when it completes the destination.
bool isFolderKey(const std::string& objectKey) {
  return !objectKey.empty() && objectKey.back() == '/';
}

// The destination holds the very object of the source: equal size and
// equal ETag, or equal stored MD5. Equal size and time are not enough.
bool sameContent(const MetaContext& src, const MetaContext& dst) {
  if (src.Size != dst.Size) return false;
  // The ETags are compared without their quotes and in lower case, so AB12 in quotes equals a bare
  // ab12. An empty source ETag matches nothing, because two missing values prove nothing.
  // Differing ETags do not settle it yet: equal, non-empty md5chksum entries on both sides still
  // count as the same content. A wrong yes would be costly, since checkCloudUrlIfChange deletes
  // the source on the strength of it.
  const std::string srcEtag = assist::ToLower(unquote(src.ETag));
  if (!srcEtag.empty() && srcEtag == assist::ToLower(unquote(dst.ETag))) return true;
  auto srcMd5 = src.Metadata.find("md5chksum");
  auto dstMd5 = dst.Metadata.find("md5chksum");
  return srcMd5 != src.Metadata.end() && dstMd5 != dst.Metadata.end() && !srcMd5->second.empty() &&
         srcMd5->second == dstMd5->second;
}

// The empty folder objects above the destination key, written once the
// run's checks have passed: a refused run and a dry run write nothing.
void writeParentFolders(const TransferCore& cmd, const std::string& bucket, const std::string& objectKey) {
  if (!cmd.parallelContext().dryRun) cmd.ensureParentFolder(bucket, objectKey);
}

}  // namespace

MvCommand::MvCommand() {
  key = "mv";
  usage = std::string("cloud_url cloud_url [options...]");
  description = "move objects";
  // Looks the feature maps up by key, so key must be set first; define and help both rely on the
  // result.
  std::tie(constraints_, globals_) = getFeatureConstrains(key);
}

void MvCommand::define() {
  core_.init();
  core_.defineBasic(constraints_, globals_);
  defineOptions(*flagSet, {&reports_, &rec_, &par_},
                {Option::Recursive, Option::Force, Option::Update, Option::Flat});
  defineVersionId(*flagSet, core_.versionId);
}

void MvCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf("move objects"));
  printf("");
  // The end shared by both syntax lines is put together once, so an option that depends on a
  // switch appears in both or in neither.
  std::string tail = CommonSyntaxWithFeatureParams(constraints_, {{"sc", "-sc=xxx"}}) + " [-config=xxx]";
  if (auto it = globals_.find("refreshAKSK"); it != globals_.end() && it->second) {
    tail += " [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx]";
  }
  if (auto it = globals_.find("payer"); it != globals_.end() && it->second) tail += " [-payer=xxx]";
  printer.Printf("Syntax 1:");
  printf("%2s%s", "",
         "zektool mv zek://srcbucket/key zek://dstbucket/[dest] [-dryRun] [-u] [-p=1] [-threshold=52428800] "
         "[-versionId=xxx] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-cpd=xxx] [-fr] [-o=xxx]" +
             tail);
  printf("");
  printer.Printf("Syntax 2:");
  printf(
      "%2s%s", "",
      "zektool mv zek://srcbucket[/src_prefix] zek://dstbucket[/dest_prefix] -r [-dryRun] [-f] [-u] [-flat] "
      "[-j=1] [-p=1] [-threshold=52428800] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-include=*.xxx] "
      "[-exclude=*.xxx] [-timeRange=time1-time2] [-mf] [-cpd=xxx] [-o=xxx]" +
          tail);
  printf("");
  printer.Printf("Options:");
  const auto entry = [&](const std::string& option, const std::string& text) {
    printOptionEntry(printer, option, text);
  };
  entry("-dryRun", "conduct a dry run");
  entry("-r", "batch move objects by prefix");
  entry("-f", "force mode, the progress will not be suspended while objects are to be moved");
  entry("-fr", "force to generate the record files");
  entry("-u", "move the changed sources only");
  entry("-flat", "move the sources without the relative parent prefix");
  entry("-cpd=xxx",
        "the directory where the part records reside, used to record the progress of movement jobs");
  entry("-j=1", "the maximum number of movement jobs, the default value can be set in the config file");
  entry("-p=1",
        "the maximum number of concurrent movement tasks (a task is a sub-job), the default value can be set "
        "in the config file");
  entry("-versionId=xxx", "the version ID of the object to be moved");
  entry("-ps=auto", "the part size of each movement task, the default value can be set in the config file");
  entry("-threshold=52428800",
        "the threshold, if it is exceeded, the movement job will be divided into multiple tasks by the part "
        "size, the default value can be set in the config file");
  entry("-meta=aaa:bbb#ccc:ddd", "the customized metadata of each object to be moved");
  entry("-acl=xxx",
        "the ACL of each object to be moved, possible values are "
        "[private|public-read|public-read-write|bucket-owner-full-control]");
  PrintfWithFeatureParams(printer, "-sc=xxx",
                          "the storage class of each object to be moved, possible values are "
                          "[standard|warm|cold]",
                          "sc", constraints_);
  entry("-include=*.xxx", "the to be moved objects whose names match this pattern will be included");
  entry("-exclude=*.xxx", "the to be moved objects whose names match this pattern will be excluded");
  entry("-timeRange=time1-time2", "the time range, between which the objects will be moved");
  entry(
      "-mf",
      "the including pattern, the excluding pattern and the time range pattern will task effect on folders");
  entry("-o=xxx", "the output dir, used to record the movement results");
  entry("-config=xxx", "the path to the custom config file when running this command");
  commandCommonHelp(printer, globals_);
  commandRequestPayerHelp(printer, globals_);
}

// The leading part of a source key that counts as its parent. In flat mode it is the key itself,
// closed with a slash: a/b and a/b/ both give a/b/, and an empty key stays empty. Otherwise it is
// everything up to the last folder or object name: a/b and a/b/ both give a/, while b has no
// parent and gives an empty string.
std::string MvCommand::relativePrefixOf(const std::string& srcKey, bool flatMode) {
  if (flatMode) {
    if (!srcKey.empty() && srcKey.back() != '/') return srcKey + "/";
    return srcKey;
  }
  std::string trimmed = srcKey;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
}

Error MvCommand::action() {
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
  if (!payer.empty() && !getRequestPayerType(payer).ok) return InvalidArgsError;
  // Copy is the one run kind with a cloud URL on both ends; a local path on either side is refused
  // here.
  if (urls.mode != engine::RunKind::Copy) {
    printf("Error: The source url [%s] or the destination url [%s] is not the valid cloud_url!", urls.src,
           urls.dst);
    return InvalidArgsError;
  }
  if (urls.src == urls.dst) {
    printf("Error: The source url [%s] and the destination url [%s] are same!", urls.src, urls.dst);
    return InvalidArgsError;
  }
  // mv builds no client of the cross-region endpoint: a copy in parts would
  // read its parts from nowhere.
  if (core_.crr) {
    printf("Error: The option -crr is not supported by mv");
    return InvalidArgsError;
  }
  if (!par_.prepareOptions()) return InvalidArgsError;
  const ObjectParams params = core_.checkParams();
  if (!params.ok) return ExecutedError;
  const CloudUrlParts src = splitCloudUrl(urls.src);
  if (src.err) {
    printError(src.err);
    return InvalidArgsError;
  }
  const CloudUrlParts dst = splitCloudUrl(urls.dst);
  if (dst.err) {
    printError(dst.err);
    return InvalidArgsError;
  }
  printStart();

  // One request object carries both ends through the later steps. At this point the destination
  // key may be incomplete and src.metaContext is unset: for a single object moveWithoutRecursive
  // completes the key and moveObject fills in the attributes.
  MoveRequestInput input;
  input.src.bucket = src.bucket;
  input.src.key = src.key;
  input.src.versionId = core_.versionId;
  input.dst.bucket = dst.bucket;
  input.dst.key = dst.key;
  input.dst.aclType = params.acl;
  input.dst.storageClassType = params.sc;
  input.dst.metadata = params.metadata;

  const FSStatusResult fs = checkBucketFSStatus(src.bucket);
  if (fs.err) {
    printError(fs.err);
    return CheckBucketStatusError;
  }
  // Only the exact status enabled counts as a file-system bucket. With any other answer both flags
  // are false and the move runs as a copy followed by a deletion, which works without renaming.
  input.isPosix = fs.status == "enabled";
  // The rename request in doRename has one bucket field for both keys, so it cannot take an object
  // to another bucket.
  input.canRename = input.isPosix && src.bucket == dst.bucket;

  // Ten jobs and ten parts in parallel are the highest accepted values; 11 is refused. Both checks
  // stand before the branch, so they hold with and without -r.
  if (rec_.jobs > 10) {
    printf("Error: The max jobs for move is 10");
    return InvalidArgsError;
  }
  if (par_.parallel > 10) {
    printf("Error: The max parallel for move is 10");
    return InvalidArgsError;
  }

  // From here on the keys are taken as prefixes. The single-object path ends its run inside this
  // call.
  if (!rec_.recursive) return moveWithoutRecursive(input);

  if (src.bucket == dst.bucket) {
    std::string srcText = urls.src;
    std::string dstText = urls.dst;
    if (!assist::HasSuffix(srcText, "/")) srcText += "/";
    if (!assist::HasSuffix(dstText, "/")) dstText += "/";
    // The listing takes the source key as its prefix as it is (a/b also
    // lists a/bc.txt), so a destination below that prefix would be listed
    // and moved again.
    const std::string listed = par_.flat ? relativePrefixOf(src.key, true) : src.key;
    // Refuses overlap in both directions. With source a and destination a/b, the destination text
    // contains the source text; with the two swapped it is the other way round. The prefix test
    // adds the case the slashes hide: without -flat, source a/b and destination a/bc are refused
    // because listing a/b also returns keys below a/bc. With -flat the listed prefix is a/b/, so
    // that pair is allowed. An empty source key is a prefix of everything, so moving a whole
    // bucket into itself is refused.
    if (srcText.find(dstText) != std::string::npos || dstText.find(srcText) != std::string::npos ||
        assist::HasPrefix(dst.key, listed)) {
      printf("The source cloud_url and the destination cloud_url are nested");
      return InvalidArgsError;
    }
  }
  if (!core_.compareLocation(src.bucket, dst.bucket)) return InvalidArgsError;
  // A rename of the folder takes everything in it along. Patterns and a time range pick single
  // objects, so with any of them set the objects have to be listed and moved one by one.
  if (input.canRename && rec_.includes.values().empty() && rec_.excludes.values().empty() &&
      rec_.timeRange.empty()) {
    return moveIfCanRename(input);
  }
  // The closure holds input by reference, and input lives on this stack frame, so it must have run
  // to its end before this call returns.
  return core_.ensureBucketsAndStartAction(
      {src.bucket, dst.bucket},
      [this, &input]() -> Error {
        par_.printParams(true, false, false, false);
        assist::DoLog(assist::Level::INFO,
                      "Move objects from cloud folder [%s] in the bucket [%s] to cloud folder [%s] in the "
                      "bucket [%s] ",
                      input.src.key, input.src.bucket, input.dst.key, input.dst.bucket);
        return moveDir(input);
      },
      false);
}

// Moves exactly one object. It changes input, because the destination key is completed in place
// and every later step, the messages included, must see the final key.
Error MvCommand::moveWithoutRecursive(MoveRequestInput& input) {
  if (input.src.key.empty()) {
    printf("Error: The source object key is empty!");
    return InvalidArgsError;
  }
  if (input.dst.key.empty() || isFolderKey(input.dst.key)) {
    const size_t slash = input.src.key.rfind('/');
    input.dst.key += slash == std::string::npos ? input.src.key : input.src.key.substr(slash + 1);
  }
  // Compared once the destination key is complete: zek://b/d/a.txt and
  // zek://b/d/ name one object, and a move onto itself would delete it.
  if (input.src.bucket == input.dst.bucket && input.src.key == input.dst.key) {
    printf("Error: The source url [zek://%s/%s] and the destination url [zek://%s/%s] are same!",
           input.src.bucket, input.src.key, input.dst.bucket, input.dst.key);
    return InvalidArgsError;
  }
  if (input.canRename) {
    auto client = getMainClient();
    if (!client) {
      printError(Error::New("the storage client is not initialised"));
      return ExecutedError;
    }
    // The attributes are read before any rename because in a file-system bucket a folder can be
    // addressed without a closing slash, so the key alone does not show what it names.
    zek::GetAttributeInput attr;
    attr.Bucket = input.src.bucket;
    attr.Key = input.src.key;
    attr.RequestPayer = payer;
    auto got = client->GetAttribute(attr);
    if (!got.ok()) {
      printError(got.error());
      return ExecutedError;
    }
    // -1 has all bits set and would pass the mask test as a folder, so it is ruled out first. A
    // mode of 0x41ED leaves 0x4000 after the mask and is refused; 0x81A4 leaves 0 and goes on.
    if (got->Mode != -1 && (got->Mode & 0x4000) != 0) {
      printf("Error: Must pass -r to move folder!");
      return InvalidArgsError;
    }
  }
  // Without -fr no report files are involved: the move runs in Console mode, which keeps every
  // later step away from the report loggers. A warning from the clean-up would then be recorded
  // but not seen, so the first one is printed here.
  if (!reports_.forceRecord) {
    par_.printParams(false, false, false, false);
    const Outcome result = moveObject(nullptr, RecordMode::Console, input);
    if (Error warning = par_.firstWarning()) printWarn(warning);
    // Skipped is a success too: with -u an object that is already at the destination ends the run
    // without an error.
    return result != Outcome::Failed ? Error() : ExecutedError;
  }
  if (!core_.compareLocation(input.src.bucket, input.dst.bucket)) return InvalidArgsError;
  return core_.ensureBucketsAndStartAction(
      {input.src.bucket, input.dst.bucket},
      [this, &input]() -> Error {
        par_.printParams(true, false, false, false);
        par_.recordStartFuncForCopy();
        // Both writes the result to the report files and the console. The counters are raised here
        // because moveObject only returns its outcome; a skipped object is counted as succeeded.
        const Outcome result = moveObject(nullptr, RecordMode::Both, input);
        if (result != Outcome::Failed) {
          progress::AddSucceedCount(1);
          return Error();
        }
        progress::AddFailedCount(1);
        return ExecutedError;
      },
      true);
}

// Reads the source attributes and passes them on. input is taken by value, so the attributes are
// stored in this call's own copy and the caller's request stays as it was.
Outcome MvCommand::moveObject(std::shared_ptr<progress::SingleBarChan> barCh, RecordMode recordMode,
                              MoveRequestInput input) {
  // Starts out as an error so that it still stands if there is no client. It is cleared only when
  // the attributes have been read.
  Error headErr = Error::New("the storage client is not initialised");
  if (auto client = getMainClient()) {
    auto head =
        getObjectMetadataByClient(input.src.bucket, input.src.key, input.src.versionId, *client, payer);
    if (head.ok()) {
      input.src.metaContext = std::make_shared<const MetaContext>(std::move(*head));
      headErr = Error();
      // The destination's folder objects only once the source is found: a
      // move of a missing object writes nothing.
      writeParentFolders(core_, input.dst.bucket, input.dst.key);
    } else {
      headErr = head.error();
    }
  }
  // Called after a failed read as well: the next step owns the reporting, so a missing source gets
  // its report line and console message like any other failure.
  return moveObjectWithMetaContext(headErr, std::move(barCh), recordMode, input);
}

// Carries out one move whose source attributes are already known, or whose lookup failed with
// headErr. The guards come first, each returning its own outcome; then the object is renamed or
// copied and the result goes through recordMoveRate. The shared messages use objectSizeStr, which
// is therefore set before any guard.
Outcome MvCommand::moveObjectWithMetaContext(const Error& headErr,
                                             std::shared_ptr<progress::SingleBarChan> barCh,
                                             RecordMode recordMode, const MoveRequestInput& input) {
  const std::string vs = versionIdSuffix(input.src.versionId);
  MoveRequestInput req = input;
  req.src.objectSizeStr =
      req.src.metaContext ? normalizeBytes(req.src.metaContext->Size) : std::string("n/a");
  const auto& s = req.src;
  const auto& d = req.dst;

  // Once the run is aborted, the remaining objects of a Report run are only noted as failed and
  // send no request. They return ahead of recordMoveRate, so no cost is booked for them.
  if (recordMode == RecordMode::Report && reports_.isAborted()) {
    reports_.failedLogger->doRecord(
        "%s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, error code [%s], error message [%s], n/a",
        s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key, "AbortError", "Task is aborted");
    return Outcome::Failed;
  }
  // Asked again here because this function can be entered without moveWithoutRecursive and its
  // check. Copying an object onto itself and then deleting the source would lose it. Cost and
  // status are 0, as nothing was sent.
  if (s.bucket == d.bucket && s.key == d.key) {
    return recordMoveRate(vs, Error::New("The source and the destination are the same object"), 0, 0, "", req,
                          recordMode);
  }
  // An empty result means that the check found no reason to stop and the move goes on; a value is
  // the final outcome and has been reported already.
  if (par_.update) {
    if (const auto result = checkCloudUrlIfChange(headErr, barCh.get(), recordMode, vs, req)) return *result;
  }
  if (par_.dryRun) return moveDryRun(vs, barCh.get(), recordMode, headErr, req);

  const assist::TimePoint start = assist::GetUtcNow();
  StepOutcome outcome;
  // doMove dereferences metaContext without a test of its own, so neither way of moving is taken
  // without attributes.
  if (headErr || !s.metaContext) {
    outcome.err = headErr ? headErr : Error::New("no source attributes");
  } else if (req.canRename && !isFolderKey(s.key)) {
    // Folder keys do not come here even if renaming is possible. They go to doMove, which writes
    // the folder at the destination and, in a file-system bucket, leaves the source folder in
    // place.
    outcome = doRename(barCh.get(), req);
  } else {
    outcome = doMove(barCh, vs, req);
  }
  return recordMoveRate(vs, outcome.err, costMillis(start), outcome.status, outcome.requestId, req,
                        recordMode);
}

// Decides for -u whether the object still has to be moved. Nothing returned means go on; an
// outcome means that the object is finished and reported here, because the caller then skips
// recordMoveRate.
std::optional<Outcome> MvCommand::checkCloudUrlIfChange(const Error& headErr, progress::SingleBarChan* barCh,
                                                        RecordMode recordMode, const std::string& vs,
                                                        const MoveRequestInput& input) {
  const auto& s = input.src;
  const auto& d = input.dst;
  if (headErr || !s.metaContext) {
    const int status = serviceStatus(headErr);
    // A definite answer such as 404 goes back to the normal path, where headErr is reported as the
    // failure of the move. A 408, a 503 or no status at all leaves the state of the source open,
    // so the object is given up as failed instead of being compared.
    if (status >= 300 && status <= 499 && status != 408) return std::nullopt;
    if (recordMode != RecordMode::Console) {
      reports_.failedLogger->doRecord(
          "%s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, n/a, error message [skip since the status of source "
          "is "
          "unknown], n/a",
          s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key);
    }
    if (recordMode != RecordMode::Report) {
      printf("zek://%s/%s%s --> zek://%s/%s, skip since the status of source is unknown", s.bucket, s.key, vs,
             d.bucket, d.key);
    }
    return Outcome::Failed;
  }
  auto client = getMainClient();
  if (!client) return std::nullopt;
  auto dstHead = getObjectMetadataByClient(d.bucket, d.key, "", *client, payer);
  // The empty version id asks for the current destination object. If it is missing or cannot be
  // read, nothing proves that the contents are equal, so the object is moved.
  if (!dstHead.ok() || !sameContent(*s.metaContext, *dstHead)) return std::nullopt;

  // The destination already holds this very object: the move completes by
  // deleting the source (a folder object of a file-system bucket stays for
  // the clean-up). Nothing was copied, so nothing is undone.
  if (!(isFolderKey(s.key) && input.isPosix)) {
    StepOutcome cleaned = cleanSource(vs, input, false, "");
    // The source could not be deleted, so the object is at both places and the move is not
    // complete. That counts as failed, not as skipped.
    if (cleaned.err) {
      if (recordMode != RecordMode::Console) {
        reports_.failedLogger->doRecord(
            "%s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, n/a, error message [%s], n/a", s.objectSizeStr,
            s.bucket, s.key, vs, d.bucket, d.key, cleaned.err.Text());
      }
      if (recordMode != RecordMode::Report) {
        printf("zek://%s/%s%s --> zek://%s/%s, %s", s.bucket, s.key, vs, d.bucket, d.key, cleaned.err.Text());
      }
      return Outcome::Failed;
    }
  }
  // A skipped object advances the bar by its full count, or the bar could not reach its end.
  if (barCh) barCh->Send64(s.count);
  if (recordMode != RecordMode::Console) {
    reports_.succeedLogger->doRecord(
        "%s, n/a, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, success message [skip since the source is not "
        "changed], n/a",
        s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key);
  }
  if (recordMode != RecordMode::Report) {
    printf("%s, zek://%s/%s%s --> zek://%s/%s, skip since the source is not changed", s.objectSizeStr,
           s.bucket, s.key, vs, d.bucket, d.key);
  }
  return Outcome::Skipped;
}

// Turns the result of the attribute lookup into an outcome and sends no request itself: a source
// that was found is Done, a failed lookup is Failed. The report line only says that the dry run is
// done; the error itself is logged through logError, and only when the mode includes the console.
Outcome MvCommand::moveDryRun(const std::string& vs, progress::SingleBarChan* barCh, RecordMode recordMode,
                              const Error& headErr, const MoveRequestInput& input) {
  const auto& s = input.src;
  const auto& d = input.dst;
  if (headErr) {
    if (recordMode != RecordMode::Console) {
      reports_.failedLogger->doRecord(
          "%s, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, n/a, error message [dry run done], n/a",
          s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key);
    }
    if (recordMode != RecordMode::Report) {
      logError(headErr, assist::Level::INFO,
               assist::Sprintf("\nMove dry run failed, zek://%s/%s%s --> zek://%s/%s", s.bucket, s.key, vs,
                               d.bucket, d.key));
    }
    return Outcome::Failed;
  }
  if (barCh) barCh->Send64(s.count);
  if (recordMode != RecordMode::Console) {
    reports_.succeedLogger->doRecord(
        "%s, n/a, zek://%s/%s%s --> zek://%s/%s, n/a, n/a, success message [dry run done], n/a",
        s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key);
  }
  if (recordMode != RecordMode::Report) {
    printf("\nMove dry run successfully, %s, zek://%s/%s%s --> zek://%s/%s", s.objectSizeStr, s.bucket, s.key,
           vs, d.bucket, d.key);
  }
  return Outcome::Done;
}

// Copies on the server and deletes the source only after the copy has succeeded, so a failed copy
// leaves the source untouched. On full success the status and request id are those of the copy; if
// the deletion fails, its error becomes the result.
MvCommand::StepOutcome MvCommand::doMove(std::shared_ptr<progress::SingleBarChan> barCh,
                                         const std::string& vs, const MoveRequestInput& input) {
  const auto& s = input.src;
  const auto& d = input.dst;
  const MetaContext& meta = *s.metaContext;
  ObjectJob job;
  job.object = {s.bucket, s.key, s.versionId};
  job.destination = {d.bucket, d.key, ""};
  job.metadata = d.metadata;
  job.acl = d.aclType;
  job.storageClass = d.storageClassType;
  // A pointer into the caller's request. It stays valid because input keeps the attributes alive
  // until copyOnServer has returned.
  job.planned = &meta;
  job.bar = std::move(barCh);
  const CopyOutcome copied = copyOnServer(par_.run(), job);
  StepOutcome outcome{copied.status, copied.requestId, copied.err};
  if (copied.err) return outcome;
  // The source folder of a file-system bucket may still hold objects that have not been moved, so
  // it is not deleted here.
  if (isFolderKey(s.key) && input.isPosix) return outcome;
  StepOutcome cleaned = cleanSource(vs, input, true, copied.versionId);
  if (cleaned.err) return cleaned;
  return outcome;
}

// Deletes the source and, if that is refused, takes back the copy made by this run. copiedNow
// tells whether there is such a copy: doMove passes true with the version the copy created, the -u
// check passes false because the destination was there before. The error of the source deletion is
// returned even if taking back the copy worked, since the object has not moved.
MvCommand::StepOutcome MvCommand::cleanSource(const std::string& vs, const MoveRequestInput& input,
                                              bool copiedNow, const std::string& copyVersionId) {
  const auto& s = input.src;
  const auto& d = input.dst;
  auto deleted = core_.requests().deleteObject(s.bucket, s.key, s.versionId);
  if (deleted.ok()) {
    assist::DoLog(assist::Level::INFO,
                  "Delete source key [%s] in the bucket [%s] successfully - request id [%s]", s.key, s.bucket,
                  *deleted);
    return {};
  }
  const ErrorInfo info = getErrorInfo(deleted.error());
  const std::string text = assist::Sprintf(
      "Delete source key [%s] in the bucket [%s] failed - status [%d] - error code [%s] - error message [%s] "
      "- "
      "request id [%s]",
      s.key, s.bucket, info.status, info.code, info.message, info.requestId);
  // Two forms of one warning are recorded: the bare text, and a line with the size and both keys.
  par_.recordWarnMessage(text, assist::Sprintf("%s, zek://%s/%s%s --> zek://%s/%s, warn message [%s]",
                                               s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key, text));
  // The service refused the deletion: the copy this run made is taken back,
  // so the object stays at one place. A destination this run did not write
  // is never touched.
  if (info.status >= 300 && copiedNow) {
    // Naming the version removes exactly the one this run wrote; older versions under the same key
    // stay.
    auto undone = core_.requests().deleteObject(d.bucket, d.key, copyVersionId);
    if (undone.ok()) {
      assist::DoLog(assist::Level::INFO,
                    "Delete destination key [%s] in the bucket [%s] successfully - request id [%s]", d.key,
                    d.bucket, *undone);
    } else {
      // If the copy cannot be taken back, the object remains at both places. This adds a second
      // warning but does not replace the error that is returned.
      const ErrorInfo undoInfo = getErrorInfo(undone.error());
      const std::string undoText = assist::Sprintf(
          "Delete destination key [%s] in the bucket [%s] failed - status [%d] - error code [%s] - error "
          "message [%s] - request id [%s]",
          d.key, d.bucket, undoInfo.status, undoInfo.code, undoInfo.message, undoInfo.requestId);
      par_.recordWarnMessage(
          undoText, assist::Sprintf("%s, zek://%s/%s%s --> zek://%s/%s, warn message [%s]", s.objectSizeStr,
                                    s.bucket, s.key, vs, d.bucket, d.key, undoText));
    }
  }
  return {info.status, info.requestId, deleted.error()};
}

// Moves the object with a single rename request, without copying data or deleting a source
// afterwards. It needs both keys in one bucket, which canRename ensures.
MvCommand::StepOutcome MvCommand::doRename(progress::SingleBarChan* barCh, const MoveRequestInput& input) {
  auto client = getMainClient();
  if (!client) return {0, "", Error::New("the storage client is not initialised")};
  zek::RenameFileInput rename;
  rename.Bucket = input.src.bucket;
  rename.Key = input.src.key;
  rename.NewObjectKey = input.dst.key;
  rename.RequestPayer = payer;
  auto first = client->RenameFile(rename);
  if (first.ok()) {
    if (barCh) barCh->Send(1);
    return {first->StatusCode, first->RequestId, Error()};
  }
  const size_t slash = input.dst.key.find('/');
  // A 404 can mean that a folder of the new key is missing. The folder request is followed by one
  // more rename and no further attempts; a key without a slash has no folder to create, so its 404
  // is final.
  if (slash != std::string::npos && serviceStatus(first.error()) == 404) {
    zek::NewFolderInput folder;
    folder.Bucket = input.dst.bucket;
    folder.Key = input.dst.key.substr(0, slash + 1);
    folder.RequestPayer = payer;
    auto made = client->NewFolder(folder);
    if (!made.ok()) {
      // Logged at debug level only, because the user is told about the rename error and not about
      // this attempt to repair it.
      doLogError(made.error(), assist::Level::DEBUG,
                 assist::Sprintf("Try to create new folder [%s] failed", folder.Key));
    } else {
      auto second = client->RenameFile(rename);
      if (second.ok()) {
        if (barCh) barCh->Send(1);
        return {second->StatusCode, second->RequestId, Error()};
      }
    }
  }
  // The first error is returned even if the second rename failed too. The status is left at 0
  // because recordMoveRate takes the details of a failure from the error itself.
  return {0, "", first.error()};
}

// Reports the end of a move according to the mode: Console writes no report line, Report prints no
// result, Both does the two. status and requestId are used for successes only; for a failure the
// values come from err.
Outcome MvCommand::recordMoveRate(const std::string& vs, const Error& err, int64_t cost, int status,
                                  const std::string& requestId, const MoveRequestInput& input,
                                  RecordMode recordMode) {
  const auto& s = input.src;
  const auto& d = input.dst;
  if (recordMode != RecordMode::Console) {
    if (err) {
      // The error details are fetched through checkAbort, which also gets the statuses 401 and
      // 405. This happens only when reports are written, so a Console run does not pass through
      // it.
      const ErrorInfo info = reports_.checkAbort(err, {401, 405});
      reports_.failedLogger->doRecord(
          "%s, zek://%s/%s%s --> zek://%s/%s, cost [%d], status [%d], error code [%s], error message [%s], "
          "request id [%s]",
          s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key, cost, info.status, info.code, info.message,
          info.requestId);
    } else {
      reports_.succeedLogger->doRecord(
          "%s, n/a, zek://%s/%s%s --> zek://%s/%s, cost [%d], status [%d], success message [move succeed], "
          "request id [%s]",
          s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key, cost, status, requestId);
    }
  }
  if (recordMode == RecordMode::Report) {
    // Costs are summed for Report runs only; the other modes show the cost of the object in its
    // own message.
    reports_.bookCost(cost);
  } else if (err) {
    logError(err, assist::Level::INFO,
             assist::Sprintf("\nMove failed, zek://%s/%s%s --> zek://%s/%s, cost [%d]", s.bucket, s.key, vs,
                             d.bucket, d.key, cost));
  } else {
    const std::string text = assist::Sprintf(
        "Move successfully, %s, zek://%s/%s%s --> zek://%s/%s, cost [%d], status [%d], request id [%s]",
        s.objectSizeStr, s.bucket, s.key, vs, d.bucket, d.key, cost, status, requestId);
    // The line break in front is for the console alone; the log gets the same text without it.
    printf("\n%s", text);
    assist::DoLog(assist::Level::DEBUG, "%s", text);
  }
  return err ? Outcome::Failed : Outcome::Done;
}

std::shared_ptr<Command> initMv() {
  return std::make_shared<MvCommand>();
}

}  // namespace command
