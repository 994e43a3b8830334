// The access-key options -i, -k and -e. A command that sends requests made
// with keys sends them with the options' keys to the options' endpoint, also
// when it runs without the access-key check (archive, clear). A command that
// sends none does not take the options: its help does not show them and it
// refuses them like any option it does not define.
#include <regex>

#include "transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class AccessOptionsTest : public TransferE2E {
 protected:
  // The configuration names a dead endpoint and keys the emulator refuses.
  void SetUp() override {
    writeConfig({{"endpoint", "http://127.0.0.1:1"},
                 {"ak", "CFGAK"},
                 {"sk", "CFGSK"},
                 {"maxRetryCount", "0"},
                 {"showStartTime", "false"}});
  }
  std::vector<std::string> keyOptions() const { return {"-i=AK", "-k=SK", "-e=" + emu_.endpoint()}; }

  std::string startUpload(const std::string& bucket, const std::string& objectKey) {
    auto reply = emu_.Raw("POST", "/" + bucket + "/" + objectKey + "?uploads");
    EXPECT_EQ(reply.status, 200) << reply.body;
    static const std::regex kId("<UploadId>([^<]+)</UploadId>");
    std::smatch m;
    return std::regex_search(reply.body, m, kId) ? m[1].str() : std::string();
  }
  void writeUploadCheckpoint(const std::string& objectKey, const std::string& uploadId) const {
    const std::string folder = box_.path(".zektool_checkpoint/upload");
    fs::create_directories(folder);
    WriteFile(folder + "/0123456789abcdef0123456789abcdef.txt",
              "<UploadFileCheckpoint><Bucket>bkt</Bucket><Key>" + objectKey +
                  "</Key><FileUrl>/data/f</FileUrl><UploadId>" + uploadId +
                  "</UploadId><FileInfo><LastModified>1700000000</LastModified><Size>5</Size></FileInfo>"
                  "<UploadParts><UploadPart><PartNumber>1</PartNumber><ETag></ETag><Offset>0</Offset>"
                  "<PartSize>5</PartSize><IsCompleted>false</IsCompleted></UploadPart></UploadParts>"
                  "</UploadFileCheckpoint>");
  }
};

TEST_F(AccessOptionsTest, KeyedRequestsUseTheOptionsNotTheConfiguration) {
  const std::string uploadId = startUpload("bkt", "big.bin");
  writeUploadCheckpoint("big.bin", uploadId);
  put("bkt", "seen.txt", "x");

  struct Case {
    const char* name;
    std::vector<std::string> args;  // the key options go behind these
    bool optionsFirst;              // or in front of the positional arguments
    std::string method, keyPrefix;  // the request the command must send
  };
  const Case cases[] = {
      {"archive to a bucket", {"archive", "zek://bkt/logs/"}, false, "PUT", "logs/"},
      {"clear of upload checkpoints", {"clear", "-u"}, true, "DELETE", "big.bin"},
      {"stat, which runs the check", {"stat", "zek://bkt/seen.txt"}, false, "HEAD", "seen.txt"},
  };
  for (const auto& c : cases) {
    emu_.ClearJournal();
    std::vector<std::string> args = {c.args.front()};
    const std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    const auto options = keyOptions();
    if (c.optionsFirst) args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), rest.begin(), rest.end());
    if (!c.optionsFirst) args.insert(args.end(), options.begin(), options.end());
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
    bool seen = false;
    for (const auto& rec : emu_.Journal()) {
      if (rec.method != c.method || !assist::HasPrefix(rec.key, c.keyPrefix)) continue;
      seen = true;
      EXPECT_EQ(rec.accessKey, "AK") << c.name;
      EXPECT_EQ(rec.status / 100, 2) << c.name << ": " << rec.target;
    }
    EXPECT_TRUE(seen) << c.name << "\n" << r.out;
  }
  EXPECT_FALSE(Contains(emu_.Uploads(), uploadId));
}

TEST_F(AccessOptionsTest, CommandsWithoutKeyedRequestsRefuseAndDoNotShowTheOptions) {
  writeLocal("f.txt", "hash me");
  const struct {
    const char* command;
    std::vector<std::string> positional;
  } cases[] = {
      {"download", {emu_.endpoint() + "/bkt/x", local("x")}},
      {"share-ls", {"code"}},
      {"share-cp", {"code", local("y")}},
      {"hash", {local("f.txt")}},
      {"version", {}},
      {"help", {}},
  };
  for (const auto& c : cases) {
    // In front of the positional arguments and behind them alike.
    std::vector<std::string> front = {c.command, "-i=AK"};
    front.insert(front.end(), c.positional.begin(), c.positional.end());
    std::vector<std::string> behind = {c.command};
    behind.insert(behind.end(), c.positional.begin(), c.positional.end());
    behind.push_back("-i=AK");
    for (const auto& args : {front, behind}) {
      RunResult r = zek(args);
      EXPECT_EQ(r.exitCode, 3) << assist::Join(args, " ") << "\n" << r.out;
      EXPECT_TRUE(Contains(r.out, "flag provided but not defined: -i")) << assist::Join(args, " ") << "\n"
                                                                        << r.out;
    }
    RunResult help = zek({"help", c.command});
    EXPECT_EQ(help.exitCode, 0) << c.command;
    EXPECT_FALSE(Contains(help.out, "-i=xxx")) << c.command << "\n" << help.out;
    EXPECT_FALSE(Contains(help.out, "-e=xxx")) << c.command << "\n" << help.out;
  }
  EXPECT_TRUE(emu_.Journal().empty());
  // The commands that take them still show them.
  for (const char* command : {"archive", "clear", "stat"}) {
    EXPECT_TRUE(Contains(zek({"help", command}).out, "-i=xxx")) << command;
  }
}

}  // namespace
}  // namespace e2e
