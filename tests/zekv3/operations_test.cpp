// Every operation of the v3 line against the emulator, in each signing
// style: native on a host name, S3 V2 on a host name, S3 V2 on an address.
// The emulator checks every signature, so a request that reaches it and
// succeeds was signed right in its style.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "v3_fixture.h"

namespace {

using zekv3test::AsZekError;
using zekv3test::Style;

// Each test runs once per style. The emulator is shared by the suite, while the helper and the
// client are built anew for every test, after the reset.
class V3Operations : public ::testing::TestWithParam<Style> {
 protected:
  static void SetUpTestSuite() { emu_ = new testsupport::Emulator(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    emu_->Reset(true);
    // The v2 client prepares what the tests need, so the v3 calls under test work on data they did
    // not make themselves. Its requests are dropped from the journal before the test begins.
    v2_ = std::make_unique<zekv3test::V2Helper>(*emu_);
    v2_->Bucket("bkt");
    client_ = zekv3test::MakeClient(*emu_, GetParam());
    // A fatal failure in SetUp keeps the test body from running, so the tests may use client_
    // without checking it again.
    ASSERT_TRUE(client_);
    ASSERT_EQ(client_.native(), GetParam().native);
    emu_->ClearJournal();
  }
  std::string prefix() const { return GetParam().native ? "x-zek-" : "x-amz-"; }
  std::string scheme() const { return GetParam().native ? "ZEK " : "AWS "; }
  // The journal's records, each checked to be signed in the client's style.
  std::vector<testsupport::JournalRecord> journal() {
    // Searching backwards from position 0 makes rfind a test for a prefix. Tests end with a call
    // to this method, which checks the style of every request since the last clear.
    auto records = emu_->Journal();
    for (const auto& r : records) {
      EXPECT_EQ(r.auth, "header") << r.method << " " << r.target;
      EXPECT_EQ(r.Header("authorization").rfind(scheme(), 0), 0u) << r.Header("authorization");
    }
    return records;
  }

  static inline testsupport::Emulator* emu_ = nullptr;
  std::unique_ptr<zekv3test::V2Helper> v2_;
  zekv3::ZekClient client_;
};

TEST_P(V3Operations, BucketLifeCycle) {
  zekv3::CreateBucketInput create;
  create.Bucket = "newbkt";
  create.Location = "  west & co ";
  create.StorageClass = zekv3::StorageClassWarm;
  create.ACL = "public-read";
  auto made = client_.CreateBucket(create);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->StatusCode, 200);
  auto records = journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Header(prefix() + "acl"), "public-read");
  // The same storage class is spelled differently in each style: WARM in the native header,
  // STANDARD_IA in the S3 one. The metadata read below must give WARM in both.
  if (GetParam().native) {
    EXPECT_EQ(records[0].Header("x-zek-storage-class"), "WARM");
  } else {
    EXPECT_EQ(records[0].Header("x-default-storage-class"), "STANDARD_IA");
  }

  zekv3::GetBucketMetadataInput head;
  head.Bucket = "newbkt";
  auto meta = client_.GetBucketMetadata(head);
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  EXPECT_EQ(meta->StorageClass, "WARM");
  EXPECT_EQ(meta->Location, "west & co");  // the body escaped it, the trimmed text arrived
  EXPECT_EQ(meta->FSStatus, "Disabled");
  EXPECT_EQ(meta->Version, "3.0");
  EXPECT_FALSE(meta->RequestId.empty());

  auto quota = client_.GetBucketQuota("newbkt");
  ASSERT_TRUE(quota.ok()) << quota.error().Text();
  EXPECT_EQ(quota->StatusCode, 200);

  zekv3::SetBucketPolicyInput policy;
  policy.Bucket = "newbkt";
  policy.Policy = R"({"Statement":[{"Effect":"Allow"}]})";
  ASSERT_TRUE(client_.SetBucketPolicy(policy).ok());
  auto got = client_.GetBucketPolicy("newbkt");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Policy, policy.Policy);
  ASSERT_TRUE(client_.DeleteBucketPolicy("newbkt").ok());

  zekv3::SetBucketEncryptionInput encryption;
  encryption.Bucket = "newbkt";
  encryption.SSEAlgorithm = "kms";
  // The angle brackets would break the XML body if they were sent unescaped.
  encryption.KMSMasterKeyID = "key<1>";
  auto enc = client_.SetBucketEncryption(encryption);
  ASSERT_TRUE(enc.ok()) << enc.error().Text();

  auto deleted = client_.DeleteBucket("newbkt");
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(deleted->StatusCode, 204);
  // The same input that succeeded above now fails, which shows that the delete took effect and
  // also supplies an error for a request without a reply body.
  auto gone = client_.GetBucketMetadata(head);
  ASSERT_FALSE(gone.ok());
  const zekv3::ZekError* err = AsZekError(gone.error());
  ASSERT_NE(err, nullptr) << gone.error().Text();
  EXPECT_EQ(err->StatusCode, 404);
  EXPECT_EQ(err->Status, "404 Not Found");
  EXPECT_EQ(err->Code, "");  // a HEAD reply has no body
  EXPECT_FALSE(err->RequestId.empty());
  // The v3 error is a type of its own: code that asks for the v2 error type must not match it.
  EXPECT_EQ(gone.error().As<zek::ZekError>(), nullptr);
  journal();
}

