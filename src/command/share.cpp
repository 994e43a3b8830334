/*
 * Turns an access URL into an encrypted token and back, and derives from an opened share the URLs
 * used to request, list and display its objects. Reading goes in one line: the code text is cut
 * down to its token, the token is decrypted under the key prefix plus access code, and the plain
 * text must then parse as a signed http(s) URL before its prefix is taken as the authorized one.
 * ShareDownload works on that parsed URL: it builds a SignedSource for a key and hands it to the
 * download engine on the command's own run. Decoding failures share one error, and URLs are logged
 * without their query.
 */
#include "command/share.h"

#include <re2/re2.h>

#include <cctype>
#include <climits>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "assist/base64.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/build_values.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/options.h"
#include "encrypt/aes.h"
#include "engine/download.h"
#include "progress/context.h"

namespace command {

using engine::Question;

using assist::Error;
using assist::ExecutedError;

using engine::ObjectJob;
using engine::Outcome;
using engine::RecordMode;
using engine::SignedSource;

namespace {

Error invalidCode() {
  return Error::New(kInvalidShareCode);
}

// An empty configured value counts as unset, so a setting cannot be used to force an empty key
// prefix or IV.
std::string settingOr(const std::string& name, const std::string& builtIn) {
  std::string value = configGet(name);
  return value.empty() ? builtIn : value;
}

}  // namespace

std::string shareKeyPrefixValue() {
  return settingOr("shareKeyPrefix", shareKeyPrefix());
}
std::string shareIvValue() {
  return settingOr("shareIv", shareIv());
}
std::string shareServerValue() {
  const std::string value = configGet("shareServerUrl");
  if (value.empty()) return shareConsoleUrl();
  // A bare host name gets the https scheme put in front; the built-in address above is returned as
  // it stands.
  return assist::HasPrefix(value, "https://") ? value : "https://" + value;
}

assist::Result<std::string> encodeShareToken(const std::string& accessUrl, const std::string& accessCode,
                                             const std::string& keyPrefix, const std::string& iv) {
  // The Base64 step comes before encryption and decodeShareToken undoes the two in reverse, so
  // both functions must change together, including the order in which key prefix and access code
  // are joined.
  return encrypt::AesEncrypt(assist::Base64Encode(accessUrl), keyPrefix + accessCode, iv);
}

assist::Result<std::string> decodeShareToken(const std::string& token, const std::string& accessCode,
                                             const std::string& keyPrefix, const std::string& iv) {
  auto plain = encrypt::AesDecrypt(token, keyPrefix + accessCode, iv);
  if (!plain.ok()) return invalidCode();
  // A wrong key can by chance leave padding that looks valid, so a successful decryption proves
  // little. The plain text must also be Base64 of a usable access URL before the share counts as
  // opened.
  auto url = assist::Base64Decode(*plain);
  if (!url.ok() || url->empty()) return invalidCode();
  if (!parseAccessUrl(*url).ok()) return invalidCode();
  return *url;
}

std::string extractShareToken(const std::string& code) {
  // The "?" after ".+" makes the match lazy and does not stand for the question mark of the URL:
  // the first "token=" after "http" wins. As "." stops at a newline, the capture ends with the
  // line.
  static const RE2 kInCode("http.+?token=(.+)");
  static const RE2 kInResult("^Authorization Code:\\n\\?token=(.*)\\n\\nAccess Code:");
  std::string token;
  if (RE2::PartialMatch(code, kInCode, &token)) return token;
  if (assist::HasPrefix(code, "token=")) return code.substr(6);
  if (assist::HasPrefix(code, "?token=")) return code.substr(7);
  if (RE2::PartialMatch(code, kInResult, &token)) return token;
  // A bare token matches none of the forms above and passes through unchanged; whether it really
  // is one shows only when it is decrypted.
  return code;
}

assist::Result<ParsedUrl> parseAccessUrl(const std::string& text) {
  auto url = parseUrl(text);
  if (!url.ok()) return invalidCode();
  // Lower-cased for the comparison alone; the returned URL keeps the scheme as parseUrl delivered
  // it.
  const std::string scheme = assist::ToLower(url->scheme);
  if ((scheme != "http" && scheme != "https") || url->host.empty() || url->first("Signature").empty()) {
    return invalidCode();
  }
  for (char c : url->host) {
    // An "@" would mean user info left in the host, so the name read first would not be the server
    // contacted. The cast is needed because isspace is undefined for negative values, which bytes
    // above 0x7F are where char is signed.
    if (c == '@' || std::isspace(static_cast<unsigned char>(c))) return invalidCode();
  }
  return url;
}

std::string sharePolicy(const std::string& expiration, const std::string& bucket, const std::string& prefix) {
  // dump() of a string gives it quoted and escaped; ordinary names come out
  // byte for byte as they are.
  const auto quoted = [](const std::string& text) {
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // on a bucket or prefix with stray bytes.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // The expiration goes in without escaping, unlike the bucket and prefix, so callers must pass
  // text free of quotes and backslashes.
  std::string policy = assist::Sprintf("{\"expiration\":\"%s\",", expiration);
  policy += "\"conditions\":[";
  policy += "{\"bucket\":" + quoted(bucket) + "}";
  // Bucket b with prefix a/ gives the conditions [{"bucket":"b"},["starts-with", "$key", "a/"]].
  // With an empty prefix the second condition is left out and the policy covers the whole bucket.
  if (!prefix.empty()) policy += ",[\"starts-with\", \"$key\", " + quoted(prefix) + "]";
  policy += "]}";
  return policy;
}

assist::Result<int64_t> parseValidityPeriod(const std::string& text) {
  const std::string lower = assist::ToLower(text);
  struct Unit {
    const char* suffix;
    int64_t seconds;
  };
  // The suffixes all end in different letters, so at most one can match and the order is free:
  // "5min" ends in "n" and is not taken for months. "2w" becomes 2 x 604800 = 1209600 seconds,
  // while "90" matches nothing and stays 90 with unit 1.
  static const Unit kUnits[] = {{"m", 2592000}, {"w", 604800}, {"d", 86400},
                                {"h", 3600},    {"min", 60},   {"s", 1}};
  std::string number = lower;
  int64_t unit = 1;
  for (const Unit& u : kUnits) {
    if (lower.ends_with(u.suffix)) {
      number = lower.substr(0, lower.size() - std::string(u.suffix).size());
      unit = u.seconds;
      break;
    }
  }
  const assist::ParsedInt64 parsed = assist::ParseInt64(number);
  if (!parsed.ok()) {
    return Error::New(
        assist::Sprintf("Invalid validity period [%s], strconv.ParseInt: %s", text, parsed.err.Text()));
  }
  if (parsed.value <= 0) {
    return Error::New(assist::Sprintf("Invalid validity period [%s], the value must greater than 0", text));
  }
  int64_t seconds = 0;
  // The number alone may fit where the product does not: 4000000000000m is 4 x 10^12 x 2592000,
  // about 1.04 x 10^19, beyond the 9.22 x 10^18 an int64 can hold.
  if (__builtin_mul_overflow(parsed.value, unit, &seconds)) {
    return Error::New(assist::Sprintf(
        "Invalid validity period [%s], strconv.ParseInt: parsing \"%s\": value out of range", text, number));
  }
  return seconds;
}

std::string validUntilText(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[96];
  // "GMT" is literal text here and %z carries the real offset, so the clock time shown is local:
  // in a zone eight hours ahead the text ends in "GMT +0800". strftime returns 0 when the buffer
  // is too small, which would give an empty string.
  const size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT %z", &local);
  return std::string(buf, n);
}

std::string plainUrlText(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed.ok()) {
    // Text that does not parse may still carry a signature, so it is cut at the first "?" or "#"
    // rather than returned whole.
    const size_t cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
  }
  std::string host = parsed->host;
  // Searching from the right drops everything up to the last "@", so user info that itself
  // contains an "@" goes too.
  const size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  return parsed->scheme + "://" + host + parsed->path;
}

std::string escapeKeyForPath(const std::string& key) {
  std::string out;
  // Relies on queryEscape writing a blank as "+" and a real plus sign in another form; otherwise
  // the two could not be told apart here.
  for (char c : queryEscape(key)) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

std::string objectRequestUrl(const ParsedUrl& access, const std::string& key) {
  // The key is left empty because its piece is overwritten next. This needs constructCommonUrl to
  // return at least four pieces, with the path at index 3 and the query members after it. Access
  // path /b and key "a c" make that piece "/b/a%20c?".
  std::vector<std::string> pieces = constructCommonUrl(access, "");
  // The fourth piece is the path with the key; the key goes in escaped for
  // a path.
  pieces[3] =
      (access.path.empty() || access.path == "/" ? "/" : access.path + "/") + escapeKeyForPath(key) + "?";
  std::string url = assist::Join(pieces, "");
  // The common URL ends in "&" so that a listing can append members; an object request adds none.
  if (url.ends_with("&")) url.pop_back();
  return url;
}

namespace {
// scheme://host and the access URL's path: the bucket on a path-style
// endpoint, nothing on a virtual host. No trailing "/".
std::string displayRoot(const ParsedUrl& access) {
  std::string root = access.scheme + "://" + access.host;
  if (!access.path.empty() && access.path != "/") {
    root += access.path;
    if (root.ends_with("/")) root.pop_back();
  }
  return root;
}
}  // namespace

std::string objectDisplayUrl(const ParsedUrl& access, const std::string& key) {
  return displayRoot(access) + "/" + key;
}

std::string listingDisplayUrl(const ParsedUrl& access, const std::string& prefix) {
  return displayRoot(access) + (prefix.empty() ? "" : "/?prefix=" + prefix);
}

std::string listRequestBase(const ParsedUrl& access) {
  return assist::Join(constructCommonUrl(access, ""), "");
}

// --- reading a share code -----------------------------------------------------

void printAuthorizedPrefix(const std::string& prefix) {
  if (prefix.empty()) {
    printf("The authorized prefix is empty, all the content of bucket can be accessed");
  } else {
    printf("The authorized prefix is [%s]", prefix);
  }
  printf("");
}

assist::Result<std::string> checkAuthorizationAndAccess(const std::string& code, const std::string& ac) {
  // Checked before a file is opened or a token decrypted, so a mistyped access code is reported by
  // its length and not as the general decoding error. The 6 in the message is written out and must
  // follow kAccessCodeLength.
  if (ac.size() != kAccessCodeLength) {
    return Error::New(assist::Sprintf("Invalid access code, the length [%d] does not equal to 6",
                                      static_cast<int64_t>(ac.size())));
  }
  std::string text = code;
  if (assist::HasPrefix(code, "file://")) {
    const std::string path = code.substr(7);
    std::ifstream in(path, std::ios::binary);
    if (!in) return assist::MakeOsError("open", path, errno);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return assist::MakeOsError("read", path, errno);
    // Matters for a file that holds a bare token: extractShareToken returns such text whole, so a
    // final newline would otherwise reach the decryption.
    text = assist::TrimSpace(content.str());
  }
  auto url = decodeShareToken(extractShareToken(text), ac, shareKeyPrefixValue(), shareIvValue());
  if (!url.ok()) return url.error();
  assist::DoLog(assist::Level::INFO, "The access url from authorization code and access code is [%s]",
                plainUrlText(*url));
  return url;
}

ShareAccess prepareShareAccess(const DefaultCommand& cmd, const std::string& accessCode,
                               const std::string& code, const std::vector<std::string>& rest) {
  ShareAccess out;
  // Must come before accessCode is read. ShareDownload passes its own member by reference, the
  // variable the -ac flag writes to, and parsing `rest` here is what fills it; a parameter taken
  // by value would still be empty and ask the user needlessly.
  if (Error err = cmd.checkArgs(rest)) {
    out.err = err;
    return out;
  }
  std::string ac = accessCode;
  if (ac.empty()) {
    auto typed = getSecretInput(Question("Please input your access code:"));
    if (!typed.ok()) {
      out.err = typed.error();
      return out;
    }
    ac = *typed;
  }
  auto text = checkAuthorizationAndAccess(code, ac);
  if (!text.ok()) {
    out.err = text.error();
    return out;
  }
  auto url = parseAccessUrl(*text);
  if (!url.ok()) {
    out.err = url.error();
    return out;
  }
  out.url = *url;
  out.prefix = out.url.first("prefix");
  printAuthorizedPrefix(out.prefix);
  return out;
}

// --- ShareCommand -------------------------------------------------------------

void ShareDownload::initShare() {
  par_.init();
  frame_.flagSet->String("ac", &accessCode, "");
}

void ShareDownload::defineDownloadOptions() {
  // The null second slot is the place of the Recursion part, so an option added to this list must
  // not need it.
  defineOptions(*frame_.flagSet, {&reports_, nullptr, &par_},
                {Option::DryRun, Option::VerifyLength, Option::VerifyMd5, Option::ForceRecord, Option::Update,
                 Option::Parallel, Option::Threshold, Option::PartSize, Option::CheckpointDir, Option::Out,
                 Option::TempFileDir});
}

SignedSource ShareDownload::signedSource(const ParsedUrl& access, const std::string& objectKey) const {
  SignedSource source;
  source.url = objectRequestUrl(access, objectKey);
  source.display = objectDisplayUrl(access, objectKey);
  assist::DoLog(assist::Level::INFO, "The common url for getting object is [%s]", plainUrlText(source.url));
  return source;
}

Error ShareDownload::downloadSingle(const SignedSource& source, const std::string& objectKey,
                                    const Target& target) {
  auto client = frame_.getMainClient();
  if (!client || !*client) {
    printError(Error::New("the storage client is not initialised"));
    return ExecutedError;
  }
  const auto fetch = [&](RecordMode mode) {
    ObjectJob job;
    job.object.key = objectKey;
    job.localPath = target.path;
    job.localStat = target.st;
    job.hasStat = target.haveStat;
    job.recordMode = mode;
    job.signedSource = &source;
    auto meta = getObjectMetadataBySignedUrl(*client, source);
    if (meta.ok()) {
      // planned and signedSource are bare pointers to meta and source, which stay in scope until
      // the engine call below returns. A failed lookup does not end the download here; its error
      // travels in the job for the engine to deal with.
      job.planned = &*meta;
    } else {
      job.lookupErr = meta.error();
    }
    return downloadFileWithMetaContext(par_.run(), job);
  };
  if (reports_.forceRecord) {
    return par_.ensureOuputAndStartLogger(
        [&]() -> Error {
          par_.printParams(true, true, false, true);
          par_.recordStartFuncForDownload();
          // Any outcome other than Failed counts as one success, the same rule the path without
          // -fr applies to its return value.
          if (fetch(RecordMode::Both) != Outcome::Failed) {
            progress::AddSucceedCount(1);
            return Error();
          }
          progress::AddFailedCount(1);
          return ExecutedError;
        },
        true);
  }
  par_.printParams(false, true, false, true);
  const Outcome result = fetch(RecordMode::Console);
  // Read only after the fetch, so that a warning raised during the download is included.
  if (Error warning = par_.firstWarning()) printWarn(warning);
  return result == Outcome::Failed ? ExecutedError : Error();
}

}  // namespace command
