// Credential sources of the v2 client line.
//
// A client asks its providers in order each time it signs; the first one that
// yields both an access key and a secret key wins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "assist/error.h"
#include "assist/shared_slot.h"
#include "wire/log.h"

namespace wire {

class HttpTransport;

struct SecurityHolder {
  std::string AK;
  std::string SK;
  std::string SecurityToken;
};

struct TemporarySecurityHolder : SecurityHolder {
  std::chrono::system_clock::time_point ExpireDate{};
};

class SecurityProvider {
 public:
  virtual ~SecurityProvider() = default;
  virtual SecurityHolder GetSecurity() = 0;
  // The reason the last GetSecurity came back empty when the source should
  // have had credentials (a failed fetch); success when an empty answer just
  // means "not configured here".
  virtual assist::Error LastFailure() { return assist::Error(); }
};

// The keys of the configuration; replaced atomically by Refresh.
class BasicSecurityProvider : public SecurityProvider {
 public:
  SecurityHolder GetSecurity() override;
  // Stores the three texts, each trimmed of surrounding blanks.
  void Refresh(const std::string& ak, const std::string& sk, const std::string& securityToken);

 private:
  assist::SharedSlot<const SecurityHolder> val_;
};

std::shared_ptr<BasicSecurityProvider> NewBasicSecurityProvider(const std::string& ak, const std::string& sk,
                                                                const std::string& securityToken);

// ZEK_ACCESS_KEY_ID, ZEK_SECRET_ACCESS_KEY and ZEK_SECURITY_TOKEN, each with
// "_" and the upper-cased suffix appended when the suffix is not empty; read
// once, at the first GetSecurity.
class EnvSecurityProvider : public SecurityProvider {
 public:
  explicit EnvSecurityProvider(std::string suffix) : suffix_(std::move(suffix)) {}
  SecurityHolder GetSecurity() override;
  const std::string& suffix() const { return suffix_; }

 private:
  std::string suffix_;
  std::once_flag once_;
  SecurityHolder sh_;
};

std::shared_ptr<EnvSecurityProvider> NewEnvSecurityProvider(const std::string& suffix);

// What the client lines' metadata sources do differently: how many attempts
// a fetch makes for its retry count, and which library log gets its lines.
struct TulmStyle {
  // Attempts of one fetch beyond retryCount + 1: the v2 line makes one more
  // (retry count 1: three attempts), the v3 line none (two).
  int extraAttempts = 1;
  bool (*logEnabled)(Level) = internal::logEnabled;
  void (*logText)(Level, const std::source_location&, std::string_view) = internal::logText;
};

// Temporary credentials from the instance-metadata service, cached until
// shortly before they expire. A failed fetch is never cached: GetSecurity
// then answers empty and LastFailure says why, so the request fails instead
// of going out unsigned.
class TulmSecurityProvider : public SecurityProvider {
 public:
  // `endpoint` is the metadata service's base URL ("http://host[:port]").
  TulmSecurityProvider(int retryCount, std::string endpoint, TulmStyle style = {});
  SecurityHolder GetSecurity() override;
  assist::Error LastFailure() override;

  // Test hook: replaces the back-off wait between fetch attempts.
  void setSleeper(std::function<void(std::chrono::nanoseconds)> sleeper) { sleeper_ = std::move(sleeper); }
  // Number of fetches made so far (every attempt counts once).
  int64_t fetchAttempts() const { return attempts_.load(); }

 private:
  struct Cached {
    TemporarySecurityHolder holder;
    bool ok = false;
    assist::Error failure;
  };
  std::shared_ptr<const Cached> loadTemporarySecurityHolder() const { return val_.load(); }
  SecurityHolder getAndSetSecurity();
  SecurityHolder getAndSetSecurityWithOutLock();

  assist::SharedSlot<const Cached> val_;
  std::mutex lock_;
  std::atomic<int32_t> prefetch_{0};
  std::atomic<uint64_t> generation_{0};  // completed fetches
  std::atomic<int64_t> attempts_{0};
  int retryCount_;
  std::string endpoint_;
  TulmStyle style_;
  std::shared_ptr<HttpTransport> transport_;
  std::function<void(std::chrono::nanoseconds)> sleeper_;
};

// The link-local address of the instance-metadata service; ZEK_TULM_ENDPOINT
// replaces it (tests and private clouds).
std::string DefaultTulmEndpoint();

std::shared_ptr<TulmSecurityProvider> NewTulmSecurityProvider(int retryCount);

}  // namespace wire
