// Shared set-up of the v3 line's tests against the emulator: one emulator per
// suite, a v2 client to lay out objects, and v3 clients in each signing
// style. Host names under ".localhost" resolve to loopback, so a host-name
// endpoint reaches virtual-host addressing (and the native signature); an
// IPv4 endpoint forces path style and the S3 V2 signature.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "zek/client.h"
#include "zekv3/client.h"

namespace zekv3test {

struct Style {
  const char* name;
  bool hostName;          // "zek.localhost" instead of 127.0.0.1
  const char* signature;  // configured; an IPv4 endpoint always signs "v2"
  bool native;            // the effective style
};

inline const Style kNativeHost{"NativeHost", true, "ZEK", true};
inline const Style kS3Host{"S3Host", true, "v2", false};
inline const Style kS3Path{"S3Path", false, "ZEK", false};

inline std::string StyleName(const ::testing::TestParamInfo<Style>& info) {
  return info.param.name;
}

inline std::string Endpoint(const testsupport::Emulator& emu, bool hostName) {
  return hostName ? "http://zek.localhost:" + std::to_string(emu.port()) : emu.endpoint();
}

inline zekv3::ZekClient MakeClient(const testsupport::Emulator& emu, const Style& style,
                                   std::vector<zekv3::configurer> extra = {}) {
  std::vector<zekv3::configurer> configurers = {zekv3::WithSignature(style.signature),
                                                zekv3::WithMaxRetryCount(0),
                                                zekv3::WithSleeper([](std::chrono::nanoseconds) {})};
  for (auto& c : extra) configurers.push_back(std::move(c));
  auto c = zekv3::New("AK", "SK", Endpoint(emu, style.hostName), configurers);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : zekv3::ZekClient();
}

// The ZekError of a failed v3 call, or null.
inline const zekv3::ZekError* AsZekError(const assist::Error& err) {
  return err.As<zekv3::ZekError>();
}

// A v2 client (path style) to lay out buckets and objects.
class V2Helper {
 public:
  explicit V2Helper(const testsupport::Emulator& emu) {
    auto c = zek::New("AK", "SK", emu.endpoint(), {zek::WithMaxRetryCount(0)});
    EXPECT_TRUE(c.ok());
    client = *c;
  }
  void Bucket(const std::string& name) {
    zek::CreateBucketInput in;
    in.Bucket = name;
    auto r = client.CreateBucket(in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  void Put(const std::string& bucket, const std::string& key, const std::string& data = "x",
           const std::string& storageClass = "", const std::map<std::string, std::string>& metadata = {}) {
    zek::PutObjectInput in;
    in.Bucket = bucket;
    in.Key = key;
    in.StorageClass = storageClass;
    in.Metadata = metadata;
    in.Body = wire::Body::Text(data);
    auto r = client.PutObject(in);
    ASSERT_TRUE(r.ok()) << key << ": " << r.error().Text();
  }
  zek::ZekClient client;
};

}  // namespace zekv3test
