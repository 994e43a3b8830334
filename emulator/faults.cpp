/*
 * Turns JSON rules into fault settings, picks the rule that applies to a request, holds requests
 * at named gates and logs served requests. Rules::Add passes its input through ParseRule and
 * stores the results; Rules::Match walks them in the order they were added and returns a copy of
 * the first that fires. A journal record takes its number from Begin and comes back with it in
 * Add, while Lines and Clear wait for records between the two. Rules, Gates and Journal each guard
 * their state with their own mutex.
 */
#include "faults.h"

#include <chrono>
#include <filesystem>

#include "util.h"

namespace zekemu {

using nlohmann::json;

// Uses the field names ParseRule reads, and leaves optional fields out while they are unset. The
// result cannot be posted back unchanged: "seen" and "fired" are unknown fields there, and "id" is
// accepted but has no effect.
json Rule::ToJson() const {
  json j{{"id", id}, {"attempt", attempt}, {"times", times}, {"seen", seen}, {"fired", fired}};
  auto put = [&](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  put("method", method);
  put("bucket", bucket);
  if (keyGiven) j["key"] = key;
  put("key_prefix", keyPrefix);
  put("key_regex", keyRegexText);
  put("query", query);
  // Part 0 is a condition like any other number; only a negative value means that none was given.
  if (part >= 0) j["part"] = part;
  if (status) j["status"] = status;
  put("code", code);
  put("message", message);
  if (jsonError) j["json_error"] = true;
  if (delayMs) j["delay_ms"] = delayMs;
  if (stallAfter >= 0) {
    j["stall_after"] = stallAfter;
    j["stall_ms"] = stallMs;
  }
  if (resetAfter >= 0) j["reset_after"] = resetAfter;
  put("on", flowOn);
  if (shortBody >= 0) j["short_body"] = shortBody;
  if (ignoreRange) j["ignore_range"] = true;
  if (ignoreIfMatch) j["ignore_if_match"] = true;
  put("serve_key", serveKey);
  if (!omit.empty()) j["omit"] = omit;
  if (weakEtag) j["weak_etag"] = true;
  put("listed_last_modified", listedLastModified);
  if (refuseCopyIfMatch) j["refuse_copy_if_match"] = true;
  put("replace_source_with", replaceSourceWith);
  if (truncateListing >= 0) j["truncate_listing"] = truncateListing;
  if (!redirect.empty()) {
    j["redirect"] = redirect;
    j["redirect_status"] = redirectStatus;
    j["redirect_keep_target"] = redirectKeepTarget;
  }
  put("error_in_200", errorIn200);
  if (replyBody) {
    // JSON holds text only: a body that is not UTF-8 is listed as it was given.
    if (ValidUtf8(*replyBody)) {
      j["reply_body"] = *replyBody;
    } else {
      j["reply_body_base64"] = Base64(*replyBody);
    }
  }
  put("content_type", contentType);
  put("location_root", locationRoot);
  if (!headers.empty()) j["headers"] = headers;
  if (!hold.empty()) j["hold"] = hold;
  return j;
}

// Fills the rule field by field, so on failure it is left half filled; Rules::Add passes a fresh
// one each time and drops it then. Wrong JSON types and malformed patterns arrive as exceptions
// and become the message. Checks of ranges and allowed words follow once every field has been
// read.
bool ParseRule(const json& j, Rule* r, std::string* error) {
  if (!j.is_object()) {
    *error = "a rule must be a JSON object";
    return false;
  }
  // Without this list a misspelt field would silently keep its default and the fault would not
  // happen. A new field has to be added here, to the reads below and to ToJson.
  static const std::set<std::string> known = {"method",
                                              "bucket",
                                              "key",
                                              "key_prefix",
                                              "key_regex",
                                              "query",
                                              "part",
                                              "attempt",
                                              "times",
                                              "status",
                                              "code",
                                              "message",
                                              "json_error",
                                              "delay_ms",
                                              "stall_after",
                                              "stall_ms",
                                              "reset_after",
                                              "on",
                                              "short_body",
                                              "ignore_range",
                                              "ignore_if_match",
                                              "serve_key",
                                              "omit",
                                              "weak_etag",
                                              "listed_last_modified",
                                              "refuse_copy_if_match",
                                              "replace_source_with",
                                              "truncate_listing",
                                              "redirect",
                                              "redirect_status",
                                              "redirect_keep_target",
                                              "error_in_200",
                                              "reply_body",
                                              "reply_body_base64",
                                              "content_type",
                                              "location_root",
                                              "headers",
                                              "hold",
                                              "id"};
  for (const auto& [name, v] : j.items())
    if (!known.count(name)) {
      *error = "unknown rule field: " + name;
      return false;
    }
  try {
    // value() gives the default only when the field is absent; a field of the wrong type throws
    // and ends in the catch below.
    r->method = j.value("method", "");
    r->bucket = j.value("bucket", "");
    r->key = j.value("key", "");
    r->keyGiven = j.contains("key");
    r->keyPrefix = j.value("key_prefix", "");
    r->keyRegexText = j.value("key_regex", "");
    // Compiled once here, so that a bad pattern is refused when the rule is added and Match has no
    // compiling to do for each request.
    if (!r->keyRegexText.empty()) r->keyRegex = std::regex(r->keyRegexText);
    r->query = j.value("query", "");
    r->part = j.value("part", -1);
    r->attempt = j.value("attempt", int64_t{1});
    r->times = j.value("times", int64_t{1});
    r->status = j.value("status", 0);
    r->code = j.value("code", "");
    r->message = j.value("message", "");
    r->jsonError = j.value("json_error", false);
    r->delayMs = j.value("delay_ms", int64_t{0});
    r->stallAfter = j.value("stall_after", int64_t{-1});
    r->stallMs = j.value("stall_ms", int64_t{0});
    r->resetAfter = j.value("reset_after", int64_t{-1});
    r->flowOn = j.value("on", "");
    r->shortBody = j.value("short_body", int64_t{-1});
    r->ignoreRange = j.value("ignore_range", false);
    r->ignoreIfMatch = j.value("ignore_if_match", false);
    r->serveKey = j.value("serve_key", "");
    // In lower case "ETag" and "etag" become one entry, and the check further down needs to
    // compare one spelling only.
    for (const std::string& name : j.value("omit", std::vector<std::string>{})) r->omit.insert(ToLower(name));
    r->weakEtag = j.value("weak_etag", false);
    r->listedLastModified = j.value("listed_last_modified", "");
    r->refuseCopyIfMatch = j.value("refuse_copy_if_match", false);
    r->replaceSourceWith = j.value("replace_source_with", "");
    if (j.contains("truncate_listing")) {
      const auto& t = j["truncate_listing"];
      // true becomes 0, false becomes -1 (off) and a number is taken as it is, so 5 stays 5.
      r->truncateListing = t.is_boolean() ? (t.get<bool>() ? 0 : -1) : t.get<int64_t>();
    }
    r->redirect = j.value("redirect", "");
    r->redirectStatus = j.value("redirect_status", 307);
    r->redirectKeepTarget = j.value("redirect_keep_target", true);
    if (j.contains("error_in_200")) {
      const auto& e = j["error_in_200"];
      // true stands for the code "InternalError", false for the empty string (off), and text names
      // the code itself.
      r->errorIn200 = e.is_boolean() ? (e.get<bool>() ? "InternalError" : "") : e.get<std::string>();
    }
    // An empty string still fills the optional, which keeps "reply with an empty body" apart from
    // "no reply body given".
    if (j.contains("reply_body")) r->replyBody = j["reply_body"].get<std::string>();
    if (j.contains("reply_body_base64")) {
      std::string body;
      if (!Base64Decode(j["reply_body_base64"].get<std::string>(), &body)) {
        *error = "bad rule: reply_body_base64 is no base64";
        return false;
      }
      // Comes after reply_body, so the base64 form wins when a rule gives both.
      r->replyBody = std::move(body);
    }
    r->contentType = j.value("content_type", "");
    r->locationRoot = j.value("location_root", "");
    r->headers = j.value("headers", std::map<std::string, std::string>{});
    r->hold = j.value("hold", "");
  } catch (const std::exception& e) {
    *error = std::string("bad rule: ") + e.what();
    return false;
  }
  if (r->flowOn != "" && r->flowOn != "request" && r->flowOn != "response") {
    *error = "\"on\" must be \"request\" or \"response\"";
    return false;
  }
  // 0 means that no status was given and passes; otherwise 100 to 599 is accepted, so 99 and 600
  // are refused.
  if (r->status && (r->status < 100 || r->status > 599)) {
    *error = "bad status";
    return false;
  }
  // The parsed time is used for this check alone. The rule keeps the text exactly as written.
  int64_t listed = 0;
  if (!r->listedLastModified.empty() && !ParseIsoDate(r->listedLastModified, &listed)) {
    *error = "\"listed_last_modified\" must be an ISO 8601 time";
    return false;
  }
  for (const std::string& name : r->omit) {
    if (name != "etag" && name != "last-modified") {
      *error = "\"omit\" names only \"ETag\" and \"Last-Modified\"";
      return false;
    }
  }
  if (!r->locationRoot.empty() && r->locationRoot != "LocationConstraint" &&
      r->locationRoot != "CreateBucketConfiguration") {
    *error = "\"location_root\" must be \"LocationConstraint\" or \"CreateBucketConfiguration\"";
    return false;
  }
  return true;
}

// Adds all rules or none: everything is parsed into a local list first, so a bad third item leaves
// the first two out as well. The mutex is taken only after parsing, and an empty array succeeds
// without adding anything.
bool Rules::Add(const json& j, std::vector<int64_t>* ids, std::string* error) {
  std::vector<Rule> parsed;
  if (j.is_array()) {
    for (const auto& item : j) {
      Rule r;
      if (!ParseRule(item, &r, error)) return false;
      parsed.push_back(std::move(r));
    }
  } else {
    Rule r;
    if (!ParseRule(j, &r, error)) return false;
    parsed.push_back(std::move(r));
  }
  std::lock_guard lock(mu_);
  for (auto& r : parsed) {
    // Numbered under one lock, so the rules of one call get consecutive ids: with next_ at 5,
    // three rules become 5, 6 and 7.
    r.id = next_++;
    ids->push_back(r.id);
    rules_.push_back(std::move(r));
  }
  return true;
}

// Sleeps on the shared condition variable until the predicate holds or the limit passes. A gate
// that is already open lets the caller through at once. A reset also gives true, so false means
// that the limit ran out.
bool Gates::Wait(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The count at entry tells a reset that happens during the wait from one before it.
  const uint64_t resets = resets_;
  ++gates_[name].held;
  // The gate is looked up by name on each check because Reset empties the map, which would leave a
  // kept reference dangling.
  const bool opened = changed_.wait_for(lock, limit, [&] { return gates_[name].open || resets_ != resets; });
  // After a reset the count raised above went away with the map; taking one off then would leave a
  // new gate of this name at -1.
  if (resets_ == resets) --gates_[name].held;
  return opened;
}

// Creates the gate if nobody has waited at it yet, so opening before the request arrives works
// too.
void Gates::Open(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  gates_[name].open = true;
  changed_.notify_all();
}

void Gates::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  gates_.clear();
  // Clearing the map alone would look like a closed gate to the waiters, and they would sleep on.
  // The changed count is what releases them.
  ++resets_;
  changed_.notify_all();
}

nlohmann::json Gates::List() {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, gate] : gates_) out[name] = {{"open", gate.open}, {"held", gate.held}};
  return out;
}

