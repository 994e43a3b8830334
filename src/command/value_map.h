// Option words and the service values they stand for, byte-count texts,
// signed-URL pieces, the empty-folder test of downloads and the folder of
// the running program. The byte-count text and the timed file digest of the
// engine (engine/values.h) are included from here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "engine/host.h"
#include "engine/values.h"

namespace command {

using ValueMap = std::map<std::string, std::string>;

// Option word -> service value (v2 line unless named otherwise). Built once,
// never changed; lookups are exact (case counts).
const ValueMap& bucketAclTypeMap();
const ValueMap& objectAclTypeMap();
const ValueMap& storageClassTypeMap();
const ValueMap& fsStatusTypeMap();
const ValueMap& availableZoneTypeMap();
const ValueMap& restoreTierTypeMap();
const ValueMap& requestPayerTypeMap();
const ValueMap& bucketAclTypeMapV3();
const ValueMap& storageClassTypeMapV3();
// warm -> STANDARD_IA, cold -> GLACIER: older service names, read back only.
const ValueMap& storageClassNamesV3();
const ValueMap& fsStatusTypeMapV3();
const ValueMap& availableZoneTypeMapV3();
const ValueMap& restoreTierTypeMapV3();
const ValueMap& bucketPolicyMethodMap();

// Checks of option words: an empty word gives an empty value and is
// accepted; a known word gives its value; anything else prints the word with
// the possible values and is refused.
struct TypeCheck {
  std::string value;
  bool ok = false;
};
TypeCheck getBucketAclType(const std::string& word);
TypeCheck getObjectAclType(const std::string& word);
TypeCheck getStorageClassType(const std::string& word);
TypeCheck getAvailableZoneType(const std::string& word);
TypeCheck getRequestPayerType(const std::string& word);

// Service value -> option word, with a fallback for unknown values:
// "standard", "disabled" and "" respectively.
std::string transStorageClassType(const std::string& value);
std::string transFSStatusType(const std::string& value);
std::string transAvailableZoneType(const std::string& value);

// normalizeBytes (engine/values.h) with the setting humanReadableFormat as
// it stands now.
std::string normalizeBytes(int64_t count);
// The same by the -bf option: "" follows normalizeBytes, "raw" gives the
// decimal count, any other value the human-readable form.
std::string normalizeBytesByBytesFormat(const std::string& bytesFormat, int64_t count);

// The answer of a listing with -du.
void printResultWithDu(int64_t sum, const std::string& prefix, const std::string& bytesFormat);

// A URL split into its parts; the query keeps every value of each name.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string path;                                       // unescaped
  std::map<std::string, std::vector<std::string>> query;  // form-decoded
  // The first value of `name`, empty when there is none.
  std::string first(const std::string& name) const;
};
assist::Result<ParsedUrl> parseUrl(const std::string& text);

// Escapes a query component: unreserved characters stay, blank is "+",
// everything else %XX (upper-case hex).
std::string queryEscape(const std::string& text);

// The pieces of a signed URL for `key` under the same signature, to be
// joined without separator; see the sharing commands.
std::vector<std::string> constructCommonUrl(const ParsedUrl& signedUrl, const std::string& key);

// Whether a download would create a local path with an empty or blank folder
// name ("/", blanks, "/"). Uploads and copies are never tested; the setting
// `skipCheckEmptyFolder` "true" turns the test off.
bool checkEmptyFolder(const std::string& folder, const std::string& key, engine::RunKind mode);

// Reads a -meta text "name:value#name2:value2": items are split at every
// "#", each item at its first ":" (a value may hold ":", as an HTTP date
// does); the name must not be empty, the value may; a later name wins;
// nothing is trimmed. With `bareNames` an item without ":" is a name with an
// empty value; without, it is malformed. No value on a malformed text.
std::optional<std::map<std::string, std::string>> parseMetadata(const std::string& text, bool bareNames);

// The absolute folder of the running program, worked out once (a failure is
// logged and tried again at the next call).
std::string getCurrentDir();

}  // namespace command
