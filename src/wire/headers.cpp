// Header text shared by the signers and the attempt loop of both client
// lines: the filter, encoding, checks, signing lines and masked log text.
#include "wire/headers.h"

#include <map>
#include <vector>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "wire/consts.h"

namespace wire {

using assist::Error;

namespace {

constexpr const char* kMask = "******";

// The suffix test covers the customer key under any prefix, the copy-source form included; a name
// ending in "-customer-key-md5" does not match and is logged in clear.
bool isSecretHeader(const std::string& lowerName) {
  return isSecurityTokenName(lowerName) ||
         assist::HasSuffix(lowerName, "server-side-encryption-customer-key");
}

}  // namespace

bool isSecurityTokenName(const std::string& lowerName) {
  return lowerName == "x-amz-security-token" || lowerName == "x-zek-security-token";
}

// Names stay as they are. "%" is printable and so kept, which makes a second pass harmless: the
// bytes C3 A9 become "%C3%A9" and stay that. CR, LF and NUL in values are escaped too, so after
// this call checkHeaderText can fail only on a name.
void encodeHeaders(HeaderMap& headers) {
  for (auto& [name, values] : headers) {
    for (auto& v : values) v = EncodeHeaderValue(v);
  }
}

Error checkHeaderText(const HeaderMap& headers) {
  auto bad = [](const std::string& text) {
    // The explicit length 3 keeps the NUL in the search set; without it the set would end after CR
    // and LF.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
  };
  for (const auto& [name, values] : headers) {
    if (bad(name))
      return Error::New("the header name [" + EncodeHeaderValue(name) + "] holds a CR, LF or NUL character");
    for (const auto& v : values) {
      if (bad(v))
        return Error::New("the value of header [" + EncodeHeaderValue(name) +
                          "] holds a CR, LF or NUL character");
    }
  }
  return Error();
}

std::string canonicalHeaderLines(const HeaderMap& headers, std::string_view prefix,
                                 std::string_view metaPrefix, bool dateFromAmzDate) {
  // Keyed by the lower-case name, so entries that differ only in case merge into one line, their
  // values in the order of `headers`.
  std::map<std::string, std::vector<std::string>> signing;
  for (const auto& [rawName, values] : headers) {
    const std::string name = assist::ToLower(assist::TrimSpace(rawName));
    if (name.empty()) continue;
    if (name == "content-md5" || name == "content-type" || name == "date" ||
        assist::HasPrefix(name, prefix)) {
      auto& dst = signing[name];
      dst.insert(dst.end(), values.begin(), values.end());
    }
  }
  // With "x-amz-date" the service takes the date from that header and the
  // Date line stays empty.
  if (dateFromAmzDate && signing.count("x-amz-date")) signing["date"] = {""};
  // The three lines must exist even when the header is absent. With prefix "x-amz-", Content-Type
  // "text/plain", Date "D" and "x-amz-acl: private" the result is
  // "\ntext/plain\nD\nx-amz-acl:private", its first line empty for Content-MD5.
  for (const char* name : {"content-md5", "content-type", "date"}) {
    if (!signing.count(name)) signing[name] = {""};
  }
  std::vector<std::string> lines;
  lines.reserve(signing.size());
  for (const auto& [name, values] : signing) {  // std::map: byte order
    if (assist::HasPrefix(name, prefix)) {
      std::vector<std::string> vs = values;
      if (assist::HasPrefix(name, metaPrefix)) {
        for (auto& v : vs) v = assist::TrimSpace(v);
      }
      lines.push_back(name + ":" + assist::Join(vs, ","));
    } else {
      lines.push_back(assist::Join(values, ","));
    }
  }
  return assist::Join(lines, "\n");
}

std::string maskSecret(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop would insert masks without end.
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kMask);
    // Going on after the mask ends the loop even for a secret such as "*", which the mask itself
    // contains.
    pos += std::string_view(kMask).size();
  }
  return text;
}

// Authorization entries are dropped whole, while the other secret headers keep their name and lose
// the value.
std::string maskedHeaderText(const HeaderMap& headers) {
  std::vector<std::string> entries;
  for (const auto& [name, values] : headers) {
    const std::string lower = assist::ToLower(name);
    if (lower == "authorization" || lower == "proxy-authorization") continue;
    if (isSecretHeader(lower)) {
      entries.push_back(name + ":[" + kMask + "]");
    } else {
      entries.push_back(name + ":" + assist::ListText(values));
    }
  }
  return "map[" + assist::Join(entries, " ") + "]";
}

// Every matching entry is erased, even one with no values; `*value` is left untouched when the
// result is false.
bool takeHeader(HeaderMap& headers, const std::string& lowerName, std::string* value) {
  bool found = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (assist::ToLower(it->first) == lowerName) {
      if (!found && !it->second.empty()) {
        *value = it->second[0];
        found = true;
      }
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

// Compares name by name because the map keeps the caller's spelling. An entry without values
// counts here, though takeHeader returns false for it.
bool hasHeader(const HeaderMap& headers, const std::string& lowerName) {
  for (const auto& entry : headers) {
    if (assist::ToLower(entry.first) == lowerName) return true;
  }
  return false;
}

}  // namespace wire
