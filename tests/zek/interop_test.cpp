// What real S3-style servers refuse, sent through the client to the
// emulator: dates, copy sources, header text, XML text, empty bodies, and
// the two shapes of the location reply.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/core_fixture.h"
#include "support/emulator.h"
#include "support/https_server.h"
#include "wire/consts.h"
#include "zek/client.h"
#include "zek/model.h"

namespace zek {

using wire::Body;
using wire::IOutput;
namespace {

// Percent-decoding of a header value the client encoded.
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two characters after it is copied as it stands. With two, they must
    // be hex digits, since std::stoi throws when it finds no number; values encoded by the client
    // meet that.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own step moves past the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class InteropTest : public zektest::EmulatorBucketSuite<InteropTest> {
 public:
  static testsupport::EmulatorOptions Options() {
    testsupport::EmulatorOptions options;
    // Five bytes is just enough for the part "01234" further down to be followed by another one,
    // so multipart tests need no large bodies.
    options.minPartSize = 5;
    // The location test expects this very name back from the emulator.
    options.region = "r-test";
    return options;
  }

 protected:
  // Returns the object's content, or the error text in angle brackets, so that a failed request
  // shows its reason in the comparison that uses the result.
  std::string Get(const std::string& key) {
    GetObjectInput in;
    in.Bucket = "bkt";
    in.Key = key;
    auto r = client_.GetObject(in);
    if (!r.ok()) return "<" + r.error().Text() + ">";
    std::string data;
    char buf[4096];
    for (;;) {
      auto n = r->Body->Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) break;
      data.append(buf, *n);
    }
    r->Body->Close();
    return data;
  }
  // Any failure counts as absent, not just a 404. The key travels in the request URL and not in an
  // XML document.
  bool Exists(const std::string& key) {
    GetObjectMetadataInput in;
    in.Bucket = "bkt";
    in.Key = key;
    return client_.GetObjectMetadata(in).ok();
  }
};

TEST_F(InteropTest, CallerDateIsSignedWithAnEmptyDateLine) {
  const std::string now = wire::FormatUtcToRfc1123(assist::GetUtcNow());
  zektest::RawInput in;
  in.headers = {{"x-amz-date", {now}}};
  in.body = Body::Text("dated");
  IOutput out;
  ASSERT_FALSE(client_.doAction("PutObject", "PUT", "bkt", "dated", in, out, true, true));
  // A copy of the journal, so the Get below adds nothing to it. The count of one relies on no
  // other request having been recorded before the upload.
  auto journal = emu_->Journal();
  ASSERT_EQ(1u, journal.size());
  EXPECT_EQ(now, journal[0].Header("x-amz-date"));
  // The emulator accepted the signature although the date came from the caller in x-amz-date.
  EXPECT_EQ(200, journal[0].status);
  EXPECT_EQ("dated", Get("dated"));
}

