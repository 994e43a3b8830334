/*
 * Translates option words into the values sent to the service and back, formats sizes, and takes
 * apart and rebuilds URLs. Checks of option words go through one lookup over a table, and the way
 * back goes through one reverse search with a fallback. A parsed URL holds decoded parts, which
 * the builder of signed URLs escapes again. The tables are built on first use and stay constant;
 * the program's folder is cached behind a mutex.
 */
#include "command/value_map.h"

#include <re2/re2.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/log.h"
#include "assist/text.h"
#include "command/config_file.h"
#include "command/misc.h"

namespace command {

using assist::Error;

// The keys are the words a user types, the values what they are translated to. As a static local,
// the table lives until the program ends, so callers may keep the reference.
const ValueMap& bucketAclTypeMap() {
  static const ValueMap m = {
      {"private", "private"}, {"public-read", "public-read"}, {"public-read-write", "public-read-write"}};
  return m;
}
const ValueMap& objectAclTypeMap() {
  static const ValueMap m = {{"private", "private"},
                             {"public-read", "public-read"},
                             {"public-read-write", "public-read-write"},
                             {"bucket-owner-full-control", "bucket-owner-full-control"}};
  return m;
}
// The word and its value differ here: "warm" becomes STANDARD_IA and "cold" becomes GLACIER.
// transStorageClassType reads the same table backwards.
const ValueMap& storageClassTypeMap() {
  static const ValueMap m = {{"standard", "STANDARD"}, {"warm", "STANDARD_IA"}, {"cold", "GLACIER"}};
  return m;
}
const ValueMap& fsStatusTypeMap() {
  static const ValueMap m = {{"enabled", "Enabled"}, {"disabled", "Disabled"}};
  return m;
}
const ValueMap& availableZoneTypeMap() {
  static const ValueMap m = {{"multi-az", "3az"}};
  return m;
}
const ValueMap& restoreTierTypeMap() {
  static const ValueMap m = {{"standard", "Standard"}, {"expedited", "Expedited"}};
  return m;
}
const ValueMap& requestPayerTypeMap() {
  static const ValueMap m = {{"requester", "requester"}};
  return m;
}
// Returns the very same table as bucketAclTypeMap, so a change there affects both. The other V3
// functions that forward in this way behave alike.
const ValueMap& bucketAclTypeMapV3() {
  return bucketAclTypeMap();
}
// Takes the same words as storageClassTypeMap but gives WARM and COLD instead of STANDARD_IA and
// GLACIER.
const ValueMap& storageClassTypeMapV3() {
  static const ValueMap m = {{"standard", "STANDARD"}, {"warm", "WARM"}, {"cold", "COLD"}};
  return m;
}
// Holds the two words whose values differ between storageClassTypeMap and storageClassTypeMapV3.
// "standard" has no entry, being STANDARD in both.
const ValueMap& storageClassNamesV3() {
  static const ValueMap m = {{"warm", "STANDARD_IA"}, {"cold", "GLACIER"}};
  return m;
}
const ValueMap& fsStatusTypeMapV3() {
  return fsStatusTypeMap();
}
const ValueMap& availableZoneTypeMapV3() {
  return availableZoneTypeMap();
}
const ValueMap& restoreTierTypeMapV3() {
  return restoreTierTypeMap();
}
const ValueMap& bucketPolicyMethodMap() {
  static const ValueMap m = {{"put", "put"}, {"get", "get"}, {"delete", "delete"}};
  return m;
}

namespace {

// Looks the word up; the caller prints its own message for an unknown word.
bool lookup(const ValueMap& m, const std::string& word, TypeCheck* out) {
  // An empty word stands for an option that was not given: it is valid and maps to an empty value.
  // Callers therefore have to tell "valid" from "has a value".
  if (word.empty()) {
    *out = TypeCheck{"", true};
    return true;
  }
  auto it = m.find(word);
  if (it == m.end()) {
    *out = TypeCheck{"", false};
    return false;
  }
  *out = TypeCheck{it->second, true};
  return true;
}

// Searches by value, which the map cannot do directly, so it walks the entries; the tables are
// small. The fallback is returned for a value that no word maps to.
std::string reverseLookup(const ValueMap& m, const std::string& value, const std::string& fallback) {
  for (const auto& [word, mapped] : m) {
    if (mapped == value) return word;
  }
  return fallback;
}

}  // namespace

// Prints the error itself and still returns the result, so the caller has only to look at the flag
// and stop. The words in the message are written out by hand and must follow the table when it
// changes.
TypeCheck getBucketAclType(const std::string& word) {
  TypeCheck result;
  if (!lookup(bucketAclTypeMap(), word, &result)) {
    printf("Error: Invalid acl [%s], possible values are:[%s|%s|%s]", word, "private", "public-read",
           "public-read-write");
  }
  return result;
}

TypeCheck getObjectAclType(const std::string& word) {
  TypeCheck result;
  if (!lookup(objectAclTypeMap(), word, &result)) {
    printf("Error: Invalid acl [%s], possible values are:[%s|%s|%s|%s]", word, "private", "public-read",
           "public-read-write", "bucket-owner-full-control");
  }
  return result;
}

// "cold" gives GLACIER with the flag set; an unknown word gives an empty value with the flag
// cleared, after the message.
TypeCheck getStorageClassType(const std::string& word) {
  TypeCheck result;
  if (!lookup(storageClassTypeMap(), word, &result)) {
    printf("Error: Invalid sc [%s], possible values are:[%s|%s|%s]", word, "standard", "warm", "cold");
  }
  return result;
}

TypeCheck getAvailableZoneType(const std::string& word) {
  TypeCheck result;
  if (!lookup(availableZoneTypeMap(), word, &result)) {
    printf("Error: Invalid az [%s], possible values are:[%s]", word, "multi-az");
  }
  return result;
}

TypeCheck getRequestPayerType(const std::string& word) {
  TypeCheck result;
  if (!lookup(requestPayerTypeMap(), word, &result)) {
    printf("Error: Invalid payer [%s], possible values are:[%s]", word, "requester");
  }
  return result;
}

// Searches storageClassTypeMap alone: GLACIER gives "cold", while a value outside that table, such
// as WARM, gives "standard".
std::string transStorageClassType(const std::string& value) {
  return reverseLookup(storageClassTypeMap(), value, "standard");
}
// A value that is neither Enabled nor Disabled, including an empty one, reads as "disabled".
std::string transFSStatusType(const std::string& value) {
  return reverseLookup(fsStatusTypeMap(), value, "disabled");
}
// The empty fallback lets a caller see that the value has no word.
std::string transAvailableZoneType(const std::string& value) {
  return reverseLookup(availableZoneTypeMap(), value, "");
}

std::string normalizeBytes(int64_t count) {
  return engine::normalizeBytes(count, configTrue("humanReadableFormat"));
}

std::string normalizeBytesByBytesFormat(const std::string& bytesFormat, int64_t count) {
  // Without a format on the command line the configuration decides. Otherwise "raw" turns the
  // readable form off and any other word turns it on.
  if (bytesFormat.empty()) return normalizeBytes(count);
  return engine::normalizeBytes(count, bytesFormat != "raw");
}

void printResultWithDu(int64_t sum, const std::string& prefix, const std::string& bytesFormat) {
  printf("Remove the -du parameter to view more information");
  if (!prefix.empty()) {
    printf("[DU] Total prefix [%s] size: %s", prefix, normalizeBytesByBytesFormat(bytesFormat, sum));
  } else {
    printf("[DU] Total bucket size: %s", normalizeBytesByBytesFormat(bytesFormat, sum));
  }
}

// ---- URLs -----------------------------------------------------------------

std::string ParsedUrl::first(const std::string& name) const {
  auto it = query.find(name);
  // A missing parameter and one with an empty value both give an empty text, so the callers test
  // for emptiness, not for presence.
  if (it == query.end() || it->second.empty()) return "";
  return it->second.front();
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `form` also turns "+" into a blank.
assist::Result<std::string> unescape(std::string_view text, bool form) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%4" fails here because index 0 + 2 reaches
      // the size of 2.
      if (i + 2 >= text.size()) return Error::New(assist::Sprintf("invalid URL escape %q", text.substr(i)));
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Error::New(assist::Sprintf("invalid URL escape %q", text.substr(i, 3)));
      // For "%2F" the digits are 2 and 15, and 2 * 16 + 15 = 47 is the slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseMetadata(const std::string& text, bool bareNames) {
  std::map<std::string, std::string> out;
  for (const std::string& item : assist::Split(text, "#")) {
    const size_t colon = item.find(':');
    // One bad item rejects the whole text: an empty item, an empty name, or a name without a colon
    // unless bareNames allows it.
    if (colon == 0 || item.empty() || (colon == std::string::npos && !bareNames)) return std::nullopt;
    if (colon == std::string::npos) {
      out[item] = "";
    } else {
      // Only the first colon separates, so "b:x:y" stores "x:y" under "b". A name given twice
      // keeps its last value.
      out[item.substr(0, colon)] = item.substr(colon + 1);
    }
  }
  return out;
}

assist::Result<ParsedUrl> parseUrl(const std::string& text) {
  ParsedUrl url;
  std::string rest = text;
  // The fragment goes first, since a "?" or "/" behind the "#" belongs to it and must not be read
  // as a query or path.
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  const size_t schemeEnd = rest.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) {
    return Error::New(assist::Sprintf("parse %q: missing protocol scheme", text));
  }
  url.scheme = rest.substr(0, schemeEnd);
  rest = rest.substr(schemeEnd + 3);
  std::string query;
  // The query is cut off before the search for a slash, so that a slash inside a query value is
  // not mistaken for the start of the path.
  const size_t question = rest.find('?');
  if (question != std::string::npos) {
    query = rest.substr(question + 1);
    rest.resize(question);
  }
  const size_t slash = rest.find('/');
  // Without a slash the count is npos, so the whole rest becomes the host and the path stays
  // empty. A port remains part of the host.
  url.host = rest.substr(0, slash);
  if (slash != std::string::npos) {
    auto path = unescape(rest.substr(slash), false);
    if (!path.ok()) return Error::New(assist::Sprintf("parse %q: %s", text, path.error().Text()));
    url.path = *path;
  }
  size_t start = 0;
  // Splitting comes before decoding, so an escaped "&" or "=" inside a value does not separate
  // anything. For "a=1&b" the items are "a=1" and "b"; start then becomes 6, past the size of 5,
  // and the loop ends.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      // Only the first "=" separates, so a value ending in "==" keeps those characters. An item
      // without "=" gets an empty value.
      auto name = unescape(item.substr(0, eq), true);
      auto value = unescape(eq == std::string::npos ? "" : item.substr(eq + 1), true);
      // A pair with a broken escape is dropped silently, whereas a broken escape in the path fails
      // the whole URL. Repeated names keep their values in order.
      if (name.ok() && value.ok()) url.query[*name].push_back(*value);
    }
    start = end + 1;
  }
  return url;
}

