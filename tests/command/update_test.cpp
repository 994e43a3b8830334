#include "command/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "command/release_client.h"
#include "support/https_server.h"
#include "support/sandbox.h"

namespace {

using testsupport::HttpsServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestCa;
using testsupport::WriteFile;

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), md, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

std::set<std::string> listDir(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st;
}

// Standard input replaced by a pipe holding `text` for the life of the object.
class StdinFeed {
 public:
  explicit StdinFeed(const std::string& text) {
    int fds[2];
    EXPECT_EQ(0, ::pipe(fds));
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fds[1], text.data(), text.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~StdinFeed() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// A release endpoint on a local HTTPS server, and a fake installed program in
// a temporary folder that the update replaces instead of the test binary.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    command::SetReleaseCaFile(ca_.caFile());
    command::SetReleaseTimeouts(5, 5);
    command::SetUpdateUrl(server_.url("/release/"));
    exe_ = dir_ / "zektool";
    WriteFile(exe_, kOld);
    ASSERT_EQ(0, ::chmod(exe_.c_str(), 0751));
    command::SetUpdateExecutablePath(exe_);
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    oldCwd_ = cwd;
    ASSERT_EQ(0, ::chdir(work_.path().c_str()));
  }
  void TearDown() override {
    EXPECT_EQ(0, ::chdir(oldCwd_.c_str()));
    EXPECT_TRUE(listDir(work_.path()).empty()) << "the update wrote into the working folder";
    command::SetUpdateExecutablePath("");
    command::SetReleaseCaFile("");
    command::SetReleaseTimeouts(10, 30);
  }

  void serveManifest(const std::string& json) {
    server_.Serve("/release/latest.json", 200, json, "application/json");
  }

  // Runs the command with `args` as its options; returns the error and
  // captures standard output in `out`.
  command::Error run(const std::vector<std::string>& args, std::string* out) {
    auto cmd = command::initUpdateCommand();
    cmd->setFlagSet(std::make_shared<assist::FlagSet>());
    auto* update = dynamic_cast<command::updateCommand*>(cmd.get());
    cmd->getDefine()();
    EXPECT_FALSE(update->flagSet->Parse(args)) << "options";
    testing::internal::CaptureStdout();
    command::Error err = cmd->getAction()();
    *out = testing::internal::GetCapturedStdout();
    return err;
  }

  static constexpr char kOld[] = "#!old program\n";
  TestCa ca_;
  HttpsServer server_{&ca_};
  TempDir dir_;
  TempDir work_;
  std::string exe_;
  std::string oldCwd_;
};

std::string newProgram() {
  std::string data;
  for (uint32_t i = 0; i < 300000; i++) data.push_back(static_cast<char>((i * 7919u) % 251u));
  return data;
}

TEST_F(UpdateTest, SameVersionTouchesNothing) {
  const std::string current = build_settings::kVersion;
  serveManifest(R"({"version":")" + current + R"(","releaseDate":"2024-01-01"})");
  std::string out;
  EXPECT_FALSE(run({}, &out));
  EXPECT_EQ("Current version is the lastest version, no need to update.\n", out);
  EXPECT_EQ(0, server_.Count("/release/" + current + "/zektoolamd"));
  EXPECT_EQ(kOld, ReadFile(exe_));
  EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path()));
}

TEST_F(UpdateTest, ForcedUpdateReplacesExecutableInOneStep) {
  const std::string program = newProgram();
  serveManifest(R"({"version":"5.5.0","releaseNote":["faster"],"sha256":")" + sha256Hex(program) + R"("})");
  server_.Serve("/release/5.5.0/zektoolamd", 200, program);
  const ino_t oldInode = statOf(exe_).st_ino;

  std::string out;
  EXPECT_FALSE(run({"-f"}, &out));
  EXPECT_EQ("Current version is: " + std::string(build_settings::kVersion) +
                ", the latest version is: 5.5.0\nUpdate Success!\n",
            out);
  EXPECT_EQ(program, ReadFile(exe_));
  const struct stat st = statOf(exe_);
  EXPECT_EQ(0751u, st.st_mode & 07777);
  EXPECT_NE(oldInode, st.st_ino) << "the new file is renamed over the old one, not written into it";
  EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path()));
}

