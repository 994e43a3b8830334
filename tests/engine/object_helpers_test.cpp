// The object helpers the drivers share: the HEAD of an object, the checks
// of an upload's bytes and source, service versions, byte texts, file
// digests and the abort rule of resumable transfers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/object_meta.h"
#include "engine/service.h"
#include "engine/settings.h"
#include "engine/upload_checks.h"
#include "engine/values.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace engine {

using assist::Error;
namespace {

// Stores objects through a client on the emulator and reads them back with
// getObjectMetadataByClient, so what is checked has made a full round trip through PUT and HEAD.
TEST(ObjectHead, FillsTheAttributesFromTheAnswer) {
  testsupport::Emulator emu;
  // With a retry count of 0, a failing request is reported after its first attempt instead of
  // being repeated.
  auto made = zek::New("AK", "SK", emu.endpoint(), {zek::WithMaxRetryCount(0)});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto client = std::make_shared<zek::ZekClient>(*made);
  zek::CreateBucketInput bucket;
  bucket.Bucket = "bkt";
  ASSERT_TRUE(client->CreateBucket(bucket).ok());

  zek::PutObjectInput put;
  put.Bucket = "bkt";
  put.Key = "k";
  put.Body = wire::Body::Text("x");
  ASSERT_TRUE(client->PutObject(put).ok());
  auto meta = getObjectMetadataByClient("bkt", "k", "", *client, "");
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  EXPECT_EQ(1, meta->Size);
  EXPECT_FALSE(meta->ETag.empty());
  EXPECT_FALSE(meta->RequestId.empty());
  // A key that was never stored must give an error, not a result with empty attributes.
  EXPECT_FALSE(getObjectMetadataByClient("bkt", "missing", "", *client, "").ok());

  // The attributes that a copy carries over come from the HEAD answer.
  put.Key = "page.html";
  // The same input is reused, so the bucket stays "bkt". This body is four bytes long, which is
  // the Size expected below.
  put.Body = wire::Body::Text("<p/>");
  put.ContentType = "text/x-custom";
  put.StorageClass = zek::StorageClassWarm;
  put.WebsiteRedirectLocation = "/elsewhere.html";
  put.Metadata = {{"owner", "me"}};
  auto stored = client->PutObject(put);
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  meta = getObjectMetadataByClient("bkt", "page.html", "", *client, "");
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  EXPECT_EQ(4, meta->Size);
  EXPECT_EQ("text/x-custom", meta->ContentType);
  EXPECT_EQ(zek::StorageClassWarm, meta->StorageClass);
  EXPECT_EQ("/elsewhere.html", meta->WebsiteRedirectLocation);
  // The metadata key comes back exactly as it was given to the PUT, with no header prefix.
  EXPECT_EQ("me", meta->Metadata["owner"]);
}

// Surrounding quotes are optional and the hex digits compare without regard to case. Anything
// other than 32 hex digits is no match.
TEST(UploadChecks, EtagMatchesOnlyAPlainMd5InAnyCase) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(etagMatchesMd5("\"0123456789abcdef0123456789abcdef\"", md5));
  EXPECT_TRUE(etagMatchesMd5("\"0123456789ABCDEF0123456789ABCDEF\"", md5));
  EXPECT_TRUE(etagMatchesMd5("0123456789abcdef0123456789abcdef", md5));
  // The digits equal the MD5, but the "-2" suffix means the ETag is not a plain MD5.
  EXPECT_FALSE(etagMatchesMd5("\"0123456789abcdef0123456789abcdef-2\"", md5));
  EXPECT_FALSE(etagMatchesMd5("\"0123456789abcdef0123456789abcdee\"", md5));
  EXPECT_FALSE(etagMatchesMd5("", md5));
  // Both texts are equal here, yet "zz" is not hex, so equality alone is not enough.
  EXPECT_FALSE(etagMatchesMd5("\"zz23456789abcdef0123456789abcdef\"", "zz23456789abcdef0123456789abcdef"));
}

