// The client factory: how the configuration map becomes client settings.
#include "command/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "build_settings.h"
#include "command/config_file.h"
#include "command/test_util.h"

namespace {

// Follows the configuration map through clientSettings and createZekClient into the shared client
// slots. The map, the slots and the environment belong to the whole process, so the fixture saves
// the map, starts from an empty one without proxy variables, and afterwards empties the slots and
// puts the map back. A suffix such as "Crr" selects a second set of keys, with its own slot beside
// the main one.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = command::config();
    command::setRunConfig({});
    // A proxy set on the machine running the tests would otherwise show up in the proxy checks.
    for (const char* n : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) unsetenv(n);
  }
  void TearDown() override {
    command::doClean();
    command::setRunConfig(saved_);
    // setenv lasts for the whole process, so credentials set by one test would reach the next.
    for (const char* n : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ZEK_ACCESS_KEY_ID_CRR",
                          "ZEK_SECRET_ACCESS_KEY_CRR"}) {
      unsetenv(n);
    }
  }
  command::ConfigMap saved_;
};

TEST_F(FactoryTest, SettingsMapping) {
  command::ConfigMap m = {{"endpoint", ""},
                          {"ak", command::kAkPlaceholder},
                          {"sk", command::kSkPlaceholder},
                          {"connectTimeout", "abc"},
                          {"socketTimeout", "0"},
                          {"maxRetryCount", "-2"},
                          {"maxConnections", "7"},
                          {"enableCompression", "TRUE"},
                          {"endpointCrr", " http://10.0.0.9:81 "},
                          {"akCrr", "A2"},
                          {"skCrr", "S2"},
                          {"tokenCrr", "T2"}};
  command::setRunConfig(m);
  const auto s = command::clientSettings("");
  EXPECT_EQ(s.endpoint, "http://your-endpoint");
  EXPECT_EQ(s.ak, "");
  EXPECT_EQ(s.sk, "");
  // "abc" is not a number, so the default of 30 applies.
  EXPECT_EQ(s.connectTimeout, 30);
  EXPECT_EQ(s.socketTimeout, 0);
  EXPECT_EQ(s.headerTimeout, 0);
  // The settings keep 0 and -2 as given; it is the client built below that turns them into 60 and
  // 3.
  EXPECT_EQ(s.maxRetryCount, -2);
  EXPECT_EQ(s.maxConnsPerHost, 7);
  // The value is case-sensitive: "TRUE" leaves compression off, and "true" further down switches
  // it on. The client stores the opposite, disableCompression.
  EXPECT_FALSE(s.enableCompression);
  EXPECT_EQ(s.userAgent, std::string("zektool/") + build_settings::kVersion);

  auto client = command::createZekClient("", false);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  const auto& c = client->conf();
  EXPECT_EQ(c.connectTimeout, 30);
  EXPECT_EQ(c.socketTimeout, 60);  // the line's own value for 0
  EXPECT_EQ(c.maxRetryCount, 3);
  EXPECT_EQ(c.maxConnsPerHost, 7);
  EXPECT_TRUE(c.disableCompression);
  EXPECT_EQ(c.userAgent, std::string("zektool/") + build_settings::kVersion);
  EXPECT_EQ(c.securityProviders.size(), 1u);

  auto crr = command::createZekClient("Crr", false);
  ASSERT_TRUE(crr.ok());
  // The blanks around the configured address are trimmed.
  EXPECT_EQ(crr->conf().endpoint, "http://10.0.0.9:81");
  const auto sh = crr->GetSecurity();
  EXPECT_EQ(sh.AK, "A2");
  EXPECT_EQ(sh.SecurityToken, "T2");

  command::setConfigValue("enableCompression", "true");
  EXPECT_FALSE(command::createZekClient("", false)->conf().disableCompression);
}

TEST_F(FactoryTest, ProxySelection) {
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lower:2", 1);
  // The lower-case variables are ignored. Of the others HTTPS_PROXY wins over HTTP_PROXY, and an
  // explicit setting wins over both.
  EXPECT_EQ(command::proxyFromSettings(""), "");
  setenv("HTTP_PROXY", " http://plain:3 ", 1);
  EXPECT_EQ(command::proxyFromSettings(""), "http://plain:3");
  setenv("HTTPS_PROXY", "http://secure:4", 1);
  EXPECT_EQ(command::proxyFromSettings(""), "http://secure:4");
  EXPECT_EQ(command::proxyFromSettings(" setting:5 "), "setting:5");
  command::setConfigValue("proxyUrl", "setting:5");
  auto client = command::createZekClient("", false);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->conf().proxyUrl, "http://setting:5");
}

TEST_F(FactoryTest, ProvidersAddedWithTheFlag) {
  command::setRunConfig({{"endpointCrr", "http://10.0.0.9"}});
  setenv("ZEK_ACCESS_KEY_ID_CRR", "EAK", 1);
  setenv("ZEK_SECRET_ACCESS_KEY_CRR", "ESK", 1);
  auto client = command::createZekClient("Crr", true);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(client->conf().securityProviders.size(), 3u);
  // The map holds no akCrr, so the key comes from the environment variable with the matching _CRR
  // suffix.
  EXPECT_EQ(client->GetSecurity().AK, "EAK");
}

TEST_F(FactoryTest, SlotsFilledAndEmptied) {
  command::setRunConfig({{"endpoint", "http://10.0.0.1"}});
  // The refresh functions return an Error, which tests true on failure, so ASSERT_FALSE means that
  // the refresh worked.
  ASSERT_FALSE(command::refreshZekClient(false));
  EXPECT_TRUE(static_cast<bool>(command::zekClient()));
  EXPECT_FALSE(static_cast<bool>(command::zekClientCrr()));
  ASSERT_FALSE(command::refreshZekClientCrr(false));
  EXPECT_TRUE(static_cast<bool>(command::zekClientCrr()));
  command::setConfigValue("proxyUrl", "http://[bad");
  EXPECT_TRUE(command::refreshZekClient(false));
  // A failed refresh empties the slot instead of leaving the earlier client in it.
  EXPECT_FALSE(static_cast<bool>(command::zekClient()));
  command::doClean();
  EXPECT_FALSE(static_cast<bool>(command::zekClientCrr()));
  // Calling doClean again with the slots already empty must do no harm.
  command::doClean();
}

}  // namespace
