// The listing pager: the markers of the next page, and whole walks against
// the emulator.
#include "zek/pager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "assist/gofmt.h"
#include "support/core_fixture.h"
#include "support/emulator.h"
#include "zek/client.h"

namespace zek {

using assist::Error;
namespace {

// Feeds hand-made pages to the marker function, with no service involved. A marker named by the
// page wins; otherwise the later of the last key and the last common prefix is taken.
TEST(PagerMarkerTest, Objects) {
  ListObjectsOutput page;
  page.IsTruncated = true;
  page.NextMarker = "m";
  EXPECT_EQ("m", *NextObjectsMarker(page, ""));

  page.NextMarker.clear();
  page.Contents.resize(2);
  page.Contents[0].Key = "a";
  page.Contents[1].Key = "c";
  page.CommonPrefixes = {"b/"};
  // "c" sorts after "b/", so the key is the end of the page. With "d/" in its place below, the
  // prefix is. Taking the smaller one would list part of the page again.
  EXPECT_EQ("c", *NextObjectsMarker(page, "")) << "the last key when it is later";
  page.CommonPrefixes = {"d/"};
  EXPECT_EQ("d/", *NextObjectsMarker(page, "")) << "the last common prefix when it is later";

  // The page still yields "d/", which is also where it started. Going on would fetch the same page
  // forever, so this has to be an error.
  EXPECT_FALSE(NextObjectsMarker(page, "d/").ok()) << "a marker that does not advance";
  // The same check applies to a marker that the service names itself, not only to a derived one.
  page.NextMarker = "c";
  EXPECT_FALSE(NextObjectsMarker(page, "c").ok());
  EXPECT_FALSE(NextObjectsMarker(ListObjectsOutput{}, "").ok()) << "an empty page without a marker";
}

// Version listings go on from a pair, a key and a version id. The key decides first; the id only
// matters when the keys are equal.
TEST(PagerMarkerTest, Versions) {
  using M = KeyPairMarker;
  ListVersionsOutput page;
  page.IsTruncated = true;
  page.NextKeyMarker = "k";
  page.NextVersionIdMarker = "v2";
  // Version ids have no order that could be compared, so under the same key a different id is
  // enough to count as progress.
  EXPECT_EQ((M{"k", "v2"}), *NextVersionsMarker(page, {"k", "v1"})) << "another version of the same key";
  EXPECT_FALSE(NextVersionsMarker(page, {"k", "v2"}).ok()) << "the same markers again";
  EXPECT_FALSE(NextVersionsMarker(page, {"l", ""}).ok()) << "an earlier key";
  EXPECT_FALSE(NextVersionsMarker(page, {"k", ""}).ok()) << "a key alone stands after all its versions";

  // Without markers: the document's last entry. Of one key the versions come
  // newest first, so the older of a version and a delete marker is the last.
  page.NextKeyMarker.clear();
  page.NextVersionIdMarker.clear();
  // Both lists end with key "b". The version dates from second 100 and the marker from 200, so the
  // version is the older one and closes the page.
  page.Versions.resize(2);
  page.Versions[0].Key = "a";
  page.Versions[0].VersionId = "a1";
  page.Versions[1].Key = "b";
  page.Versions[1].VersionId = "b-old";
  page.Versions[1].LastModified = assist::FromUnixSeconds(100);
  page.DeleteMarkers.resize(1);
  page.DeleteMarkers[0].Key = "b";
  page.DeleteMarkers[0].VersionId = "b-new";
  page.DeleteMarkers[0].LastModified = assist::FromUnixSeconds(200);
  EXPECT_EQ((M{"b", "b-old"}), *NextVersionsMarker(page, {}));
  // With a later key the marker is the last entry although it is newer: the time only decides
  // between entries of the same key.
  page.DeleteMarkers[0].Key = "c";
  EXPECT_EQ((M{"c", "b-new"}), *NextVersionsMarker(page, {}));
  page.CommonPrefixes = {"d/"};
  EXPECT_EQ((M{"d/", ""}), *NextVersionsMarker(page, {})) << "a later common prefix, with no version id";
  EXPECT_FALSE(NextVersionsMarker(ListVersionsOutput{}, {}).ok()) << "an empty page without markers";
}

// Uploads follow the same scheme, with the upload id in second place.
TEST(PagerMarkerTest, Uploads) {
  using M = KeyPairMarker;
  ListMultipartUploadsOutput page;
  page.IsTruncated = true;
  page.NextKeyMarker = "k";
  page.NextUploadIdMarker = "u";
  EXPECT_EQ((M{"k", "u"}), *NextUploadsMarker(page, {}));
  EXPECT_FALSE(NextUploadsMarker(page, {"k", "u"}).ok());

  page.NextKeyMarker.clear();
  page.NextUploadIdMarker.clear();
  // Two uploads share the key "a". The last one in the list gives the marker, and "u2" after "u1"
  // counts as progress although the key stays the same.
  page.Uploads.resize(2);
  page.Uploads[0].Key = "a";
  page.Uploads[1].Key = "a";
  page.Uploads[1].UploadId = "u2";
  EXPECT_EQ((M{"a", "u2"}), *NextUploadsMarker(page, {"a", "u1"}));
  page.CommonPrefixes = {"p/"};
  EXPECT_EQ((M{"p/", ""}), *NextUploadsMarker(page, {"a", "u1"}));
  EXPECT_FALSE(NextUploadsMarker(page, {"p/", ""}).ok());
}

// ---- Walks against the emulator --------------------------------------------------

class PagerTest : public zektest::EmulatorBucketSuite<PagerTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  // The bucket name is also written into the emulator rules below, so the two have to be changed
  // together.
  ListObjectsInput Listing(int maxKeys, const std::string& delimiter = "") {
    ListObjectsInput in;
    in.Bucket = "bkt";
    in.MaxKeys = maxKeys;
    in.Delimiter = delimiter;
    return in;
  }
  // Every entry of a walk (keys and common prefixes) and its page count.
  Error Walk(const ListObjectsInput& input, std::vector<std::string>* entries, int* pages) {
    // The pager keeps the marker between calls. When a page fails, the entries gathered so far
    // stay in the vector. The page count is added to and never reset, so callers have to start it
    // at 0.
    ObjectPager pager(client_, input);
    while (!pager.done()) {
      auto page = pager.Next();
      if (!page.ok()) return page.error();
      ++*pages;
      // Each page gives its keys first and its prefixes after them, so the result is not sorted
      // overall: a page with "c/" and "d" is stored as "d", "c/".
      for (const auto& c : page->Contents) entries->push_back(c.Key);
      for (const auto& p : page->CommonPrefixes) entries->push_back(p);
    }
    return Error();
  }
};

TEST_F(PagerTest, TenKeysInPagesOfThreeWithoutDelimiter) {
  // One-digit numbers keep the sorted order equal to the order of insertion, k0 to k9.
  for (int i = 0; i < 10; ++i) Put(assist::Sprintf("k%d", i));
  // Once as the service answers, once with NextMarker left out of every
  // truncated page (as public servers do without a delimiter).
  for (bool dropMarker : {false, true}) {
    // Ten keys in threes make pages of 3, 3, 3 and 1. The rule applies three times, once for each
    // truncated page, and leaves the last page to end the walk normally.
    if (dropMarker)
      emu_->AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":0,"times":3})");
    std::vector<std::string> keys;
    int pages = 0;
    ASSERT_FALSE(Walk(Listing(3), &keys, &pages));
    EXPECT_EQ(4, pages) << dropMarker;
    EXPECT_EQ(10u, keys.size()) << dropMarker;
    // The set drops repeats, so an equal size means that no key was listed twice when a page
    // began.
    EXPECT_EQ(10u, std::set<std::string>(keys.begin(), keys.end()).size()) << dropMarker;
  }
}