std::string queryEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned because a shift of a negative char, as in UTF-8 text, would
  // give an index outside the digit table.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns the URL in pieces that the caller joins in order. The last one ends in "&", so further
// parameters can follow directly.
std::vector<std::string> constructCommonUrl(const ParsedUrl& signedUrl, const std::string& key) {
  std::vector<std::string> pieces;
  pieces.push_back(signedUrl.scheme);
  pieces.push_back("://");
  pieces.push_back(signedUrl.host);
  if (signedUrl.path.empty() || signedUrl.path == "/") {
    // A slash in the key is escaped, so the key stays one path segment: "dir/a.txt" becomes
    // "/dir%2Fa.txt?".
    pieces.push_back(assist::Sprintf("/%s?", queryEscape(key)));
  } else {
    pieces.push_back(assist::Sprintf("%s/%s?", signedUrl.path, queryEscape(key)));
  }
  auto item = [&](const std::string& name) {
    // parseUrl decoded the values, so they are escaped again: "ab+c=" becomes "ab%2Bc%3D". A
    // parameter that is missing is still written, with an empty value.
    pieces.push_back(assist::Sprintf("%s=%s&", name, queryEscape(signedUrl.first(name))));
  };
  item(signedUrl.first("AWSAccessKeyId").empty() ? "AccessKeyId" : "AWSAccessKeyId");
  // At most one token is passed on, the x-zek one taking precedence; without either, no token
  // parameter is written.
  if (!signedUrl.first("x-zek-security-token").empty()) {
    item("x-zek-security-token");
  } else if (!signedUrl.first("x-amz-security-token").empty()) {
    item("x-amz-security-token");
  }
  item("Policy");
  item("Signature");
  return pieces;
}