TEST_P(V3Operations, ListingsAndPayerHeader) {
  // The keys are put in unsorted and include spaces, reserved characters and dot segments, each of
  // which a careless encoding or path clean-up would alter.
  for (const char* key : {"a/1", "a/2", "b c+d&e", "../x", "a/./y", "z"}) v2_->Put("bkt", key);
  emu_->ClearJournal();
  zekv3::ListObjectsInput list;
  list.Bucket = "bkt";
  list.EncodingType = "url";
  auto all = client_.ListObjects(list, {zekv3::WithReqPaymentHeader("requester")});
  ASSERT_TRUE(all.ok()) << all.error().Text();
  std::vector<std::string> keys;
  for (const auto& c : all->Contents) keys.push_back(c.Key);
  // The keys come back decoded although url encoding was asked for. The order is by bytes: "a/./y"
  // precedes "a/1" because '.' sorts before '1'.
  EXPECT_EQ(keys, (std::vector<std::string>{"../x", "a/./y", "a/1", "a/2", "b c+d&e", "z"}));
  EXPECT_EQ(all->EncodingType, "url");
  auto records = journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Header(prefix() + "request-payer"), "requester");

  list.EncodingType.clear();
  list.Delimiter = "/";
  // A common prefix counts towards the limit like a key. "../x" folds into "../" and the three
  // keys under "a/" into one entry, which makes two; "b c+d&e" and "z" remain, so the page is
  // truncated and the marker is the last prefix.
  list.MaxKeys = 2;
  // A blank payer value must leave the header out altogether, not send it empty.
  auto page = client_.ListObjects(list, {zekv3::WithReqPaymentHeader(" ")});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_TRUE(page->IsTruncated);
  EXPECT_EQ(page->CommonPrefixes, (std::vector<std::string>{"../", "a/"}));
  EXPECT_EQ(page->NextMarker, "a/");
  EXPECT_FALSE(emu_->Journal().back().HasHeader(prefix() + "request-payer"));

  zekv3::ListVersionsInput versions;
  versions.Bucket = "bkt";
  versions.Prefix = "a/";
  auto listed = client_.ListVersions(versions);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // The three are a/./y, a/1 and a/2, each with a single version.
  EXPECT_EQ(listed->Versions.size(), 3u);

  zek::InitiateMultipartUploadInput initiate;
  initiate.Bucket = "bkt";
  initiate.Key = "big file";
  // The v2 client opens the upload, so the v3 listing has something to find.
  auto upload = v2_->client.InitiateMultipartUpload(initiate);
  ASSERT_TRUE(upload.ok());
  emu_->ClearJournal();
  zekv3::ListMultipartUploadsInput uploads;
  uploads.Bucket = "bkt";
  uploads.MaxUploads = 10;
  auto open = client_.ListMultipartUploads(uploads);
  ASSERT_TRUE(open.ok()) << open.error().Text();
  ASSERT_EQ(open->Uploads.size(), 1u);
  EXPECT_EQ(open->Uploads[0].Key, "big file");
  EXPECT_EQ(open->Uploads[0].UploadId, upload->UploadId);

  zekv3::AbortMultipartUploadInput abort;
  abort.Bucket = "bkt";
  abort.Key = "big file";
  // The missing id is refused with a plain text error. The same input then goes through once the
  // id is filled in.
  auto refused = client_.AbortMultipartUpload(abort);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "UploadId is empty");
  abort.UploadId = upload->UploadId;
  auto aborted = client_.AbortMultipartUpload(abort);
  ASSERT_TRUE(aborted.ok()) << aborted.error().Text();
  EXPECT_EQ(aborted->StatusCode, 204);
  auto none = client_.ListMultipartUploads(uploads);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Uploads.empty());
  journal();
}

