// The libcurl set-up shared by every HTTP exchange of the program: the client
// transport of both lines and the downloads from the release endpoint.
//
// libcurl is initialised once per process, before the first handle is made.
// A handle gets the link rules in one place: connect time-out, stall time-out
// (less than one byte per second for the stall period fails the transfer), an
// optional deadline for the whole exchange, an explicit proxy (libcurl never
// reads one from the environment by itself) and TLS verification with the
// system's roots or the given ones.
#pragma once

#include <curl/curl.h>

#include <string>

namespace wire {

// Initialises libcurl once; safe to call from any thread, any number of times.
void EnsureCurl();

struct CurlLinkOptions {
  long connectSeconds = 60;
  long stallSeconds = 60;
  long deadlineSeconds = 0;  // the whole exchange; 0: no deadline
  std::string proxyUrl;      // "" for none
  bool sslVerify = true;
  std::string pemCerts;  // PEM roots trusted instead of the system's
  std::string caFile;    // a PEM file of roots trusted instead of the system's
};

// Applies `options` to `easy`. libcurl copies every text and blob it is given,
// so `options` need not outlive the call.
void ApplyCurlLinkOptions(CURL* easy, const CurlLinkOptions& options);

}  // namespace wire
