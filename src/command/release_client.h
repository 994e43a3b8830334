// Downloads from the release endpoint: the release manifest, the program's
// executable and the feature table.
//
// Every request is an HTTPS GET with the server's certificate verified.
// Redirects are followed at most ten times and only to HTTPS addresses. A
// connect time-out and a stall time-out (less than one byte per second for the
// stall period) make sure a dead endpoint can never hold up a run. No proxy is
// read from the environment.
#pragma once

#include <cstdint>
#include <string>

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
  std::string sha256;          // lower-case hex digest of the bytes written
};

// One GET of `url` with the body kept in memory. Transport failures (refused
// scheme, TLS failure, time-out, ...) are errors; any HTTP status is a result.
assist::Result<ReleaseResponse> HttpsGet(const std::string& url);

// One GET of `url` whose body is streamed to the open file `fd` at its current
// position. A status above 299 writes nothing to the file and fails with the
// reply's body as the error text. `info` (may be null) receives the status,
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

// For tests only: trust the certificate authorities in `path` instead of the
// system's roots (empty restores the system's roots), and shorten the connect
// and stall time-outs (whole seconds, at least 1).
void SetReleaseCaFile(const std::string& path);
void SetReleaseTimeouts(long connectSeconds, long stallSeconds);

}  // namespace command
