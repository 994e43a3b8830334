// The readers of chattri's options (the ACL document, the metadata text) and
// the service-version comparison of the bucket gates.
#include "command/chattri.h"

#include <gtest/gtest.h>

#include "command/recursive.h"
#include "command/value_map.h"

namespace command {
namespace {

// Checks the bucket version gate and the two text readers on fixed inputs, without an emulator. An
// ACL document passes through three steps: parseAccessControlPolicy reads it, firstEmptyGrantee
// looks for a grant that names nobody, and transGrants turns the result into the client's grant
// type. Parsing keeps the text as written, and clean-up such as trimming an ID happens in the
// conversion.
TEST(ServiceVersionTest, DottedVersionsCompareAsNumbers) {
  struct Case {
    const char* version;
    bool before;
  };
  // Components compare as numbers: 10.0 is above 3.0 although "1" sorts before "3" as text, and
  // 03.0 equals 3.0. A missing component counts as zero, so "3" passes.
  const Case cases[] = {
      {"", true},
      {"2.0", true},
      {"2.99", true},
      {"3", false},
      {"3.0", false},
      {"3.0.0", false},
      {"3.1", false},
      {"10.0", false},
      {"20", false},
      {"03.0", false},
      // Not dotted numbers: never new enough.
      {"3.0-beta", true},
      {"2.x", true},
      {"unknown", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!engine::bucketVersionAtLeast(c.version, "3.0"), c.before) << "[" << c.version << "]";
  }
}

TEST(AclDocumentTest, GrantsAndOwner) {
  auto policy = parseAccessControlPolicy(
      "<AccessControlPolicy xmlns=\"urn:x\"><Owner><ID> owner </ID></Owner><AccessControlList>"
      "<Grant><Grantee><ID> u1 </ID><Canned>Everyone</Canned></Grantee><Permission>read</Permission></Grant>"
      "<Grant><Grantee><Canned> Everyone </Canned></Grantee><Permission> write</Permission>"
      "<Delivered>true</Delivered></Grant>"
      "<Grant><Grantee><Canned>everyone</Canned></Grantee><Permission>READ</Permission></Grant>"
      "<Other/></AccessControlList></AccessControlPolicy>");
  ASSERT_TRUE(policy.ok()) << policy.error().Text();
  // The blanks survive parsing; for a grantee it is transGrants that trims, giving "u1" below.
  EXPECT_EQ(policy->OwnerID, " owner ");
  ASSERT_EQ(policy->Grants.size(), 3u);
  EXPECT_TRUE(policy->Grants[1].Delivered);
  // The third grant names nobody.
  EXPECT_EQ(firstEmptyGrantee(*policy), 2);

  const std::vector<zek::Grant> grants = transGrants(*policy);
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0].Grantee.Type, zek::GranteeUser);  // an ID wins over Everyone
  EXPECT_EQ(grants[0].Grantee.ID, "u1");
  EXPECT_EQ(grants[0].Permission, "READ");
  EXPECT_EQ(grants[1].Grantee.Type, zek::GranteeGroup);
  EXPECT_EQ(grants[1].Grantee.URI, zek::GroupAllUsers);
  EXPECT_EQ(grants[1].Permission, " WRITE");  // upper-cased, not trimmed
  // "everyone" in lower case does not match the group name, so the type stays empty. The grant is
  // still converted, not dropped, and firstEmptyGrantee is what points it out by its index, 2.
  EXPECT_EQ(grants[2].Grantee.Type, "");
}

TEST(AclDocumentTest, MalformedDocuments) {
  // In order: empty text, an unclosed root, a wrong root name and a Delivered value that is not a
  // boolean.
  const char* bad[] = {
      "",
      "<AccessControlPolicy>",
      "<Policy/>",
      "<AccessControlPolicy><AccessControlList><Grant><Delivered>maybe</Delivered></Grant>"
      "</AccessControlList></AccessControlPolicy>",
  };
  for (const char* text : bad) EXPECT_FALSE(parseAccessControlPolicy(text).ok()) << text;
  // A missing grant list is no error: it gives zero grants, and -1 means that no empty grantee was
  // found.
  auto empty =
      parseAccessControlPolicy("<AccessControlPolicy><Owner><ID>o</ID></Owner></AccessControlPolicy>");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Grants.empty());
  EXPECT_EQ(firstEmptyGrantee(*empty), -1);
}

TEST(MetadataTextTest, EntriesAndRefusals) {
  // Entries are split at "#" and then at their first ":", so "e:f:g" gives e = "f:g". The later
  // a:2 replaces a:1, "b:" has an empty value, and blanks are kept.
  auto parsed = parseMetadata("a:1#b:#a:2# c : d #e:f:g", false);
  ASSERT_TRUE(parsed.has_value());
  const std::map<std::string, std::string> expected = {{"a", "2"}, {"b", ""}, {" c ", " d "}, {"e", "f:g"}};
  EXPECT_EQ(*parsed, expected);
  // One bad entry refuses the whole text: a piece without ":", an empty key, or the empty piece
  // left by a leading or trailing "#".
  for (const char* text : {"a:1#b", ":1", "a:1#", "#a:1", "a"}) {
    EXPECT_FALSE(parseMetadata(text, false).has_value()) << text;
  }
}

}  // namespace
}  // namespace command
