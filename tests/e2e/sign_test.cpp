// sign against the emulator on both signing styles: the printed URLs are
// fetched with curl, they expire, -r writes one URL per matching object into
// a private succeed report, and no URL is made without credentials.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

struct Style {
  const char* name;
  bool hostName;  // native signing on a ".localhost" host; else S3 V2 on IPv4
};
// Test names stay the same from one listing to the next.
void PrintTo(const Style& style, std::ostream* os) {
  *os << style.name;
}

class SignTest : public testing::TestWithParam<Style> {
 protected:
  static void SetUpTestSuite() {
    EmulatorOptions options = WithBuckets({"bkt"});
    options.extraArgs.push_back("--host-base");
    options.extraArgs.push_back("zek.localhost");
    emu_ = new Emulator(options);
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }

  void SetUp() override {
    emu_->Reset(false);
    writeConfig("AK", "SK");
    put("a.txt", "alpha");
    put("dir/b.log", "beta");
    put("dir/c.txt", "gamma");
    put("dir/", "");
  }

  void writeConfig(const std::string& ak, const std::string& sk) {
    if (!testsupport::FileExists(box_.path(".zektoolconfig"))) box_.Zektool({"version"});
    const std::string endpoint =
        GetParam().hostName ? "http://zek.localhost:" + std::to_string(emu_->port()) : emu_->endpoint();
    std::string text;
    for (const auto& line : assist::Split(ReadFile(box_.path(".zektoolconfig")), "\n")) {
      if (line.empty()) continue;
      const std::string name = line.substr(0, line.find('='));
      if (name == "endpoint" || name == "ak" || name == "sk" || name == "showStartTime") continue;
      text += line + "\n";
    }
    text += "endpoint=" + endpoint + "\nak=" + ak + "\nsk=" + sk + "\nshowStartTime=false\n";
    WriteFile(box_.path(".zektoolconfig"), text);
  }

  void put(const std::string& objectKey, const std::string& data) {
    ASSERT_EQ(emu_->Raw("PUT", "/bkt/" + objectKey, {}, data).status, 200);
  }
  RunResult zek(const std::vector<std::string>& args) const { return box_.Zektool(args); }

  // GET through curl, every host name sent to the emulator's port; the
  // status code, then the body.
  std::string curl(const std::string& url) const {
    const std::string command =
        "curl -s --max-time 20 --connect-to ::127.0.0.1:" + std::to_string(emu_->port()) +
        " -w '\n%{http_code}' '" + url + "'";
    const std::string out = ShellOutput(command);
    const size_t cut = out.rfind('\n');
    return cut == std::string::npos ? out : out.substr(cut + 1) + " " + out.substr(0, cut);
  }

  // The URL after "Download url of [...] is:".
  static std::string urlOf(const std::string& out) {
    static const std::regex kUrl("is:\n  (\\S+)\n");
    std::smatch m;
    return std::regex_search(out, m, kUrl) ? m[1].str() : std::string();
  }
  static int64_t expiresOf(const std::string& url) {
    static const std::regex kExpires("[?&]Expires=(\\d+)");
    std::smatch m;
    return std::regex_search(url, m, kExpires) ? std::stoll(m[1].str()) : -1;
  }

  std::vector<std::string> reports(const std::string& kind) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(box_.path(".zektool_output"), ec)) {
      if (Contains(e.path().filename().string(), "sign_" + kind + "_report_"))
        out.push_back(e.path().string());
    }
    return out;
  }

  static Emulator* emu_;
  Sandbox box_;
};

Emulator* SignTest::emu_ = nullptr;

TEST_P(SignTest, SingleUrlDownloadsTheObjectUntilItExpires) {
  RunResult r = zek({"sign", "zek://bkt/a.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Download url of [zek://bkt/a.txt] is:\n  ")) << r.out;
  const std::string url = urlOf(r.out);
  // The service's own name of the key on its host name; the standard one on an
  // IPv4 endpoint, where other S3-style servers are reached.
  if (GetParam().hostName) {
    EXPECT_TRUE(Contains(url, "?AccessKeyId=AK&")) << url;
    EXPECT_FALSE(Contains(url, "AWSAccessKeyId")) << url;
  } else {
    EXPECT_TRUE(Contains(url, "?AWSAccessKeyId=AK&")) << url;
  }
  const int64_t now = std::time(nullptr);
  EXPECT_NEAR(static_cast<double>(expiresOf(url)), static_cast<double>(now + 300), 30.0) << url;
  EXPECT_EQ(curl(url), "200 alpha");

  // 60 seconds is the shortest expiry; past it the URL is refused.
  RunResult shortLived = zek({"sign", "zek://bkt/dir/c.txt", "-e=60"});
  ASSERT_EQ(shortLived.exitCode, 0) << shortLived.out;
  const std::string shortUrl = urlOf(shortLived.out);
  EXPECT_EQ(curl(shortUrl), "200 gamma");
  emu_->SetClockSkew(120);
  EXPECT_TRUE(assist::HasPrefix(curl(shortUrl), "403 ")) << curl(shortUrl);
  emu_->SetClockSkew(0);
}