// The check compares the file on disk with the stat taken at planning time. An Error that tests
// false means unchanged; a change or a missing file also sets the flag to 1, and the flag may be
// null.
TEST(UploadChecks, SourceFileChangedOrGoneStopsTheRun) {
  testsupport::TempDir dir;
  const std::string path = dir / "f";
  testsupport::WriteFile(path, "abc");
  struct stat planned {};
  ASSERT_EQ(0, ::stat(path.c_str(), &planned));

  std::atomic<int32_t> flag{0};
  EXPECT_FALSE(checkSourceChangedForUpload(systemFiles(), path, planned, &flag));
  EXPECT_EQ(0, flag.load());
  EXPECT_FALSE(checkSourceChangedForUpload(systemFiles(), path, planned, nullptr));

  struct stat touched = planned;
  // Only the nanoseconds differ, so size and whole seconds still match and the check has to look
  // at the finest part of the time. The modulo keeps the field valid: 999999999 wraps to 0, which
  // still differs.
  touched.st_mtim.tv_nsec = (touched.st_mtim.tv_nsec + 1) % 1000000000;
  Error err = checkSourceChangedForUpload(systemFiles(), path, touched, &flag);
  EXPECT_EQ("Source file [" + path + "] changed", err.Text());
  EXPECT_EQ(1, flag.load());

  ASSERT_EQ(0, ::unlink(path.c_str()));
  // The previous check left the flag at 1; without this reset the last expectation would hold even
  // if the call never set it.
  flag = 0;
  err = checkSourceChangedForUpload(systemFiles(), path, planned, &flag);
  EXPECT_EQ("Source file [" + path + "] doesnot exist", err.Text());
  EXPECT_EQ(1, flag.load());
}

// Components compare as numbers: "10.0" is above "3.0" although it sorts lower as text. "3" counts
// as "3.0", and an empty or unreadable version is below the minimum.
TEST(ServiceVersions, CompareNumerically) {
  EXPECT_TRUE(bucketVersionAtLeast("3.0", "3.0"));
  EXPECT_TRUE(bucketVersionAtLeast("10.0", "3.0"));
  EXPECT_TRUE(bucketVersionAtLeast("3", "3.0"));
  EXPECT_TRUE(bucketVersionAtLeast("3.0.1", "3.0"));
  EXPECT_FALSE(bucketVersionAtLeast("2.9", "3.0"));
  EXPECT_FALSE(bucketVersionAtLeast("", "3.0"));
  EXPECT_FALSE(bucketVersionAtLeast("unknown", "3.0"));
}

TEST(Values, ByteTextsRawOrHumanReadable) {
  // Zero and negative counts both give "0B". In the human form 1048576 / 1048576 gives "1.00MB",
  // while zero has no decimals.
  const struct {
    int64_t count;
    bool human;
    const char* want;
  } cases[] = {
      {0, false, "0B"},          {-5, false, "0B"}, {1, false, "1B"}, {1048576, false, "1048576B"},
      {1048576, true, "1.00MB"}, {0, true, "0B"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, normalizeBytes(c.count, c.human)) << c.count << " " << c.human;
}

TEST(Values, Md5OfFile) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", "abc");
  auto digest = md5File(systemFiles(), dir / "f");
  ASSERT_TRUE(digest.ok());
  // The digest is 16 raw bytes, not hex text, so the expected string is built with an explicit
  // length.
  EXPECT_EQ(std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16), *digest);
  EXPECT_FALSE(md5File(systemFiles(), dir / "missing").ok());
}

// A status aborts only if it comes from a service error, is in the list and is a client status.
TEST(AbortRule, OnlyListedClientStatusesOfTheService) {
  auto service = [](int status) {
    auto e = std::make_shared<zek::ZekError>();
    e->StatusCode = status;
    return Error(e);
  };
  const std::string listed = "401,403,404,405,409";
  EXPECT_TRUE(abortsOnStatus(service(404), listed));
  EXPECT_FALSE(abortsOnStatus(service(404), ""));
  EXPECT_FALSE(abortsOnStatus(service(408), listed));
  // Listing 500 has no effect, because a server error does not abort even when named.
  EXPECT_FALSE(abortsOnStatus(service(500), "500"));
  // The text "404" is not a status: this error carries no ZekError. The empty Error below does not
  // abort either.
  EXPECT_FALSE(abortsOnStatus(Error::New("404"), listed));
  EXPECT_FALSE(abortsOnStatus(Error(), listed));
  // The settings apply the same rule with their own list: 409 is in it, 400 is not.
  TransferSettings settings;
  settings.abortStatuses = listed;
  EXPECT_TRUE(settings.abortsOn(service(409)));
  EXPECT_FALSE(settings.abortsOn(service(400)));
}

}  // namespace
}  // namespace engine
