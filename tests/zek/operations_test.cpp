// The operations of ZekClient against the local service emulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "assist/digest.h"
#include "support/core_fixture.h"
#include "support/emulator.h"
#include "wire/reply.h"
#include "zek/client.h"
#include "zek/model.h"
#include "zek/pager.h"

namespace zek {

using assist::Error;
using wire::Body;
using wire::HeaderMap;
using wire::ParamMap;
namespace {

using testsupport::Emulator;
using testsupport::EmulatorOptions;

// Drains the object's stream in chunks of up to 4096 bytes and closes it. A failed read ends the
// loop just as the end of the data does, so a reply that breaks off shows up as a shorter string
// in the caller's comparison, not as an error.
std::string ReadBody(GetObjectOutput& out) {
  std::string data;
  char buf[4096];
  for (;;) {
    auto n = out.Body->Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0) break;
    data.append(buf, *n);
  }
  out.Body->Close();
  return data;
}

// Looks for the service's own error inside err. The result is a pointer, so where another kind of
// failure could turn up, such as a reader that cannot start over, a test should compare it with
// nullptr before reading its fields, as the k3 case below does.
const ZekError* ServiceError(const Error& err) {
  return err.As<ZekError>();
}

// One emulator serves the whole suite and is reset before each test, while the client is built
// anew each time. Tests therefore share no buckets, but must not run at the same time within one
// process.
class OperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EmulatorOptions options;
    // A small minimum lets the multipart tests work with parts of a few bytes. The last part may
    // still be shorter: the 1-byte third part of "big.bin" and the 4-byte "only" are both
    // accepted.
    options.minPartSize = 5;
    emu_ = new Emulator(options);
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    // The reset comes before anything else because tests count on a blank service: BucketFamily
    // expects exactly one bucket in the listing, and InputChecksSendNothing expects an empty
    // journal without clearing it first.
    emu_->Reset(true);
    // The sleeper returns at once, so tests that provoke retries don't spend real time on the
    // waits between attempts.
    auto c = New("AK", "SK", emu_->endpoint(),
                 {WithMaxRetryCount(3), WithSleeper([](std::chrono::nanoseconds) {})});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
  }

  // A failed ASSERT in a void helper leaves only the helper, not the test that called it. The test
  // then runs on, so its later failures may just follow from this one.
  void MakeBucket(const std::string& name) {
    CreateBucketInput in;
    in.Bucket = name;
    auto r = client_.CreateBucket(in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Stores data as a text body with no explicit length or content type. As in MakeBucket, a
  // failure is recorded here but does not stop the calling test.
  void Put(const std::string& bucket, const std::string& key, const std::string& data,
           const std::string& storageClass = "") {
    PutObjectInput in;
    in.Bucket = bucket;
    in.Key = key;
    in.StorageClass = storageClass;
    in.Body = Body::Text(data);
    auto r = client_.PutObject(in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Reads an object, whole or in part. The bounds are inclusive and -1 stands for no range,
  // because 0 is a real offset: (0, 0) asks for the first byte alone.
  std::string Get(const std::string& bucket, const std::string& key, int64_t start = -1, int64_t end = -1) {
    GetObjectInput in;
    in.Bucket = bucket;
    in.Key = key;
    in.RangeStart = start;
    in.RangeEnd = end;
    auto r = client_.GetObject(in);
    // EXPECT and not ASSERT, since the fatal macros can only be used in functions that return
    // void. The placeholder text returned below then makes the caller's comparison fail as well.
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return "<error>";
    return ReadBody(*r);
  }
  // Counts the requests of one method that reached the emulator since the journal was last
  // emptied. Each attempt has its own entry, so a request that was retried once counts as two.
  size_t Count(const std::string& method) {
    auto journal = emu_->Journal();
    return std::count_if(journal.begin(), journal.end(), [&](const auto& r) { return r.method == method; });
  }

  // Static because the suite-level hooks that create and delete it have no test object. GoogleTest
  // makes a new fixture object for each test, so client_ is not shared.
  static Emulator* emu_;
  ZekClient client_;
};

Emulator* OperationsTest::emu_ = nullptr;

// Covers inputs that the client must refuse by itself. The texts are compared in full, so
// rewording a message in the client breaks this test.
TEST_F(OperationsTest, InputChecksSendNothing) {
  CopyObjectInput copy;
  copy.Bucket = "b";
  copy.Key = "k";
  copy.CopySourceBucket = "src";
  // Two blanks, not an empty string: a key made of spaces only has to count as empty.
  copy.CopySourceKey = "  ";
  CopyPartInput part;
  part.Bucket = "b";
  part.Key = "k";
  AbortMultipartUploadInput abort;
  abort.Bucket = "b";
  abort.Key = "k";
  CompleteMultipartUploadInput complete;
  // Neither this input nor the completion above names a bucket or a key, yet the expected message
  // is about the upload id. That pins the order of the checks: the id is looked at first.
  UploadPartInput upload;
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {client_.CopyObject(copy).error(), "Source key is empty"},
      {client_.CopyPart(part).error(), "UploadId is empty"},
      {client_.AbortMultipartUpload(abort).error(), "UploadId is empty"},
      {client_.CompleteMultipartUpload(complete).error(), "UploadId is empty"},
      {client_.UploadPart(upload).error(), "UploadId is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);
  // The source key is still blank, so both source fields are now wrong. The message has to name
  // the bucket, which shows that it is checked before the key.
  copy.CopySourceBucket = "";
  EXPECT_EQ(client_.CopyObject(copy).error().Text(), "Source bucket is empty");
  // The journal was last emptied in SetUp, so this covers all six calls above.
  EXPECT_TRUE(emu_->Journal().empty());
}

// Walks one bucket through its life: creation with options, reading them back by several calls, a
// policy change, usage figures and deletion. The steps build on each other, so their order
// matters.
TEST_F(OperationsTest, BucketFamily) {
  CreateBucketInput create;
  create.Bucket = "bfam";
  create.StorageClass = StorageClassWarm;
  create.AvailableZone = AvailableZoneMultiAz;
  create.Location = "region-x";
  ASSERT_TRUE(client_.CreateBucket(create).ok());

  GetBucketMetadataInput metaIn;
  metaIn.Bucket = "bfam";
  auto meta = client_.GetBucketMetadata(metaIn);
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  // The client's names for storage classes differ from the ones the service reports: Warm comes
  // back as STANDARD_IA here, and Cold as GLACIER after the policy change below.
  EXPECT_EQ(meta->StorageClass, "STANDARD_IA");
  EXPECT_EQ(meta->AvailableZone, "3az");
  EXPECT_EQ(meta->Location, "region-x");
  EXPECT_EQ(meta->ZekVersion, "3.0");

  ListBucketsInput listIn;
  listIn.QueryLocation = true;
  auto buckets = client_.ListBuckets(listIn);
  ASSERT_TRUE(buckets.ok()) << buckets.error().Text();
  ASSERT_EQ(buckets->Buckets.size(), 1u);
  EXPECT_EQ(buckets->Buckets[0].Name, "bfam");
  EXPECT_EQ(buckets->Buckets[0].Location, "region-x");
  // The overload without an input must work as well; only its success is checked.
  EXPECT_TRUE(client_.ListBuckets().ok());

  auto location = client_.GetBucketLocation("bfam");
  ASSERT_TRUE(location.ok()) << location.error().Text();
  EXPECT_EQ(location->Location, "region-x");

  SetBucketStoragePolicyInput policy;
  policy.Bucket = "bfam";
  policy.StorageClass = StorageClassCold;
  ASSERT_TRUE(client_.SetBucketStoragePolicy(policy).ok());
  meta = client_.GetBucketMetadata(metaIn);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->StorageClass, "GLACIER");

  // Five bytes in one object give the usage figures expected below: size 5 and object number 1.
  // Nothing has set a quota on the bucket, and that reads as 0.
  Put("bfam", "k", "12345");
  auto quota = client_.GetBucketQuota("bfam");
  ASSERT_TRUE(quota.ok()) << quota.error().Text();
  EXPECT_EQ(quota->Quota, 0);
  auto info = client_.GetBucketStorageInfo("bfam");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Size, 5);
  EXPECT_EQ(info->ObjectNumber, 1);

  // A requester-pays option that refuses its empty value adds no header.
  extensionOptions refusing = [](HeaderMap&, ParamMap&) { return Error::New("set header with empty value"); };
  // The object has to go first, since the service does not delete a bucket that still holds
  // something.
  DeleteObjectInput del;
  del.Bucket = "bfam";
  del.Key = "k";
  ASSERT_TRUE(client_.DeleteObject(del).ok());
  // Emptied so that the bucket deletion is the only entry left, and journal[0] is certain to be
  // that request.
  emu_->ClearJournal();
  auto gone = client_.DeleteBucket("bfam", {refusing});
  // The error from the option must not stop the call: the request still goes out, just without the
  // header.
  ASSERT_TRUE(gone.ok()) << gone.error().Text();
  auto journal = emu_->Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_FALSE(journal[0].HasHeader("x-amz-request-payer"));
  auto missing = client_.GetBucketMetadata(metaIn);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ServiceError(missing.error())->StatusCode, 404);
  // An empty bucket name is refused with a message of the client's own, not with a status from the
  // service.
  EXPECT_EQ(client_.GetBucketQuota("").error().Text(), "Bucket is empty");
}

// Writes access lists and a policy, then reads each back from the service. The bucket list is set
// in both ways the input allows: by a canned name and by an explicit list of grants.
TEST_F(OperationsTest, AclAndPolicyRoundTrips) {
  MakeBucket("acl-b");
  SetBucketAclInput canned;
  canned.Bucket = "acl-b";
  canned.ACL = AclPublicRead;
  ASSERT_TRUE(client_.SetBucketAcl(canned).ok());
  auto acl = client_.GetBucketAcl("acl-b");
  ASSERT_TRUE(acl.ok()) << acl.error().Text();
  bool allUsersRead = false;
  for (const auto& g : acl->Grants) {
    // One grant has to match in all three respects. The |= keeps an earlier match when later
    // grants differ, so the position of the grant in the list doesn't matter.
    allUsersRead |=
        g.Grantee.Type == GranteeGroup && g.Grantee.URI == GroupAllUsers && g.Permission == "READ";
  }
  EXPECT_TRUE(allUsersRead);

  // Back to private by a document with the owner's grant only.
  SetBucketAclInput doc;
  doc.Bucket = "acl-b";
  // The owner comes from the list just read, so the document names the same ID that the service
  // knows, both as owner and as the one grantee.
  doc.Owner = acl->Owner;
  Grant owner;
  owner.Grantee.Type = GranteeUser;
  owner.Grantee.ID = acl->Owner.ID;
  owner.Permission = "FULL_CONTROL";
  doc.Grants = {owner};
  auto set = client_.SetBucketAcl(doc);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  acl = client_.GetBucketAcl("acl-b");
  ASSERT_TRUE(acl.ok());
  // Exactly one grant is left: the document replaces the whole list, so the public READ grant from
  // the canned setting is gone and not merged in.
  ASSERT_EQ(acl->Grants.size(), 1u);
  EXPECT_EQ(acl->Grants[0].Permission, "FULL_CONTROL");

  Put("acl-b", "obj", "x");
  SetObjectAclInput objAcl;
  objAcl.Bucket = "acl-b";
  objAcl.Key = "obj";
  objAcl.ACL = AclPublicReadWrite;
  ASSERT_TRUE(client_.SetObjectAcl(objAcl).ok());
  GetObjectAclInput getObjAcl;
  getObjAcl.Bucket = "acl-b";
  getObjAcl.Key = "obj";
  auto objGrants = client_.GetObjectAcl(getObjAcl);
  ASSERT_TRUE(objGrants.ok()) << objGrants.error().Text();
  // Public read and write appear as separate grants, so the test looks for the WRITE one, which
  // plain public read would not give.
  bool allUsersWrite = false;
  for (const auto& g : objGrants->Grants)
    allUsersWrite |= g.Grantee.Type == GranteeGroup && g.Permission == "WRITE";
  EXPECT_TRUE(allUsersWrite);

  const std::string policyText = R"({"Version":"2008-10-17","Statement":[]})";
  SetBucketPolicyInput setPolicy;
  setPolicy.Bucket = "acl-b";
  setPolicy.Policy = policyText;
  ASSERT_TRUE(client_.SetBucketPolicy(setPolicy).ok());
  auto policy = client_.GetBucketPolicy("acl-b");
  ASSERT_TRUE(policy.ok()) << policy.error().Text();
  // Compared as raw text: the policy has to come back character for character, without being
  // parsed and written out again.
  EXPECT_EQ(policy->Policy, policyText);
  ASSERT_TRUE(client_.DeleteBucketPolicy("acl-b").ok());
  auto none = client_.GetBucketPolicy("acl-b");
  ASSERT_FALSE(none.ok());
  // A bucket without a policy answers with a 404, not with an empty policy.
  EXPECT_EQ(ServiceError(none.error())->StatusCode, 404);
}

// Takes one small object through writing, ranged reads, metadata, copying and deletion. Later
// steps rely on "notes.TXT" holding the four bytes "0123".
TEST_F(OperationsTest, ObjectReadsWritesAndRanges) {
  MakeBucket("obj-b");
  PutObjectInput put;
  put.Bucket = "obj-b";
  put.Key = "notes.TXT";
  put.Body = Body::Text("0123456789");
  // Shorter than the body on purpose. Only the first 4 of the 10 bytes may be sent, so the object
  // is "0123", and the ETag below is the MD5 of those four characters.
  put.ContentLength = 4;
  put.Metadata = {{"color", "red"}};
  auto putOut = client_.PutObject(put);
  ASSERT_TRUE(putOut.ok()) << putOut.error().Text();
  // No content type was given, so it is worked out from the key's extension. The upper-case "TXT"
  // has to match as "txt" would.
  EXPECT_EQ(emu_->Journal().back().Header("content-type"), "text/plain");
  EXPECT_EQ(put.ContentType, "") << "the input is never changed";
  EXPECT_EQ(putOut->ObjectUrl, emu_->endpoint() + "/obj-b/notes.TXT");
  EXPECT_EQ(putOut->ETag, "\"" + assist::HexMd5("0123") + "\"");

  EXPECT_EQ(Get("obj-b", "notes.TXT"), "0123");
  EXPECT_EQ(Get("obj-b", "notes.TXT", 0, 0), "0");  // one byte
  EXPECT_EQ(Get("obj-b", "notes.TXT", 3, 3), "3");
  // Both ends count, so 1-2 gives two bytes. The last journal entry, read next, shows the same
  // bounds unchanged in the Range header.
  EXPECT_EQ(Get("obj-b", "notes.TXT", 1, 2), "12");
  auto journal = emu_->Journal();
  EXPECT_EQ(journal.back().Header("range"), "bytes=1-2");

  GetObjectMetadataInput headIn;
  headIn.Bucket = "obj-b";
  headIn.Key = "notes.TXT";
  auto head = client_.GetObjectMetadata(headIn);
  ASSERT_TRUE(head.ok()) << head.error().Text();
  EXPECT_EQ(head->ContentLength, 4);
  EXPECT_EQ(head->ContentType, "text/plain");
  EXPECT_EQ(head->Metadata.at("color"), "red");
  // A default TimePoint would mean that the date was never filled in from the reply.
  EXPECT_NE(head->LastModified, assist::TimePoint{});

  SetObjectMetadataInput setMeta;
  setMeta.Bucket = "obj-b";
  setMeta.Key = "notes.TXT";
  // Both the user metadata and the content type are given anew; the reads that follow must show
  // the new values and not "text/plain".
  setMeta.MetadataDirective = ReplaceNew;
  setMeta.Metadata = {{"shape", "round"}};
  setMeta.ContentType = "application/x-notes";
  auto setOut = client_.SetObjectMetadata(setMeta);
  ASSERT_TRUE(setOut.ok()) << setOut.error().Text();
  head = client_.GetObjectMetadata(headIn);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Metadata.at("shape"), "round");
  EXPECT_EQ(head->ContentType, "application/x-notes");

  GetAttributeInput attrIn;
  attrIn.Bucket = "obj-b";
  attrIn.Key = "notes.TXT";
  auto attr = client_.GetAttribute(attrIn);
  ASSERT_TRUE(attr.ok());
  EXPECT_EQ(attr->ContentLength, 4);

  CopyObjectInput copy;
  copy.Bucket = "obj-b";
  // The target key has a space and a slash, so it only arrives intact when the request path is
  // encoded correctly.
  copy.Key = "copy of/notes";
  copy.CopySourceBucket = "obj-b";
  copy.CopySourceKey = "notes.TXT";
  auto copied = client_.CopyObject(copy);
  ASSERT_TRUE(copied.ok()) << copied.error().Text();
  EXPECT_EQ(copied->ETag, "\"" + assist::HexMd5("0123") + "\"");
  // Here the difficult characters are in the source key, which travels in a header and not in the
  // path. A space and a plus sign must stay distinct there: if one were taken for the other, the
  // copy would look for a key that does not exist.
  Put("obj-b", "dir/a b+c.txt", "spaced");
  copy.Key = "spaced-copy";
  copy.CopySourceKey = "dir/a b+c.txt";
  ASSERT_TRUE(client_.CopyObject(copy).ok());
  EXPECT_EQ(Get("obj-b", "spaced-copy"), "spaced");

  GetObjectInput missing;
  missing.Bucket = "obj-b";
  missing.Key = "nope";
  auto miss = client_.GetObject(missing);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(ServiceError(miss.error())->Code, "NoSuchKey");

  NewFolderInput folder;
  folder.Bucket = "obj-b";
  // No trailing slash is given. The call must add it to the request and to the returned URL, while
  // the caller's input stays as it was.
  folder.Key = "a/b";
  auto made = client_.NewFolder(folder);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(emu_->Journal().back().key, "a/b/");
  EXPECT_EQ(folder.Key, "a/b") << "the input is never changed";
  EXPECT_EQ(made->ObjectUrl, emu_->endpoint() + "/obj-b/a/b/");
  // Reading the metadata of "a/b/" shows that the folder is an ordinary object whose key ends in a
  // slash.
  headIn.Key = "a/b/";
  EXPECT_TRUE(client_.GetObjectMetadata(headIn).ok());

  DeleteObjectInput del;
  del.Bucket = "obj-b";
  del.Key = "notes.TXT";
  auto deleted = client_.DeleteObject(del);
  ASSERT_TRUE(deleted.ok());
  // This bucket has no versioning, so the object is really removed and no delete marker is
  // reported.
  EXPECT_FALSE(deleted->DeleteMarker);
  headIn.Key = "notes.TXT";
  EXPECT_EQ(ServiceError(client_.GetObjectMetadata(headIn).error())->StatusCode, 404);

  // Only the exact text "true" is a delete marker.
  emu_->AddRule(R"({"method":"DELETE","headers":{"x-amz-delete-marker":"True","x-amz-version-id":"v9"}})");
  // The rule makes the service send "True" with a capital, which must not count as a marker. The
  // version id from the same reply still has to be picked up.
  del.Key = "spaced-copy";
  deleted = client_.DeleteObject(del);
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(deleted->DeleteMarker);
  EXPECT_EQ(deleted->VersionId, "v9");
}