// next_ is left alone, so an id handed out earlier never comes to mean another rule.
void Rules::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

json Rules::List() {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& r : rules_) out.push_back(r.ToJson());
  return out;
}

namespace {

// Every item in the rule must be met, while extra parameters in the request do not matter.
// "uploads&prefix=a" needs "uploads" with whatever value and "prefix" equal to "a".
bool QueryMatches(const std::string& want, const Request& req) {
  if (want.empty()) return true;
  // "name" (present) or "name=value", several joined by "&".
  for (const auto& [name, value] : ParseQuery(want)) {
    const std::string* have = req.Query(name);
    if (!have) return false;
    if (want.find(name + "=") != std::string::npos && *have != value) return false;
  }
  return true;
}

}  // namespace

// Tries the rules in order and stops at the first that fires, so rules after it neither see nor
// count that request. One that matches but has not reached its attempt is counted and the search
// goes on. The copy returned stays valid after Clear and already includes this request in its
// counters.
std::optional<Rule> Rules::Match(const MatchInput& in) {
  std::lock_guard lock(mu_);
  for (auto& r : rules_) {
    // With attempt 3 and times 2 a rule fires on its third and fourth match; then fired is 2 and
    // it is passed over without counting further.
    if (r.times >= 0 && r.fired >= r.times) continue;
    if (!r.method.empty() && !IEquals(r.method, in.method)) continue;
    if (!r.bucket.empty() && r.bucket != in.bucket) continue;
    if (r.keyGiven && r.key != in.key) continue;
    if (!r.keyPrefix.empty() && !StartsWith(in.key, r.keyPrefix)) continue;
    // regex_search accepts a match anywhere in the key, so a pattern for the whole key needs ^ and
    // $.
    if (r.keyRegex && !std::regex_search(in.key, *r.keyRegex)) continue;
    if (!QueryMatches(r.query, in.request)) continue;
    if (r.part >= 0) {
      const std::string* pn = in.request.Query("partNumber");
      // Compared as text: part 2 matches "2" but not "02".
      if (!pn || *pn != std::to_string(r.part)) continue;
    }
    // Must stay below all the conditions, since seen counts matching requests only.
    ++r.seen;
    if (r.seen < r.attempt) continue;
    ++r.fired;
    return r;
  }
  return std::nullopt;
}