TEST_F(UpdateTest, RelativeLinkChainResolvesAgainstTheLinksFolder) {
  // bin/zektool -> ../real/current -> zektool-5.4.11 (both targets relative)
  TempDir tree;
  WriteFile(tree / "real/zektool-5.4.11", kOld);
  ASSERT_EQ(0, ::chmod((tree / "real/zektool-5.4.11").c_str(), 0755));
  ASSERT_EQ(0, ::symlink("zektool-5.4.11", (tree / "real/current").c_str()));
  ASSERT_EQ(0, ::mkdir((tree / "bin").c_str(), 0755));
  ASSERT_EQ(0, ::symlink("../real/current", (tree / "bin/zektool").c_str()));
  command::SetUpdateExecutablePath(tree / "bin/zektool");

  auto paths = command::getUpdateFilePath();
  ASSERT_TRUE(paths.ok()) << paths.error().Text();
  EXPECT_EQ(tree / "bin/../real/zektool-5.4.11", paths->executable);
  EXPECT_EQ(tree / "bin/../real/.temp_zektool-5.4.11", paths->temporary);

  serveManifest(R"({"version":"6.0"})");
  server_.Serve("/release/6.0/zektoolamd", 200, "new program");
  std::string out;
  EXPECT_FALSE(run({"-f"}, &out));
  EXPECT_EQ("new program", ReadFile(tree / "real/zektool-5.4.11"));
  struct stat st;
  ASSERT_EQ(0, ::lstat((tree / "bin/zektool").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the links stay links";
  EXPECT_EQ(kOld, ReadFile(exe_)) << "nothing else is touched";
}

TEST_F(UpdateTest, DigestMismatchKeepsOldProgram) {
  serveManifest(R"({"version":"5.5.0","sha256":")" + sha256Hex("something else") + R"("})");
  server_.Serve("/release/5.5.0/zektoolamd", 200, newProgram());
  std::string out;
  command::Error err = run({"-f", "-retrytimes=1"}, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Text().find("SHA-256")) << err.Text();
  EXPECT_NE(std::string::npos, out.find("Error: " + err.Text() + "\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("Update Success!"));
  EXPECT_EQ(2, server_.Count("/release/5.5.0/zektoolamd"));
  EXPECT_EQ(kOld, ReadFile(exe_));
  EXPECT_EQ(0751u, statOf(exe_).st_mode & 07777);
  EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path())) << "the staged file is removed";
}

TEST_F(UpdateTest, BadManifestIsAnErrorAndDownloadsNothing) {
  const std::vector<std::string> manifests = {
      R"({})",
      R"({"version":""})",
      R"({"version":null})",
      R"({"version":5})",
      R"({"version":"5.4.x"})",
      R"({"version":"../../evil"})",
      R"({"version":"5.5.0/../../x"})",
      R"({"version":"5..1"})",
      R"({"version":".5"})",
      R"({"version":"5.5.0?x=1"})",
      R"({"version":"5.5.0","sha256":"abc"})",
      R"({"version":"5.5.0","releaseNote":"not a list"})",
      R"(["5.5.0"])",
      "not json",
  };
  for (const auto& manifest : manifests) {
    SCOPED_TRACE(manifest);
    HttpsServer server(&ca_);
    command::SetUpdateUrl(server.url("/release/"));
    server.Serve("/release/latest.json", 200, manifest);
    std::string out;
    command::Error err = run({"-f"}, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ("Error: " + err.Text() + "\n", out);
    EXPECT_EQ(1, server.Total()) << "only the manifest is fetched";
    EXPECT_EQ(kOld, ReadFile(exe_));
  }
}

TEST_F(UpdateTest, MissingExecutablePrintsBodyAndRetries) {
  struct Case {
    std::vector<std::string> args;
    int attempts;
  };
  const Case cases[] = {
      {{"-f"}, 4}, {{"-f", "-retrytimes=0"}, 1}, {{"-f", "-retrytimes=-2"}, 1}, {{"-f", "-retrytimes=2"}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    HttpsServer server(&ca_);
    command::SetUpdateUrl(server.url("/release/"));
    server.Serve("/release/latest.json", 200, R"({"version":"5.5.0"})");
    server.Serve("/release/5.5.0/zektoolamd", 404, "release not found", "text/plain");
    std::string out;
    command::Error err = run(c.args, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ("release not found", err.Text());
    EXPECT_EQ("Current version is: " + std::string(build_settings::kVersion) +
                  ", the latest version is: 5.5.0\nError: release not found\n",
              out);
    EXPECT_EQ(c.attempts, server.Count("/release/5.5.0/zektoolamd"));
    EXPECT_EQ(kOld, ReadFile(exe_));
    EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path()));
  }
}

TEST_F(UpdateTest, ManifestDownloadRetries) {
  server_.Serve("/release/latest.json", 503, "busy", "text/plain");
  std::string out;
  command::Error err = run({}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ("Error: busy\n", out);
  EXPECT_EQ(4, server_.Count("/release/latest.json"));
}

TEST_F(UpdateTest, ConfirmationDecides) {
  serveManifest(R"({"version":"5.5.0"})");
  server_.Serve("/release/5.5.0/zektoolamd", 200, "new program");
  const std::string head =
      "Current version is: " + std::string(build_settings::kVersion) +
      ", the latest version is: 5.5.0\n"
      "Do you want update zektool ? Please input (y/n) to confirm:\n";
  {
    StdinFeed feed("n\n");
    std::string out;
    EXPECT_FALSE(run({}, &out));
    EXPECT_EQ(head + "operation is canceled.", out);
    EXPECT_EQ(0, server_.Count("/release/5.5.0/zektoolamd"));
    EXPECT_EQ(kOld, ReadFile(exe_));
  }
  {
    StdinFeed feed("y\n");
    std::string out;
    EXPECT_FALSE(run({}, &out));
    EXPECT_EQ(head + "Update Success!\n", out);
    EXPECT_EQ("new program", ReadFile(exe_));
  }
}

TEST_F(UpdateTest, StaleTemporaryFileIsRemovedAtStart) {
  WriteFile(dir_ / ".temp_zektool", "old program left by an interrupted update");
  command::removeTempUpdateFile();
  EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path()));
  command::removeTempUpdateFile();  // nothing to delete: no failure
  EXPECT_EQ(kOld, ReadFile(exe_));
}

TEST_F(UpdateTest, HelpAndRegistryFields) {
  auto cmd = command::initUpdateCommand();
  EXPECT_EQ("update", cmd->getKey());
  EXPECT_EQ(command::Usage(std::string("cloud_url [options...]")), cmd->getUsage());
  EXPECT_FALSE(cmd->getAdditional());
  testing::internal::CaptureStdout();
  cmd->getHelp()();
  EXPECT_EQ(
      "Summary:\n  check and update to latest version\n\n"
      "Syntax:\n  zektool update [-f=xxx] [-retrytimes=xxx]\n\n"
      "Options:\n  -f=xxx\n    force mode\n\n"
      "  -retrytimes=xxx\n"
      "    the max retry times when enter an error,default value is 3, possible values are [1,10]\n\n",
      testing::internal::GetCapturedStdout());
}

TEST(UpdatePathsTest, LinkCycleEnds) {
  TempDir dir;
  ASSERT_EQ(0, ::symlink("b", (dir / "a").c_str()));
  ASSERT_EQ(0, ::symlink("a", (dir / "b").c_str()));
  auto resolved = command::resolveLinks(dir / "a");
  EXPECT_FALSE(resolved.ok());
}

TEST(UpdatePathsTest, ReleaseVersions) {
  for (const char* good : {"5", "5.4.11", "10.0.0.1"})
    EXPECT_TRUE(command::isValidReleaseVersion(good)) << good;
  for (const char* bad : {"", "5.", ".5", "5..4", "v5.4", "5.4-rc1", "5/4", " 5.4", "5.4\n"}) {
    EXPECT_FALSE(command::isValidReleaseVersion(bad)) << bad;
  }
}

// ---- The release downloads themselves ----

class ReleaseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    command::SetReleaseCaFile(ca_.caFile());
    command::SetReleaseTimeouts(5, 1);
  }
  void TearDown() override {
    command::SetReleaseCaFile("");
    command::SetReleaseTimeouts(10, 30);
  }
  TestCa ca_;
};