// Makes the first PUT of each key fail with 503 and checks whether the client tries again. A
// second attempt has to send the body from its first byte, so it depends on whether the reader can
// go back.
TEST_F(OperationsTest, BodiesAreRetriedOnlyWhenRewindable) {
  MakeBucket("retry-b");
  emu_->AddRule(R"({"method":"PUT","key":"k1","status":503,"code":"SlowDown"})");
  PutObjectInput rewindable;
  rewindable.Bucket = "retry-b";
  rewindable.Key = "k1";
  // This reader can start over. The Get below checks the stored text, which would be wrong if the
  // retry had gone on from where the first attempt stopped reading.
  rewindable.Body = Body::Stream(std::make_shared<zektest::RewindableTextReader>("hello"));
  rewindable.ContentLength = 5;
  ASSERT_TRUE(client_.PutObject(rewindable).ok());
  EXPECT_EQ(Get("retry-b", "k1"), "hello");

  // The journal still holds the PUTs of the first case, and Count takes in all of it.
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"PUT","key":"k2","status":503,"code":"SlowDown"})");
  PutObjectInput once;
  once.Bucket = "retry-b";
  once.Key = "k2";
  once.Body = Body::Stream(std::make_shared<zektest::TextReader>("hello"));
  once.ContentLength = 5;
  auto r = client_.PutObject(once);
  ASSERT_FALSE(r.ok());
  // The caller gets the 503 itself, not a complaint that the stream could not be rewound, and the
  // single PUT confirms that no second attempt was made.
  EXPECT_EQ(ServiceError(r.error())->StatusCode, 503);
  EXPECT_EQ(Count("PUT"), 1u);

  // A caller's own length-limited wrapper can start over only when what it
  // wraps can: over a plain stream it is sent once and the service error
  // comes back; over a rewindable one it is retried.
  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"PUT","key":"k3","status":503,"code":"SlowDown"})");
  PutObjectInput wrapped;
  wrapped.Bucket = "retry-b";
  wrapped.Key = "k3";
  wrapped.Body =
      Body::Stream(std::make_shared<wire::LimitedReader>(std::make_shared<zektest::TextReader>("hello"), 5));
  wrapped.ContentLength = 5;
  auto w = client_.PutObject(wrapped);
  ASSERT_FALSE(w.ok());
  ASSERT_NE(ServiceError(w.error()), nullptr) << w.error().Text();
  EXPECT_EQ(ServiceError(w.error())->StatusCode, 503);
  EXPECT_EQ(Count("PUT"), 1u);

  emu_->ClearJournal();
  emu_->AddRule(R"({"method":"PUT","key":"k4","status":503,"code":"SlowDown"})");
  UploadPartInput part;
  // The upload is started while the rule for k4 is already in place. That is fine, because
  // starting one is a POST and the rule matches PUT only; for the same reason it does not add to
  // the count below.
  InitiateMultipartUploadInput init;
  init.Bucket = "retry-b";
  init.Key = "k4";
  auto started = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  part.Bucket = "retry-b";
  part.Key = "k4";
  part.UploadId = started->UploadId;
  part.PartNumber = 1;
  part.PartSize = 5;
  // The wrapper lets 5 of the 11 characters through, which matches PartSize. For the retry both
  // the text and the wrapper's limit have to start again, or the second attempt would find no
  // bytes left.
  part.Body = Body::Stream(std::make_shared<wire::LimitedReader>(
      std::make_shared<zektest::RewindableTextReader>("hello world"), 5));
  auto uploaded = client_.UploadPart(part);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().Text();
  // One refused attempt and one that succeeded.
  EXPECT_EQ(Count("PUT"), 2u);
}