// Sets the file state without taking the mutex that Add uses, so it belongs before the first
// request.
bool Journal::OpenFile(const std::string& path, std::string* error) {
  file_.open(path, std::ios::app);
  if (!file_) {
    *error = "cannot open journal file " + path;
    return false;
  }
  path_ = path;
  // /dev/null or a pipe is not rolled over.
  std::error_code ec;
  fileRolls_ = std::filesystem::is_regular_file(path, ec);
  // Bytes already in the file count towards the bound, because it is opened for appending.
  fileBytes_ = fileRolls_ ? std::filesystem::file_size(path, ec) : 0;
  if (ec) fileBytes_ = 0;
  return true;
}

// The caller holds the mutex. If the file cannot be opened again after a move, it stays closed and
// Add writes to memory only from then on.
void Journal::AppendToFile(const std::string& line) {
  const uint64_t size = line.size() + 1;
  // With a bound of 100 and 90 bytes written, a line of 10 counts as 11 with its line feed, makes
  // 101 and moves the file first. An empty file is never moved, so one oversized record still gets
  // written.
  if (fileRolls_ && fileBytes_ > 0 && fileBytes_ + size > maxBytes_) {
    file_.close();
    std::error_code ec;
    std::filesystem::rename(path_, path_ + ".1", ec);
    // Truncated even when the move failed: the bound holds either way.
    file_.open(path_, std::ios::trunc);
    fileBytes_ = 0;
    if (!file_.is_open()) return;
  }
  file_ << line << "\n";
  file_.flush();
  fileBytes_ += size;
}

