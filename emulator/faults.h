// Fault rules and the request journal.
//
// A rule matches requests (method, bucket, key, query, part number) and fires
// from the `attempt`-th matching request on, `times` times (negative: always).
// What it does is described by its action fields; see README.md for the JSON.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "http.h"

namespace zekemu {

struct Rule {
  int64_t id = 0;
  // Match.
  std::string method, bucket, key, keyPrefix, keyRegexText, query;
  bool keyGiven = false;  // "key" given, possibly empty (bucket-level requests)
  std::optional<std::regex> keyRegex;
  int part = -1;
  int64_t attempt = 1;  // fire from this matching request on (1-based)
  int64_t times = 1;    // how many times it fires; negative: unlimited
  // Action.
  int status = 0;
  std::string code, message;
  bool jsonError = false;
  int64_t delayMs = 0;
  int64_t stallAfter = -1, stallMs = 0;
  int64_t resetAfter = -1;
  std::string flowOn;  // "request", "response" or "" (request when it has a body)
  int64_t shortBody = -1;
  bool ignoreRange = false;
  bool ignoreIfMatch = false;      // a GET or HEAD of an object serves whatever If-Match says
  std::string serveKey;            // a GET or HEAD of an object serves this key's object in its place
  std::set<std::string> omit;      // "etag", "last-modified": left out of object replies and listing entries
  bool weakEtag = false;           // object replies and listing entries carry the ETag as W/"..."
  std::string listedLastModified;  // listing entries carry this LastModified text
  bool refuseCopyIfMatch = false;  // a copy of a source made of parts refuses any copy-source-if-match (412)
  std::string replaceSourceWith;   // a copy's source is first replaced by a copy of this key's object
  int64_t truncateListing = -1;    // 0: keep the page, drop NextMarker; N>0: cut to N entries
  std::string redirect;
  int redirectStatus = 307;
  bool redirectKeepTarget = true;
  std::string errorIn200;
  std::optional<std::string> replyBody;        // answer with this body (status: `status` or 200)
  std::string contentType;                     // of `replyBody` (default application/xml)
  std::string locationRoot;                    // GET ?location: root element of the reply
  std::map<std::string, std::string> headers;  // extra response headers
  std::string hold;                            // held until the test opens this gate (Gates)
  // State.
  int64_t seen = 0;
  int64_t fired = 0;

  nlohmann::json ToJson() const;
};

// Parses one rule object; false with a message when malformed.
bool ParseRule(const nlohmann::json& j, Rule* out, std::string* error);

struct MatchInput {
  const std::string& method;
  const std::string& bucket;
  const std::string& key;
  const Request& request;
};

// Gates a rule's `hold` keeps requests at, before they are served, until a
// test opens them (POST /__zekemu/gates): a test orders a client's steps by
// a request it holds, never by a pause. A gate opened stays open; a reset
// closes every gate and lets every held request go. No request is held
// longer than a limit, so that a test that never opens its gate ends.
class Gates {
 public:
  // Waits until `name` is open (or a reset, or `limit`); whether it opened.
  bool Wait(const std::string& name, std::chrono::milliseconds limit);
  void Open(const std::string& name);
  void Reset();
  // {"<name>": {"open": bool, "held": requests waiting now}}
  nlohmann::json List();

 private:
  struct Gate {
    bool open = false;
    int held = 0;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Gate> gates_;
  uint64_t resets_ = 0;
};

class Rules {
 public:
  // Adds rules from a JSON object or array; returns their ids.
  bool Add(const nlohmann::json& j, std::vector<int64_t>* ids, std::string* error);
  void Clear();
  nlohmann::json List();
  // The rule that fires for this request, if any (its counters advance).
  std::optional<Rule> Match(const MatchInput& in);

 private:
  std::mutex mu_;
  std::vector<Rule> rules_;
  int64_t next_ = 1;
};

struct JournalEntry {
  int64_t seq = 0;  // order of arrival
  double time = 0;
  std::string method, target, host, bucket, key, auth, accessKey;
  Pairs headers;
  int status = 0;
  std::string code;
  int64_t bytesIn = 0, bytesOut = 0;
  bool chunked = false, expect = false;
  int64_t rule = 0;
  std::string fault;
  // The slowed-server settings as applied to this request: the service time
  // it was held for, and the time its connection's bandwidth cap slept.
  int64_t serviceUs = 0, pacedUs = 0;
};

// The request journal. A record is numbered when its request arrives and
// added once its reply is sent; readers get the records in arrival order.
// It keeps the newest records within a count and a size in bytes (of their
// JSON lines; the newest record stays whatever its size): a client sending
// large heads must not make it grow without end.
class Journal {
 public:
  static constexpr size_t kDefaultCount = 200000;
  static constexpr size_t kDefaultBytes = size_t{64} << 20;
  explicit Journal(size_t capacity = kDefaultCount, size_t maxBytes = kDefaultBytes)
      : capacity_(capacity), maxBytes_(maxBytes) {}
  // Also appends every record to this file. A regular file is bounded by the
  // same size: when a record would pass it, the file moves to `path`.1
  // (replacing an older one) and a new file begins.
  bool OpenFile(const std::string& path, std::string* error);
  // A request arrived: returns its sequence number. Until its record is
  // added, readers of the journal wait (briefly) for it, so a client that has
  // its reply, or saw its connection cut, never finds the journal without it.
  int64_t Begin();
  void Add(JournalEntry entry);  // ends what Begin started (entry.seq from Begin)
  std::string Lines();           // JSON lines, in arrival order
  // Drops every record, also those of requests still being served.
  void Clear();

 private:
  // Waits until no request is between Begin and Add (at most two seconds: a
  // stalled request must not hold the journal forever).
  void WaitForRequests(std::unique_lock<std::mutex>& lock);
  void AppendToFile(const std::string& line);

  std::mutex mu_;
  std::condition_variable settled_;
  int inFlight_ = 0;
  std::map<int64_t, std::string> entries_;  // by sequence number, dumped JSON
  size_t capacity_;
  size_t maxBytes_;
  size_t bytes_ = 0;  // of the lines in entries_
  int64_t seq_ = 0;
  int64_t clearedThrough_ = 0;  // records numbered up to this were cleared
  std::ofstream file_;
  std::string path_;
  bool fileRolls_ = false;  // a regular file, bounded by maxBytes_
  uint64_t fileBytes_ = 0;
};

}  // namespace zekemu