// Pages through a listing by hand with the marker helper, then lists by folder, and finally
// deletes several keys in one request.
TEST_F(OperationsTest, ListingPagesAndBatchDelete) {
  MakeBucket("list-b");
  for (const char* key : {"a1", "a2", "a3", "b/x", "b/y"}) Put("list-b", key, key);

  std::vector<std::string> keys;
  ListObjectsInput in;
  in.Bucket = "list-b";
  // Five keys in pages of two make three pages: a1 and a2, a3 and b/x, then b/y alone.
  in.MaxKeys = 2;
  int pages = 0;
  for (;;) {
    auto page = client_.ListObjects(in);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    pages++;
    for (const auto& c : page->Contents) keys.push_back(c.Key);
    if (!page->IsTruncated) break;
    // Without a delimiter a server names no NextMarker: the walk goes on from the last key.
    EXPECT_TRUE(page->NextMarker.empty());
    // The marker of the current page is passed in too, because the helper returns an error when
    // the next one would not lie beyond it.
    auto next = NextObjectsMarker(*page, in.Marker);
    ASSERT_TRUE(next.ok()) << next.error().Text();
    in.Marker = *next;
    // A safety stop: if the service kept reporting truncated pages, the test would fail here
    // instead of running on.
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"a1", "a2", "a3", "b/x", "b/y"}));

  ListObjectsInput byFolder;
  byFolder.Bucket = "list-b";
  byFolder.Delimiter = "/";
  auto top = client_.ListObjects(byFolder);
  ASSERT_TRUE(top.ok());
  // With "/" as delimiter, b/x and b/y fold into the single prefix "b/", which leaves a1, a2 and
  // a3 as keys.
  EXPECT_EQ(top->Contents.size(), 3u);
  EXPECT_EQ(top->CommonPrefixes, (std::vector<std::string>{"b/"}));

  // A 200 that carries an error document is no listing.
  emu_->AddRule(R"({"method":"GET","bucket":"list-b","key":"","error_in_200":"InternalError"})");
  auto bad = client_.ListObjects(byFolder);
  ASSERT_FALSE(bad.ok());
  // The HTTP status was a success, so the error takes no status from it and StatusCode stays 0.
  // Code that sorts failures by status must not expect a 4xx or 5xx here.
  EXPECT_EQ(ServiceError(bad.error())->StatusCode, 0);

  DeleteObjectsInput batch;
  batch.Bucket = "list-b";
  batch.Objects = {{"a1", ""}, {"a2", ""}, {"b/x", ""}};
  auto result = client_.DeleteObjects(batch);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->Deleteds.size(), 3u);
  EXPECT_TRUE(result->Errors.empty());
  ListObjectsInput rest;
  rest.Bucket = "list-b";
  auto left = client_.ListObjects(rest);
  ASSERT_TRUE(left.ok());
  // Three of the five keys are gone, which leaves a3 and b/y.
  ASSERT_EQ(left->Contents.size(), 2u);
  EXPECT_EQ(left->Contents[0].Key, "a3");
}

