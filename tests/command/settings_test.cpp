// The settings of a run: settled once by prepareOptions from the options and
// the configuration, odd values read as each path read them before.
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "../command/test_util.h"
#include "command/transfer/transfer_command.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"

namespace command {

using engine::kMaxSinglePutSize;
using engine::TransferSettings;
namespace {

// Checks how option text and configuration values become the settled numbers and switches of a
// transfer run. Each table row gives configuration entries, two options and a check; the loop
// applies them to a fresh command, calls prepareOptions and hands the resulting settings to the
// row's check. Configuration and options must be in place before prepareOptions, because the
// settings are fixed there. The loop ends by changing the configuration once more to show that the
// settled values stay.
struct Case {
  const char* name;
  std::map<std::string, std::string> config;
  // Empty leaves the choice to defaultPartSize in the configuration, while any text here wins over
  // it.
  std::string partSizeOption;
  // 0 means the option was not given: with defaultParallels at 12, a 0 settles to 12 and a 3
  // settles to 3.
  int parallelOption = 0;
  std::function<void(const TransferSettings&)> check;
};

TEST(SettingsTest, SettleFromOptionsAndConfig) {
  const Case cases[] = {
      {"defaults",
       {},
       "",
       0,
       [](const TransferSettings& s) {
         EXPECT_EQ(s.partSize, kDefaultPartSize);
         EXPECT_EQ(s.bigfileThreshold, kDefaultBigfileThreshold);
         EXPECT_EQ(s.parallel, 5);
         EXPECT_EQ(s.jobs, 5);
         EXPECT_EQ(s.jobsCacheCount, 1000000);
         EXPECT_EQ(s.folderDownloadJobsCacheCount, 1000000);
         EXPECT_EQ(s.downloadRetries, 3);
         EXPECT_EQ(s.crossCopyRetries, 3);
         EXPECT_EQ(s.readBufferIoSize, 8192);
         EXPECT_EQ(s.writeBufferIoSize, 0);
         EXPECT_EQ(s.rateLimitThreshold, 0);
         // A threshold of 0 means no limit, and callers then get a null limiter rather than one
         // that does nothing.
         EXPECT_EQ(s.newRateLimiter(), nullptr);
         // The switches are joined with ||, so one of them being on fails the check, but the
         // failure does not say which.
         EXPECT_FALSE(s.showProgressBar || s.showBytesForCopy || s.checkSourceChange || s.fsyncForDownload ||
                      s.faultTolerantMode || s.skipCheckEmptyFolder || s.accessTimeAccordingFolders ||
                      s.memoryEconomicalScanForUpload || s.panicForSymbolicLinkCircle);
       }},
      {"non-numeric defaults fall back",
       {{"defaultPartSize", "big"},
        {"defaultBigfileThreshold", "x"},
        {"defaultParallels", "many"},
        {"defaultJobs", "2x"},
        {"readBufferIoSize", "huge"},
        {"writeBufferIoSize", "0"},
        {"rateLimitThreshold", "fast"}},
       "",
       0,
       [](const TransferSettings& s) {
         EXPECT_EQ(s.partSize, kDefaultPartSize);
         EXPECT_EQ(s.bigfileThreshold, kDefaultBigfileThreshold);
         EXPECT_EQ(s.parallel, 5);
         // "2x" is refused as a whole: the leading 2 is not used, and the result is the default 5.
         EXPECT_EQ(s.jobs, 5);
         EXPECT_EQ(s.readBufferIoSize, 8192);
         EXPECT_EQ(s.writeBufferIoSize, 0);
         EXPECT_EQ(s.rateLimitThreshold, 0);
       }},
      {"-ps auto, configured sizes and workers",
       {{"defaultPartSize", "1048576"},
        {"defaultBigfileThreshold", "1000"},
        {"defaultParallels", "12"},
        {"defaultJobs", "1"},
        {"readBufferIoSize", "100"},
        {"writeBufferIoSize", "65536"},
        {"rateLimitThreshold", "10240"}},
       "auto",
       0,
       [](const TransferSettings& s) {
         // -1 stands for auto. The option beats the configured 1048576, which would otherwise have
         // been the part size.
         EXPECT_EQ(s.partSize, -1);
         EXPECT_EQ(s.bigfileThreshold, 1000);
         EXPECT_EQ(s.parallel, 12);
         EXPECT_EQ(s.jobs, 1);
         EXPECT_EQ(s.readBufferIoSize, 100);  // clamped where the body is opened
         EXPECT_EQ(s.writeBufferIoSize, 65536);
         // 10240 is accepted as it is, while 10239 in the next row settles to 0, so a value just
         // below this one switches limiting off instead of being raised.
         EXPECT_EQ(s.rateLimitThreshold, 10240);
         EXPECT_NE(s.newRateLimiter(), nullptr);
       }},
      {"the configured auto part size, options win over configured workers",
       {{"defaultPartSize", "auto"}, {"defaultParallels", "12"}, {"rateLimitThreshold", "10239"}},
       "",
       3,
       [](const TransferSettings& s) {
         // With the option empty, auto in the configuration gives the same -1 as auto on the
         // command line.
         EXPECT_EQ(s.partSize, -1);
         EXPECT_EQ(s.parallel, 3);
         EXPECT_EQ(s.rateLimitThreshold, 0);
       }},
      {"a part size above 5 GiB is cut to 5 GiB",
       {},
       "6442450944",
       0,
       [](const TransferSettings& s) { EXPECT_EQ(s.partSize, kMaxSinglePutSize); }},
      // The two readings of maxRetryCount and of defaultJobsCacheCount.
      {"-1 retries: the download's 3, no retry for cross-endpoint copies",
       {{"maxRetryCount", "-1"}, {"defaultJobsCacheCount", "0"}},
       "",
       0,
       [](const TransferSettings& s) {
         // The download reading rejects the negative value and takes its default 3, while the
         // cross-endpoint reading keeps -1. Merging the two readings would change one of them.
         EXPECT_EQ(s.downloadRetries, 3);
         EXPECT_EQ(s.crossCopyRetries, -1);
         // 0 is not a usable count for this reading, so it falls back to 1000000; the folder
         // download reading below keeps the 0.
         EXPECT_EQ(s.jobsCacheCount, 1000000);
         EXPECT_EQ(s.folderDownloadJobsCacheCount, 0);
       }},
      {"ten digits and a value past int32",
       {{"maxRetryCount", "1234567890"}, {"defaultJobsCacheCount", "5000000000"}},
       "",
       0,
       [](const TransferSettings& s) {
         // 1234567890 would fit an int32, yet the download reading falls back to 3 while the
         // cross-endpoint reading takes the number in full.
         EXPECT_EQ(s.downloadRetries, 3);
         EXPECT_EQ(s.crossCopyRetries, 1234567890);
         // 5000000000 is past the int32 maximum of 2147483647, so this reading falls back to its
         // default. The folder reading needs a 64-bit field to keep it.
         EXPECT_EQ(s.jobsCacheCount, 1000000);
         EXPECT_EQ(s.folderDownloadJobsCacheCount, 5000000000);
       }},
      {"ordinary values read alike",
       {{"maxRetryCount", "0"}, {"defaultJobsCacheCount", "42"}},
       "",
       0,
       [](const TransferSettings& s) {
         // Zero retries is a valid setting in both readings and must not be mistaken for a missing
         // value, which would give 3.
         EXPECT_EQ(s.downloadRetries, 0);
         EXPECT_EQ(s.crossCopyRetries, 0);
         EXPECT_EQ(s.jobsCacheCount, 42);
         EXPECT_EQ(s.folderDownloadJobsCacheCount, 42);
       }},
      {"switches are on only for true",
       {{"showProgressBar", "true"},
        {"showBytesForCopy", "TRUE"},
        {"checkSourceChange", "true"},
        {"fsyncForDownload", "true"},
        {"faultTolerantMode", "true"},
        {"skipCheckEmptyFolder", "true"},
        {"accessTimeAccordingFolders", "1"},
        {"memoryEconomicalScanForUpload", "true"},
        {"panicForSymbolicLinkCircle", "true"},
        {"humanReadableFormat", "true"}},
       "",
       0,
       [](const TransferSettings& s) {
         EXPECT_TRUE(s.showProgressBar && s.checkSourceChange && s.fsyncForDownload && s.faultTolerantMode &&
                     s.skipCheckEmptyFolder && s.memoryEconomicalScanForUpload &&
                     s.panicForSymbolicLinkCircle && s.humanReadableFormat);
         // The comparison is case-sensitive, so "TRUE" leaves the switch off, and the "1" below
         // does the same.
         EXPECT_FALSE(s.showBytesForCopy);
         EXPECT_FALSE(s.accessTimeAccordingFolders);
       }},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigGuard guard;
    for (const char* key : {"defaultPartSize", "defaultBigfileThreshold", "defaultParallels", "defaultJobs",
                            "defaultJobsCacheCount", "maxRetryCount", "readBufferIoSize", "writeBufferIoSize",
                            "rateLimitThreshold", "defaultTempFileDir"}) {
      // Removes these entries first, so that a key the row does not set settles to its built-in
      // default and not to a value already in the configuration.
      eraseConfigValue(key);
    }
    for (const auto& [key, value] : c.config) setConfigValue(key, value);
    ClientTransferCommand cmd;
    cmd.par_.init();
    cmd.par_.checkpointDir = dir / "cp";
    cmd.par_.partSizeStr = c.partSizeOption;
    cmd.par_.parallel = c.parallelOption;
    cmd.par_.verifyMd5 = true;
    cmd.payer = "requester";
    // An ASSERT ends the whole test, so rows after a failing one are not run; the trace above
    // names the row.
    ASSERT_TRUE(cmd.par_.prepareOptions());
    // A reference into cmd, valid only within this pass of the loop.
    const TransferSettings& s = cmd.par_.settings();
    EXPECT_EQ(s.checkpointDir, dir / "cp");
    EXPECT_TRUE(s.verifyMd5);
    EXPECT_FALSE(s.verifyLength);
    EXPECT_EQ(s.payer, "requester");
    c.check(s);
    // Changing the configuration later changes nothing of the run.
    setConfigValue("maxRetryCount", "77");
    // No row settles downloadRetries to 77, so seeing it here could only mean the configuration
    // was read again after prepareOptions.
    EXPECT_NE(cmd.par_.settings().downloadRetries, 77);
  }
}

}  // namespace
}  // namespace command