// Three neighbouring keys with different content show which one the server really copied. A space
// sent as "+" could lead to "a+b+c.txt", and a bare "+" read as a space to "a b c.txt"; just the
// right key holds "right".
TEST_F(InteropTest, CopySourceWithSpaceAndPlusLandsOnTheRightKey) {
  Put("a b+c.txt", "right");
  Put("a+b+c.txt", "plus read literally");
  Put("a b c.txt", "plus read as a space");
  CopyObjectInput copy;
  copy.Bucket = "bkt";
  copy.Key = "copied";
  copy.CopySourceBucket = "bkt";
  copy.CopySourceKey = "a b+c.txt";
  auto copied = client_.CopyObject(copy);
  ASSERT_TRUE(copied.ok()) << copied.error().Text();
  // Space becomes %20 and plus becomes %2B, which leaves no room for either reading, while the
  // slash between bucket and key stays bare.
  EXPECT_EQ("bkt/a%20b%2Bc.txt", emu_->Journal().back().Header("x-amz-copy-source"));
  EXPECT_EQ("right", Get("copied"));

  InitiateMultipartUploadInput init;
  init.Bucket = "bkt";
  init.Key = "part-copied";
  auto upload = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(upload.ok()) << upload.error().Text();
  // Copying a part sends a copy source as well, so the same key goes through that request too.
  CopyPartInput part;
  part.Bucket = "bkt";
  part.Key = "part-copied";
  part.UploadId = upload->UploadId;
  part.PartNumber = 1;
  part.CopySourceBucket = "bkt";
  part.CopySourceKey = "a b+c.txt";
  auto partOut = client_.CopyPart(part);
  ASSERT_TRUE(partOut.ok()) << partOut.error().Text();
  CompleteMultipartUploadInput complete;
  complete.Bucket = "bkt";
  complete.Key = "part-copied";
  complete.UploadId = upload->UploadId;
  complete.Parts = {{1, partOut->ETag, {}, 0}};
  ASSERT_TRUE(client_.CompleteMultipartUpload(complete).ok());
  EXPECT_EQ("right", Get("part-copied"));
}

// Header values outside ASCII travel percent-encoded as UTF-8: ü is C3 BC and ß is C3 9F, so
// "grüß" is sent as gr%C3%BC%C3%9F. The client hands the encoded form back, and decoding is left
// to the caller.
TEST_F(InteropTest, MetadataOutsideAsciiRoundTripsEncoded) {
  PutObjectInput put;
  put.Bucket = "bkt";
  put.Key = "meta";
  put.Body = Body::Text("m");
  put.Metadata = {{"word", "grüß"}, {"cjk", "中"}, {"plain", "a b%c"}};
  ASSERT_TRUE(client_.PutObject(put).ok());
  EXPECT_EQ("gr%C3%BC%C3%9F", emu_->Journal().back().Header("x-amz-meta-word"));

  GetObjectMetadataInput head;
  head.Bucket = "bkt";
  head.Key = "meta";
  auto got = client_.GetObjectMetadata(head);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ("gr%C3%BC%C3%9F", got->Metadata.at("word"));
  EXPECT_EQ("grüß", Decode(got->Metadata.at("word")));
  EXPECT_EQ("中", Decode(got->Metadata.at("cjk")));
  // Plain ASCII is sent as it is, percent sign included, so this value must not be decoded.
  EXPECT_EQ("a b%c", got->Metadata.at("plain"));
}

TEST_F(InteropTest, LineBreaksInHeadersAreALocalError) {
  emu_->ClearJournal();
  // The length 3 is needed for the last text: without it the string would end at the NUL and hold
  // just "a".
  for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    PutObjectInput put;
    put.Bucket = "bkt";
    put.Key = "never";
    put.Body = Body::Text("x");
    put.Metadata = {{"note", bad}};
    auto r = client_.PutObject(put);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(std::string::npos, r.error().Text().find("CR, LF or NUL")) << r.error().Text();
    EXPECT_EQ(nullptr, r.error().As<ZekError>()) << "refused before anything is sent";
  }
  EXPECT_TRUE(emu_->Journal().empty());
}

// An XML parser turns a bare carriage return into a line feed. Sent that way, "cr\rkey" would
// arrive as "cr\nkey" and delete the wrong object, so that key is stored as a decoy and left out
// of the request.
TEST_F(InteropTest, BatchDeleteOfKeysWithLineBreaksAndTabs) {
  const std::vector<std::string> keys = {"cr\rkey", "lf\nkey", "tab\tkey", "cr\nkey"};
  for (const auto& key : keys) Put(key, "x");
  Put("keep", "x");
  DeleteObjectsInput del;
  del.Bucket = "bkt";
  for (const auto& key : {"cr\rkey", "lf\nkey", "tab\tkey"}) del.Objects.push_back({key, ""});
  auto r = client_.DeleteObjects(del);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->Errors.empty());
  EXPECT_EQ(3u, r->Deleteds.size());
  // Keys with line breaks are looked up by their URL, where nothing folds
  // them.
  for (const auto& key : keys) EXPECT_EQ(key == "cr\nkey", Exists(key)) << wire::EncodeHeaderValue(key);
  EXPECT_TRUE(Exists("keep"));
}

