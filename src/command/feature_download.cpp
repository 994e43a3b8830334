/*
 * Fetches the feature table as JSON, merges it into the table in force and writes that table back
 * to a file under the home folder. getFeatureConfig drives the sequence: download with retries,
 * merge, then write. The decoders work on a copy of the table and report the first wrong type as
 * an error, which keeps a bad document from being applied in part. The encoder builds its text by
 * hand through the append functions, passing the nesting depth down for indentation. The only
 * state of its own is the home resolver, guarded by a mutex.
 */
#include "command/feature_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/strings.h"
#include "command/release_client.h"

namespace command {

namespace {

using Json = nlohmann::ordered_json;

// Names both the remote document and the local file, so a change here affects the download URL as
// well as the path on disk.
constexpr char kFeatureFileName[] = "featureConfig.json";
constexpr char kFeatureFolderName[] = ".zektool_feature";

// For a string where a record belongs the text reads "json: cannot unmarshal string into Feature".
assist::Error typeError(const std::string& what, const Json& value) {
  return assist::Error::New(
      assist::Sprintf("json: cannot unmarshal %s into %s", std::string(value.type_name()), what));
}

bool sameName(const std::string& a, const std::string& b) {
  return assist::ToLower(a) == assist::ToLower(b);
}

// Nothing is converted: the number 1 and the string "true" are type errors, not true.
assist::Error decodeBool(const Json& value, bool* out, const std::string& what) {
  if (value.is_null()) return {};  // null leaves the value as it is
  if (!value.is_boolean()) return typeError(what, value);
  *out = value.get<bool>();
  return {};
}

// Members with other names are ignored. Since names match without regard to case, "enabled" and
// "Enabled" in one record are both applied, and the later one wins.
assist::Error decodeFeature(const Json& value, Feature* out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return typeError("Feature", value);
  for (const auto& [name, member] : value.items()) {
    if (sameName(name, "enabled")) {
      if (auto err = decodeBool(member, &out->Enabled, "Feature.enabled of type bool")) return err;
    } else if (sameName(name, "paramConstrains")) {
      if (member.is_null()) {
        out->ParamConstrains.reset();
        continue;
      }
      if (!member.is_array()) return typeError("Feature.paramConstrains of type []string", member);
      std::vector<std::string> list;
      for (const auto& item : member) {
        if (item.is_null()) {
          // A null item becomes an empty name, so the list keeps its length.
          list.emplace_back();
        } else if (item.is_string()) {
          list.push_back(item.get<std::string>());
        } else {
          return typeError("Feature.paramConstrains of type string", item);
        }
      }
      out->ParamConstrains = std::move(list);
    }
  }
  return {};
}

assist::Error decodeGlobalFeature(const Json& value, GlobalFeature* out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return typeError("GlobalFeature", value);
  for (const auto& [name, member] : value.items()) {
    if (sameName(name, "enabled")) {
      if (auto err = decodeBool(member, &out->Enabled, "GlobalFeature.enabled of type bool")) return err;
    }
  }
  return {};
}

// Entries named by `value` replace whole entries of `map`; null empties it.
template <class T, class Decode>
assist::Error decodeMap(const Json& value, std::map<std::string, T>* map, const std::string& what,
                        Decode decode) {
  if (value.is_null()) {
    map->clear();
    return {};
  }
  if (!value.is_object()) return typeError(what, value);
  for (const auto& [key, entry] : value.items()) {
    // Each entry starts from a default record, not from the one it replaces. If "ls" is enabled
    // with constraints and the document holds "ls": {}, the result is disabled with an absent
    // list. On an error, entries already stored stay in the map, so callers must pass one they can
    // discard.
    T fresh{};
    if (auto err = decode(entry, &fresh)) return err;
    (*map)[key] = std::move(fresh);
  }
  return {};
}

// Strings as the original encoder wrote them: HTML-sensitive characters, line
// separators and control characters escaped, invalid UTF-8 as U+FFFD.
void appendQuoted(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // Decode one UTF-8 sequence; anything invalid becomes U+FFFD.
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point. A stray continuation byte
    // matches no pattern, leaves len at 0 and is thus invalid.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test comes first, so a sequence cut off at the end of the text is never read past
    // its end.
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; k++) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Indexed by sequence length, this is the smallest code point that needs that many bytes. It
      // rejects overlong forms: C0 80 decodes to 0, below the 0x80 required for two bytes.
      // Surrogates and values above 0x10FFFF fail too.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      out += "\\ufffd";
      // Only one byte is skipped, so decoding resumes at the very next one. The pair C0 80
      // therefore yields two replacement characters.
      i++;
      continue;
    }
    // E2 80 A8 decodes to 0x2028 and is written as an escape; other valid sequences are copied
    // byte for byte.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  out.push_back('"');
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// The caller has already written the key, so depth is that of the key's line: members go one level
// deeper and the closing brace returns to it. Within "features" the key stands at depth 2, its
// members at depth 3, which is six blanks.
void appendFeature(std::string& out, const Feature& feature, int depth) {
  out += "{";
  newline(out, depth + 1);
  out += "\"enabled\": ";
  out += feature.Enabled ? "true" : "false";
  out += ",";
  newline(out, depth + 1);
  out += "\"paramConstrains\": ";
  if (!feature.ParamConstrains) {
    out += "null";
  } else if (feature.ParamConstrains->empty()) {
    out += "[]";
  } else {
    out += "[";
    bool first = true;
    for (const auto& name : *feature.ParamConstrains) {
      if (!first) out += ",";
      first = false;
      newline(out, depth + 2);
      appendQuoted(out, name);
    }
    newline(out, depth + 1);
    out += "]";
  }
  newline(out, depth);
  out += "}";
}

void appendGlobalFeature(std::string& out, const GlobalFeature& feature, int depth) {
  out += "{";
  newline(out, depth + 1);
  out += "\"enabled\": ";
  out += feature.Enabled ? "true" : "false";
  newline(out, depth);
  out += "}";
}

template <class T, class Append>
void appendMap(std::string& out, const std::map<std::string, T>& map, int depth, Append append) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += "{";
  bool first = true;
  for (const auto& [key, value] : map) {  // std::map: ascending keys
    if (!first) out += ",";
    first = false;
    newline(out, depth + 1);
    appendQuoted(out, key);
    out += ": ";
    append(out, value, depth + 1);
  }
  newline(out, depth);
  out += "}";
}