TEST_F(PagerTest, WithDelimiterContinuesAfterTheLastCommonPrefix) {
  for (const char* key : {"a", "b/1", "b/2", "c/1", "d", "e/1"}) Put(key);
  emu_->AddRule(R"({"method":"GET","bucket":"bkt","key":"","truncate_listing":0,"times":-1})");
  // Every page claims to be truncated; the walk ends with an error once a
  // page brings nothing new, never by starting over.
  std::vector<std::string> entries;
  int pages = 0;
  Error err = Walk(Listing(2, "/"), &entries, &pages);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Text().find("does not advance")) << err.Text();
  // Sorted because Walk puts keys before prefixes within a page. Comparing the whole list also
  // rules out an entry that was returned twice.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{"a", "b/", "c/", "d", "e/"}), entries);
}

TEST_F(PagerTest, VersionsAndUploadsWalkToTheEnd) {
  for (int i = 0; i < 5; ++i) {
    Put("v" + std::to_string(i));
    InitiateMultipartUploadInput init;
    init.Bucket = "bkt";
    // Five uploads over three keys: u0 and u1 get two each, u2 gets one. Only the upload id tells
    // them all apart, so the second walk collects ids and not keys.
    init.Key = "u" + std::to_string(i % 3);
    ASSERT_TRUE(client_.InitiateMultipartUpload(init).ok());
  }
  ListVersionsInput versions;
  versions.Bucket = "bkt";
  versions.MaxKeys = 2;
  VersionPager vp(client_, versions);
  std::set<std::string> keys;
  int pages = 0;
  while (!vp.done()) {
    auto page = vp.Next();
    ASSERT_TRUE(page.ok()) << page.error().Text();
    ++pages;
    // insert reports false for a key already in the set, so a page that overlaps an earlier one
    // fails right here and names the key.
    for (const auto& v : page->Versions) EXPECT_TRUE(keys.insert(v.Key).second) << v.Key;
  }
  EXPECT_EQ(5u, keys.size());
  // Five versions in pages of two: 2, 2 and 1.
  EXPECT_EQ(3, pages);

  ListMultipartUploadsInput uploads;
  uploads.Bucket = "bkt";
  uploads.MaxUploads = 2;
  UploadPager up(client_, uploads);
  std::set<std::string> ids;
  while (!up.done()) {
    auto page = up.Next();
    ASSERT_TRUE(page.ok()) << page.error().Text();
    for (const auto& u : page->Uploads) EXPECT_TRUE(ids.insert(u.UploadId).second) << u.UploadId;
  }
  EXPECT_EQ(5u, ids.size());
}

}  // namespace
}  // namespace zek
