// Option-word maps, byte texts, listing printers, signed-URL pieces and the
// empty-folder test.
#include "command/value_map.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assist/timeutil.h"
#include "command/config_file.h"
#include "command/listing.h"
#include "command/test_util.h"
#include "support/sandbox.h"

namespace command {
namespace {

// The tests pin down the small pure pieces of the command layer: option words turned into service
// values and back, metadata and byte texts, the listing output, signed-URL pieces and path checks.
// Most compare the whole result or printed text, so a changed blank, width or line break fails
// them. Printing functions are run inside Captured, which hands back their console output. Byte
// texts depend on the humanReadableFormat setting, so tests that print sizes take a ConfigGuard
// and set that value before the first call.
TEST(ValueMapTest, OptionWords) {
  struct Case {
    TypeCheck (*check)(const std::string&);
    std::string word;
    std::string value;
    bool ok;
    std::string printed;
  };
  const Case cases[] = {
      {getStorageClassType, "warm", "STANDARD_IA", true, ""},
      {getStorageClassType, "cold", "GLACIER", true, ""},
      {getStorageClassType, "", "", true, ""},
      {getStorageClassType, "WARM", "", false,
       "Error: Invalid sc [WARM], possible values are:[standard|warm|cold]\n"},
      {getBucketAclType, "public-read", "public-read", true, ""},
      {getBucketAclType, "bucket-owner-full-control", "", false,
       "Error: Invalid acl [bucket-owner-full-control], possible values "
       "are:[private|public-read|public-read-write]\n"},
      {getObjectAclType, "bucket-owner-full-control", "bucket-owner-full-control", true, ""},
      {getObjectAclType, "x", "", false,
       "Error: Invalid acl [x], possible values "
       "are:[private|public-read|public-read-write|bucket-owner-full-control]\n"},
      {getAvailableZoneType, "multi-az", "3az", true, ""},
      {getAvailableZoneType, "3az", "", false, "Error: Invalid az [3az], possible values are:[multi-az]\n"},
      {getRequestPayerType, "requester", "requester", true, ""},
      {getRequestPayerType, "owner", "", false,
       "Error: Invalid payer [owner], possible values are:[requester]\n"},
  };
  // An accepted word, the empty one included, must print nothing; a refused one leaves the value
  // empty and prints the list of choices. Words match by case, and a service value such as "3az"
  // is not itself an accepted word. "bucket-owner-full-control" passes for objects but not for
  // buckets.
  for (const auto& c : cases) {
    TypeCheck result;
    const std::string out = Captured([&] { result = c.check(c.word); });
    EXPECT_EQ(c.value, result.value) << c.word;
    EXPECT_EQ(c.ok, result.ok) << c.word;
    EXPECT_EQ(c.printed, out) << c.word;
  }
}

// The way back is forgiving: an unknown or empty storage class reads as "standard" and an empty
// status as "disabled". An unknown zone value gives an empty text, so it is not mistaken for
// "multi-az".
TEST(ValueMapTest, BackMapping) {
  EXPECT_EQ("warm", transStorageClassType("STANDARD_IA"));
  EXPECT_EQ("cold", transStorageClassType("GLACIER"));
  EXPECT_EQ("standard", transStorageClassType("COLD")) << "v3 names fall back";
  EXPECT_EQ("standard", transStorageClassType(""));
  EXPECT_EQ("enabled", transFSStatusType("Enabled"));
  EXPECT_EQ("disabled", transFSStatusType(""));
  EXPECT_EQ("multi-az", transAvailableZoneType("3az"));
  EXPECT_EQ("", transAvailableZoneType("1az"));
}

// A -meta item splits at its first ":", so a value may hold ":" (an Expires
// date always does); "#" still separates items; a bare name is a name with
// an empty value only where the command allows it (cp, sync, mv; not
// chattri).
TEST(ValueMapTest, MetadataText) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    std::optional<Map> bare;     // bareNames true
    std::optional<Map> colonly;  // bareNames false
  };
  // nullopt means the whole text is refused, not just the bad item: "a:1#" fails because the final
  // "#" opens an empty item, although "a:1" alone is fine. A repeated name keeps its last value,
  // so "a:1#a:2#b:" ends with "a" as "2". "b:" is accepted in both modes since it has its colon;
  // only "b" without one depends on bareNames.
  const Case cases[] = {
      {"Expires:Thu, 01 Dec 2033 16:00:00 GMT", Map{{"Expires", "Thu, 01 Dec 2033 16:00:00 GMT"}},
       Map{{"Expires", "Thu, 01 Dec 2033 16:00:00 GMT"}}},
      {"a:b:c", Map{{"a", "b:c"}}, Map{{"a", "b:c"}}},
      {"a::", Map{{"a", ":"}}, Map{{"a", ":"}}},
      {"a:b#c", Map{{"a", "b"}, {"c", ""}}, std::nullopt},
      {"a:1#a:2#b:", Map{{"a", "2"}, {"b", ""}}, Map{{"a", "2"}, {"b", ""}}},
      {":a:b", std::nullopt, std::nullopt},
      {"a:1#", std::nullopt, std::nullopt},
      {"#a:1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseMetadata(c.text, true), c.bare) << c.text;
    EXPECT_EQ(parseMetadata(c.text, false), c.colonly) << c.text;
  }
}

// An explicit "raw" or "human" wins over the setting, and an empty format follows it. That is why
// "" gives "1048576B" in the first half and "1.00MB" after the setting is switched, while "raw"
// stays the same. Zero and negative counts both read "0B".
TEST(ValueMapTest, ByteTexts) {
  ConfigGuard guard;
  setConfigValue("humanReadableFormat", "false");
  EXPECT_EQ("0B", normalizeBytes(0));
  EXPECT_EQ("0B", normalizeBytes(-5));
  EXPECT_EQ("1048576B", normalizeBytes(1048576));
  EXPECT_EQ("0B", normalizeBytesByBytesFormat("raw", 0));
  EXPECT_EQ("1048576B", normalizeBytesByBytesFormat("raw", 1048576));
  EXPECT_EQ("1.00MB", normalizeBytesByBytesFormat("human", 1048576));
  EXPECT_EQ("1048576B", normalizeBytesByBytesFormat("", 1048576));
  setConfigValue("humanReadableFormat", "true");
  EXPECT_EQ("1.00MB", normalizeBytes(1048576));
  EXPECT_EQ("1.00MB", normalizeBytesByBytesFormat("", 1048576));
  EXPECT_EQ("1048576B", normalizeBytesByBytesFormat("raw", 1048576));
}

// A key that ends in "/" counts as a folder even when it arrives as an object: "b/" leaves the
// objects and is added after the common prefixes, which keep their place in front.
TEST(ListingTest, SplitsFoldersAndObjects) {
  zek::ListObjectsOutput page;
  page.CommonPrefixes = {"a/"};
  page.Contents.resize(2);
  page.Contents[0].Key = "b/";
  page.Contents[1].Key = "c";
  ObjectsResult result = getObjectsResult(page);
  EXPECT_EQ((std::vector<std::string>{"a/", "b/"}), result.folders);
  ASSERT_EQ(1u, result.objects.size());
  EXPECT_EQ("c", result.objects[0].Key);

  // Versions are split by the same rule, so "d/" joins the folders after "p/" and only "e" stays a
  // version.
  zek::ListVersionsOutput versions;
  versions.CommonPrefixes = {"p/"};
  versions.Versions.resize(2);
  versions.Versions[0].Key = "d/";
  versions.Versions[1].Key = "e";
  versions.DeleteMarkers.resize(1);
  versions.DeleteMarkers[0].Key = "f/";
  VersionsResult v = getVersionsResult(versions);
  EXPECT_EQ((std::vector<std::string>{"p/", "d/"}), v.folders);
  ASSERT_EQ(1u, v.versions.size());
  ASSERT_EQ(1u, v.deleteMarkers.size());
  EXPECT_EQ("f/", v.deleteMarkers[0].Key) << "delete markers are passed through unchanged";
}

// Apart from key and size the fields are fixed, so that Row() can spell out the expected cells:
// STANDARD_IA prints as "warm", the ETag keeps its quotes, and the time prints as
// 2021-03-04T05:06:07Z.
zek::Content MakeObject(const std::string& key, int64_t size) {
  zek::Content c;
  c.Key = key;
  c.Size = size;
  c.ETag = "\"etag\"";
  c.StorageClass = "STANDARD_IA";
  c.LastModified = assist::FromUnixSeconds(assist::UnixSeconds(2021, 3, 4, 5, 6, 7));
  return c;
}

// The text must not be longer than width: the subtraction is unsigned and would wrap to a huge
// count. Width is counted in bytes, which equals characters for the ASCII texts passed here.
std::string Pad(const std::string& text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}

// Builds one expected table line with columns of 50, 30, 10, 20 and 20 characters. An empty url or
// size leaves that cell blank but keeps the others in place, which is the form a row takes after a
// long cell has been printed on its own line.
std::string Row(const std::string& url, const std::string& size) {
  return Pad(url, 50) + Pad("2021-03-04T05:06:07Z", 30) + Pad(size, 10) + Pad("warm", 20) +
         Pad("\"etag\"", 20) + "\n";
}

// A cell stays in the row only while it is shorter than its column, so that at least one blank
// parts it from the next. The cases sit on both sides of that limit: URLs of 49 and 50 characters
// against a width of 50, sizes of 9 and 10 characters against a width of 10.
TEST(ListingTest, LongTableColumns) {
  ConfigGuard guard;
  setConfigValue("humanReadableFormat", "false");
  const std::string header = Pad("key", 50) + Pad("LastModified", 30) + Pad("Size", 10) +
                             Pad("StorageClass", 20) + Pad("ETag", 20) + "\n";
  // "zek://b/" is 8 characters: keys of 41 and 42 characters give URLs of
  // 49 and 50 characters.
  const std::string key49(41, 'k');
  const std::string key50(42, 'k');
  int64_t sum = 0;
  std::string out = Captured([&] {
    // The 10 is a running total handed in, as when an earlier page has already been summed. The
    // call returns it with the new sizes added: 10 + 12345678 + 1 = 12345689.
    sum = printObjectsWithFormat("b", "", {MakeObject(key49, 12345678), MakeObject(key49, 1)}, 10, "");
  });
  EXPECT_EQ("Object list:\n" + header + Row("zek://b/" + key49, "12345678B") + "\n" +
                Row("zek://b/" + key49, "1B") + "\n",
            out)
      << "a 49-character URL and a 9-character size text make one row";
  EXPECT_EQ(10 + 12345678 + 1, sum);

  // "123456789B" has 10 characters and fills its column, so it moves out of the row. The 80 blanks
  // before it are the URL and date columns, 50 + 30, which keeps the size under its heading.
  out = Captured([&] { printObjectsWithFormat("b", "", {MakeObject(key49, 123456789)}, 0, ""); });
  EXPECT_EQ("Object list:\n" + header + "zek://b/" + key49 + "\n" + std::string(80, ' ') + "123456789B\n" +
                Row("", "") + "\n",
            out)
      << "a 10-character size text goes on a line of its own, after the URL on its own";

  out = Captured([&] { printObjectsWithFormat("b", "", {MakeObject(key50, 12345678)}, 0, ""); });
  EXPECT_EQ("Object list:\n" + header + "zek://b/" + key50 + "\n" + Row("", "12345678B") + "\n", out)
      << "a 50-character URL goes on a line of its own";

  out = Captured([&] { printObjectsWithFormat("b", "", {MakeObject(key50, 1234567890)}, 0, ""); });
  EXPECT_EQ("Object list:\n" + header + "zek://b/" + key50 + "\n" + std::string(80, ' ') + "1234567890B\n" +
                Row("", "") + "\n",
            out)
      << "URL line first, then the size line";

  out = Captured([&] { printObjectsWithFormat("b", "", {MakeObject("\xc3\xa9t\xc3\xa9", 1)}, 0, ""); });
  EXPECT_EQ("Object list:\n" + header + "zek://b/\xc3\xa9t\xc3\xa9\n" + Row("", "1B") + "\n", out)
      << "a URL with a non-ASCII character goes on a line of its own";
}

// The wide form has its own column order and widths: 25, 20, 15, 45 and 20, with the key last,
// where a long one cannot push other cells out of line.
TEST(ListingTest, WideFormat) {
  ConfigGuard guard;
  setConfigValue("humanReadableFormat", "false");
  const std::string out =
      Captured([&] { printObjectsWithFormat("b", "raw", {MakeObject("k", 5)}, 0, "wide"); });
  EXPECT_EQ("Object list:\n" + Pad("LastModified", 25) + Pad("Size", 20) + Pad("StorageClass", 15) +
                Pad("ETag", 45) + Pad("Key", 20) + "\n" + Pad("2021-03-04T05:06:07Z", 25) + Pad("5B", 20) +
                Pad("warm", 15) + Pad("\"etag\"", 45) + Pad("zek://b/k", 20) + "\n\n",
            out);
}

TEST(ListingTest, ListingBody) {
  ConfigGuard guard;
  setConfigValue("humanReadableFormat", "false");
  const std::vector<zek::Content> objects = {MakeObject("x", 3), MakeObject("y", 4)};
  // With an empty prefix the total names the bucket, and it is the sum of the two sizes, 3 + 4 =
  // 7. Folders are counted on their own and add nothing to the total.
  std::string out =
      Captured([&] { printListObjectsResult({"d/"}, objects, true, false, "", "b", "", "", ""); });
  EXPECT_EQ(
      "Folder list:\nzek://b/d/\n\nObject list:\nzek://b/x\nzek://b/y\n\nTotal size of bucket: 7B\n"
      "Folder number: 1\nFile number: 2\n",
      out);

  out = Captured([&] { printListObjectsResult({}, objects, true, false, "", "b", "pre", "y", ""); });
  EXPECT_EQ("Object list:\nzek://b/x\nzek://b/y\n\nNext marker: y\nFolder number: 0\nFile number: 2\n", out)
      << "a listing stopped by its limit shows the marker and no total";

  out = Captured([&] { printListObjectsResult({"d/"}, {}, true, true, "", "b", "pre", "", ""); });
  EXPECT_EQ("Folder list:\nzek://b/d/\n\nFolder number: 1\nFile number: 0\n", out) << "-d: no total size";

  // Same objects with a prefix and no marker: the listing is complete, so the total is back, now
  // named after the prefix.
  out = Captured([&] { printListObjectsResult({}, objects, true, false, "", "b", "pre", "", "raw"); });
  EXPECT_NE(std::string::npos, out.find("Total size of prefix [pre]: 7B\n"));
}

// The setting asks for plain bytes, yet "human" in the call still gives "1.00MB"; the empty format
// follows the setting and gives "9B". An empty prefix words the answer for the whole bucket.
TEST(ListingTest, DuAnswer) {
  ConfigGuard guard;
  setConfigValue("humanReadableFormat", "false");
  EXPECT_EQ("Remove the -du parameter to view more information\n[DU] Total bucket size: 1.00MB\n",
            Captured([] { printResultWithDu(1048576, "", "human"); }));
  EXPECT_EQ("Remove the -du parameter to view more information\n[DU] Total prefix [p/] size: 9B\n",
            Captured([] { printResultWithDu(9, "p/", ""); }));
}

// The query values come out escaped as they went in, but the key is escaped whole: "a b/c" becomes
// "a+b%2Fc", its "/" included. A missing Policy still gives an empty "Policy=&", whereas a missing
// token gives no piece at all, hence seven pieces here and eight in the next case. Expires is not
// among them.
TEST(SignedUrlTest, CommonUrlPieces) {
  auto url = parseUrl("https://host:443/?AWSAccessKeyId=AK%2B1&Expires=9&Signature=s%2Fg%3D");
  ASSERT_TRUE(url.ok()) << url.error().Text();
  std::vector<std::string> pieces = constructCommonUrl(*url, "a b/c");
  EXPECT_EQ((std::vector<std::string>{"https", "://", "host:443", "/a+b%2Fc?", "AWSAccessKeyId=AK%2B1&",
                                      "Policy=&", "Signature=s%2Fg%3D&"}),
            pieces);

  // A path in the URL is kept in front of the key, giving "/bucket/k?". The key id keeps the name
  // it came with, AccessKeyId here and AWSAccessKeyId above.
  url = parseUrl("http://host/bucket?AccessKeyId=ak&x-amz-security-token=t+1&Policy=p&Signature=s");
  ASSERT_TRUE(url.ok());
  pieces = constructCommonUrl(*url, "k");
  EXPECT_EQ((std::vector<std::string>{"http", "://", "host", "/bucket/k?", "AccessKeyId=ak&",
                                      "x-amz-security-token=t+1&", "Policy=p&", "Signature=s&"}),
            pieces);

  // A URL with no path at all must still give a "/" before the key.
  url = parseUrl("http://host?AWSAccessKeyId=&x-zek-security-token=z&x-amz-security-token=a&Signature=s");
  ASSERT_TRUE(url.ok());
  pieces = constructCommonUrl(*url, "k");
  EXPECT_EQ("/k?", pieces[3]);
  EXPECT_EQ("AccessKeyId=&", pieces[4]) << "an empty AWSAccessKeyId falls back";
  EXPECT_EQ("x-zek-security-token=z&", pieces[5]) << "the native token wins";
}

// A path is caught when a part between two slashes is empty or only blanks, as in "a//b" and "a/
// /b". The test looks at folder and key joined, so "x" and "/b" become "x//b" and are caught
// although neither holds a double slash. Only downloads are checked, and skipCheckEmptyFolder set
// to "true" turns the check off for them too.
TEST(EmptyFolderTest, DownloadPaths) {
  ConfigGuard guard;
  setConfigValue("skipCheckEmptyFolder", "false");
  EXPECT_TRUE(checkEmptyFolder("x", "a//b", engine::RunKind::Download));
  EXPECT_TRUE(checkEmptyFolder("x", "a/ /b", engine::RunKind::Download));
  EXPECT_TRUE(checkEmptyFolder("x", "/b", engine::RunKind::Download)) << "folder and key joined by /";
  EXPECT_FALSE(checkEmptyFolder("", "a/b", engine::RunKind::Download));
  EXPECT_FALSE(checkEmptyFolder("x", "a//b", engine::RunKind::Upload));
  EXPECT_FALSE(checkEmptyFolder("x", "a//b", engine::RunKind::Copy));
  setConfigValue("skipCheckEmptyFolder", "true");
  EXPECT_FALSE(checkEmptyFolder("x", "a//b", engine::RunKind::Download));
}

TEST(CurrentDirTest, AbsoluteFolderOfProgram) {
  const std::string dir = getCurrentDir();
  // Stops the test here on an empty result, because front() on an empty string is undefined.
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ('/', dir.front());
  // A second call must give the same folder, so callers may ask again instead of keeping the first
  // answer.
  EXPECT_EQ(dir, getCurrentDir());
}

}  // namespace
}  // namespace command
