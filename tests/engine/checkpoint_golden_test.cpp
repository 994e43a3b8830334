// The checkpoint files of earlier runs must keep loading, and the files we
// write must stay readable by earlier builds: one fixed record per kind is
// held to its exact bytes, both ways.
#include <gtest/gtest.h>

#include <string>

#include "engine/checkpoint.h"
#include "engine/checkpoint_codec.h"
#include "support/sandbox.h"

namespace engine {
namespace {

// Texts that an encoder could easily mangle: markup, quotes, line breaks,
// tabs, a control byte, non-ASCII.
const std::string kAwkward = "a<b>&c'd\"e\r\nf\tg\x01h ü✓ ";

// The record is built from fixed values, so its encoding is the same on every run. The two parts
// tile the file: offset 0 with 10 bytes, then offset 10 with 5, which adds up to the Size of 15 in
// FileInfo.
UploadFileCheckpoint uploadRecord() {
  UploadFileCheckpoint r;
  r.Bucket = "bucket";
  r.Key = "dir/" + kAwkward;
  r.FileUrl = "/data/" + kAwkward;
  // The values go in by position, so reordering the members of FileInfo would shift them silently.
  // 0xfd01 appears as decimal 64769 in the file, and the inode is the largest unsigned 64-bit
  // value, which a signed or floating-point conversion would corrupt. The final true has no
  // element in the expected text.
  r.FileInfo = {1700000000, 15, 123456789, 0xfd01, 18446744073709551615ull, 1700000005, 7, true};
  r.KnownUploadIds = {"older-1", kAwkward};
  // ETag and IsCompleted are left unset in both parts; the expected text shows them as an empty
  // element and false.
  UploadPart one;
  one.PartNumber = 1;
  one.Offset = 0;
  one.PartSize = 10;
  UploadPart two;
  two.PartNumber = 2;
  two.Offset = 10;
  two.PartSize = 5;
  r.UploadParts = {one, two};
  return r;
}

// Ranges here include both ends: 0 to 3 is four bytes and 4 to 6 is three, together the object
// size of 7.
CopyObjectCheckpoint copyRecord() {
  CopyObjectCheckpoint r;
  r.SourceBucket = "src";
  r.SourceKey = kAwkward;
  r.SourceVersionId = "v 9";
  r.DestinationBucket = "dst";
  r.DestinationKey = "copy/" + kAwkward;
  r.UploadId = "up&id";
  r.ObjectInfo = {1700000001, 7, "\"ffee-2\""};
  // One finished part with an ETag and one unfinished without cover both states of a part in a
  // single record.
  CopyPart one;
  one.PartNumber = 1;
  one.ETag = "\"e1\"";
  one.RangeStart = 0;
  one.RangeEnd = 3;
  one.IsCompleted = true;
  CopyPart two;
  two.PartNumber = 2;
  two.RangeStart = 4;
  two.RangeEnd = 6;
  r.CopyParts = {one, two};
  return r;
}

// The inclusive ranges 0 to 4 and 5 to 8 hold five and four bytes, matching the size 9 given for
// both the object and the temporary file. RepliedInfo stays untouched, and the expected text for
// this record then has no such element.
DownloadFileCheckpoint downloadRecord() {
  DownloadFileCheckpoint r;
  r.Bucket = "bucket";
  r.Key = kAwkward;
  r.VersionId = "v1";
  r.FileUrl = "/data/" + kAwkward;
  r.ObjectInfo = {1700000000, 9, "\"0123abcd\""};
  r.TempFileInfo = {"/t/" + kAwkward + ".zek.temp", 9};
  r.DownloadParts = {{1, 0, 4, true}, {2, 5, 8, false}};
  return r;
}

// Must return void, because ASSERT_EQ leaves the function with a plain return. That ends only this
// helper; the calling test carries on.
template <class Record>
void expectGolden(const Record& record, const std::string& golden) {
  // EXPECT rather than ASSERT, so a changed encoding still lets the loading half run and report
  // separately.
  EXPECT_EQ(encodeCheckpoint(record), golden);
  testsupport::TempDir dir;
  // The file gets the golden text, not the encoder's output, so loading is held to the fixed bytes
  // even when the encoder has drifted.
  testsupport::WriteFile(dir / "cp", golden);
  Record back;
  ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "cp", back).status, CheckpointLoad::Status::Loaded);
  // Encoding the loaded record again compares all written fields at once, without an equality
  // operator on the records. A member that is never written cannot be checked this way.
  EXPECT_EQ(encodeCheckpoint(back), golden);
}

// kAwkward as the file holds it.
const std::string kAwkwardXml = "a&lt;b&gt;&amp;c&#39;d&#34;e&#xD;&#xA;f&#x9;g&#x1;h ü✓ ";

// UploadParts comes before KnownUploads in the file, whatever order the record was filled in.
// Element order is part of the format held here, so moving a field in the encoder fails the test.
TEST(CheckpointGolden, Upload) {
  expectGolden(
      uploadRecord(),
      "<UploadFileCheckpoint><Bucket>bucket</Bucket><Key>dir/" + kAwkwardXml + "</Key><FileUrl>/data/" +
          kAwkwardXml +
          "</FileUrl><FileInfo><LastModified>1700000000</LastModified><Size>15</Size>"
          "<LastModifiedNanos>123456789</LastModifiedNanos><Device>64769</Device>"
          "<Inode>18446744073709551615</Inode><ChangeTime>1700000005</ChangeTime>"
          "<ChangeTimeNanos>7</ChangeTimeNanos></FileInfo><UploadParts><UploadPart><PartNumber>1"
          "</PartNumber><ETag></ETag><Offset>0</Offset><PartSize>10</PartSize><IsCompleted>false"
          "</IsCompleted></UploadPart><UploadPart><PartNumber>2</PartNumber><ETag></ETag><Offset>10"
          "</Offset><PartSize>5</PartSize><IsCompleted>false</IsCompleted></UploadPart></UploadParts>"
          "<KnownUploads><KnownUpload>older-1</KnownUpload><KnownUpload>" +
          kAwkwardXml + "</KnownUpload></KnownUploads></UploadFileCheckpoint>");
}

