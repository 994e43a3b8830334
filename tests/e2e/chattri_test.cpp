// chattri against the emulator: storage class, metadata and ACLs of buckets,
// objects, versions and prefixes; the service-version gate; option checks.
// chattri always runs on the v2 line.
#include <gtest/gtest.h>

#include "attr_fixture.h"

namespace {

using attr::AttrE2E;
using attr::Contains;
using attr::CountLines;
using attr::RunResult;

// Takes the ID of the first Owner element, allowing white space between the two tags. Without a
// match the result is "", so callers that compare two owners must first check that one is not
// empty.
std::string OwnerIdOf(const std::string& aclXml) {
  std::smatch m;
  std::regex_search(aclXml, m, std::regex("<Owner>\\s*<ID>([^<]+)</ID>"));
  return m.size() > 1 ? m[1].str() : "";
}

// The helpers read the state from the emulator itself, so a test can tell a real change from a
// success message that was merely printed.
class ChattriTest : public AttrE2E {
 protected:
  // A reply without the header means the standard class, so it is given a name here to be
  // comparable. The query picks a version, as in "?versionId=" + v1; left empty, the current
  // version is read.
  std::string storageClassOf(const std::string& objectKey, const std::string& query = "") {
    std::string sc = head(objectKey, query).Header("x-amz-storage-class");
    return sc.empty() ? "STANDARD" : sc;
  }
  // The target is a path such as "/bkt" or "/bkt/p/a". The status is not checked, so for a missing
  // target this is whatever body the error carries.
  std::string aclOf(const std::string& target) { return emu_.Raw("GET", target + "?acl").body; }
};

TEST_P(ChattriTest, BucketStorageClassAndAcl) {
  RunResult r = zek({"chattri", "zek://bkt", "-sc=warm"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(
      Contains(r.out, "Set the default storage class of bucket [bkt] to [warm] successfully, request id ["))
      << r.out;
  // The option uses the tool's own class names and the service stores others: warm becomes
  // STANDARD_IA, and cold in the tests below becomes GLACIER.
  EXPECT_TRUE(Contains(emu_.Raw("GET", "/bkt?storagePolicy").body, "STANDARD_IA"));

  // A slash with no key after it still names the bucket, not an object with an empty key.
  r = zek({"chattri", "zek://bkt/", "-acl=public-read"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Set the acl of bucket [bkt] to [public-read] successfully")) << r.out;
  EXPECT_TRUE(Contains(aclOf("/bkt"), "AllUsers"));
  // The bucket changes never write report files.
  EXPECT_EQ(reportText("succeed"), "");
}

TEST_P(ChattriTest, ObjectStorageClassSingleAndVersioned) {
  enableVersioning();
  // Versioning has to be on before these two puts, or the second would replace the first instead
  // of adding a version. v2 is the current version and v1 the older one.
  const std::string v1 = put("o.txt").Header("x-amz-version-id");
  const std::string v2 = put("o.txt").Header("x-amz-version-id");
  RunResult r = zek({"chattri", "zek://bkt/o.txt", "-sc=cold", "-versionId=" + v1, "-fr"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Set the storage class of object [o.txt] with version id [" + v1 +
                                  "] in the bucket [bkt] to [cold] successfully"))
      << r.out;
  EXPECT_EQ(storageClassOf("o.txt", "?versionId=" + v1), "GLACIER");
  // The current version keeps its class, so the change went to the version named and not to the
  // key as a whole.
  EXPECT_EQ(storageClassOf("o.txt", "?versionId=" + v2), "STANDARD");
  EXPECT_TRUE(Contains(reportText("succeed"), "Bucket [bkt], key [o.txt], version id [" + v1 + "], cost ["));
}

TEST_P(ChattriTest, RecursiveStorageClassSkipsObjectsAlreadyThere) {
  // p/b is already in the target class and q/d lies outside the prefix, which leaves p/a and p/c
  // to change.
  put("p/a");
  put("p/b", "GLACIER");
  put("p/c", "STANDARD_IA");
  put("q/d");
  RunResult r = zek({"chattri", "zek://bkt/p/", "-r", "-f", "-sc=cold"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Two and not three: an object already in the class is left out of the counts altogether,
  // neither succeeded nor failed. The pattern allows for the padding between the columns.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Succeed count: +2 +Failed count: +0"))) << r.out;
  for (const char* k : {"p/a", "p/b", "p/c"}) EXPECT_EQ(storageClassOf(k), "GLACIER") << k;
  EXPECT_EQ(storageClassOf("q/d"), "STANDARD");
  // One request each for p/a and p/c. The loop above can't show the skip, since p/b would be
  // GLACIER either way.
  EXPECT_EQ(requests("PUT", "metadata"), 2);
}

TEST_P(ChattriTest, MetadataSplitsStandardHeadersFromUserMetadata) {
  put("m.txt");
  // Pairs are split at '#', and name from value at ':'. This gives Content-Type = text/plain,
  // color = red and empty with an empty value, which is allowed as long as the colon is there.
  RunResult r = zek({"chattri", "zek://bkt/m.txt",
                     "-meta=Content-Type:text/plain#color:red#empty:", "-direct=REPLACE_NEW"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Set the metadata of object [m.txt] in the bucket [bkt] to "
                       "[Content-Type:text/plain#color:red#empty:] successfully"))
      << r.out;
  auto reply = head("m.txt");
  EXPECT_EQ(reply.Header("content-type"), "text/plain");
  EXPECT_EQ(reply.Header("x-amz-meta-color"), "red");
  // A standard header must not be stored a second time as user metadata.
  EXPECT_EQ(reply.Header("x-amz-meta-content-type"), "");
}

TEST_P(ChattriTest, MetadataOnEveryVersionUnderAPrefix) {
  enableVersioning();
  const std::string v1 = put("p/a").Header("x-amz-version-id");
  const std::string v2 = put("p/a").Header("x-amz-version-id");
  // With versioning on, this adds a delete marker and keeps v1 and v2. A listing of versions now
  // has three entries for p/a, of which only two hold an object that can be changed.
  ASSERT_EQ(emu_.Raw("DELETE", "/bkt/p/a").status, 204);
  RunResult r = zek({"chattri", "zek://bkt/p/", "-r", "-v", "-f", "-meta=color:blue", "-direct=REPLACE"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  for (const auto& v : {v1, v2})
    EXPECT_EQ(head("p/a", "?versionId=" + v).Header("x-amz-meta-color"), "blue") << v;
  // The delete marker is never changed.
  EXPECT_EQ(requests("PUT", "metadata"), 2);
}

TEST_P(ChattriTest, MetadataOnABucketIsRefused) {
  // A bucket carries no metadata: the run says so instead of reporting a change.
  RunResult r = zek({"chattri", "zek://bkt", "-meta=color:red", "-direct=REPLACE"});
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_TRUE(Contains(r.out, "Error: Invalid options, metadata can only be set on objects")) << r.out;
  EXPECT_FALSE(Contains(r.out, "successfully"));
}

TEST_P(ChattriTest, CannedAclOnObjects) {
  put("p/a");
  put("p/b");
  RunResult r = zek({"chattri", "zek://bkt/p/a", "-acl=bucket-owner-full-control"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Set the acl of object [p/a] in the bucket [bkt] to [bucket-owner-full-control] "
                       "successfully"))
      << r.out;
  // The prefix has no slash at its end and still covers p/a and p/b. p/a is changed again although
  // the run above already set an ACL on it.
  r = zek({"chattri", "zek://bkt/p", "-r", "-f", "-acl=public-read"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(aclOf("/bkt/p/a"), "AllUsers"));
  EXPECT_TRUE(Contains(aclOf("/bkt/p/b"), "AllUsers"));
  // These are the two objects of the recursive run; the single change before it adds no line.
  EXPECT_EQ(CountLines(reportText("succeed"), "Bucket [bkt], key [p/"), 2);
}

TEST_P(ChattriTest, AclDocumentTakesTheCurrentOwner) {
  put("p/a");
  put("p/b");
  const std::string owner = OwnerIdOf(aclOf("/bkt/p/a"));
  // With an empty owner the comparisons below would also pass for documents that were sent without
  // one.
  ASSERT_FALSE(owner.empty());
  // aclOf has just read an ACL as well. Clearing here, and counting before the loop calls aclOf
  // again, keeps the test's own reads out of the number of owner lookups.
  emu_.ClearJournal();
  // The document is untidy on purpose. The owner is blank and must be filled in for each object, "
  // someone " has blanks around it, the second grantee has a Canned name and no ID, and the
  // permissions are in lower case.
  const std::string doc =
      "<AccessControlPolicy><Owner><ID> </ID></Owner><AccessControlList>"
      "<Grant><Grantee><ID> someone "
      "</ID><Canned>Everyone</Canned></Grantee><Permission>read</Permission></Grant>"
      "<Grant><Grantee><Canned>Everyone</Canned></Grantee><Permission> write_acp</Permission>"
      "<Delivered>true</Delivered></Grant>"
      "</AccessControlList></AccessControlPolicy>";
  RunResult r = zek({"chattri", "zek://bkt/p/", "-r", "-f", "-aclXml=" + doc});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // One owner lookup per object before its change.
  EXPECT_EQ(requests("GET", "acl"), 2);
  for (const char* k : {"/bkt/p/a", "/bkt/p/b"}) {
    const std::string sent = aclOf(k);
    EXPECT_EQ(OwnerIdOf(sent), owner) << sent;
    EXPECT_TRUE(Contains(sent, "<ID>someone</ID>")) << sent;
    EXPECT_TRUE(Contains(sent, "AllUsers")) << sent;
    EXPECT_TRUE(Contains(sent, "<Permission>READ</Permission>")) << sent;
    // Permissions are put in upper case but not trimmed, so the blank before write_acp is sent
    // along; the grantee's ID above does lose its blanks.
    EXPECT_TRUE(Contains(sent, "<Permission> WRITE_ACP</Permission>")) << sent;
  }
}

TEST_P(ChattriTest, AclDocumentWithoutGrantsAsksFirst) {
  put("a.txt");
  const std::string before = aclOf("/bkt/a.txt");
  // With no AccessControlList, applying this document leaves the target without a grant, which is
  // why the tool asks.
  const std::string doc = "<AccessControlPolicy><Owner><ID>me</ID></Owner></AccessControlPolicy>";
  // Declined: the grants stay and nothing is sent.
  RunResult r = zek({"chattri", "zek://bkt/a.txt", "-aclXml=" + doc}, "n\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "every grant of the target will be removed")) << r.out;
  // The journal is not cleared between the runs, so the counts in this test add up: 0 after the
  // refusal, 1 after "y", 2 after the forced run.
  EXPECT_EQ(requests("PUT", "acl"), 0);
  EXPECT_EQ(aclOf("/bkt/a.txt"), before);
  // Confirmed, or forced: sent as written.
  r = zek({"chattri", "zek://bkt/a.txt", "-aclXml=" + doc}, "y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(requests("PUT", "acl"), 1);
  // No input is given here: -f has to skip the question. The target is now the bucket, so the same
  // rule is covered for both kinds.
  r = zek({"chattri", "zek://bkt", "-f", "-aclXml=" + doc});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(Contains(r.out, "every grant of the target will be removed")) << r.out;
  EXPECT_EQ(requests("PUT", "acl"), 2);
}

TEST_P(ChattriTest, FailedChanges) {
  // A single failed object ends with 6, a recursive run with a failure in it ends with 8 further
  // down. The report has "n/a" where a version id would stand.
  RunResult r = zek({"chattri", "zek://bkt/missing", "-acl=private", "-fr"});
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_TRUE(Contains(r.out, "Set the acl of object [missing] in the bucket [bkt] to [private] failed"))
      << r.out;
  EXPECT_TRUE(Contains(reportText("failed"), "Bucket [bkt], key [missing], n/a, cost ["))
      << reportText("failed");
  EXPECT_TRUE(Contains(reportText("failed"), "error code [NoSuchKey]"));

  put("p/a");
  put("p/b");
  // The rule has no end (times -1), so p/b also fails on a retry. With a rule that ran out, a
  // later attempt could succeed and the exit code would change.
  emu_.AddRule(R"({"method":"PUT","key":"p/b","status":503,"code":"ServiceUnavailable","times":-1})");
  r = zek({"chattri", "zek://bkt/p/", "-r", "-f", "-meta=k:v", "-direct=REPLACE_NEW"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  // The failure of p/b does not undo or hold back the change to p/a.
  EXPECT_EQ(head("p/a").Header("x-amz-meta-k"), "v");
}

TEST_P(ChattriTest, RefusedOptions) {
  const std::string wrongRoot = "<Policy></Policy>";
  // Canned names are compared with their case: "everyone" is not "Everyone", so this grantee
  // counts as having no name at all. Permissions are treated differently, as "read" is accepted in
  // the test above.
  const std::string noGrantee =
      "<AccessControlPolicy><AccessControlList><Grant><Grantee><Canned>everyone</Canned></Grantee>"
      "<Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Expected when none of the four options is given, when two are given, and when -direct stands
  // alone, since it does not count as one of them.
  const char* only = "Error: Invalid options, must provide only one of [sc|acl|aclXml|meta]";
  // The metadata cases fail on a pair without a colon ("b"), an empty name (":1") and an empty
  // last pair (after "a:1#"). Values such as "replace" and "Cold" fail on their case alone.
  // bucket-owner-full-control is refused for a bucket only; CannedAclOnObjects uses it on an
  // object.
  const Case cases[] = {
      {{"zek://bkt/k"}, only},
      {{"zek://bkt/k", "-sc=cold", "-acl=private"}, only},
      {{"zek://bkt/k", "-direct=REPLACE"}, only},
      {{"zek://bkt/k", "-meta=a:1"}, "must provide [meta&direct] together"},
      {{"zek://bkt/k", "-meta=a:1", "-direct=replace"}, "must provide [meta&direct] together"},
      {{"zek://bkt/k", "-meta=a:1#b", "-direct=REPLACE"}, "Error: Invalid metadata [a:1#b]"},
      {{"zek://bkt/k", "-meta=:1", "-direct=REPLACE"}, "Error: Invalid metadata [:1]"},
      {{"zek://bkt/k", "-meta=a:1#", "-direct=REPLACE"}, "Error: Invalid metadata [a:1#]"},
      {{"zek://bkt/k", "-sc=Cold"}, "Error: Invalid sc [Cold]"},
      {{"zek://bkt", "-acl=bucket-owner-full-control"}, "Error: Invalid acl [bucket-owner-full-control]"},
      {{"zek://bkt/k", "-aclXml=" + wrongRoot}, "Error: aclXml is not in well-format, expected element type"},
      {{"zek://bkt/k", "-aclXml=<AccessControlPolicy>"}, "Error: aclXml is not in well-format, "},
      {{"zek://bkt/k", "-aclXml=" + noGrantee}, "the grantee of grant [1] has neither an ID nor"},
      {{"zek://bkt/k", "-acl=private", "-payer=me"}, "Error: Invalid payer [me]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"chattri"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 3) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, c.message)) << assist::Join(c.args, " ") << "\n" << r.out;
  }
  // Options must be checked before anything is changed, so no refused case may have sent a PUT.
  for (const auto& rec : emu_.Journal()) EXPECT_NE(rec.method, "PUT") << rec.target;
}

// The storage class of objects is changed only where the bucket's service
// version allows it; versions compare as dotted numbers, and the bucket
// itself is never gated.
TEST_P(ChattriTest, ServiceVersionGate) {
  struct Gate {
    const char* version;
    bool allowed;
  };
  // "10.0" is the telling row: compared as text it would sort before "3.0" and be refused. The
  // empty string is a service without a usable version, which is treated like one that is too old.
  const Gate gates[] = {{"3.0", true}, {"10.0", true}, {"3.1", true}, {"2.9", false}, {"", false}};
  for (const Gate& gate : gates) {
    // The version is an option of the emulator, so each row starts one of its own, separate from
    // the fixture's emu_, and it ends with the iteration.
    attr::Emulator emu(options(gate.version));
    ASSERT_EQ(emu.Raw("PUT", "/bkt/o.txt", {}, "x").status, 200);
    // Points the tool at this row's emulator; without it the runs below would go to another one.
    // The port differs from row to row, so the config is written each time.
    writeConfig({{"endpoint", GetParam().hostName ? "http://zek.localhost:" + std::to_string(emu.port())
                                                  : emu.endpoint()}});
    RunResult r = zek({"chattri", "zek://bkt/o.txt", "-sc=warm"});
    if (gate.allowed) {
      EXPECT_EQ(r.exitCode, 0) << gate.version << "\n" << r.out;
      EXPECT_EQ(emu.Raw("HEAD", "/bkt/o.txt").Header("x-amz-storage-class"), "STANDARD_IA") << gate.version;
      continue;
    }
    EXPECT_EQ(r.exitCode, 7) << gate.version << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "Error: Bucket [bkt] cannot support setObjectMetadata interface, skip the storage "
                         "class action\n"))
        << r.out;
    // The refusal is the whole error: no second line about a failed request may follow it.
    EXPECT_EQ(CountLines(r.out, "Error: "), 1) << r.out;
    r = zek({"chattri", "zek://bkt/", "-r", "-f", "-sc=warm"});
    EXPECT_EQ(r.exitCode, 7) << gate.version << "\n" << r.out;
    r = zek({"chattri", "zek://bkt", "-sc=warm"});
    EXPECT_EQ(r.exitCode, 0) << gate.version << "\n" << r.out;
    // Only refused rows get here, as allowed ones leave through continue. Changes to an object's
    // class go to a "metadata" target, so finding none proves the gate closed before the request
    // was sent.
    for (const auto& rec : emu.Journal())
      EXPECT_EQ(rec.target.find("metadata"), std::string::npos) << rec.target;
  }
}

TEST_P(ChattriTest, UnknownServiceVersionIsRefused) {
  put("o.txt");
  // The version check depends on this HEAD. When it fails for good the version stays unknown, and
  // the tool must refuse with 7, as for an old service, and not go ahead on a guess.
  emu_.AddRule(R"({"method":"HEAD","key":"","status":500,"code":"InternalError","times":-1})");
  RunResult r = zek({"chattri", "zek://bkt/o.txt", "-sc=warm", "-fr"});
  EXPECT_EQ(r.exitCode, 7) << r.out;
  EXPECT_TRUE(Contains(r.out, "cannot support setObjectMetadata interface, due to check zek version failed"))
      << r.out;
  // Inside the counted single action, the refusal is one failed object.
  EXPECT_TRUE(Contains(r.out, "Task id: ")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Styles, ChattriTest, ATTR_STYLES);

}  // namespace
