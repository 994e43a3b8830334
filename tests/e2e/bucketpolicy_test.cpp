// bucketpolicy against the emulator: put, get (console and file), delete,
// the overwrite question, and the refusals of a bad method or a bad policy.
#include <sys/stat.h>

#include <string>

#include "assist/gofmt.h"
#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

class BucketPolicyTest : public TransferE2E {
 protected:
  std::string storedPolicy() {
    auto reply = emu_.Raw("GET", "/bkt?policy");
    return reply.status == 200 ? reply.body : assist::Sprintf("<%d>", reply.status);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

const std::string kPolicy =
    "{\"Version\":\"2008-10-17\",\"Statement\":[{\"Effect\":\"Allow\",\"N\":1.50e3}]}\n";
const std::string kIndented =
    "{\n"
    "    \"Version\": \"2008-10-17\",\n"
    "    \"Statement\": [\n"
    "        {\n"
    "            \"Effect\": \"Allow\",\n"
    "            \"N\": 1.50e3\n"
    "        }\n"
    "    ]\n"
    "}";

TEST_F(BucketPolicyTest, PutGetDeleteRoundTrip) {
  writeLocal("p.json", kPolicy);
  RunResult put = zek({"bucketpolicy", "zek://bkt", "-method=put", "-localfile=" + local("p.json")});
  EXPECT_EQ(put.exitCode, 0) << put.out;
  EXPECT_TRUE(Contains(put.out, "Put bucketPolicy succeed, requestId is [")) << put.out;
  EXPECT_EQ(storedPolicy(), kPolicy);  // the bytes as they were, final line end included

  RunResult get = zek({"bucketpolicy", "zek://bkt", "-method=get"});
  EXPECT_EQ(get.exitCode, 0) << get.out;
  EXPECT_TRUE(Contains(get.out, kIndented + "\n Get bucketPolicy succeed, requestId is [")) << get.out;

  RunResult del = zek({"bucketpolicy", "zek://bkt", "-method=delete", "-localfile=" + local("ignored")});
  EXPECT_EQ(del.exitCode, 0) << del.out;
  EXPECT_TRUE(Contains(del.out, "Delete bucketPolicy succeed, requestId is [")) << del.out;
  EXPECT_EQ(storedPolicy(), "<404>");

  // No policy left: the service error, exit -1.
  RunResult missing = zek({"bucketpolicy", "zek://bkt", "-method=get"});
  EXPECT_EQ(missing.exitCode, 255) << missing.out;
  EXPECT_TRUE(Contains(missing.out, "Error: Status [404], error code [NoSuchBucketPolicy]")) << missing.out;
}

TEST_F(BucketPolicyTest, GetIntoFileAsksBeforeOverwriting) {
  ASSERT_EQ(emu_.Raw("PUT", "/bkt?policy", {}, kPolicy).status / 100, 2);
  std::filesystem::create_directories(local(""));
  const std::string out = local("out.json");

  // A new file: private, holding the indented text only.
  RunResult fresh = zek({"bucketpolicy", "zek://bkt", "-method=get", "-localfile=" + out});
  EXPECT_EQ(fresh.exitCode, 0) << fresh.out;
  EXPECT_TRUE(Contains(fresh.out, "Export bucketPolicy to [" + out + "] succeed")) << fresh.out;
  EXPECT_EQ(ReadFile(out), kIndented);
  EXPECT_EQ(modeOf(out), 0600u);

  // An existing file: declined answers leave it untouched and end with 0.
  WriteFile(out, "old");
  ::chmod(out.c_str(), 0644);
  for (const std::string answer : {"n\n", "\n", "y y\n", ""}) {
    RunResult r = zekWithInput({"bucketpolicy", "zek://bkt", "-method=get", "-localfile=" + out}, answer);
    EXPECT_EQ(r.exitCode, 0) << answer << r.out;
    EXPECT_TRUE(
        Contains(r.out, "output file already exist, are you sure overwrite \"" + out + "\"(y or N)? "))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "succeed")) << r.out;
    EXPECT_EQ(ReadFile(out), "old") << answer;
  }
  // YES in any case overwrites, keeping the file's own mode.
  RunResult yes = zekWithInput({"bucketpolicy", "zek://bkt", "-method=get", "-localfile=" + out}, "YES\n");
  EXPECT_EQ(yes.exitCode, 0) << yes.out;
  EXPECT_EQ(ReadFile(out), kIndented);
  EXPECT_EQ(modeOf(out), 0644u);
}

