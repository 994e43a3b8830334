// Downloads from the release endpoint: the release manifest, the program's
// executable and the feature table.
//
// Every request is an HTTPS GET with the server's certificate verified, made
// with the client's link set-up (zek/curl_setup.h). Redirects are followed at
// most ten times and only to HTTPS addresses. A connect time-out, a stall
// time-out (less than one byte per second for the stall period) and a deadline
// for the whole download make sure a dead or dripping endpoint can never hold
// up a run. The proxy is the one of the environment (HTTPS_PROXY, else
// HTTP_PROXY).
//
// Everything the server sends is untrusted: before it is shown or logged it
// goes through ServerText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "assist/error.h"

namespace command {

// A whole reply held in memory (small documents only).
struct ReleaseResponse {
  long status = 0;
  std::string body;
};

// What a streamed download delivered.
struct DownloadInfo {
  long status = 0;
  int64_t bytes = 0;           // bytes written to the file
  int64_t contentLength = -1;  // the announced length, -1 when none was announced
  std::string contentType;     // as announced, empty when none
  std::string sha256;          // lower-case hex digest of the bytes written
};

// One GET of `url` with the body kept in memory. Transport failures (refused
// scheme, TLS failure, time-out, ...) are errors; any HTTP status is a result.
assist::Result<ReleaseResponse> HttpsGet(const std::string& url);

// One GET of `url` whose body is streamed to the open file `fd` at its current
// position. A status above 299 writes nothing to the file and fails with
// ReplyErrorText of the reply. `info` (may be null) receives the status,
// the byte count, the announced length and the SHA-256 digest.
assist::Error HttpsGetToFile(const std::string& url, int fd, DownloadInfo* info = nullptr);

// Build settings: the release base address, stored as the update base and as
// the feature base. "https://" is put in front unless the value already begins
// exactly with "https://"; an empty value becomes "https://".
void SetUpdateUrl(const std::string& address);
void SetFeatureConfigURL(const std::string& address);
std::string GetUpdateUrl();
std::string GetFeatureConfigURL();

// Build setting: the retry count of the feature-table download. A text of an
// optional sign followed by digits sets that number; any other text sets 0.
void SetRetryTime(const std::string& text);
int GetRetryTime();

// The error text of a reply above 299: its body through ServerText, or, for
// an empty body, a sentence naming the status.
std::string ReplyErrorText(long status, const std::string& body);

// Server text made safe to print and log: control characters (C0, DEL, C1,
// line and paragraph separators) and bytes that are not UTF-8 are escaped as
// \n, \r, \t, \xNN or \uNNNN, and a text longer than `limit` bytes is cut
// there and ends with "...(N bytes)" giving its whole length.
inline constexpr size_t kServerTextLimit = 512;
std::string ServerText(std::string_view text, size_t limit = kServerTextLimit);

// Time limits of the release downloads, in whole seconds (at least 1).
// `documentDeadline` bounds a download held in memory (manifest, feature
// table), `fileDeadline` one streamed to a file (the executable).
struct ReleaseTimeouts {
  long connect = 10;
  long stall = 30;
  long documentDeadline = 60;
  long fileDeadline = 1800;
};
void SetReleaseTimeouts(const ReleaseTimeouts& timeouts);

// For tests only: trust the certificate authorities in `path` instead of the
// system's roots (empty restores the system's roots).
void SetReleaseCaFile(const std::string& path);

}  // namespace command
