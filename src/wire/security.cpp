/*
 * Supplies credentials from three sources: values set by the caller, environment variables, and a
 * metadata service asked over HTTP. The last source keeps its latest outcome, keys or failure, in
 * val_. GetSecurity answers from there while the keys are valid and lets one caller at a time
 * renew them shortly before expiry. After expiry, callers queue on lock_ in getAndSetSecurity, and
 * generation_ tells them whether a fetch ended while they waited. Both paths end in
 * getAndSetSecurityWithOutLock, which retries with random waits and stores the outcome.
 */
#include "wire/security.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/timeutil.h"
#include "wire/consts.h"
#include "wire/log.h"
#include "wire/reply.h"
#include "wire/transport.h"

namespace wire {

namespace {

using SysClock = std::chrono::system_clock;

// One line to the library log that a provider's style names.
template <class... A>
struct StyleLog {
  StyleLog(const TulmStyle& style, Level level, std::string_view format, const A&... args,
           const std::source_location& where = std::source_location::current()) {
    // Either function of a style may be null, which turns its log off; the text is formatted only
    // after the level test.
    if (!style.logEnabled || !style.logText || !style.logEnabled(level)) return;
    style.logText(level, where, assist::Sprintf(format, args...));
  }
};
// The guide is needed because a pack followed by the defaulted `where` cannot be deduced from the
// constructor; with it, `where` takes the place of the call.
template <class... A>
StyleLog(const TulmStyle&, Level, std::string_view, const A&...) -> StyleLog<A...>;

// "2006-01-02T15:04:05[.frac](Z|+07:00)".
bool parseRfc3339(const std::string& text, SysClock::time_point* out) {
  int year, month, day, hour, minute, second;
  char t;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &t, &hour, &minute,
                  &second, &consumed) != 7 ||
      (t != 'T' && t != 't')) {
    return false;
  }
  size_t i = static_cast<size_t>(consumed);
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // The first digit counts 100000000 ns and each later one a tenth of that: ".25" gives
    // 200000000 + 50000000. After nine digits the scale is 0, so further digits are read but add
    // nothing.
    int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
    const int oh = std::atoi(text.substr(i + 1, 2).c_str());
    const int om = std::atoi(text.substr(i + 4, 2).c_str());
    // The offset is subtracted below to reach UTC: "+07:00" gives 25200 s, so 07:00 local time
    // becomes 00:00.
    offset = (oh * 3600 + om * 60) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != text.size()) return false;
  const int64_t secs = assist::UnixSeconds(year, month, day, hour, minute, second) - offset;
  *out = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return true;
}

std::string timeText(SysClock::time_point t) {
  return assist::FormatTime(
      assist::TimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())),
      "2006-01-02T15:04:05Z");
}

}  // namespace

// An empty holder comes back until Refresh has stored one.
SecurityHolder BasicSecurityProvider::GetSecurity() {
  auto held = val_.load();
  return held ? *held : SecurityHolder{};
}

// The three values go in as one new immutable object, so a reader copies a matching set and never
// an old key with a new secret.
void BasicSecurityProvider::Refresh(const std::string& ak, const std::string& sk,
                                    const std::string& securityToken) {
  val_.store(std::make_shared<const SecurityHolder>(
      SecurityHolder{assist::TrimSpace(ak), assist::TrimSpace(sk), assist::TrimSpace(securityToken)}));
}

std::shared_ptr<BasicSecurityProvider> NewBasicSecurityProvider(const std::string& ak, const std::string& sk,
                                                                const std::string& securityToken) {
  auto p = std::make_shared<BasicSecurityProvider>();
  p->Refresh(ak, sk, securityToken);
  return p;
}

SecurityHolder EnvSecurityProvider::GetSecurity() {
  // The environment is read at the first call and kept; later changes to the variables are not
  // seen by this provider.
  std::call_once(once_, [this] {
    auto read = [this](const std::string& name) {
      const char* v = std::getenv((name + suffix_).c_str());
      return v ? assist::TrimSpace(v) : std::string();
    };
    sh_ =
        SecurityHolder{read("ZEK_ACCESS_KEY_ID"), read("ZEK_SECRET_ACCESS_KEY"), read("ZEK_SECURITY_TOKEN")};
  });
  return sh_;
}