// Each call must be matched by one Add, even for a request that failed, or readers wait out their
// full limit.
int64_t Journal::Begin() {
  std::lock_guard lock(mu_);
  ++inFlight_;
  return ++seq_;
}

// Needs the lock held on entry. The wait releases it, which lets Add come in and finish the
// records, and holds it again on return. When time runs out the reader goes on with what is there.
void Journal::WaitForRequests(std::unique_lock<std::mutex>& lock) {
  settled_.wait_for(lock, std::chrono::seconds(2), [this] { return inFlight_ == 0; });
}

// Builds the JSON line before taking the mutex, so that requests finishing together do not queue
// for the formatting.
void Journal::Add(JournalEntry e) {
  json headers = json::object();
  for (const auto& [n, v] : e.headers) {
    std::string name = ToLower(n);
    // Repeated headers are joined in order: "X-A: 1" and "x-a: 2" become "x-a" with "1,2".
    if (headers.contains(name))
      headers[name] = headers[name].get<std::string>() + "," + v;
    else
      headers[name] = v;
  }
  json j{{"seq", e.seq},
         {"time", e.time},
         {"method", e.method},
         {"target", e.target},
         {"host", e.host},
         {"bucket", e.bucket},
         {"key", e.key},
         {"headers", headers},
         {"auth", e.auth},
         {"access_key", e.accessKey},
         {"status", e.status},
         {"code", e.code},
         {"bytes_in", e.bytesIn},
         {"bytes_out", e.bytesOut},
         {"chunked", e.chunked},
         {"expect", e.expect},
         {"rule", e.rule},
         {"fault", e.fault},
         {"service_us", e.serviceUs},
         {"paced_us", e.pacedUs}};
  // Requests may carry any bytes; what is not UTF-8 is replaced, not refused.
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(mu_);
  if (inFlight_ > 0) --inFlight_;
  // Waking the readers before the record is stored is fine: they need the mutex to go on, and it
  // is held until this method returns.
  settled_.notify_all();
  // The request began before a Clear, so its record is dropped, but only after it was taken off
  // the in-flight count.
  if (e.seq <= clearedThrough_) return;
  // Must come before the emplace, which moves the line away.
  if (file_.is_open()) AppendToFile(line);
  bytes_ += line.size();
  entries_.emplace(e.seq, std::move(line));
  // The lowest sequence numbers go first. Stopping at one entry keeps a single record that is
  // larger than the whole bound.
  while (entries_.size() > 1 && (entries_.size() > capacity_ || bytes_ > maxBytes_)) {
    bytes_ -= entries_.begin()->second.size();
    entries_.erase(entries_.begin());
  }
}

std::string Journal::Lines() {
  std::unique_lock lock(mu_);
  WaitForRequests(lock);
  std::string out;
  for (const auto& [seq, line] : entries_) out += line + "\n";
  return out;
}

// Empties the memory only; what was written to the journal file stays there.
void Journal::Clear() {
  std::unique_lock lock(mu_);
  WaitForRequests(lock);
  entries_.clear();
  bytes_ = 0;
  // Covers requests still running after the wait. With seq_ at 7, records 6 and 7 are dropped when
  // they arrive late, and 8 is kept.
  clearedThrough_ = seq_;
}

}  // namespace zekemu