TEST_F(InteropTest, EmptyBodiesThroughStreams) {
  PutObjectInput put;
  put.Bucket = "bkt";
  put.Key = "empty";
  put.Body = Body::Stream(std::make_shared<zektest::TextReader>(""));
  auto r = client_.PutObject(put);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The stream gives no length, but finding it empty settles the matter: the request declares 0
  // and needs no chunked encoding.
  EXPECT_EQ("0", emu_->Journal().back().Header("content-length"));
  EXPECT_FALSE(emu_->Journal().back().chunked);
  GetObjectMetadataInput head;
  head.Bucket = "bkt";
  head.Key = "empty";
  auto meta = client_.GetObjectMetadata(head);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(0, meta->ContentLength);

  InitiateMultipartUploadInput init;
  init.Bucket = "bkt";
  init.Key = "parts";
  auto upload = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(upload.ok());
  CompleteMultipartUploadInput complete;
  complete.Bucket = "bkt";
  complete.Key = "parts";
  complete.UploadId = upload->UploadId;
  int number = 0;
  // The empty part comes last, where the minimum part size does not apply; the first one meets it
  // with exactly five bytes.
  for (const std::string data : {"01234", ""}) {
    UploadPartInput part;
    part.Bucket = "bkt";
    part.Key = "parts";
    part.UploadId = upload->UploadId;
    part.PartNumber = ++number;
    part.PartSize = static_cast<int64_t>(data.size());
    part.Body = Body::Stream(std::make_shared<zektest::RewindableTextReader>(data));
    auto p = client_.UploadPart(part);
    ASSERT_TRUE(p.ok()) << number << ": " << p.error().Text();
    complete.Parts.push_back({number, p->ETag, {}, 0});
  }
  ASSERT_TRUE(client_.CompleteMultipartUpload(complete).ok());
  EXPECT_EQ("01234", Get("parts"));

  // A stream that holds data but gives no length is still refused, and the
  // byte read to find out is put back.
  auto reader = std::make_shared<zektest::RewindableTextReader>("data");
  PutObjectInput unknown;
  unknown.Bucket = "bkt";
  unknown.Key = "unknown";
  unknown.Body = Body::Stream(reader);
  emu_->ClearJournal();
  ASSERT_FALSE(client_.PutObject(unknown).ok());
  EXPECT_TRUE(emu_->Journal().empty());
  // One reset for the one trial read: the caller gets the stream back at its start and can send it
  // again with a length.
  EXPECT_EQ(1, reader->resets);
}

TEST_F(InteropTest, LocationInBothShapes) {
  auto here = client_.GetBucketLocation("bkt");
  ASSERT_TRUE(here.ok()) << here.error().Text();
  EXPECT_EQ("r-test", here->Location);

  // Public servers answer with a bare <LocationConstraint> root.
  testsupport::HttpsServer server(nullptr);
  // The client puts the bucket into the path, so the reply is registered under /bkt.
  server.Serve("/bkt", 200,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint "
               "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">eu-west-9</LocationConstraint>",
               "application/xml");
  auto other = New("AK", "SK", server.url(""), {WithMaxRetryCount(0)});
  ASSERT_TRUE(other.ok());
  auto there = other->GetBucketLocation("bkt");
  ASSERT_TRUE(there.ok()) << there.error().Text();
  EXPECT_EQ("eu-west-9", there->Location);
  // One request was enough, so the bare root was understood at the first answer.
  EXPECT_EQ(1, server.Count("/bkt"));
}

}  // namespace
}  // namespace zek
