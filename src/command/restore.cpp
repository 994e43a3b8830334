/*
 * Checks the restore options and asks the service, through the v2 or v3 client line, to make
 * archived entries readable. Control enters at action, which lets the recursion part choose
 * between a single object and a prefix. Both ways end in restoreObject, which builds the request
 * and leaves timing, report lines and the abort rule to the report part. A prefix run lists first
 * and drops entries that are not archived before they become jobs. checkOptions has to run before
 * a request is built, because it fills the tier value that the requests carry.
 */
#include "command/restore.h"

#include <chrono>

#include "assist/gofmt.h"
#include "assist/log.h"
#include "command/base_v3.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/result.h"
#include "command/value_map.h"
#include "zek/client.h"

namespace command {

using assist::Error;
using assist::ExecutedError;

using engine::RecordMode;

namespace {

constexpr char kActionName[] = "restore";

}  // namespace

// The flag is fixed for the life of the command and picks the client, the tier table, the archived
// classes and the listing functions together, so these cannot end up on different lines.
RestoreCommand::RestoreCommand(bool newVersion) : newVersion_(newVersion) {
  key = "restore";
  usage = std::string("cloud_url [options...]");
  description = "restore objects in a bucket to be readable";
  std::tie(constraints_, globals_) = getFeatureConstrains(key);
}

void RestoreCommand::define() {
  rec_.init();
  defineOptions(*flagSet, {&reports_, &rec_},
                {Option::Recursive, Option::Force, Option::ForceRecord, Option::Jobs, Option::Out});
  definePayer(*flagSet, *this, globals_);
  flagSet->Bool("v", &version, false);
  flagSet->Int("d", &days, 1);
  // The default is the typed form, not the service value; checkOptions translates it like a value
  // from the user.
  flagSet->String("t", &tier, "expedited");
  defineVersionId(*flagSet, versionId);
}

void RestoreCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  std::string tail;
  if (switchOn(globals_, "refreshAKSK")) tail += " [-i=xxx] [-k=xxx] [-token=xxx] [-e=xxx]";
  if (switchOn(globals_, "payer")) tail += " [-payer=xxx]";
  printer.Printf("Summary:");
  // The "%2s" with an empty string gives the indent of two blanks. This printf takes std::string
  // arguments, so it is not the one of the C library.
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  printf("");
  printer.Printf("Syntax 1:");
  printf("%2s%s", "",
         "zektool restore zek://bucket/key [-d=1] [-t=xxx] [-versionId=xxx] [-fr] [-o=xxx] [-config=xxx]" +
             tail);
  printf("");
  printer.Printf("Syntax 2:");
  printf("%2s%s", "",
         "zektool restore zek://bucket/[prefix] -r [-f] [-v] [-d=1] [-t=xxx] [-o=xxx] [-j=1] [-config=xxx]" +
             tail);
  printf("");
  printer.Printf("Options:");
  const auto entry = [&](const std::string& option, const std::string& text) {
    printOptionEntry(printer, option, text);
  };
  entry("-r", "batch restore objects by prefix");
  entry("-f", "force mode, the progress will not be suspended while an object is to be restored");
  entry("-fr", "force to generate the record files when restoring one object");
  entry("-v", "restore versions of objects by prefix");
  entry("-d=1",
        "retention period of each restored object, in days. the range is [1, 30] and the default value is 1");
  entry("-j=1",
        "the maximum number of concurrent restore jobs, the default value can be set in the config file");
  entry("-versionId=xxx", "the version ID of the object to be restored");
  entry("-t=xxx", "option for restoring objects, possible values are [standard|expedited]");
  entry("-o=xxx", "the output dir, used to record the restore results");
  entry("-config=xxx", "the path to the custom config file when running this command");
  if (switchOn(globals_, "refreshAKSK")) {
    entry("-e=xxx", "endpoint");
    entry("-i=xxx", "access key ID");
    entry("-k=xxx", "security key ID");
    entry("-token=xxx", "security token");
  }
  commandRequestPayerHelp(printer, globals_);
}

// Prints the reason and returns false on a bad option, before a request goes out. Both ends of the
// range are accepted: 1 and 30 pass, 0 and 31 do not.
bool RestoreCommand::checkOptions() {
  if (days < 1 || days > 30) {
    printf("Error: Invalid d [%d], the range is [1, 30]", days);
    return false;
  }
  // Cleared first, so that an empty -t leaves no tier in the request and a value from an earlier
  // check cannot stay behind.
  mappedTier_.clear();
  if (!tier.empty()) {
    // The two lines have their own tables, so the same typed word may map to a different service
    // value; the lookup is exact, so upper and lower case matter.
    const ValueMap& table = newVersion_ ? restoreTierTypeMapV3() : restoreTierTypeMap();
    auto it = table.find(tier);
    if (it == table.end()) {
      printf("Error: Invalid t [%s], possible values are [standard|expedited]", tier);
      return false;
    }
    mappedTier_ = it->second;
  }
  return getRequestPayerType(payer).ok;
}

// COLD counts as archived on the v3 line alone; on the v2 line an entry of that class is skipped
// by a recursive run. A single object is not checked against this and its request goes out
// whatever its class.
bool RestoreCommand::isArchived(const std::string& storageClass) const {
  if (storageClass == "GLACIER") return true;
  return newVersion_ && storageClass == "COLD";
}

assist::TimePoint RestoreCommand::recordStartFunc() {
  return reports_.recordStartObjects("version id");
}