std::shared_ptr<EnvSecurityProvider> NewEnvSecurityProvider(const std::string& suffix) {
  // " a " becomes "_A", so the key is read from ZEK_ACCESS_KEY_ID_A; a blank suffix leaves the
  // plain names.
  std::string s = assist::TrimSpace(assist::ToUpper(suffix));
  if (!s.empty()) s = "_" + s;
  return std::make_shared<EnvSecurityProvider>(s);
}

std::string DefaultTulmEndpoint() {
  const char* v = std::getenv("ZEK_TULM_ENDPOINT");
  if (v && *v) return assist::TrimSpace(v);
  return "http://169.254.169.254";
}

TulmSecurityProvider::TulmSecurityProvider(int retryCount, std::string endpoint, TulmStyle style)
    : retryCount_(retryCount), endpoint_(std::move(endpoint)), style_(style) {
  TransportOptions t;
  t.connectTimeout = 10;
  t.socketTimeout = 10;
  t.headerTimeout = 10;
  t.idleConnTimeout = 30;
  t.maxIdleConns = 10;
  t.proxyUrl = "";
  auto made = HttpTransport::Make(t);
  // When no transport can be made, the provider still exists, and each attempt reports that as its
  // error.
  if (made.ok()) transport_ = *made;
}

std::shared_ptr<TulmSecurityProvider> NewTulmSecurityProvider(int retryCount) {
  return std::make_shared<TulmSecurityProvider>(retryCount, DefaultTulmEndpoint());
}

SecurityHolder TulmSecurityProvider::GetSecurity() {
  auto cached = loadTemporarySecurityHolder();
  const auto now = SysClock::now();
  // No usable keys are held, so the caller must wait for a fetch or share the outcome of one.
  if (!cached || !(now < cached->holder.ExpireDate)) return getAndSetSecurity();
  int32_t idle = 0;
  // Renewal starts 300 s before the stored expiry, itself 60 s early: for keys ending at 12:00:00
  // the stored time is 11:59:00 and renewal starts after 11:54:00. The exchange on prefetch_ lets
  // one caller fetch, in its own thread and without lock_, while the others go on with the cached
  // keys.
  if (now + std::chrono::seconds(300) > cached->holder.ExpireDate &&
      prefetch_.compare_exchange_strong(idle, 1)) {
    SecurityHolder fetched = getAndSetSecurityWithOutLock();
    prefetch_.store(0);
    // A failed refresh ahead of expiry leaves the still valid credentials in use.
    if (!fetched.AK.empty() && !fetched.SK.empty()) return fetched;
  }
  return cached->holder;
}

// A successful fetch stores a fresh record and so clears the failure. After a failed early renewal
// this reports the error although the keys are still served.
assist::Error TulmSecurityProvider::LastFailure() {
  auto cached = loadTemporarySecurityHolder();
  return cached ? cached->failure : assist::Error();
}

SecurityHolder TulmSecurityProvider::getAndSetSecurity() {
  // Read before waiting for the lock, so that a change seen afterwards proves a fetch ended in the
  // meantime.
  const uint64_t seen = generation_.load();
  std::lock_guard guard(lock_);
  auto cached = loadTemporarySecurityHolder();
  // Another caller may have renewed the keys while this one waited, so the cache is looked at
  // again.
  if (cached && cached->ok && SysClock::now() < cached->holder.ExpireDate) return cached->holder;
  // A fetch that ended while this caller waited for the lock failed: share
  // its outcome rather than asking the service again at once.
  if (generation_.load() != seen && cached && cached->failure) return SecurityHolder{};
  return getAndSetSecurityWithOutLock();
}

