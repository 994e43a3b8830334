// The control path (/__zekemu/...): rules, journal, settings and resets.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <thread>
#include <vector>

#include "service.h"
#include "service_internal.h"
#include "util.h"

namespace zekemu {

using nlohmann::json;

// ---------------------------------------------------------------- control

bool Service::HandleControl(Ctx& c) {
  // The prefix "/__zekemu/" is 10 characters, so "/__zekemu/rules" gives "rules". The minimum
  // keeps substr from throwing on a shorter path, which gives an empty name and ends in the 404.
  std::string what = c.req.path.substr(std::min<size_t>(c.req.path.size(), 10));
  const std::string& m = c.req.method;
  std::string body;
  // The body, up to 16 MiB, is read before routing. If that fails, no reply is sent and false
  // tells the caller to close the connection.
  if (!c.body.ReadAll(&body, 16 << 20)) return false;
  // Only fills in the response; sending happens once at the end, or early for a bad config.
  auto reply = [&](int status, const std::string& type, std::string text) {
    c.resp.status = status;
    c.resp.Set("Content-Type", type);
    c.resp.body = std::move(text);
  };
  if (what == "health") {
    reply(200, "text/plain", "ok\n");
  } else if (what == "rules" && m == "POST") {
    // With exceptions turned off, bad JSON comes back as a discarded value, which must be tested
    // before use.
    json j = json::parse(body, nullptr, false);
    std::vector<int64_t> ids;
    std::string error;
    if (j.is_discarded())
      reply(400, "text/plain", "bad JSON\n");
    else if (!rules_->Add(j, &ids, &error))
      reply(400, "text/plain", error + "\n");
    else
      reply(200, "application/json", json{{"ids", ids}}.dump());
  } else if (what == "rules" && m == "GET") {
    reply(200, "application/json", rules_->List().dump());
  } else if (what == "rules" && m == "DELETE") {
    rules_->Clear();
    reply(204, "text/plain", "");
  } else if (what == "journal" && m == "GET") {
    reply(200, "application/x-ndjson", journal_->Lines());
  } else if (what == "journal" && m == "DELETE") {
    journal_->Clear();
    reply(204, "text/plain", "");
  } else if (what == "gates" && m == "POST") {
    json j = json::parse(body, nullptr, false);
    // The order of the tests matters: indexing a JSON value that is not an object by name would
    // throw, and nothing here catches it.
    if (j.is_discarded() || !j.is_object() || !j.contains("open") || !j["open"].is_string()) {
      reply(400, "text/plain", "want {\"open\": \"<gate>\"}\n");
    } else {
      gates_.Open(j["open"].get<std::string>());
      reply(204, "text/plain", "");
    }
  } else if (what == "gates" && m == "GET") {
    reply(200, "application/json", gates_.List().dump());
  } else if (what == "reset" && m == "POST") {
    // Returns the clock skew and the slowed-server settings to their starting values. Stored data
    // survives unless the query asks for data=1 or data=true.
    gates_.Reset();
    rules_->Clear();
    journal_->Clear();
    SetClockSkew(startClockSkew_);
    serviceTimeUs_ = options_.serviceTimeUs;
    deleteKeyTimeUs_ = options_.deleteKeyTimeUs;
    bandwidth_ = options_.bandwidth;
    if (c.QV("data") == "1" || c.QV("data") == "true") store_->Wipe();
    reply(204, "text/plain", "");
  } else if (what == "config" && m == "POST") {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      reply(400, "text/plain", "bad JSON\n");
    } else {
      // The typed reads throw on a value of the wrong type; the handler below turns that into a
      // 400.
      try {
        if (j.contains("min_part_size")) minPartSize_ = j["min_part_size"].get<int64_t>();
        if (j.contains("allow_anonymous")) allowAnonymous_ = j["allow_anonymous"].get<bool>();
        if (j.contains("clock_skew")) SetClockSkew(j["clock_skew"].get<int64_t>());
        // The slowed-server settings are all checked before any is applied.
        auto micros = [&](const char* name, std::atomic<int64_t>* to) {
          // An empty function stands for an absent field, which leaves the setting as it is.
          if (!j.contains(name)) return std::function<void()>();
          const double ms = j[name].get<double>();
          // The limit is one hour. Writing the test as a negation also refuses NaN.
          if (!(ms >= 0 && ms <= 3600e3)) throw std::invalid_argument(std::string(name) + " out of range");
          // Rounds to the nearest microsecond: 1.5 ms becomes 1500. Both values are captured by
          // copy because the function runs after this call has ended.
          return std::function<void()>([to, ms] { *to = static_cast<int64_t>(ms * 1000 + 0.5); });
        };
        std::vector<std::function<void()>> apply = {micros("service_time_ms", &serviceTimeUs_),
                                                    micros("delete_key_ms", &deleteKeyTimeUs_)};
        if (j.contains("bandwidth")) {
          const int64_t bw = j["bandwidth"].get<int64_t>();
          // Zero is allowed and means no cap.
          if (bw < 0) throw std::invalid_argument("bandwidth below 0");
          apply.push_back([this, bw] { bandwidth_ = bw; });
        }
        // Empty entries must be skipped, as calling an empty std::function throws.
        for (auto& f : apply)
          if (f) f();
      } catch (const std::exception& e) {
        reply(400, "text/plain", std::string("bad config: ") + e.what() + "\n");
        return SendResponse(c.conn, c.resp, {}).ok;
      }
      // The values are read back after the change, so posting {} simply queries the settings.
      reply(200, "application/json",
            json{{"min_part_size", minPartSize_.load()},
                 {"allow_anonymous", allowAnonymous_.load()},
                 {"clock_skew", ClockSkew()},
                 {"service_time_ms", serviceTimeUs_.load() / 1000.0},
                 {"delete_key_ms", deleteKeyTimeUs_.load() / 1000.0},
                 {"bandwidth", bandwidth_.load()}}
                .dump());
    }
  } else if (what == "uploads" && m == "GET") {
    // Explicit arrays make an empty list print as [] and not null.
    json out = json::array();
    for (const auto& u : store_->AllUploads()) {
      json parts = json::array();
      for (const auto& [n, p] : u.parts) parts.push_back({{"part", n}, {"etag", p.etag}, {"size", p.size}});
      out.push_back({{"bucket", u.bucket}, {"key", u.key}, {"upload_id", u.id}, {"parts", parts}});
    }
    reply(200, "application/json", out.dump());
  } else {
    // A known name with an unsupported method also ends here.
    reply(404, "text/plain", "unknown control path\n");
  }
  return SendResponse(c.conn, c.resp, {}).ok;
}

}  // namespace zekemu
