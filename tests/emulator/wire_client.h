// A tiny signing client for the emulator's tests. It builds the V2 string to
// sign on its own (not with the emulator's code) from what the test states:
// the canonical sub-resource tail is given explicitly.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/emulator.h"

namespace emutest {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string B64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n)));
  return out;
}

inline std::string HmacB64(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return B64(out, len);
}

inline std::string Md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

inline std::string Md5B64(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return B64(out, len);
}

inline std::string HttpNow() {
  char buf[64];
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Call {
  std::string method = "GET";
  std::string path = "/";   // raw path as sent, e.g. "/b/a%2Fb"
  std::string query;        // raw query without "?"
  std::string subresource;  // canonical tail, e.g. "?uploads"
  Headers headers;
  std::string body;
  std::string host;  // virtual host name; empty: path style
};

class Client {
 public:
  Client(const testsupport::Emulator& emu, std::string ak = "AK", std::string sk = "SK")
      : emu_(emu), ak_(std::move(ak)), sk_(std::move(sk)) {}

  std::string StringToSign(const Call& c, const std::string& date) const {
    std::string md5, type;
    std::vector<std::pair<std::string, std::string>> amz;
    for (const auto& [n, v] : c.headers) {
      std::string l = Lower(n);
      if (l == "content-md5") md5 = v;
      if (l == "content-type") type = v;
      if (l.rfind("x-amz-", 0) == 0) amz.emplace_back(l, v);
    }
    std::sort(amz.begin(), amz.end());
    std::string sts = c.method + "\n" + md5 + "\n" + type + "\n" + date + "\n";
    for (const auto& [n, v] : amz) sts += n + ":" + v + "\n";
    std::string resource;
    if (!c.host.empty()) resource.append("/").append(c.host, 0, c.host.find('.'));
    resource += c.path;
    return sts + resource + c.subresource;
  }

  testsupport::HttpReply Send(Call c, bool sign = true) const {
    // With an x-amz-date header the request has no Date and an empty date line.
    bool amzDate = false;
    for (const auto& h : c.headers) amzDate |= Lower(h.first) == "x-amz-date";
    std::string date = amzDate ? "" : HttpNow();
    Headers headers = c.headers;
    if (!amzDate) headers.emplace_back("Date", date);
    if (!c.host.empty()) headers.emplace_back("Host", c.host + ":" + std::to_string(emu_.port()));
    if (sign) headers.emplace_back("Authorization", "AWS " + ak_ + ":" + HmacB64(sk_, StringToSign(c, date)));
    return emu_.Raw(c.method, c.path + (c.query.empty() ? "" : "?" + c.query), headers, c.body);
  }

  // Shorthands.
  testsupport::HttpReply Do(const std::string& method, const std::string& path, const std::string& query = "",
                            const std::string& sub = "", const std::string& body = "",
                            Headers headers = {}) const {
    Call c;
    c.method = method;
    c.path = path;
    c.query = query;
    c.subresource = sub;
    c.body = body;
    c.headers = std::move(headers);
    return Send(c);
  }

  const std::string& ak() const { return ak_; }
  const std::string& sk() const { return sk_; }

 private:
  const testsupport::Emulator& emu_;
  std::string ak_, sk_;
};

// The text of the first element `name` in an XML document.
inline std::string XmlText(const std::string& xml, const std::string& name, size_t nth = 0) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    pos = xml.find("<" + name + ">", pos);
    if (pos == std::string::npos) return "";
    pos += name.size() + 2;
    if (i == nth) break;
  }
  size_t end = xml.find("</" + name + ">", pos);
  return xml.substr(pos, end - pos);
}

inline size_t XmlCount(const std::string& xml, const std::string& name) {
  size_t n = 0;
  for (size_t pos = xml.find("<" + name + ">"); pos != std::string::npos;
       pos = xml.find("<" + name + ">", pos + 1))
    ++n;
  return n;
}

// A suite that shares one emulator, started with `Suite::Options()` and reset
// before each test, and talks to it through a signed client.
template <class Suite>
class EmulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = new testsupport::Emulator(Suite::Options()); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override { emu_->Reset(); }

  // A fresh bucket for the test.
  std::string Bucket(const std::string& name, Headers headers = {}) {
    testsupport::HttpReply r = c_.Do("PUT", "/" + name, "", "", "", std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    return name;
  }
  testsupport::HttpReply Put(const std::string& path, const std::string& body, Headers headers = {}) {
    return c_.Do("PUT", path, "", "", body, std::move(headers));
  }

  static inline testsupport::Emulator* emu_ = nullptr;
  Client c_{*emu_};
};

}  // namespace emutest
