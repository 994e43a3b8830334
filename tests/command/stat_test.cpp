// The ACL text of stat: which grant lists condense to a canned ACL word.
#include "command/stat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace command {
namespace {

// Makes a grant to one account: the ID is set and the group URI stays untouched. `everyone` below
// does the reverse, so the two stand for the two ways of naming a grantee.
zek::Grant user(const std::string& id, const std::string& permission) {
  zek::Grant g;
  g.Grantee.Type = zek::GranteeUser;
  g.Grantee.ID = id;
  g.Permission = permission;
  return g;
}
zek::Grant everyone(const std::string& permission) {
  zek::Grant g;
  g.Grantee.Type = zek::GranteeGroup;
  g.Grantee.URI = zek::GroupAllUsers;
  g.Permission = permission;
  return g;
}

TEST(StatAclTest, CannedWordsOnlyWhereTheGrantsSayExactlyThat) {
  const std::string doc = "<AccessControlPolicy><Owner><ID>me</ID></Owner><AccessControlList>";
  const std::string end = "</AccessControlList></AccessControlPolicy>";
  const std::string ownerFull =
      "<Grant><Grantee><ID>me</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>";
  // Expected XML of a grant to all users. The long group URI is written as the word Everyone in a
  // Canned element, where an account has an ID element.
  const auto all = [](const std::string& p) {
    return "<Grant><Grantee><Canned>Everyone</Canned></Grantee><Permission>" + p + "</Permission></Grant>";
  };
  struct Case {
    const char* name;
    std::vector<zek::Grant> grants;
    std::string text;
  };
  // A canned word needs full control for the owner plus an exact set of public grants. READ with
  // WRITE gives public-read-write, but WRITE alone matches no word and falls back to the XML of
  // the whole policy. READ_ACP for everyone is passed over, so that list still reads private.
  const std::vector<Case> cases = {
      {"owner alone", {user("me", "FULL_CONTROL")}, "private"},
      {"everyone reads", {user("me", "FULL_CONTROL"), everyone("READ")}, "public-read"},
      {"everyone reads and writes",
       {user("me", "FULL_CONTROL"), everyone("READ"), everyone("WRITE")},
       "public-read-write"},
      {"everyone writes alone",
       {user("me", "FULL_CONTROL"), everyone("WRITE")},
       doc + ownerFull + all("WRITE") + end},
      {"another account",
       {user("me", "FULL_CONTROL"), user("you", "READ")},
       doc + ownerFull + "<Grant><Grantee><ID>you</ID></Grantee><Permission>READ</Permission></Grant>" + end},
      {"everyone has full control",
       {user("me", "FULL_CONTROL"), everyone("FULL_CONTROL")},
       doc + ownerFull + all("FULL_CONTROL") + end},
      // Everyone may change the ACL: never shown as private.
      {"everyone writes the ACL",
       {user("me", "FULL_CONTROL"), everyone("WRITE_ACP")},
       doc + ownerFull + all("WRITE_ACP") + end},
      {"everyone reads the ACL", {user("me", "FULL_CONTROL"), everyone("READ_ACP")}, "private"},
      {"owner reads only",
       {user("me", "READ")},
       doc + "<Grant><Grantee><ID>me</ID></Grantee><Permission>READ</Permission></Grant>" + end},
  };
  // The owner is "me", the same ID that user("me", ...) grants to, which is how a grant is
  // recognised as the owner's own.
  for (const auto& c : cases) {
    zek::AccessControlPolicy policy;
    policy.Owner.ID = "me";
    policy.Grants = c.grants;
    EXPECT_EQ(aclText(policy), c.text) << c.name;
  }
  // Another group's READ must not count as everyone's. Its URI is printed in full inside Canned,
  // and the grantee's Type is left unset here, so the text has to come from the URI.
  zek::AccessControlPolicy other;
  other.Owner.ID = "me";
  zek::Grant g;
  g.Grantee.URI = "http://acs.example/groups/Other";
  g.Permission = "READ";
  other.Grants = {user("me", "FULL_CONTROL"), g};
  EXPECT_EQ(aclText(other), doc + ownerFull +
                                "<Grant><Grantee><Canned>http://acs.example/groups/Other</Canned></Grantee>"
                                "<Permission>READ</Permission></Grant>" +
                                end);
}

}  // namespace
}  // namespace command
