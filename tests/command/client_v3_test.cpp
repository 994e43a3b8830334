// The client factory of the v3 line: the configuration map into a v3 client,
// the v3 slots beside the v2 ones, and the v3 library log's path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "build_settings.h"
#include "command/client.h"
#include "command/config_file.h"
#include "command/features/features.h"
#include "command/init.h"
#include "command/test_util.h"
#include "support/sandbox.h"

namespace {

// Builds v3 clients from the configuration map and checks how they differ from the v2 ones, mainly
// in signature style and log file. One refresh call fills or empties the v2 and v3 slots together,
// so the two lines do not drift apart. The map, slots and feature table are shared by the process;
// the fixture resets the first two, and the test that edits the feature table restores it itself.
class FactoryV3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = command::config();
    command::setRunConfig({});
    // The two upper-case names are enough, because the lower-case ones are not read.
    for (const char* n : {"HTTPS_PROXY", "HTTP_PROXY"}) unsetenv(n);
  }
  void TearDown() override {
    command::doClean();
    command::setRunConfig(saved_);
    for (const char* n : {"ZEK_ACCESS_KEY_ID_CRR", "ZEK_SECRET_ACCESS_KEY_CRR"}) unsetenv(n);
  }
  command::ConfigMap saved_;
};

TEST_F(FactoryV3Test, SettingsAndSignatureStyle) {
  // The endpoint is a host name on purpose: an IP address would force the v2 signature and hide
  // the default.
  command::setRunConfig({{"endpoint", "http://zek.example.com"},
                         {"ak", "AK"},
                         {"sk", "SK"},
                         {"token", "TOK"},
                         {"socketTimeout", "0"},
                         {"maxRetryCount", "0"},
                         {"maxConnections", "7"},
                         {"enableCompression", "true"}});
  auto client = command::createZekClientV3("", false);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  const zekv3::Config& c = client->conf();
  EXPECT_EQ(c.signature, "ZEK");  // the native style unless "v2" is asked for
  EXPECT_EQ(c.connectTimeout, 30);
  // The configured 0 becomes 60, and headerTimeout, which the map does not set, ends up at 60 as
  // well.
  EXPECT_EQ(c.socketTimeout, 60);
  EXPECT_EQ(c.headerTimeout, 60);
  // Zero is a real value for retries and is kept, unlike the zero timeout.
  EXPECT_EQ(c.maxRetryCount, 0);
  EXPECT_EQ(c.maxConnsPerHost, 7);
  EXPECT_TRUE(c.enableCompression);
  EXPECT_TRUE(c.sslVerify);
  EXPECT_EQ(c.userAgent, std::string("zektool/") + build_settings::kVersion);
  EXPECT_EQ(client->getSecurity().SecurityToken, "TOK");
  EXPECT_EQ(c.securityProviders.size(), 1u);

  // "v2" in either case selects that style; the other values, even "v4", fall back to ZEK. A new
  // client is built for each setting because the style is fixed when the client is created.
  for (const auto& [setting, want] : std::vector<std::pair<std::string, std::string>>{
           {"V2", "v2"}, {"v2", "v2"}, {"v4", "ZEK"}, {"", "ZEK"}, {"zek", "ZEK"}}) {
    command::setConfigValue("signature", setting);
    EXPECT_EQ(command::createZekClientV3("", false)->conf().signature, want) << setting;
  }
  // An address endpoint signs in the S3 V2 style whatever the setting.
  command::setConfigValue("signature", "ZEK");
  command::setConfigValue("endpoint", "http://10.0.0.1:9000");
  EXPECT_EQ(command::createZekClientV3("", false)->conf().signature, "v2");
}