TEST_F(ReleaseClientTest, BuildSettings) {
  const std::pair<const char*, const char*> urls[] = {
      {"release.example/", "https://release.example/"},
      {"https://release.example/", "https://release.example/"},
      {"http://release.example/", "https://http://release.example/"},
      {"HTTPS://release.example/", "https://HTTPS://release.example/"},
      {"", "https://"},
  };
  for (const auto& [in, want] : urls) {
    command::SetUpdateUrl(in);
    command::SetFeatureConfigURL(in);
    EXPECT_EQ(want, command::GetUpdateUrl()) << in;
    EXPECT_EQ(want, command::GetFeatureConfigURL()) << in;
  }
  const std::pair<const char*, int> retries[] = {{"3", 3},   {"+2", 2}, {"-1", -1}, {"0", 0},
                                                 {"abc", 0}, {"", 0},   {"1.5", 0}, {" 3", 0}};
  for (const auto& [in, want] : retries) {
    command::SetRetryTime("7");
    command::SetRetryTime(in);
    EXPECT_EQ(want, command::GetRetryTime()) << in;
  }
}

TEST_F(ReleaseClientTest, OnlyHttpsIsFetched) {
  HttpsServer plain(nullptr);
  plain.Serve("/latest.json", 200, R"({"version":"9.9"})");
  auto response = command::HttpsGet(plain.url("/latest.json"));
  EXPECT_FALSE(response.ok());
  TempDir dir;
  WriteFile(dir / "out", "");
  const int fd = ::open((dir / "out").c_str(), O_WRONLY);
  EXPECT_TRUE(command::HttpsGetToFile(plain.url("/latest.json"), fd));
  ::close(fd);
  EXPECT_EQ(0, plain.Total());
}