// Versioning is turned on before the first write, because the test needs both writes of "k" to be
// kept as versions of their own.
TEST_F(OperationsTest, VersionListingAndRestore) {
  MakeBucket("ver-b");
  zektest::RawInput versioning;
  versioning.params = {{"versioning", ""}};
  versioning.body = Body::Text("<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>");
  zektest::StreamOutput ignored;
  // Sent through doAction directly, with the query and the XML body built by hand. The returned
  // Error is false when nothing went wrong, hence ASSERT_FALSE.
  ASSERT_FALSE(client_.doAction("SetBucketVersioning", "PUT", "ver-b", "", versioning, ignored, false, true));
  // The reply was handed over as a stream; its content doesn't matter, but it is read to the end
  // before the next request.
  ignored.ReadAll();
  Put("ver-b", "k", "one");
  Put("ver-b", "k", "two");
  // No version id is given, so the deletion removes neither version. It puts a delete marker on
  // top, which is why the listing shows two versions and one marker, with the marker as the
  // latest.
  DeleteObjectInput del;
  del.Bucket = "ver-b";
  del.Key = "k";
  auto marker = client_.DeleteObject(del);
  ASSERT_TRUE(marker.ok());
  EXPECT_TRUE(marker->DeleteMarker);
  EXPECT_FALSE(marker->VersionId.empty());

  ListVersionsInput in;
  in.Bucket = "ver-b";
  auto versions = client_.ListVersions(in);
  ASSERT_TRUE(versions.ok()) << versions.error().Text();
  EXPECT_EQ(versions->Versions.size(), 2u);
  ASSERT_EQ(versions->DeleteMarkers.size(), 1u);
  EXPECT_TRUE(versions->DeleteMarkers[0].IsLatest);

  // Restore of an archived object.
  Put("ver-b", "cold", "ice", StorageClassCold);
  RestoreObjectInput restore;
  restore.Bucket = "ver-b";
  restore.Key = "cold";
  restore.Days = 1;
  restore.Tier = RestoreTierExpedited;
  auto restored = client_.RestoreObject(restore);
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  // Both statuses are a success: 202 when the restore has been accepted, 200 when a restored copy
  // is already there.
  EXPECT_TRUE(restored->StatusCode == 200 || restored->StatusCode == 202) << restored->StatusCode;
}