TEST_F(FactoryV3Test, ProvidersAddedWithTheFlag) {
  command::setRunConfig({{"endpointCrr", "http://zek.example.com"}});
  setenv("ZEK_ACCESS_KEY_ID_CRR", "EAK", 1);
  setenv("ZEK_SECRET_ACCESS_KEY_CRR", "ESK", 1);
  auto client = command::createZekClientV3("Crr", true);
  ASSERT_TRUE(client.ok());
  // One provider without the flag, as above, and three with it.
  ASSERT_EQ(client->conf().securityProviders.size(), 3u);
  EXPECT_EQ(client->getSecurity().AK, "EAK");
}

TEST_F(FactoryV3Test, PairsFilledTogetherAndEmptiedTogether) {
  command::setRunConfig({{"endpoint", "http://zek.example.com"}});
  // Fills the main slots of both lines; the Crr slots stay empty until their own refresh.
  ASSERT_FALSE(command::refreshZekClient(false));
  EXPECT_TRUE(static_cast<bool>(command::zekClient()));
  EXPECT_TRUE(static_cast<bool>(command::zekClientV3()));
  EXPECT_FALSE(static_cast<bool>(command::zekClientV3Crr()));
  ASSERT_FALSE(command::refreshZekClientCrr(false));
  EXPECT_TRUE(static_cast<bool>(command::zekClientV3Crr()));
  command::setConfigValue("proxyUrl", "http://[bad");
  // The bad proxy address makes the refresh fail, and both main slots are emptied, so no v3 client
  // is left without its v2 partner.
  EXPECT_TRUE(command::refreshZekClient(false));
  EXPECT_FALSE(static_cast<bool>(command::zekClient()));
  EXPECT_FALSE(static_cast<bool>(command::zekClientV3()));
  command::doClean();
  EXPECT_FALSE(static_cast<bool>(command::zekClientV3Crr()));
}

TEST_F(FactoryV3Test, LibraryLogsOpenedAndClosed) {
  testsupport::TempDir dir;
  // "-v3" goes before the extension, or at the end when there is none, and a relative path is made
  // absolute from the current folder.
  EXPECT_EQ(*command::v3LogPath(dir / "sdk.log"), dir / "sdk-v3.log");
  EXPECT_EQ(*command::v3LogPath(dir / "sdk"), dir / "sdk-v3");
  EXPECT_EQ(*command::v3LogPath("rel/sdk.log"), std::filesystem::current_path().string() + "/rel/sdk-v3.log");

  command::setRunConfig(
      {{"endpoint", "http://zek.example.com"}, {"sdkLogPath", dir / "sdk.log"}, {"sdkLogLevel", "WARN"}});
  // True means success here, the reverse of the refresh functions with their Error result.
  ASSERT_TRUE(command::initClientAndLog(false));
  // The client is built before the log opens; a later client's start-up
  // warning goes to the v3 log only.
  ASSERT_TRUE(command::createZekClientV3("", false).ok());
  // Comes before the files are read, since log text that is still buffered would be missing from
  // them.
  command::doClean();
  std::ifstream v3(dir / "sdk-v3.log");
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(v3)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[WARN]: "), std::string::npos) << text;
  EXPECT_NE(text.find("[ZEK SDK Version="), std::string::npos) << text;
  std::ifstream v2(dir / "sdk.log");
  std::string v2text((std::istreambuf_iterator<char>(v2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(v2text.find("[ZEK SDK Version="), std::string::npos) << v2text;
}

TEST_F(FactoryV3Test, UseNewVersionFollowsTheFeatureTable) {
  command::SetDefaultFeatureMap();
  EXPECT_TRUE(command::useNewVersion());  // on in the built-in table
  // A disabled entry and a missing one both mean that the new line is off.
  command::FeatureTable().GlobalFeatures["useNewVersion"].Enabled = false;
  EXPECT_FALSE(command::useNewVersion());
  command::FeatureTable().GlobalFeatures.erase("useNewVersion");
  EXPECT_FALSE(command::useNewVersion());
  // Puts the built-in table back, because later tests in the same process read it too.
  command::SetDefaultFeatureMap();
}

}  // namespace