TEST_P(V3Operations, ObjectsReadDeleteAndRestore) {
  // Folding the dots of "d/../x" would turn it into "x". The two bodies differ in text and length,
  // 7 bytes against 6, so reading the wrong object would be noticed.
  v2_->Put("bkt", "x", "outside");
  v2_->Put("bkt", "d/../x", "inside", "", {{"color", "red"}});
  v2_->Put("bkt", "cold", "frozen", "GLACIER");
  emu_->ClearJournal();

  zekv3::GetObjectInput get;
  get.Bucket = "bkt";
  get.Key = "d/../x";
  // Both ends of the range are inclusive, so 1 to 1 is a single byte: the 'n' of "inside".
  get.RangeStart = 1;
  get.RangeEnd = 1;  // one byte is a range too
  auto one = client_.GetObject(get);
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->StatusCode, 206);
  char buf[16];
  auto n = one->Body->Read(buf, sizeof(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "n");
  one->Body->Close();

  // RangeEnd is still 1, but a negative start switches the range off, so all 6 bytes arrive.
  get.RangeStart = -1;
  auto whole = client_.GetObject(get);
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  std::string text;
  for (;;) {
    auto r = whole->Body->Read(buf, sizeof(buf));
    ASSERT_TRUE(r.ok());
    // A read of 0 bytes marks the end of the body. Reads may return less than the buffer holds, so
    // the text is gathered until then.
    if (*r == 0) break;
    text.append(buf, *r);
  }
  whole->Body->Close();
  EXPECT_EQ(text, "inside");
  EXPECT_EQ(whole->ContentLength, 6);
  EXPECT_EQ(whole->Metadata["color"], "red");
  EXPECT_EQ(whole->StorageClass, "");  // no header for the standard class

  // The dots of the key reach the service as they are: "x" stays.
  zekv3::DeleteObjectInput del;
  del.Bucket = "bkt";
  del.Key = "d/../x";
  auto removed = client_.DeleteObject(del);
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  EXPECT_EQ(removed->StatusCode, 204);
  get.Key = "x";
  auto outside = client_.GetObject(get);
  ASSERT_TRUE(outside.ok()) << outside.error().Text();
  outside->Body->Close();
  // 7 bytes is the length of "outside": the delete removed the dotted key and not this one.
  EXPECT_EQ(outside->ContentLength, 7);

  zekv3::RestoreObjectInput restore;
  restore.Bucket = "bkt";
  restore.Key = "cold";
  restore.Days = 2;
  restore.Tier = "Expedited";
  auto restored = client_.RestoreObject(restore);
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  EXPECT_EQ(restored->StatusCode, 202);

  v2_->Put("bkt", "a&b");
  emu_->ClearJournal();
  zekv3::DeleteObjectsInput batch;
  batch.Bucket = "bkt";
  // The '&' has to be escaped in the request body and come back as it was in the reply.
  batch.Objects = {{"a&b", ""}, {"cold", ""}, {"x", ""}};
  auto many = client_.DeleteObjects(batch);
  ASSERT_TRUE(many.ok()) << many.error().Text();
  // A set makes the comparison independent of the order in which the reply lists the keys.
  std::set<std::string> deleted;
  for (const auto& d : many->Deleteds) deleted.insert(d.Key);
  EXPECT_EQ(deleted, (std::set<std::string>{"a&b", "cold", "x"}));
  EXPECT_TRUE(many->Errors.empty());

  get.Key = "a&b";
  // This key was just deleted in the batch, so the 404 also confirms that the delete was carried
  // out and not merely reported.
  auto missing = client_.GetObject(get);
  ASSERT_FALSE(missing.ok());
  const zekv3::ZekError* err = AsZekError(missing.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->StatusCode, 404);
  EXPECT_EQ(err->Code, "NoSuchKey");
  // The full text is compared because callers may log or match it; only the message and request id
  // are taken from the error, since the server chooses them.
  EXPECT_EQ(missing.error().Text(),
            "zek: service returned error: Status=404 Not Found, Code=NoSuchKey, Message=" + err->Message +
                ", RequestId=" + err->RequestId);
  journal();
}

TEST_P(V3Operations, LocalRefusalsSendNothing) {
  zekv3::GetObjectInput get;
  get.Bucket = "bkt";
  // A key made of spaces counts as empty, and so does the bucket name below. Both are refused
  // before a request is built, which the empty journal confirms.
  get.Key = "  ";
  auto r = client_.GetObject(get);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Key is empty");
  auto b = client_.DeleteBucket(" ");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "Bucket is empty");
  EXPECT_TRUE(emu_->Journal().empty());
}

// Three styles times four tests gives twelve runs, each named after its style so that a failure
// shows which signing it concerns.
INSTANTIATE_TEST_SUITE_P(Styles, V3Operations,
                         ::testing::Values(zekv3test::kNativeHost, zekv3test::kS3Host, zekv3test::kS3Path),
                         zekv3test::StyleName);

}  // namespace