// A policy may hold DEL and the 8-bit controls raw inside its strings
// (U+009B opens a sequence on many terminals): get prints them as JSON
// escapes, the same policy still, and leaves every other character as it is.
TEST_F(BucketPolicyTest, GetPrintsControlsAsJsonEscapes) {
  const std::string policy =
      "{\"Sid\":\"caf\xc3\xa9\x7f\xc2\x9b"
      "2J\xc2\x85\\u001b\"}";
  ASSERT_EQ(emu_.Raw("PUT", "/bkt?policy", {}, policy).status / 100, 2);
  RunResult get = zek({"bucketpolicy", "zek://bkt", "-method=get"});
  EXPECT_EQ(get.exitCode, 0) << get.out;
  EXPECT_TRUE(Contains(
      get.out, "{\n    \"Sid\": \"caf\xc3\xa9\\u007f\\u009b2J\\u0085\\u001b\"\n}\n Get bucketPolicy succeed"))
      << get.out;
  EXPECT_FALSE(Contains(get.out, "\x7f")) << get.out;
  EXPECT_FALSE(Contains(get.out, "\xc2\x9b")) << get.out;
  EXPECT_FALSE(Contains(get.out, "\xc2\x85")) << get.out;
}

// A stored policy that is not JSON is an error, and the file is untouched
// (never created empty, never reported as exported).
TEST_F(BucketPolicyTest, InvalidStoredPolicyIsAnError) {
  ASSERT_EQ(emu_.Raw("PUT", "/bkt?policy", {}, "{\"a\": [1,}").status / 100, 2);
  std::filesystem::create_directories(local(""));
  const std::string out = local("bad.json");
  RunResult toFile = zek({"bucketpolicy", "zek://bkt", "-method=get", "-localfile=" + out});
  EXPECT_EQ(toFile.exitCode, 255) << toFile.out;
  EXPECT_TRUE(Contains(toFile.out, "is not valid JSON")) << toFile.out;
  EXPECT_FALSE(Contains(toFile.out, "succeed")) << toFile.out;
  EXPECT_FALSE(testsupport::FileExists(out));

  WriteFile(out, "keep");
  RunResult over = zekWithInput({"bucketpolicy", "zek://bkt", "-method=get", "-localfile=" + out}, "y\n");
  EXPECT_EQ(over.exitCode, 255) << over.out;
  EXPECT_EQ(ReadFile(out), "keep");

  RunResult console = zek({"bucketpolicy", "zek://bkt", "-method=get"});
  EXPECT_EQ(console.exitCode, 255) << console.out;
  EXPECT_FALSE(Contains(console.out, "succeed")) << console.out;
}

// A file that cannot be written is an error, not an export.
TEST_F(BucketPolicyTest, UnwritableTargetIsAnError) {
  ASSERT_EQ(emu_.Raw("PUT", "/bkt?policy", {}, kPolicy).status / 100, 2);
  RunResult r =
      zek({"bucketpolicy", "zek://bkt", "-method=get", "-localfile=" + local("no/such/dir/p.json")});
  EXPECT_EQ(r.exitCode, 255) << r.out;
  EXPECT_FALSE(Contains(r.out, "succeed")) << r.out;
}

// -payer marks every policy request as requester-pays.
TEST_F(BucketPolicyTest, PayerReachesEveryRequest) {
  writeLocal("p.json", kPolicy);
  emu_.ClearJournal();
  for (const std::string method : {"put", "get", "delete"}) {
    std::vector<std::string> args = {"bucketpolicy", "zek://bkt", "-method=" + method, "-payer=requester"};
    if (method == "put") args.push_back("-localfile=" + local("p.json"));
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 0) << method << r.out;
  }
  int policyRequests = 0;
  for (const auto& record : emu_.Journal()) {
    if (!Contains(record.target, "policy")) continue;
    ++policyRequests;
    EXPECT_EQ(record.Header("x-amz-request-payer"), "requester") << record.method << " " << record.target;
  }
  EXPECT_EQ(policyRequests, 3);
}

TEST_F(BucketPolicyTest, Refusals) {
  writeLocal("empty.json", "");
  std::filesystem::create_directories(local("dir"));
  expectRefused("bucketpolicy", {
                                    {{"zek://bkt", "-method=GET"},
                                     "Error: Invalid method [GET], possible values are:[put][get][delete]"},
                                    {{"zek://bkt"}, "Error: Invalid args, please refer to help doc"},
                                    {{"zek://bkt", "-method=get", "-payer=me"}, "Error: Invalid payer [me]"},
                                    {{"zek://bkt/key", "-method=get"}, "is not in well format"},
                                    {{"zek://Bkt", "-method=get"}, "is not in well format"},
                                });
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-method=put"}, "Error: localFile should be set"},
      {{"-method=put", "-localfile=" + local("none")}, "Error: stat file [" + local("none") + "] failed"},
      {{"-method=put", "-localfile=" + local("dir")}, "is a directory, localFile must be a exist file"},
      {{"-method=put", "-localfile=" + local("empty.json")}, "empty.json is a empty file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"bucketpolicy", "zek://bkt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 255) << r.out;
    EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
  }
  EXPECT_EQ(storedPolicy(), "<404>");
}

}  // namespace
}  // namespace e2e