// signature=v2 says the user talks to another S3-style server: the printed
// URL and the report's lines name the key parameter as such servers want it.
TEST_P(SignTest, SignatureV2SettingPrintsTheStandardName) {
  WriteFile(box_.path(".zektoolconfig"), ReadFile(box_.path(".zektoolconfig")) + "signature=V2\n");
  RunResult r = zek({"sign", "zek://bkt/a.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string url = urlOf(r.out);
  EXPECT_TRUE(Contains(url, "?AWSAccessKeyId=AK&")) << url;
  EXPECT_EQ(curl(url), "200 alpha");
  RunResult all = zek({"sign", "zek://bkt/dir", "-r"});
  ASSERT_EQ(all.exitCode, 0) << all.out;
  const auto succeed = reports("succeed");
  ASSERT_EQ(succeed.size(), 1u);
  const std::string text = ReadFile(succeed[0]);
  EXPECT_TRUE(Contains(text, "?AWSAccessKeyId=AK&")) << text;
  EXPECT_FALSE(Contains(text, "?AccessKeyId=")) << text;
}

TEST_P(SignTest, RecursiveRunWritesPrivateReportOfWorkingUrls) {
  RunResult r = zek({"sign", "zek://bkt", "-r", "-exclude=*.log"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Generate the download url(s) for the objects in the bucket [bkt] finished"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "Task id: ")) << r.out;
  EXPECT_TRUE(reports("failed").empty());
  EXPECT_TRUE(reports("warning").empty());
  const auto succeed = reports("succeed");
  ASSERT_EQ(succeed.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(succeed[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One line per object: the excluded key and the folder key have none.
  const std::string text = ReadFile(succeed[0]);
  static const std::regex kLine("zek://bkt/(\\S+): (\\S+)");
  std::map<std::string, std::string> urls;
  for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it)
    urls[(*it)[1]] = (*it)[2];
  ASSERT_EQ(urls.size(), 2u) << text;
  EXPECT_EQ(curl(urls["a.txt"]), "200 alpha");
  EXPECT_EQ(curl(urls["dir/c.txt"]), "200 gamma");

  // Nothing matches: no report left, no task id.
  std::filesystem::remove_all(box_.path(".zektool_output"));
  RunResult none = zek({"sign", "zek://bkt/dir", "-r", "-include=*.none"});
  EXPECT_EQ(none.exitCode, 0) << none.out;
  EXPECT_FALSE(Contains(none.out, "Task id")) << none.out;
  EXPECT_TRUE(reports("succeed").empty());
}

TEST_P(SignTest, ListingFailureIsUncompleted) {
  RunResult r = zek({"sign", "zek://nobucket", "-r"});
  EXPECT_EQ(r.exitCode, 8) << r.out;
  EXPECT_TRUE(Contains(r.out, "List objects in the bucket [nobucket] to generate download url(s) failed"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "finished")) << r.out;
}

// Without credentials no URL is made, neither printed nor recorded.
TEST_P(SignTest, NoCredentialsNoUrl) {
  writeConfig("", "");
  RunResult single = zek({"sign", "zek://bkt/a.txt"});
  EXPECT_NE(single.exitCode, 0) << single.out;
  EXPECT_FALSE(Contains(single.out, "Download url of")) << single.out;
  EXPECT_FALSE(Contains(single.out, "http")) << single.out;
  RunResult all = zek({"sign", "zek://bkt", "-r"});
  EXPECT_NE(all.exitCode, 0) << all.out;
  EXPECT_TRUE(reports("succeed").empty());
}

TEST_P(SignTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"zek://bkt"}, "Error: No key specified to generate the download url"},
      {{"zek://bkt/a.txt", "-e=59"}, "Error: The value of expiration time must greater than 60"},
      {{"zek://bkt/a.txt", "-payer=x"}, "Error: Invalid payer [x]"},
      {{"zek://Bad/a.txt"}, "is not in well format"},
      {{"zek://bkt", "-r", "-timeRange=bad"}, "Error:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 3) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
    EXPECT_FALSE(Contains(r.out, "Signature=")) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, SignTest, testing::Values(Style{"S3V2", false}, Style{"Native", true}),
                         [](const testing::TestParamInfo<Style>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