// Makes up to retryCount_ + extraAttempts + 1 attempts and returns an empty holder when all fail.
// Despite the early-renewal path it takes no lock itself; getAndSetSecurity calls it with lock_
// held.
SecurityHolder TulmSecurityProvider::getAndSetSecurityWithOutLock() {
  Cached result;
  assist::Error failure;
  for (int i = 0;; ++i) {
    const int64_t start = GetCurrentTimestamp();
    attempts_.fetch_add(1);
    assist::Error err;
    if (!transport_) {
      err = assist::Error::New("no transport for the metadata service");
    } else {
      HttpRequest req;
      req.method = "GET";
      req.url = endpoint_ + "/openstack/latest/securitykey";
      req.onDial = [this](int64_t ms) { StyleLog(style_, LEVEL_INFO, "Do http dial cost %d ms", ms); };
      auto resp = transport_->Do(req);
      if (!resp.ok()) {
        err = resp.error();
      } else {
        auto read = ReadReplyBody(*resp);
        resp->Body->Close();
        const std::string body = read.ok() ? *read : std::string();
        if (!read.ok()) err = read.error();
        if (!err) {
          StyleLog(style_, LEVEL_DEBUG, "Get the json data from tulm succeed");
          // With exceptions turned off, malformed text comes back as a discarded value, which the
          // next test treats like any other wrong document.
          auto json = nlohmann::json::parse(body, nullptr, false);
          if (json.is_discarded() || !json.is_object()) {
            err = assist::Error::New(
                assist::Sprintf("status %s: the reply is not a credential document", resp->Status));
          } else {
            auto cred = json.value("credential", nlohmann::json::object());
            // A missing or non-string field reads as empty text instead of throwing, so the check
            // of the two keys below decides.
            auto text = [&cred](const char* name) {
              return cred.is_object() && cred.contains(name) && cred[name].is_string()
                         ? cred[name].get<std::string>()
                         : std::string();
            };
            result.holder.AK = text("access");
            result.holder.SK = text("secret");
            result.holder.SecurityToken = text("securitytoken");
            SysClock::time_point expires{};
            parseRfc3339(text("expires_at"), &expires);
            // Keys count as expired 60 s early, so that a request signed with them does not meet
            // the real expiry on its way.
            result.holder.ExpireDate = expires - std::chrono::seconds(60);
            if (result.holder.AK.empty() || result.holder.SK.empty()) {
              err = assist::Error::New(
                  assist::Sprintf("status %s: the reply holds no access key and secret key", resp->Status));
            } else {
              // Only the expiry is real in this line; the keys and the token are never written to
              // the log.
              StyleLog(style_, LEVEL_INFO,
                       "Get security from tulm succeed, AK:xxxx, SK:xxxx, SecurityToken:xxxx, ExprireDate %s",
                       timeText(result.holder.ExpireDate));
              StyleLog(style_, LEVEL_INFO, "Get security from tulm succeed, cost %d ms",
                       GetCurrentTimestamp() - start);
              result.ok = true;
              break;
            }
          }
        }
      }
    }
    failure = err;
    StyleLog(style_, LEVEL_WARN, "Try to get security from tulm failed, cost %d ms, err %s",
             GetCurrentTimestamp() - start, err.Text());
    if (i >= retryCount_ + style_.extraAttempts) {
      StyleLog(style_, LEVEL_WARN, "Try to get security from tulm failed and exceed the max retry count");
      break;
    }
    // The upper limit grows with the attempt and stops at 10 s: with a random value of 0.5 the
    // first wait is (0 + 2) * 0.5 = 1 s and the third 2 s.
    const double seconds = std::min((i + 2) * assist::RandomUnit(), 10.0);
    const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    if (sleeper_) {
      sleeper_(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  if (result.ok) {
    val_.store(std::make_shared<const Cached>(result));
    // Raised after failures as well, since waiters compare it to learn that a fetch has ended.
    generation_.fetch_add(1);
    return result.holder;
  }
  // Keep credentials that are still valid; record why the fetch failed.
  auto previous = loadTemporarySecurityHolder();
  Cached failed;
  if (previous && previous->ok) failed = *previous;
  failed.failure =
      assist::Error::New("get credentials from the instance metadata service: " + failure.Text());
  // Keys that ran out during the attempts lose their ok mark, so only the failure still counts.
  if (!(previous && previous->ok && SysClock::now() < previous->holder.ExpireDate)) failed.ok = false;
  val_.store(std::make_shared<const Cached>(failed));
  generation_.fetch_add(1);
  return SecurityHolder{};
}

}  // namespace wire