// ---- Files ----------------------------------------------------------------

bool checkEmptyFolder(const std::string& folder, const std::string& key, engine::RunKind mode) {
  // Matches two slashes with nothing or only white space between them. Folder "a/" with key "b"
  // gives "a//b" and matches; "a" with "b" does not. The pattern is compiled once.
  static const RE2 kEmptySegment("/\\s*/");
  if (configTrue("skipCheckEmptyFolder")) return false;
  // Returning false lets the key through: the test applies to downloads only, where the key
  // becomes part of a local path.
  if (mode != engine::RunKind::Download) return false;
  const std::string path = folder.empty() ? key : folder + "/" + key;
  return RE2::PartialMatch(path, kEmptySegment);
}

namespace {

// The first argument of the running process, as it was given.
std::string firstProcessArgument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel separates the arguments with zero bytes, so the first one ends at the first zero.
  // When the file cannot be read the text is empty, and so is the result.
  return all.substr(0, all.find('\0'));
}

}  // namespace

// Gives the folder of the program as named by its first argument, not the working directory. The
// result is returned by value, so no caller holds a reference to the cached text outside the lock.
std::string getCurrentDir() {
  static std::mutex mu;
  static std::string cached;
  std::lock_guard<std::mutex> lock(mu);
  if (!cached.empty()) return cached;
  const std::string program = assist::GetOsPath(firstProcessArgument());
  auto dir = assist::AbsPath(assist::DirName(program));
  if (!dir.ok()) {
    // A failure is not cached: the empty text makes the next call try again.
    assist::DoLog(assist::Level::WARN, "Get file absolute path failed, %s", dir.error().Text());
    return "";
  }
  cached = *dir;
  return cached;
}

}  // namespace command