// Builds one object from an uploaded part and two copied ones, then starts a second upload only to
// abort it.
TEST_F(OperationsTest, MultipartUploadAndCopy) {
  MakeBucket("mp-b");
  // Eleven bytes, numbered 0 to 10. The copied ranges 0-9 and 10-10 together take each of them
  // exactly once.
  const std::string source = zektest::Pattern(11);
  Put("mp-b", "src", source);

  InitiateMultipartUploadInput init;
  init.Bucket = "mp-b";
  init.Key = "big.bin";
  auto started = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  ASSERT_FALSE(started->UploadId.empty());
  EXPECT_EQ(started->Key, "big.bin");

  UploadPartInput p1;
  p1.Bucket = "mp-b";
  p1.Key = "big.bin";
  p1.UploadId = started->UploadId;
  p1.PartNumber = 1;
  p1.Body = Body::Text("hello world, extra bytes beyond the part");
  // The body is longer than the part. Only its first 11 characters, "hello world", may be sent,
  // and the ETag below is checked against exactly those.
  p1.PartSize = 11;
  auto up1 = client_.UploadPart(p1);
  ASSERT_TRUE(up1.ok()) << up1.error().Text();
  EXPECT_EQ(up1->PartNumber, 1);
  EXPECT_EQ(up1->ETag, "\"" + assist::HexMd5("hello world") + "\"");

  // The second part copies bytes 0-9 of the source, the third its last byte alone.
  CopyPartInput c2;
  c2.Bucket = "mp-b";
  c2.Key = "big.bin";
  c2.UploadId = started->UploadId;
  c2.PartNumber = 2;
  c2.CopySourceBucket = "mp-b";
  c2.CopySourceKey = "src";
  c2.CopySourceRangeStart = 0;
  c2.CopySourceRangeEnd = 9;
  auto cp2 = client_.CopyPart(c2);
  ASSERT_TRUE(cp2.ok()) << cp2.error().Text();
  EXPECT_EQ(cp2->PartNumber, 2);
  // Starts as a copy of the second part's input, so only the number and the range need changing.
  // Equal bounds mean one byte, not an empty range.
  CopyPartInput c3 = c2;
  c3.PartNumber = 3;
  c3.CopySourceRangeStart = 10;
  c3.CopySourceRangeEnd = 10;
  auto cp3 = client_.CopyPart(c3);
  ASSERT_TRUE(cp3.ok()) << cp3.error().Text();

  ListMultipartUploadsInput listIn;
  listIn.Bucket = "mp-b";
  auto uploads = client_.ListMultipartUploads(listIn);
  ASSERT_TRUE(uploads.ok()) << uploads.error().Text();
  ASSERT_EQ(uploads->Uploads.size(), 1u);
  EXPECT_EQ(uploads->Uploads[0].UploadId, started->UploadId);

  CompleteMultipartUploadInput complete;
  complete.Bucket = "mp-b";
  complete.Key = "big.bin";
  complete.UploadId = started->UploadId;
  // Given in the order 3, 1, 2 on purpose. The service wants ascending part numbers, so the call
  // has to sort them, and in a copy, as the next check shows.
  complete.Parts = {{3, cp3->ETag, {}, 0}, {1, up1->ETag, {}, 0}, {2, cp2->ETag, {}, 0}};
  auto done = client_.CompleteMultipartUpload(complete);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(complete.Parts[0].PartNumber, 3) << "the input is never changed";
  // The combined ETag depends on the order of the parts, so they are picked here by position to
  // give 1, 2, 3: index 1, then 2, then 0.
  EXPECT_EQ(done->ETag, ExpectedMultipartETag({complete.Parts[1], complete.Parts[2], complete.Parts[0]}));
  // 11 uploaded bytes, then 10 and 1 copied ones, 22 in all. A wrong order of the parts would show
  // here too.
  EXPECT_EQ(Get("mp-b", "big.bin"), "hello world" + source.substr(0, 10) + source.substr(10, 1));

  // Abort.
  auto second = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(second.ok());
  AbortMultipartUploadInput abort;
  abort.Bucket = "mp-b";
  abort.Key = "big.bin";
  abort.UploadId = second->UploadId;
  ASSERT_TRUE(client_.AbortMultipartUpload(abort).ok());
  uploads = client_.ListMultipartUploads(listIn);
  ASSERT_TRUE(uploads.ok());
  // The completed upload has left the list already, so once the second is aborted nothing remains.
  EXPECT_TRUE(uploads->Uploads.empty());
}