bool RestoreCommand::restoreObject(const std::string& bucket, const std::string& objectKey,
                                   const std::string& objectVersionId, RecordMode mode) {
  // Captures the parameters by reference, so it must not be kept beyond this call. A missing
  // client becomes an ordinary error and takes the same path as a refused request, report line
  // included.
  auto request = [&](int* statusCode) -> ReportFiles::ActionResult {
    if (newVersion_) {
      zekv3::ZekClient client = getMainClientV3();
      if (!client) return {"", Error::New("the storage client is not initialised")};
      zekv3::RestoreObjectInput input;
      input.Bucket = bucket;
      input.Key = objectKey;
      input.VersionId = objectVersionId;
      input.Days = days;
      input.Tier = mappedTier_;
      return reports_.replyOf(client.RestoreObject(input, payerExtensions(payer)), statusCode);
    }
    auto client = getMainClient();
    if (!client) return {"", Error::New("the storage client is not initialised")};
    zek::RestoreObjectInput input;
    input.Bucket = bucket;
    input.Key = objectKey;
    input.VersionId = objectVersionId;
    input.Days = days;
    input.Tier = mappedTier_;
    input.RequestPayer = payer;
    return reports_.replyOf(client->RestoreObject(input), statusCode);
  };
  // On failure the status text and level are left to logErrorOn; on success the same line goes to
  // the console and, at DEBUG, to the log.
  auto printCallback = [&](int64_t cost, const std::string& requestId, const Error& err) {
    const std::string object = reports_.objectText(objectKey, objectVersionId);
    if (err) {
      logErrorOn(newVersion_, err, assist::Level::INFO,
                 assist::Sprintf("Start to restore %s in the bucket [%s] failed, cost [%d] ms", object,
                                 bucket, cost));
      return;
    }
    const std::string line =
        assist::Sprintf("Start to restore %s in the bucket [%s] successfully, cost [%d] ms, request id [%s]",
                        object, bucket, cost, requestId);
    // The console line of an object (not of a version) ends with one blank;
    // the log line does not.
    printf("%s", objectVersionId.empty() ? line + " " : line);
    assist::DoLog(assist::Level::DEBUG, "%s", line);
  };
  return reports_.objectAction(mode, bucket, objectKey, reports_.versionField(objectVersionId), request,
                               errorInfoOn(newVersion_), printCallback);
}

ListResult RestoreCommand::submitRestoreTask(const std::string& bucket, const std::string& prefix,
                                             concurrent::Pool& pool, progress::SingleBarChan* bar) {
  // The jobs run on the pool and may start after this function has returned, so the actions
  // capture nothing but the command and get bucket, key and version as arguments.
  auto objectAction = [this](const std::string& b, const std::string& k) {
    return restoreObject(b, k, "", RecordMode::Report);
  };
  auto versionAction = [this](const std::string& b, const std::string& k, const std::string& v) {
    return restoreObject(b, k, v, RecordMode::Report);
  };
  // The listing asks what to skip, hence the negation: a GLACIER entry gives false and becomes a
  // job, a STANDARD entry gives true and is passed over.
  auto skipContent = [this](const zek::Content& content) { return !isArchived(content.StorageClass); };
  auto skipVersion = [this](const zek::Version& entry) { return !isArchived(entry.StorageClass); };
  if (newVersion_) {
    if (version) {
      return rec_.submitListVersionsTaskNew(bucket, prefix, kActionName, pool, bar, versionAction,
                                            skipVersion, nullptr, false);
    }
    return rec_.submitListObjectsTaskNew(bucket, prefix, kActionName, pool, bar, objectAction, skipContent);
  }
  if (version) {
    return rec_.submitListVersionsTask(bucket, prefix, kActionName, pool, bar, versionAction, skipVersion,
                                       nullptr, false);
  }
  return rec_.submitListObjectsTask(bucket, prefix, kActionName, pool, bar, objectAction, skipContent);
}

Error RestoreCommand::restoreObjects(const std::string& bucket, const std::string& prefix) {
  // The lambdas refer to the caller's bucket and prefix, so the recursive run has to be over
  // before this function returns.
  return rec_.recursiveAction(
      bucket, prefix,
      [this, &bucket, &prefix](concurrent::Pool& pool, progress::SingleBarChan* bar) {
        return submitRestoreTask(bucket, prefix, pool, bar);
      },
      [this, &bucket](const Error& err) {
        logErrorOn(newVersion_, err, assist::Level::ERROR,
                   assist::Sprintf("\nList objects in the bucket [%s] to restore failed", bucket));
      },
      [this] { return recordStartFunc(); }, true);
}

Error RestoreCommand::action() {
  auto keyCheck = [this](const std::string&) { return checkOptions(); };
  auto single = [this](const std::string& bucket, const std::string& objectKey, RecordMode mode) -> Error {
    // The failure was already printed or recorded by restoreObject, so the caller gets the general
    // ExecutedError instead of the error itself.
    return restoreObject(bucket, objectKey, versionId, mode) ? Error() : ExecutedError;
  };
  auto prefixAction = [this](const std::string& bucket, const std::string& prefix) {
    return restoreObjects(bucket, prefix);
  };
  auto startRecord = [this] { return recordStartFunc(); };
  // The two null arguments stand where rm passes its bucket action and its confirmation question;
  // restore has neither. checkOptions goes in as the key check and ignores the key it is given.
  if (newVersion_) return rec_.chooseActionNew(keyCheck, nullptr, nullptr, single, prefixAction, startRecord);
  return rec_.chooseAction(keyCheck, nullptr, nullptr, single, prefixAction, startRecord);
}

std::shared_ptr<Command> initRestore() {
  return std::make_shared<RestoreCommand>(false);
}
std::shared_ptr<Command> initRestoreNew() {
  return std::make_shared<RestoreCommand>(true);
}

}  // namespace command
