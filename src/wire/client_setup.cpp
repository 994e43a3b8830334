/*
 * Tidies a configured endpoint, splits its scheme off and picks the credentials to start with; the
 * functions share no state.
 */
#include "wire/client_setup.h"

#include "assist/strings.h"

namespace wire {

using assist::Error;

Error trimEndpoint(std::string& endpoint) {
  endpoint = assist::TrimSpace(endpoint);
  if (endpoint.empty()) return Error::New("endpoint is not set");
  if (const size_t q = endpoint.find('?'); q != std::string::npos && q > 0) endpoint = endpoint.substr(0, q);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (endpoint.empty()) return Error::New("endpoint is not set");
  return Error();
}

std::string splitScheme(const std::string& endpoint, std::string& scheme) {
  if (assist::HasPrefix(endpoint, "https://")) {
    scheme = "https";
    return endpoint.substr(8);
  }
  if (assist::HasPrefix(endpoint, "http://")) {
    scheme = "http";
    return endpoint.substr(7);
  }
  scheme = "https";
  return endpoint;
}

SecurityHolder firstSecurity(const std::vector<std::shared_ptr<SecurityProvider>>& providers) {
  for (const auto& p : providers) {
    if (!p) continue;
    SecurityHolder sh = p->GetSecurity();
    // A provider with only one key is passed over; those after the first full pair are not asked.
    if (!sh.AK.empty() && !sh.SK.empty()) return sh;
  }
  return SecurityHolder{};
}

}  // namespace wire