// A completion that took effect cannot be repeated: the upload id is gone and a second attempt
// gets an error. The client has to tell this from a real failure by looking at the object itself.
// Two cases must pass, and a third must still fail.
TEST_F(OperationsTest, CompletionWhoseReplyWasLostIsAccepted) {
  MakeBucket("lost-b");
  InitiateMultipartUploadInput init;
  init.Bucket = "lost-b";
  init.Key = "obj";
  auto started = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(started.ok());
  std::vector<Part> parts;
  for (int n = 1; n <= 2; n++) {
    UploadPartInput p;
    p.Bucket = "lost-b";
    p.Key = "obj";
    p.UploadId = started->UploadId;
    p.PartNumber = n;
    p.Body = Body::Text("part-" + std::to_string(n));
    auto up = client_.UploadPart(p);
    ASSERT_TRUE(up.ok()) << up.error().Text();
    // Only the number and the ETag are filled in; completing the upload needs no more than these.
    parts.push_back({n, up->ETag, {}, 0});
  }
  // The first completion is served but its reply comes too late; the retry
  // is told NoSuchUpload.
  auto impatient =
      New("AK", "SK", emu_->endpoint(), {WithHeaderTimeout(1), WithSleeper([](std::chrono::nanoseconds) {})});
  ASSERT_TRUE(impatient.ok());
  // The delay outlasts the header timeout of this client, so the first attempt is given up
  // although the service carries it out. The rule applies once, so the retry is answered without
  // delay.
  emu_->AddRule(R"({"method":"POST","key":"obj","query":"uploadId","delay_ms":2500})");
  CompleteMultipartUploadInput complete;
  complete.Bucket = "lost-b";
  complete.Key = "obj";
  complete.UploadId = started->UploadId;
  complete.Parts = parts;
  auto done = impatient->CompleteMultipartUpload(complete);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  // The ETag must be the one that follows from the two parts, even though the reply that first
  // carried it was never received.
  EXPECT_EQ(done->ETag, ExpectedMultipartETag(parts));
  EXPECT_EQ(Count("POST"), 3u);  // the initiation and both completion attempts
  EXPECT_EQ(Get("lost-b", "obj"), "part-1part-2");

  // A completion whose reply body breaks off is checked the same way.
  auto again = client_.InitiateMultipartUpload(init);
  ASSERT_TRUE(again.ok());
  UploadPartInput p;
  p.Bucket = "lost-b";
  p.Key = "obj";
  p.UploadId = again->UploadId;
  p.PartNumber = 1;
  // Four bytes are below the minimum of 5, which is allowed because this is the upload's last
  // part.
  p.Body = Body::Text("only");
  auto up = client_.UploadPart(p);
  ASSERT_TRUE(up.ok());
  emu_->AddRule(R"({"method":"POST","key":"obj","query":"uploadId","reset_after":0,"on":"response"})");
  CompleteMultipartUploadInput cut;
  cut.Bucket = "lost-b";
  cut.Key = "obj";
  cut.UploadId = again->UploadId;
  cut.Parts = {{1, up->ETag, {}, 0}};
  auto accepted = client_.CompleteMultipartUpload(cut);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  // The new content shows that the second upload really replaced "part-1part-2", so the success is
  // not due to the object left by the first case.
  EXPECT_EQ(Get("lost-b", "obj"), "only");

  // A completion of an unknown upload stays a failure when the object does
  // not carry those parts.
  CompleteMultipartUploadInput unknown;
  unknown.Bucket = "lost-b";
  unknown.Key = "obj";
  unknown.UploadId = "no-such-upload";
  // The object now consists of the single part "only". An ETag built from the part "part-1" cannot
  // match it, so the NoSuchUpload error has to reach the caller.
  unknown.Parts = {{1, parts[0].ETag, {}, 0}};
  auto refused = client_.CompleteMultipartUpload(unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ServiceError(refused.error())->Code, "NoSuchUpload");
}