assist::Result<std::string> defaultHome() {
  return assist::Home();
}

// Creates `path` and every missing parent with `mode` (less the umask).
bool mkdirAll(const std::string& path, mode_t mode) {
  // The recursion climbs until it meets an existing path, then creates folders on the way back
  // down. An existing path that is no folder ends it with false, and slash > 0 keeps it from
  // asking for an empty parent of a top-level path.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !mkdirAll(path.substr(0, slash), mode)) return false;
  // EEXIST covers another process creating the folder between the stat and the mkdir.
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

std::mutex gHomeMu;
std::function<assist::Result<std::string>()> gHomeResolver = defaultHome;

assist::Result<std::string> featureHome() {
  std::function<assist::Result<std::string>()> resolver;
  {
    // The resolver is copied under the lock and called after its release, so a slow resolver
    // blocks nobody and one that calls SetFeatureHomeResolver does not deadlock.
    std::lock_guard<std::mutex> lock(gHomeMu);
    resolver = gHomeResolver;
  }
  return resolver ? resolver() : defaultHome();
}

}  // namespace

void SetFeatureHomeResolver(std::function<assist::Result<std::string>()> resolver) {
  std::lock_guard<std::mutex> lock(gHomeMu);
  // An empty function restores the default.
  gHomeResolver = resolver ? std::move(resolver) : defaultHome;
}

assist::Error mergeFeatureConfig(const std::string& body, FeatureConfig& table) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception& e) {
    return assist::Error::New(e.what());
  }
  // A document that is just null is valid and changes nothing.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return typeError("FeatureConfig", doc);
  // Decode into a copy so that a failure half-way leaves the table intact.
  FeatureConfig merged = table;
  for (const auto& [name, value] : doc.items()) {
    assist::Error err;
    if (sameName(name, "features")) {
      err = decodeMap(value, &merged.Features, "FeatureConfig.features", decodeFeature);
    } else if (sameName(name, "globalFeatures")) {
      err = decodeMap(value, &merged.GlobalFeatures, "FeatureConfig.globalFeatures", decodeGlobalFeature);
    }
    if (err) return err;
  }
  table = std::move(merged);
  return {};
}

std::string encodeFeatureConfig(const FeatureConfig& table) {
  std::string out = "{";
  newline(out, 1);
  out += "\"features\": ";
  appendMap(out, table.Features, 1, appendFeature);
  out += ",";
  newline(out, 1);
  out += "\"globalFeatures\": ";
  appendMap(out, table.GlobalFeatures, 1, appendGlobalFeature);
  newline(out, 0);
  out += "}";
  return out;
}

void initFeatureDirectory() {
  auto home = featureHome();
  if (!home.ok()) return;
  const std::string folder = *home + "/" + kFeatureFolderName;
  const std::string file = folder + "/" + kFeatureFileName;
  struct stat st;
  // lstat sees the entry itself, so a symbolic link counts as present even when its target is
  // gone. The folder is looked at or created only when there is no such entry.
  if (::lstat(file.c_str(), &st) != 0) {
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return;
    } else if (!mkdirAll(folder, 0750)) {
      return;
    }
  }
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  const std::string content = encodeFeatureConfig(FeatureTable());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return;
  const char* data = content.data();
  size_t left = content.size();
  // write may take fewer bytes than offered, so the loop moves on by what was accepted. An
  // interrupted call is repeated; other errors end the loop.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

assist::Result<std::string> downloadFile(const std::string& url) {
  auto response = HttpsGet(url);
  if (!response.ok()) return response.error();
  if (response->status < 300) return std::move(response->body);
  return assist::Error::New(
      assist::Sprintf("get feature config file failed with status code [%d], error response body: [%s]",
                      static_cast<int>(response->status), ServerText(response->body)));
}

assist::Result<std::string> downloadFileWithRetry(const std::string& url) {
  const int64_t retries = GetRetryTime();
  // A retry count of 3 gives 4 attempts; zero or a negative count still gives one, so the initial
  // "not tried" error is always replaced.
  const int64_t attempts = retries > 0 ? retries + 1 : 1;
  assist::Result<std::string> result = assist::Error::New("not tried");
  for (int64_t i = 0; i < attempts; i++) {
    result = downloadFile(url);
    if (result.ok()) break;
  }
  return result;
}

bool getFeatureConfig(bool /*refresh*/) {
  // The name is appended without a separator, so the base URL has to end with its own slash.
  auto body = downloadFileWithRetry(GetFeatureConfigURL() + kFeatureFileName);
  // An Error tests true when it holds a failure, hence the negation; the merge runs only after a
  // successful download. The file is written afterwards in either case, so it reflects the merged
  // table or, after a failure, the unchanged one.
  bool ok = body.ok() && !mergeFeatureConfig(*body, FeatureTable());
  initFeatureDirectory();
  return ok;
}

}  // namespace command