// The quotes that belong to an ETag value are kept and escaped as &#34;, and the ampersand in the
// upload id becomes &amp;.
TEST(CheckpointGolden, Copy) {
  expectGolden(
      copyRecord(),
      "<CopyObjectCheckpoint><SourceBucket>src</SourceBucket><SourceKey>" + kAwkwardXml +
          "</SourceKey><SourceVersionId>v 9</SourceVersionId><DestinationBucket>dst</DestinationBucket>"
          "<DestinationKey>copy/" +
          kAwkwardXml +
          "</DestinationKey><UploadId>up&amp;id</UploadId><ObjectInfo><LastModified>1700000001"
          "</LastModified><Size>7</Size><ETag>&#34;ffee-2&#34;</ETag></ObjectInfo><CopyParts><CopyPart>"
          "<PartNumber>1</PartNumber><ETag>&#34;e1&#34;</ETag><RangeStart>0</RangeStart><RangeEnd>3"
          "</RangeEnd><IsCompleted>true</IsCompleted></CopyPart><CopyPart><PartNumber>2</PartNumber>"
          "<ETag></ETag><RangeStart>4</RangeStart><RangeEnd>6</RangeEnd><IsCompleted>false"
          "</IsCompleted></CopyPart></CopyParts></CopyObjectCheckpoint>");
}

TEST(CheckpointGolden, Download) {
  expectGolden(
      downloadRecord(),
      "<DownloadFileCheckpoint><Bucket>bucket</Bucket><Key>" + kAwkwardXml +
          "</Key><VersionId>v1</VersionId><FileUrl>/data/" + kAwkwardXml +
          "</FileUrl><ObjectInfo><LastModified>1700000000</LastModified><Size>9</Size>"
          "<ETag>&#34;0123abcd&#34;</ETag></ObjectInfo><TempFileInfo><TempFileUrl>/t/" +
          kAwkwardXml +
          ".zek.temp</TempFileUrl><Size>9</Size></TempFileInfo><DownloadParts><DownloadPart>"
          "<PartNumber>1</PartNumber><RangeStart>0</RangeStart><RangeEnd>4</RangeEnd><IsCompleted>true"
          "</IsCompleted></DownloadPart><DownloadPart><PartNumber>2</PartNumber><RangeStart>5"
          "</RangeStart><RangeEnd>8</RangeEnd><IsCompleted>false</IsCompleted></DownloadPart>"
          "</DownloadParts></DownloadFileCheckpoint>");
}

// What the first replies fixed goes in an element of its own, which the
// checkpoints above (as earlier versions wrote them) lack; either loads.
TEST(CheckpointGolden, DownloadWithWhatRepliesFixed) {
  // The ETag moves from ObjectInfo to RepliedInfo, and the two times differ by one second, so an
  // encoder that mixed up the two sources would show in the text. The emptied ETag still gets its
  // element.
  DownloadFileCheckpoint r = downloadRecord();
  r.ObjectInfo.ETag.clear();
  // The initializer gives the ETag first, while the file has LastModified first.
  r.RepliedInfo = {"\"9abc\"", 1700000001};
  expectGolden(
      r, "<DownloadFileCheckpoint><Bucket>bucket</Bucket><Key>" + kAwkwardXml +
             "</Key><VersionId>v1</VersionId><FileUrl>/data/" + kAwkwardXml +
             "</FileUrl><ObjectInfo><LastModified>1700000000</LastModified><Size>9</Size>"
             "<ETag></ETag></ObjectInfo><RepliedInfo><LastModified>1700000001</LastModified>"
             "<ETag>&#34;9abc&#34;</ETag></RepliedInfo><TempFileInfo><TempFileUrl>/t/" +
             kAwkwardXml +
             ".zek.temp</TempFileUrl><Size>9</Size></TempFileInfo><DownloadParts><DownloadPart>"
             "<PartNumber>1</PartNumber><RangeStart>0</RangeStart><RangeEnd>4</RangeEnd><IsCompleted>true"
             "</IsCompleted></DownloadPart><DownloadPart><PartNumber>2</PartNumber><RangeStart>5"
             "</RangeStart><RangeEnd>8</RangeEnd><IsCompleted>false</IsCompleted></DownloadPart>"
             "</DownloadParts></DownloadFileCheckpoint>");
  // A reply may fix a time without an ETag. The time must survive the round trip on its own, which
  // would fail if the element were written only for a non-empty ETag.
  r.RepliedInfo = {"", 1700000001};
  DownloadFileCheckpoint back;
  // decodeCheckpoint gives a value that tests false on success, hence ASSERT_FALSE; the checks
  // below mean nothing unless decoding worked.
  ASSERT_FALSE(decodeCheckpoint(encodeCheckpoint(r), back));
  EXPECT_EQ(back.RepliedInfo.ETag, "");
  EXPECT_EQ(back.RepliedInfo.LastModified, 1700000001);
}

}  // namespace
}  // namespace engine
