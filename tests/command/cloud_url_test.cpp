// Cloud URLs: splitting, the bucket-name rule and the positional-argument
// handling of prepareCloudUrl.
#include "command/cloud_url.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace command {

using assist::Error;
namespace {

// Checks cloud URLs from the outside in: the bucket-name rule, the split into bucket and key, and
// prepareCloudUrl, which takes the URL from a command's parsed arguments. That last step also
// parses the options behind the URL, refuses leftovers and asks the command's own hooks about
// missing arguments and further limits. The fixture's command counts its help screens, so a test
// can tell which errors show help. Arguments have to be parsed into the flag set before
// prepareCloudUrl is called.
TEST(BucketNameTest, Rule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names have 3 to 63 characters, made of lower-case letters, digits, "-" and ".". They neither
  // start nor end with "-" or ".", and a dot may not stand next to another dot or a hyphen. The 63
  // and 64 character names sit on either side of the upper limit.
  const Case cases[] = {
      {"abc", true},
      {"123", true},           // digits only
      {"my-bucket.v1", true},  // letters, hyphen and dot in allowed places
      {std::string(63, 'a'), true},
      {"ab", false},                  // too short
      {std::string(64, 'a'), false},  // too long
      {"-abc", false},
      {"abc-", false},
      {".abc", false},
      {"abc.", false},
      {"a..b", false},
      {"a-.b", false},
      {"a.-b", false},
      {"aBc", false},  // upper case
      {"a_b", false},
      {"a b", false},
      {"/abc", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, isValidBucketName(c.name)) << c.name;
}

TEST(SplitCloudUrlTest, BucketAndKey) {
  struct Case {
    std::string url, bucket, key;
  };
  const Case cases[] = {
      {"zek://bucket", "bucket", ""},
      {"zek://bucket/", "bucket", ""},
      {"zek://bucket/a/b/", "bucket", "a/b/"},
      {"zek://bucket/dir/file name.txt", "bucket", "dir/file name.txt"},
      {"zek://bucket//x", "bucket", "/x"},
  };
  for (const auto& c : cases) {
    CloudUrlParts parts = splitCloudUrl(c.url);
    EXPECT_FALSE(parts.err) << c.url << ": " << parts.err.Text();
    EXPECT_EQ(c.bucket, parts.bucket) << c.url;
    EXPECT_EQ(c.key, parts.key) << c.url;
  }
}

TEST(SplitCloudUrlTest, Refusals) {
  EXPECT_EQ("cloud_url [zek:] is not in well format", splitCloudUrl("zek:").err.Text());

  // A leading "/" after the scheme makes the whole rest the bucket name.
  CloudUrlParts parts = splitCloudUrl("zek:///bucket");
  EXPECT_EQ("/bucket", parts.bucket);
  EXPECT_EQ("bucket [/bucket] in cloud_url [zek:///bucket] is not in well format", parts.err.Text());

  parts = splitCloudUrl("zek://Bucket/key");
  EXPECT_EQ("Bucket", parts.bucket);
  EXPECT_EQ("key", parts.key) << "bucket and key come back with the error";
  EXPECT_EQ("bucket [Bucket] in cloud_url [zek://Bucket/key] is not in well format", parts.err.Text());
}

TEST(SplitCloudUrlTest, BucketOnlyValidation) {
  EXPECT_TRUE(isBucketOnlyCloudUrl("zek://bucket"));
  EXPECT_FALSE(isBucketOnlyCloudUrl("zek://bucket/"));
  EXPECT_FALSE(isBucketOnlyCloudUrl("zek://bucket/key"));
  EXPECT_FALSE(isBucketOnlyCloudUrl("zek://"));
}

TEST(BucketProbeTest, PresentStatuses) {
  // 403, 301 and 405 are failures that still show that the bucket exists. 404 denies it, and 408
  // or 500 leave the question open.
  EXPECT_TRUE(isBucketPresentStatus(403));
  EXPECT_TRUE(isBucketPresentStatus(301));
  EXPECT_TRUE(isBucketPresentStatus(405));
  EXPECT_FALSE(isBucketPresentStatus(404));
  EXPECT_FALSE(isBucketPresentStatus(408));
  EXPECT_FALSE(isBucketPresentStatus(500));
  EXPECT_FALSE(isBucketPresentStatus(200)) << "success is decided before the status test";
  EXPECT_FALSE(isBucketPresentStatus(0));
}

// A command whose option set has parsed the given arguments, as parse does.
class PrepareCloudUrlTest : public testing::Test {
 protected:
  // Creates a new flag set on each call, so one test can parse several argument lists in turn.
  void Parse(const std::vector<std::string>& args) {
    cmd.flagSet = std::make_shared<assist::FlagSet>();
    cmd.flagSet->Bool("r", &recursive, false);
    ASSERT_FALSE(cmd.flagSet->Parse(args));
  }
  // Counts its help screens; the two hooks are switched by the tests.
  class UrlCommand : public DefaultCommand {
   public:
    explicit UrlCommand(int* helps) : helpShown_(helps) {}
    Error action() override { return Error(); }
    // help is const, so the count is kept outside the command and reached through a pointer.
    void help() const override { ++*helpShown_; }
    bool hasEmptyArgsAction() const override { return withEmptyArgsAction; }
    // Accepts whatever URL it is given until a test sets bucketOnly.
    bool additionalValidate(const std::string& cloudUrl) const override {
      return !bucketOnly || isBucketOnlyCloudUrl(cloudUrl);
    }
    bool withEmptyArgsAction = false;
    bool bucketOnly = false;

   private:
    int* helpShown_;
  };
  int helpShown = 0;
  // Holds the address of helpShown, so both live in the fixture. GoogleTest builds a new fixture
  // for each test, and the count starts at zero again.
  UrlCommand cmd{&helpShown};
  bool recursive = false;
};

TEST_F(PrepareCloudUrlTest, UrlThenOptions) {
  Parse({"zek://bucket/key", "-r"});
  auto [url, err] = cmd.prepareCloudUrl();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ("zek://bucket/key", url);
  EXPECT_TRUE(recursive) << "options after the URL are parsed";
}

TEST_F(PrepareCloudUrlTest, NoArguments) {
  Parse({});
  auto [url, err] = cmd.prepareCloudUrl();
  EXPECT_EQ("Invalid args, please refer to help doc", err.Text());
  EXPECT_EQ(1, helpShown);

  // The same empty argument list now gives EmptyArgsError, which a caller can tell from a usage
  // mistake. The help count stays at the 1 from the first call.
  cmd.withEmptyArgsAction = true;
  auto [url2, err2] = cmd.prepareCloudUrl();
  EXPECT_TRUE(err2.Is(engine::EmptyArgsError));
  EXPECT_EQ("", url2);
  EXPECT_EQ(1, helpShown) << "no help when the command has an action for no arguments";
}

TEST_F(PrepareCloudUrlTest, NotWellFormed) {
  // In order: no bucket, a single slash, another scheme and no scheme.
  for (const std::string url : {"zek://", "zek:/bucket", "other://bucket", "bucket"}) {
    Parse({url});
    auto [got, err] = cmd.prepareCloudUrl();
    // The refused URL comes back together with the error.
    EXPECT_EQ(url, got);
    EXPECT_EQ("cloud_url [" + url + "] is not in well format", err.Text());
  }
  // The URL is well formed in itself; it is additionalValidate that refuses it, and the message is
  // the same as for a malformed one.
  cmd.bucketOnly = true;
  Parse({"zek://bucket/key"});
  EXPECT_EQ("cloud_url [zek://bucket/key] is not in well format", cmd.prepareCloudUrl().second.Text());
}

TEST_F(PrepareCloudUrlTest, LeftoverArguments) {
  testing::internal::CaptureStdout();
  Parse({"zek://bucket", "-r", "extra"});
  auto [url, err] = cmd.prepareCloudUrl();
  testing::internal::GetCapturedStdout();
  // "-r" is consumed as an option, so "extra" is what remains, and the message lists it in
  // brackets.
  EXPECT_EQ("Invalid args \"[extra]\", please refer to help doc", err.Text());
  EXPECT_EQ(1, helpShown);
}

}  // namespace
}  // namespace command