// Covers buckets made by NewBucket, which report their file interface as Enabled, and the rename
// and drop calls that work on them.
TEST_F(OperationsTest, FileInterfaceBucket) {
  NewBucketInput in;
  in.Bucket = "fs-b";
  ASSERT_TRUE(client_.NewBucket(in).ok());
  GetBucketFSStatusInput fsIn;
  fsIn.Bucket = "fs-b";
  auto fs = client_.GetBucketFSStatus(fsIn);
  ASSERT_TRUE(fs.ok()) << fs.error().Text();
  EXPECT_EQ(fs->FSStatus, "Enabled");

  Put("fs-b", "old.txt", "data");
  RenameFileInput rename;
  rename.Bucket = "fs-b";
  rename.Key = "old.txt";
  rename.NewObjectKey = "new.txt";
  auto renamed = client_.RenameFile(rename);
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(Get("fs-b", "new.txt"), "data");

  NewFolderInput folder;
  folder.Bucket = "fs-b";
  folder.Key = "x";
  ASSERT_TRUE(client_.NewFolder(folder).ok());
  Put("fs-b", "x/in.txt", "inner");
  RenameFolderInput moveFolder;
  moveFolder.Bucket = "fs-b";
  moveFolder.Key = "x";
  // Neither folder name ends in a slash. The call adds one to both: the request goes to "x/" and
  // the new name is sent as "y/", encoded as y%2F in the query.
  moveFolder.NewObjectKey = "y";
  auto moved = client_.RenameFolder(moveFolder);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(emu_->Journal().back().key, "x/");
  EXPECT_NE(emu_->Journal().back().target.find("name=y%2F"), std::string::npos)
      << emu_->Journal().back().target;
  EXPECT_EQ(moveFolder.Key, "x") << "the input is never changed";
  // The file inside moves along with its folder, although only the folder was named.
  EXPECT_EQ(Get("fs-b", "y/in.txt"), "inner");

  DropFileInput drop;
  drop.Bucket = "fs-b";
  drop.Key = "new.txt";
  ASSERT_TRUE(client_.DropFile(drop).ok());
  GetObjectMetadataInput head;
  head.Bucket = "fs-b";
  head.Key = "new.txt";
  EXPECT_FALSE(client_.GetObjectMetadata(head).ok());
  auto journal = emu_->Journal();
  // The last journal entry is the metadata request just above, so the deletion has to be searched
  // for. It is the first DELETE of this test, since neither rename was sent as one.
  auto it = std::find_if(journal.begin(), journal.end(), [](const auto& r) { return r.method == "DELETE"; });
  ASSERT_NE(it, journal.end());
  EXPECT_EQ(it->key, "new.txt");
}

}  // namespace
}  // namespace zek
