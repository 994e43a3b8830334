#include "wire/curl_setup.h"

#include <mutex>

namespace wire {

void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void ApplyCurlLinkOptions(CURL* easy, const CurlLinkOptions& options) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options.connectSeconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, options.deadlineSeconds > 0 ? options.deadlineSeconds : 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, options.proxyUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the chosen proxy serves every host
  // A tunnel's "200 Connection established" must not pass for the reply.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options.sslVerify ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.sslVerify ? 2L : 0L);
  // Given roots replace the system's: neither the built-in file nor folder
  // of roots is consulted then.
  if (!options.pemCerts.empty()) {
    curl_blob blob{const_cast<char*>(options.pemCerts.data()), options.pemCerts.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (!options.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
}

}  // namespace wire
