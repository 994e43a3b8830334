// Sharing: share codes and the commands that write and read them.
//
// A share code lets somebody without access keys list and download the
// objects of one bucket, or of one key prefix in it, until an expiry time.
// It carries an access URL: a GET URL presigned in policy form, whose policy
// names the bucket, the key prefix and the expiry. The URL is encrypted:
//
//   token = Base64( AES-256-CBC( Base64(access URL) ) )
//
// under the key "share-key prefix (26 bytes) + access code (6 bytes)" and the
// share IV (16 bytes), with PKCS#7 padding checked strictly on the way back.
// The code is the share server's address, "?token=" and the token as it is.
// The key prefix, the IV and the share server's address are settings
// (`shareKeyPrefix`, `shareIv`, `shareServerUrl`) whose defaults are the
// program's built-in values; none of them is ever printed or logged.
//
// An access URL is a bearer credential: wherever it is shown (console,
// reports, logs) it is reduced to scheme://host/path.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "command/transfer/parallel_context_command.h"
#include "command/value_map.h"
#include "engine/run.h"

namespace command {

inline constexpr size_t kAccessCodeLength = 6;
// The one answer to a code or access code that does not open a share.
inline constexpr char kInvalidShareCode[] = "Invalid authorization code or access code";

// The share settings in force: the configured value when set, else the
// built-in one.
std::string shareKeyPrefixValue();
std::string shareIvValue();
std::string shareServerValue();

// The token of an access URL under the key prefix + access code and the IV.
assist::Result<std::string> encodeShareToken(const std::string& accessUrl, const std::string& accessCode,
                                             const std::string& keyPrefix, const std::string& iv);
// The access URL inside a token. Any failure (not Base64, a wrong key, bad
// padding, a plain text that is not Base64 of an http(s) URL with a host and
// a signature) is the one error kInvalidShareCode.
assist::Result<std::string> decodeShareToken(const std::string& token, const std::string& accessCode,
                                             const std::string& keyPrefix, const std::string& iv);
// The token of a code text: the part after "token=" of an authorization code
// (to the end of its line), the rest after a leading "token=" or "?token=",
// the token line of a result file, or else the whole text.
std::string extractShareToken(const std::string& code);

// The access URL as a parsed URL: scheme http or https, a host and a
// signature; else kInvalidShareCode.
assist::Result<ParsedUrl> parseAccessUrl(const std::string& text);

// The policy document of a share (one line of JSON; the bucket and the
// prefix JSON-escaped). `expiration` is the ISO text of the expiry.
std::string sharePolicy(const std::string& expiration, const std::string& bucket, const std::string& prefix);
// -vp in seconds: a decimal number with one of the units m (30 days), w, d,
// h, min, s or none (seconds); positive, and its seconds fit 64 bits.
assist::Result<int64_t> parseValidityPeriod(const std::string& text);
// The "Valid Until" text of an expiry: local time as
// "Mon, 14 Dec 2026 17:00:00 GMT +0000".
std::string validUntilText(int64_t unixSeconds);

// scheme://host/path of a URL text (no query, no fragment, no user info);
// the text without its query when it does not parse.
std::string plainUrlText(const std::string& url);
// A key in the path of a request URL: escaped as a query component, with a
// blank as %20 (never "+", which a path keeps as it is).
std::string escapeKeyForPath(const std::string& key);
// The request URL of an object under the access URL's proof members.
std::string objectRequestUrl(const ParsedUrl& access, const std::string& key);
// The display URL of an object of a share: scheme://host/key, with the
// bucket's path before the key on a path-style endpoint.
std::string objectDisplayUrl(const ParsedUrl& access, const std::string& key);
// The display URL of a listing under a prefix: scheme://host[/bucket], then
// "/?prefix=" and the prefix unescaped when there is one.
std::string listingDisplayUrl(const ParsedUrl& access, const std::string& prefix);
// The base of a listing URL under the access URL's proof (ends in "&").
std::string listRequestBase(const ParsedUrl& access);

// What a share code opens: the access URL and its authorized prefix.
struct ShareAccess {
  ParsedUrl url;
  std::string prefix;  // the authorized prefix
  assist::Error err;
};
// The reading of a share code that share-ls and share-cp have alike: parses
// `rest` (the options after the positionals) on `cmd`, asks for the access
// code when `accessCode` is empty, decodes the code and prints the
// authorized prefix.
ShareAccess prepareShareAccess(const DefaultCommand& cmd, const std::string& accessCode,
                               const std::string& code, const std::vector<std::string>& rest);
// The access URL text of a code (also "file://" of a result file) and an
// access code.
assist::Result<std::string> checkAuthorizationAndAccess(const std::string& code, const std::string& ac);
void printAuthorizedPrefix(const std::string& prefix);

// What share-cp and download have alike (download uses only the download
// part), a part they hold after their ParallelContext: the option -ac and the
// download of the share's objects through the engine's download drivers, on
// the command's own run.
class ShareDownload {
 public:
  ShareDownload(DefaultCommand& frame, ReportFiles& reports, Recursion& rec, ParallelContext& par)
      : frame_(frame), reports_(reports), rec_(rec), par_(par) {}
  ShareDownload(const ShareDownload&) = delete;
  ShareDownload& operator=(const ShareDownload&) = delete;

  std::string accessCode;

  // The reset of init, and -ac.
  void initShare();
  // The options of a download to local files that share-cp and download
  // have alike: -dryRun, -vlength, -vmd5, -fr, -u, -p, -threshold, -ps,
  // -cpd, -o and -tempFileDir (each defined in command/options.h).
  void defineDownloadOptions();

  using Access = ShareAccess;
  Access prepareAccessUrl(const std::string& code, const std::vector<std::string>& rest) const {
    return prepareShareAccess(frame_, accessCode, code, rest);
  }
  // The source of one object of the share for the download engine.
  engine::SignedSource signedSource(const ParsedUrl& access, const std::string& key) const;

  // The local file of a single download (singleDownloadFile) and its
  // status when it is there.
  struct Target {
    std::string path;
    bool haveStat = false;
    struct stat st {};
  };
  // One object through its signed URL: its attributes by a GET, then the
  // download engine; with -fr into the report files too.
  assist::Error downloadSingle(const engine::SignedSource& source, const std::string& objectKey,
                               const Target& target);

 private:
  DefaultCommand& frame_;
  ReportFiles& reports_;
  Recursion& rec_;
  ParallelContext& par_;
};

std::shared_ptr<Command> initShareCrt();
std::shared_ptr<Command> initShareLs();
std::shared_ptr<Command> initShareCp();
std::shared_ptr<Command> initDirectDownload();

}  // namespace command