TEST_F(ReleaseClientTest, RedirectsStayOnHttps) {
  HttpsServer plain(nullptr);
  plain.Serve("/latest.json", 200, R"({"version":"9.9"})");
  HttpsServer server(&ca_);
  server.Serve("/real.json", 200, "fine");
  server.Handle("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url("/real.json"));
  });
  server.Handle("/downgrade", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/latest.json"));
  });

  auto moved = command::HttpsGet(server.url("/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(200, moved->status);
  EXPECT_EQ("fine", moved->body);

  EXPECT_FALSE(command::HttpsGet(server.url("/downgrade")).ok());
  EXPECT_EQ(0, plain.Total());
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST_F(ReleaseClientTest, ProxyComesFromTheUpperCaseEnvironmentOnly) {
  EnvGuard https("HTTPS_PROXY"), http("HTTP_PROXY"), lower("https_proxy"), all("ALL_PROXY");
  unsetenv("ALL_PROXY");
  HttpsServer server(&ca_);
  server.Serve("/latest.json", 200, "fine");

  // A proxy named in lower case is not used: the download goes straight.
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  ASSERT_TRUE(command::HttpsGet(server.url("/latest.json")).ok());

  // HTTPS_PROXY (and else HTTP_PROXY) is: a dead proxy makes the download fail.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(command::HttpsGet(server.url("/latest.json")).ok());
  unsetenv("HTTPS_PROXY");
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(command::HttpsGet(server.url("/latest.json")).ok());
  EXPECT_EQ(1, server.Total());
}

TEST_F(ReleaseClientTest, UntrustedCertificateIsRefused) {
  TestCa stranger("some other CA");
  HttpsServer server(&stranger);
  server.Serve("/latest.json", 200, R"({"version":"9.9"})");
  auto response = command::HttpsGet(server.url("/latest.json"));
  EXPECT_FALSE(response.ok());
  EXPECT_EQ(0, server.Total());
}

TEST_F(ReleaseClientTest, SilentServerEndsByStallTimeout) {
  HttpsServer server(&ca_);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.Handle("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return released; });
    res.set_content("late", "text/plain");
  });
  auto response = command::HttpsGet(server.url("/latest.json"));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(response.ok());
  EXPECT_NE(std::string::npos, response.error().Text().find("too slow")) << response.error().Text();
  EXPECT_EQ(1, server.Count("/latest.json"));
}

TEST_F(ReleaseClientTest, StreamedDownloadCountsAndDigests) {
  HttpsServer server(&ca_);
  const std::string program = newProgram();
  server.Serve("/bin", 200, program);
  TempDir dir;
  WriteFile(dir / "out", "");
  const int fd = ::open((dir / "out").c_str(), O_WRONLY);
  command::DownloadInfo info;
  EXPECT_FALSE(command::HttpsGetToFile(server.url("/bin"), fd, &info));
  ::close(fd);
  EXPECT_EQ(200, info.status);
  EXPECT_EQ(static_cast<int64_t>(program.size()), info.bytes);
  EXPECT_EQ(static_cast<int64_t>(program.size()), info.contentLength);
  EXPECT_EQ(sha256Hex(program), info.sha256);
  EXPECT_EQ(program, ReadFile(dir / "out"));
}

}  // namespace
