// Result documents and the request documents written as text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "assist/base64.h"
#include "assist/digest.h"
#include "zek/model.h"

namespace zek {

using assist::Error;
namespace {

// Checks how reply documents are decoded into records, and how the ACL and complete-upload request
// documents are written. A decoding test hands a literal document to decodeBody, whose error
// converts to true on failure, and then compares the fields. A malformed number, boolean or time,
// or a wrong root element, fails the reply. Impossible sizes are treated by context: a listed
// object keeps its place with size -1, while a part of an upload fails the reply. At builds the
// expected times from seconds and milliseconds since the epoch.
assist::TimePoint At(int64_t secs, int64_t millis = 0) {
  return assist::TimePoint(std::chrono::seconds(secs) + std::chrono::milliseconds(millis));
}

TEST(XmlTest, ObjectListing) {
  // The namespace, the XML declaration and the unknown element at the end do not disturb decoding.
  // Spaces around true are trimmed, and each CommonPrefixes element is flattened to its prefix
  // string.
  ListObjectsOutput out;
  ASSERT_FALSE(out.decodeBody(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult xmlns=\"http://s3.example/doc/2006-03-01/\"><Name>b</Name><Prefix>p</Prefix>"
      "<Marker></Marker><NextMarker>k2</NextMarker><MaxKeys>2</MaxKeys><IsTruncated> true </IsTruncated>"
      "<Contents><Key>k1</Key><LastModified>2021-03-04T05:06:07.250Z</LastModified><ETag>\"e1\"</ETag>"
      "<Size>10</Size><StorageClass>WARM</StorageClass><Owner><ID>o</ID><DisplayName>d</DisplayName></Owner>"
      "</Contents><Contents><Key>k&amp;2</Key><Size>0</Size></Contents>"
      "<CommonPrefixes><Prefix>p/dir/</Prefix></CommonPrefixes><Unknown>x</Unknown></ListBucketResult>",
      true));
  EXPECT_EQ(out.Name, "b");
  EXPECT_EQ(out.NextMarker, "k2");
  EXPECT_EQ(out.MaxKeys, 2);
  EXPECT_TRUE(out.IsTruncated);
  ASSERT_EQ(out.Contents.size(), 2u);
  EXPECT_EQ(out.Contents[0].Key, "k1");
  // The fraction .250 is kept as 250 milliseconds.
  EXPECT_EQ(out.Contents[0].LastModified, At(1614834367, 250));
  EXPECT_EQ(out.Contents[0].Size, 10);
  // Taken as received; WARM is not turned into another name.
  EXPECT_EQ(out.Contents[0].StorageClass, "WARM");
  EXPECT_EQ(out.Contents[0].Owner.DisplayName, "d");
  EXPECT_EQ(out.Contents[1].Key, "k&2");
  EXPECT_EQ(out.CommonPrefixes, (std::vector<std::string>{"p/dir/"}));
}

TEST(XmlTest, MalformedAndWrongRootDocumentsFail) {
  // In each case one bad value or root fails the whole reply. 1x shows that a number must be used
  // up to its end, and 99999999999 is past 2147483647, the most a 32-bit int holds.
  struct Case {
    std::string name, body;
  } cases[] = {
      {"rfc1123 time",
       "<ListBucketResult><Contents><LastModified>Mon, 02 Jan 2006 15:04:05 GMT</LastModified></Contents>"
       "</ListBucketResult>"},
      {"bad size", "<ListBucketResult><Contents><Size>1x</Size></Contents></ListBucketResult>"},
      {"bad bool", "<ListBucketResult><IsTruncated>yes</IsTruncated></ListBucketResult>"},
      {"overflowing int", "<ListBucketResult><MaxKeys>99999999999</MaxKeys></ListBucketResult>"},
      {"wrong root", "<ListVersionsResult></ListVersionsResult>"},
      {"error in a 200", "<Error><Code>InternalError</Code></Error>"},
      {"not xml", "hello"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    ListObjectsOutput out;
    EXPECT_TRUE(out.decodeBody(c.body, true)) << c.name;
  }
  GetBucketLocationOutput location;
  Error err = location.decodeBody("<Location>x</Location>", true);
  ASSERT_TRUE(err);
  // Two roots are accepted for a location, but the message names only the first.
  EXPECT_EQ(err.Text(), "expected element type <CreateBucketConfiguration> but have <Location>");
  InitiateMultipartUploadOutput init;
  EXPECT_TRUE(init.decodeBody("", true));  // no upload id is no upload
  // S3-style services can report a failed copy in a reply with status 200; the root element is
  // what shows it.
  CopyObjectOutput copy;
  EXPECT_TRUE(copy.decodeBody("<Error><Code>SlowDown</Code></Error>", true));
}

// The constraint may sit inside a wrapper or be the root itself, where the text belongs to the
// root.
TEST(XmlTest, LocationInBothShapes) {
  for (const std::string& doc :
       {std::string("<CreateBucketConfiguration><LocationConstraint>r1</LocationConstraint>"
                    "</CreateBucketConfiguration>"),
        std::string(
            "<?xml version=\"1.0\"?><LocationConstraint xmlns=\"http://x/\">r1</LocationConstraint>")}) {
    GetBucketLocationOutput out;
    ASSERT_FALSE(out.decodeBody(doc, true)) << doc;
    EXPECT_EQ(out.Location, "r1") << doc;
  }
}

TEST(XmlTest, VersionsKeepDocumentOrder) {
  // The two kinds of entry come mixed, a b c d, and are split into versions a, c and delete
  // markers b, d, each list in document order.
  ListVersionsOutput out;
  ASSERT_FALSE(out.decodeBody(
      "<ListVersionsResult><Version><Key>a</Key><VersionId>1</VersionId><IsLatest>1</IsLatest><Size>3</Size>"
      "</Version><DeleteMarker><Key>b</Key><VersionId>2</VersionId><IsLatest>true</IsLatest></DeleteMarker>"
      "<Version><Key>c</Key><VersionId>3</VersionId><IsLatest>false</IsLatest></Version>"
      "<DeleteMarker><Key>d</Key></DeleteMarker><NextKeyMarker>d</NextKeyMarker>"
      "<NextVersionIdMarker>n</NextVersionIdMarker></ListVersionsResult>",
      true));
  ASSERT_EQ(out.Versions.size(), 2u);
  EXPECT_EQ(out.Versions[0].Key, "a");
  // The text 1 counts as true, as it does in XML Schema.
  EXPECT_TRUE(out.Versions[0].IsLatest);
  EXPECT_EQ(out.Versions[0].Size, 3);
  EXPECT_EQ(out.Versions[1].Key, "c");
  ASSERT_EQ(out.DeleteMarkers.size(), 2u);
  EXPECT_EQ(out.DeleteMarkers[0].Key, "b");
  EXPECT_TRUE(out.DeleteMarkers[0].IsLatest);
  EXPECT_EQ(out.NextVersionIdMarker, "n");
}

TEST(XmlTest, SmallDocuments) {
  GetBucketQuotaOutput quota;
  ASSERT_FALSE(quota.decodeBody("<Quota><StorageQuota>0</StorageQuota></Quota>", true));
  EXPECT_EQ(quota.Quota, 0);
  // 2 to the power 40, which needs 64 bits. The same record is decoded into twice, so the new
  // value must replace the old.
  ASSERT_FALSE(quota.decodeBody("<Quota><StorageQuota>1099511627776</StorageQuota></Quota>", true));
  EXPECT_EQ(quota.Quota, 1099511627776);

  GetBucketStorageInfoOutput info;
  ASSERT_FALSE(
      info.decodeBody("<GetBucketStorageInfoResult><Size>100</Size><ObjectNumber>3</ObjectNumber></"
                      "GetBucketStorageInfoResult>",
                      true));
  EXPECT_EQ(info.Size, 100);
  EXPECT_EQ(info.ObjectNumber, 3);
  // Buckets can hold more objects than a 32-bit count.
  ASSERT_FALSE(
      info.decodeBody("<GetBucketStorageInfoResult><Size>8796093022208</Size><ObjectNumber>5000000000"
                      "</ObjectNumber></GetBucketStorageInfoResult>",
                      true));
  EXPECT_EQ(info.Size, 8796093022208);
  EXPECT_EQ(info.ObjectNumber, 5000000000);

  DeleteObjectsOutput del;
  // An Error element inside the result is one entry that failed, not a failed reply; only as the
  // root does it stand for the whole.
  ASSERT_FALSE(del.decodeBody(
      "<DeleteResult><Deleted><Key>a</Key><DeleteMarker>true</DeleteMarker></Deleted>"
      "<Error><Key>b</Key><Code>AccessDenied</Code><Message>m</Message></Error></DeleteResult>",
      true));
  ASSERT_EQ(del.Deleteds.size(), 1u);
  EXPECT_TRUE(del.Deleteds[0].DeleteMarker);
  ASSERT_EQ(del.Errors.size(), 1u);
  EXPECT_EQ(del.Errors[0].Code, "AccessDenied");

  ListBucketsOutput buckets;
  ASSERT_FALSE(buckets.decodeBody(
      "<ListAllMyBucketsResult><Owner><ID>o</ID></Owner><Buckets><Bucket><Name>b1</Name>"
      "<CreationDate>2020-01-02T03:04:05+01:00</CreationDate><Location>r</Location></Bucket>"
      "<Bucket><Name>b2</Name><BucketType>POSIX</BucketType></Bucket></Buckets>"
      "<RequestId>rid</RequestId></ListAllMyBucketsResult>",
      true));
  ASSERT_EQ(buckets.Buckets.size(), 2u);
  // 03:04:05 at +01:00 is 02:04:05 UTC, hence the 3600 seconds taken off.
  EXPECT_EQ(buckets.Buckets[0].CreationDate, At(1577934245 - 3600));
  EXPECT_EQ(buckets.Buckets[1].BucketType, "POSIX");
  EXPECT_EQ(buckets.RequestId, "rid");

  ListMultipartUploadsOutput uploads;
  ASSERT_FALSE(
      uploads.decodeBody("<ListMultipartUploadsResult><Upload><Key>k</Key><UploadId>u</"
                         "UploadId><Initiator><ID>i</ID></Initiator>"
                         "<Initiated>2021-01-01T00:00:00Z</Initiated></Upload></ListMultipartUploadsResult>",
                         true));
  ASSERT_EQ(uploads.Uploads.size(), 1u);
  EXPECT_EQ(uploads.Uploads[0].Initiator.ID, "i");
}

TEST(XmlTest, AclDocumentRoundTrip) {
  GetBucketAclOutput acl;
  // The grantee's type is an attribute of the schema-instance namespace. The second grant binds
  // that namespace to the prefix x, so a search for the literal name xsi:type would miss it.
  ASSERT_FALSE(acl.decodeBody(
      "<AccessControlPolicy xmlns=\"http://s3.example/\"><Owner><ID>o</ID></Owner><AccessControlList>"
      "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\">"
      "<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></"
      "Grant>"
      "<Grant><Grantee xmlns:x=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "x:type=\"CanonicalUser\"><ID>u</ID>"
      "</Grantee><Permission>FULL_CONTROL</Permission></Grant></AccessControlList></AccessControlPolicy>",
      true));
  ASSERT_EQ(acl.Grants.size(), 2u);
  EXPECT_EQ(acl.Grants[0].Grantee.Type, "Group");
  EXPECT_EQ(acl.Grants[0].Grantee.URI, GroupAllUsers);
  EXPECT_EQ(acl.Grants[0].Permission, "READ");
  EXPECT_EQ(acl.Grants[1].Grantee.Type, "CanonicalUser");
  EXPECT_EQ(acl.Grants[1].Grantee.ID, "u");

  AccessControlPolicy policy;
  policy.Owner.ID = "o&1";
  Grant group;
  group.Grantee.Type = GranteeGroup;
  group.Permission = "READ";
  Grant user;
  user.Grantee.Type = GranteeUser;
  user.Grantee.ID = "u";
  user.Grantee.DisplayName = "D";
  user.Permission = "WRITE";
  policy.Grants = {group, user};
  // The flag asks for the Base64 MD5 of the document; without it the second value is empty.
  auto [doc, md5] = ConvertAclToXml(policy, true);
  // A group gets a URI element, even when empty, and the user here gets an ID and a display name.
  // Both declare the namespace on the element, since nothing above declares it.
  EXPECT_EQ(
      doc,
      "<AccessControlPolicy><Owner><ID>o&amp;1</ID></Owner><AccessControlList>"
      "<Grant><Grantee xsi:type=\"Group\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><URI></URI>"
      "</Grantee><Permission>READ</Permission></Grant>"
      "<Grant><Grantee xsi:type=\"CanonicalUser\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<ID>u</ID><DisplayName>D</DisplayName></Grantee><Permission>WRITE</Permission></Grant>"
      "</AccessControlList></AccessControlPolicy>");
  EXPECT_EQ(md5, assist::Base64Encode(assist::Md5(doc)));
  EXPECT_EQ(ConvertAclToXml(policy, false).second, "");

  // A grantee type cannot break out of its attribute.
  Grant odd;
  odd.Grantee.Type = "x\" y=\"z";
  EXPECT_NE(convertGrantToXml(odd).find("xsi:type=\"x&quot; y=&quot;z\""), std::string::npos);

  GetBucketAclOutput back;
  // Reads back what was written: the escaped ampersand must return as o&1.
  ASSERT_FALSE(back.decodeBody(doc, true));
  EXPECT_EQ(back.Owner.ID, "o&1");
  ASSERT_EQ(back.Grants.size(), 2u);
  EXPECT_EQ(back.Grants[1].Grantee.DisplayName, "D");
}

TEST(XmlTest, CompleteMultipartDocumentAndETag) {
  CompleteMultipartUploadInput in;
  // The parts carry a time and a size as well, but only number and ETag are written. The quotes
  // belong to the ETag and are escaped.
  in.Parts = {{1, "\"a\"", At(5), 9}, {2, "\"b\"", {}, 0}};
  auto [doc, md5] = ConvertCompleteMultipartUploadInputToXml(in, false);
  EXPECT_EQ(doc,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;b&quot;</ETag></Part></CompleteMultipartUpload>");
  EXPECT_EQ(md5, "");

  std::string d1 = assist::Md5("one"), d2 = assist::Md5("two");
  // Quotes around a part's ETag are optional: the first has them, the second not.
  std::vector<Part> parts = {{1, "\"" + assist::Hex(d1) + "\"", {}, 0}, {2, assist::Hex(d2), {}, 0}};
  // The digest runs over the raw part digests joined end to end, 16 + 16 = 32 bytes, not over
  // their hex text. The part count follows after a hyphen, here -2.
  EXPECT_EQ(ExpectedMultipartETag(parts), "\"" + assist::HexMd5(d1 + d2) + "-2\"");
  parts[1].ETag = "\"not-an-md5\"";
  // A part whose ETag is not an MD5 leaves nothing to compute from, so the answer is empty.
  EXPECT_EQ(ExpectedMultipartETag(parts), "");
  EXPECT_EQ(ExpectedMultipartETag({}), "");
}

TEST(XmlTest, Rfc3339Times) {
  // A time needs the T and a zone, and nothing may follow the zone. With +02:00, 07:06:07 is
  // 05:06:07 UTC. A signed 64-bit count of nanoseconds from 1970 ends in April 2262, so the start
  // of that year still fits.
  struct Case {
    std::string text;
    bool ok;
    assist::TimePoint want;
  } cases[] = {
      {"2021-03-04T05:06:07Z", true, At(1614834367)},
      {"2021-03-04T05:06:07.5Z", true, At(1614834367, 500)},
      {"2021-03-04T07:06:07+02:00", true, At(1614834367)},
      {"2021-03-04 05:06:07Z", false, {}},
      {"2021-03-04T05:06:07", false, {}},
      {"2021-13-04T05:06:07Z", false, {}},
      {"2021-03-04T05:06:07Zjunk", false, {}},
      {"", false, {}},
      // Beyond the range of a nanosecond time point: refused, not wrapped.
      {"4052-12-14T10:00:00.000Z", false, {}},
      {"1600-01-01T00:00:00Z", false, {}},
      {"2262-01-01T00:00:00Z", true, At(9214646400)},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    EXPECT_EQ(t.ok(), c.ok) << c.text;
    // Guards the dereference: the check above does not stop the test.
    if (c.ok && t.ok()) {
      EXPECT_EQ(*t, c.want) << c.text;
    }
  }
}

TEST(XmlTest, ImpossibleSizesAreNotBelieved) {
  // A listed entry keeps its place with size -1; the page stays usable.
  const std::string sizes[] = {
      "-1", "9223372036854775807", "4611686018427387904", "53687091200001", "53687091200000", "0", "7"};
  // Matched to sizes by index. 53687091200000 is still accepted; one more becomes -1, as does the
  // largest signed 64-bit number.
  const int64_t expected[] = {-1, -1, -1, -1, 53687091200000, 0, 7};
  std::string listing = "<ListBucketResult><Name>b</Name>";
  std::string versions = "<ListVersionsResult><Name>b</Name>";
  for (const auto& size : sizes) {
    listing += "<Contents><Key>k" + size + "</Key><Size>" + size + "</Size></Contents>";
    versions +=
        "<Version><Key>k" + size + "</Key><VersionId>v</VersionId><Size>" + size + "</Size></Version>";
  }
  ListObjectsOutput out;
  ASSERT_FALSE(out.decodeBody(listing + "</ListBucketResult>", true));
  ListVersionsOutput vout;
  ASSERT_FALSE(vout.decodeBody(versions + "</ListVersionsResult>", true));
  // Fatal, because the loop below indexes both lists.
  ASSERT_EQ(out.Contents.size(), std::size(sizes));
  ASSERT_EQ(vout.Versions.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(out.Contents[i].Size, expected[i]) << sizes[i];
    EXPECT_EQ(vout.Versions[i].Size, expected[i]) << sizes[i];
  }
  // The parts of one upload: an impossible size fails the reply.
  for (const char* size : {"-1", "9223372036854775807", "53687091200001"}) {
    ListPartsOutput parts;
    Error err = parts.decodeBody(std::string("<ListPartsResult><Part><PartNumber>1</PartNumber><Size>") +
                                     size + "</Size></Part></ListPartsResult>",
                                 true);
    ASSERT_TRUE(err) << size;
    // The message names the part and repeats the size as it was sent.
    EXPECT_EQ(err.Text(), std::string("part 1 has an impossible size ") + size);
  }
  ListPartsOutput parts;
  ASSERT_FALSE(
      parts.decodeBody("<ListPartsResult><Part><PartNumber>1</PartNumber><Size>5368709120</Size>"
                       "</Part></ListPartsResult>",
                       true));
  // 5 GiB, more than 32 bits can hold.
  EXPECT_EQ(parts.Parts[0].Size, 5368709120);
}

}  // namespace
}  // namespace zek
