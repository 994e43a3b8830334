/*
 * Turns errors of the v3 client into records, log lines and console lines, and option words into
 * service values and back. The error helpers that build text first ask v3Error() for a service
 * error and fall back to the plain error text. The option helpers search a v3 table through
 * lookupWord() or wordOf(), and the listing functions hand the shared printers the v3 texts. A
 * command that can run on either line goes through the helpers ending in "On", which choose by a
 * flag.
 */
#include "command/base_v3.h"

#include "assist/gofmt.h"
#include "command/command.h"

namespace command {

using engine::ErrorInfo;
using engine::ErrorInfoFunc;
using engine::getErrorInfo;

using assist::Error;

using engine::cleanServiceMessage;
using engine::consoleLineText;
using engine::ErrorWrapper;
using engine::SkipError;

namespace {

// The service error of the v3 line, or null: each line's helpers know only
// their own line's error.
const zekv3::ZekError* v3Error(const Error& err) {
  // The error is tested first, so "no error" and "not a v3 service error" both come back as null.
  // Callers that must tell them apart test `err` themselves.
  return err ? err.As<zekv3::ZekError>() : nullptr;
}

// The verdict is returned and also stored in `out->ok`. An empty word is accepted with an empty
// value, so an option that was not given passes; an unknown word leaves the value empty and `ok`
// false.
bool lookupWord(const ValueMap& m, const std::string& word, TypeCheck* out) {
  *out = TypeCheck{"", true};
  if (word.empty()) return true;
  auto it = m.find(word);
  if (it == m.end()) {
    out->ok = false;
    return false;
  }
  out->value = it->second;
  return true;
}

// The tables are keyed by word, so the way back is a scan over the values. If two words share a
// value, the first in the map's order wins; an empty result means that no word was found.
std::string wordOf(const ValueMap& m, const std::string& value) {
  for (const auto& [word, mapped] : m) {
    if (mapped == value) return word;
  }
  return "";
}

}  // namespace

ErrorInfo getErrorInfoNew(const Error& err) {
  ErrorInfo info;
  if (!err) return info;
  if (const auto* service = v3Error(err)) {
    info.status = service->StatusCode;
    info.code = service->Code;
    // Copied as received, whereas the log and print helpers below pass the message through
    // cleanServiceMessage() first.
    info.message = service->Message;
    info.requestId = service->RequestId;
  } else if (const auto* wrapped = err.As<ErrorWrapper>()) {
    // Status and code keep the defaults of ErrorInfo here, because only the text and the request
    // id are taken from the wrapper.
    info.message = wrapped->Text();
    info.requestId = wrapped->requestId;
  } else {
    info.message = err.Text();
  }
  return info;
}

std::pair<std::string, std::string> doLogErrorNew(const Error& err, assist::Level level,
                                                  const std::string& message) {
  std::string text = message;
  std::string requestId;
  if (const auto* service = v3Error(err)) {
    text += assist::Sprintf(", status [%d], error code [%s], error message [%s], request id [%s]",
                            service->StatusCode, service->Code, cleanServiceMessage(service->Message),
                            service->RequestId);
    requestId = service->RequestId;
  } else if (err) {
    text += assist::Sprintf(", error [%s]", err.Text());
  }
  // The line is an argument of "%s" and not the format itself, so a percent sign in a service
  // message is not read as a directive.
  assist::DoLog(level, "%s", text);
  return {requestId, text};
}

std::string logErrorNew(const Error& err, assist::Level level, const std::string& message) {
  auto [requestId, text] = doLogErrorNew(err, level, message);
  // Only the console copy passes through consoleLineText(); the log entry is already written with
  // the text as built.
  printf(std::string_view(consoleLineText(text)));
  return requestId;
}

void printErrorNew(const Error& err) {
  if (!err || err.Is(SkipError)) return;
  if (const auto* service = v3Error(err)) {
    printf("Error: Status [%d], error code [%s], error message [%s], request id [%s]", service->StatusCode,
           service->Code, cleanServiceMessage(service->Message), service->RequestId);
    return;
  }
  printf("Error: %s", err.Text());
}

std::string logErrorOn(bool newVersion, const Error& err, assist::Level level, const std::string& message) {
  return newVersion ? logErrorNew(err, level, message) : logError(err, level, message);
}

void printErrorOn(bool newVersion, const Error& err) {
  if (newVersion) {
    printErrorNew(err);
  } else {
    printError(err);
  }
}

ErrorInfoFunc errorInfoOn(bool newVersion) {
  return newVersion ? getErrorInfoNew : getErrorInfo;
}

TypeCheck getBucketAclTypeNew(const std::string& word) {
  TypeCheck result;
  // The message is printed here, so a caller needs to test just `ok`. The printed words are
  // spelled out apart from the table and must be changed together with it.
  if (!lookupWord(bucketAclTypeMapV3(), word, &result)) {
    printf("Error: Invalid acl [%s], possible values are:[%s|%s|%s]", word, "private", "public-read",
           "public-read-write");
  }
  return result;
}

TypeCheck getStorageClassTypeNew(const std::string& word) {
  TypeCheck result;
  if (!lookupWord(storageClassTypeMapV3(), word, &result)) {
    printf("Error: Invalid sc [%s], possible values are:[%s|%s|%s]", word, "standard", "warm", "cold");
  }
  return result;
}

TypeCheck getAvailableZoneTypeNew(const std::string& word) {
  TypeCheck result;
  if (!lookupWord(availableZoneTypeMapV3(), word, &result)) {
    printf("Error: Invalid az [%s], possible values are:[%s]", word, "multi-az");
  }
  return result;
}

std::string transStorageClassTypeNew(const std::string& value) {
  if (value.empty()) return "standard";
  std::string word = wordOf(storageClassTypeMapV3(), value);
  // The second table is searched only when the option words have no match, which lets the older
  // class names resolve too. A value found in neither table ends as "standard".
  if (word.empty()) word = wordOf(storageClassNamesV3(), value);
  return word.empty() ? "standard" : word;
}

std::string transFSStatusTypeNew(const std::string& value) {
  std::string word = wordOf(fsStatusTypeMapV3(), value);
  // A status without a word in the table, an unknown one included, reads as "disabled".
  return word.empty() ? "disabled" : word;
}

std::vector<zekv3::extensionHeaders> payerExtensions(const std::string& payer) {
  if (payer.empty()) return {};
  return {zekv3::WithReqPaymentHeader(payer)};
}

const ListingTexts& listingTextsV3() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The values are matched to the fields of ListingTexts by position; the last is the
  // function that turns a storage class into its word.
  static const ListingTexts kTexts{"Next marker is: %s",          "Total size of prefix [%s] is: %s",
                                   "Total size of bucket is: %s", "Versioning file number: %d",
                                   "DeleteMarker number: %d",     transStorageClassTypeNew};
  return kTexts;
}

ObjectsResult getObjectsResultNew(const zekv3::ListObjectsOutput& page) {
  return getObjectsResult(page);
}

VersionsResult getVersionsResultNew(const zekv3::ListVersionsOutput& page) {
  return getVersionsResult(page);
}

int64_t printObjectsWithFormatNew(const std::string& bucket, const std::string& bytesFormat,
                                  const std::vector<zek::Content>& objects, int64_t startSum,
                                  const std::string& format) {
  ConsoleBuffer out;
  // The objects are zek::Content on this line as well, which lets one table printer serve both
  // lines; the differences travel in listingTextsV3().
  return printObjectsTable(out, listingTextsV3(), bucket, bytesFormat, objects, startSum, format);
}

void printListObjectsResultNew(const std::vector<std::string>& folders,
                               const std::vector<zek::Content>& objects, bool shortFormat, bool dir,
                               const std::string& format, const std::string& bucket,
                               const std::string& prefix, const std::string& nextMarker,
                               const std::string& bytesFormat) {
  ConsoleBuffer out;
  printObjectsListing(out, listingTextsV3(), folders, objects, shortFormat, dir, format, bucket, prefix,
                      nextMarker, bytesFormat);
}

}  // namespace command
