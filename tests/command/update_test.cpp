/*
 * Tests the self-update from the download of a manifest to the replacement of the installed
 * program, against HTTPS servers on the loopback address. The command fetches latest.json, checks
 * the version, may ask for confirmation, downloads the executable beside the old one, verifies it
 * and renames it into place; the tests check the printed text, the requests counted by the server
 * and the files left behind. Certificate file, time-outs, update address and executable path are
 * process-wide settings, so the fixtures set them before a run and put back most of them
 * afterwards. Later suites call the link, version, text and download helpers directly, without a
 * command.
 */
#include "command/update.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assist/log.h"
#include "assist/shutdown.h"
#include "build_settings.h"
#include "command/release_client.h"
#include "support/capture.h"
#include "support/https_server.h"
#include "support/sandbox.h"

namespace {

using testsupport::HttpsServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestCa;
using testsupport::WriteFile;

// Lower-case hex of the SHA-256 digest, high half of a byte first: the byte 0xa3 becomes "a3". It
// is computed apart from the code under test, to compare with the manifest check and with
// DownloadInfo.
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

// Lists one folder without descending. Names that begin with a dot are kept, since the update's
// staged and temporary files have such names and a leftover must show up in the comparison. A
// folder that cannot be opened gives an empty set.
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

// Follows links, as stat does. A failure is recorded with EXPECT, because ASSERT needs a function
// that returns void; the caller then gets a zeroed structure.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st;
}

// An HTTPS server that answers each request with raw bytes from `reply` (given
// the request's path) and then ends the TLS session cleanly, so that a body
// without a length that stops early looks complete on the wire.
class RawTlsServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back for
  // url(). The thread starts last because serve() uses the context and the listening socket at
  // once.
  RawTlsServer(TestCa& ca, std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    std::string cert, key;
    ca.IssueServerCert(&cert, &key);
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(1, SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()));
    EXPECT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM));
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(listener_, 8));
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len));
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutting the listener down makes the blocked accept4 fail, which ends
  // serve() and lets join return. The descriptor and the context are released after that, when the
  // thread no longer uses them.
  ~RawTlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Handles one connection at a time and one request per connection, closing it after the reply.
  // It ends when accept4 fails, which the destructor brings about.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        // A request may arrive in several pieces, so reading goes on to the blank line that ends
        // the headers. No body is read, which suffices for GET.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        // Takes the path between the first two spaces. In "GET /release/latest.json HTTP/1.1" the
        // first space is at 3, so start is 4; the next is at 24, which leaves the 20 characters of
        // the path.
        const size_t start = request.find(' ') + 1;
        const std::string reply = reply_(request.substr(start, request.find(' ', start) - start));
        // Continues after a partial write from where it stopped, and gives up when the client has
        // gone, as it may after refusing a reply.
        for (size_t done = 0; done < reply.size();) {
          const int n = SSL_write(ssl, reply.data() + done, static_cast<int>(reply.size() - done));
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        // Sends the TLS closing alert before the socket closes. Without it the client could report
        // a broken connection, and the check of the program itself would not be what refuses a
        // body cut short.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  // Runs on the server's thread while the test's own thread is busy with the download.
  std::function<std::string(const std::string&)> reply_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A release endpoint on a local HTTPS server, and a fake installed program in
// a temporary folder that the update replaces instead of the test binary.
class UpdateTest : public ::testing::Test {
 protected:
  // Points the process-wide release settings at this fixture's server and certificate. The
  // executable path must be set before a run, or the update would look for the program to replace
  // elsewhere.
  void SetUp() override {
    command::SetReleaseCaFile(ca_.caFile());
    command::SetReleaseTimeouts({.connect = 5, .stall = 5});
    command::SetUpdateUrl(server_.url("/release/"));
    exe_ = dir_ / "zektool";
    WriteFile(exe_, kOld);
    // An unusual mode, so that a test can tell a mode carried over from the old program from a
    // default such as 0755.
    ASSERT_EQ(0, ::chmod(exe_.c_str(), 0751));
    command::SetUpdateExecutablePath(exe_);
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    oldCwd_ = cwd;
    // The working folder is an empty one of its own, so that a file written under a relative name
    // is noticed in TearDown.
    ASSERT_EQ(0, ::chdir(work_.path().c_str()));
  }
  // Leaves the temporary folder before the fixture deletes it, then resets the settings so that
  // later suites do not inherit this fixture's certificate or path.
  void TearDown() override {
    EXPECT_EQ(0, ::chdir(oldCwd_.c_str()));
    EXPECT_TRUE(listDir(work_.path()).empty()) << "the update wrote into the working folder";
    command::SetUpdateExecutablePath("");
    command::SetReleaseCaFile("");
    command::SetReleaseTimeouts(command::ReleaseTimeouts{});
  }

  // The path is the update address, which ends in /release/, followed by latest.json. A test that
  // gives no manifest gets whatever the server replies for an unknown path.
  void serveManifest(const std::string& json) {
    server_.Serve("/release/latest.json", 200, json, "application/json");
  }

  // Runs the command with `args` as its options; returns the error and
  // captures standard output in `out`.
  assist::Error run(const std::vector<std::string>& args, std::string* out) {
    // A new command and flag set for each run keep options of an earlier run from lingering. The
    // flag set goes in first, define() works on it, and Parse then reads `args`. Output is
    // captured around action() alone, so messages from the parsing do not mix into the text
    // compared.
    auto cmd = command::initUpdateCommand();
    cmd->setFlagSet(std::make_shared<assist::FlagSet>());
    auto* update = dynamic_cast<command::UpdateCommand*>(cmd.get());
    cmd->define();
    EXPECT_FALSE(update->flagSet->Parse(args)) << "options";
    testing::internal::CaptureStdout();
    assist::Error err = cmd->action();
    *out = testing::internal::GetCapturedStdout();
    return err;
  }

  // Plain text and no ELF file: the check of the format concerns the download, while the installed
  // file is replaced whatever it holds.
  static constexpr char kOld[] = "#!old program\n";
  // Declared before server_, which takes its address: members are built in this order and
  // destroyed in reverse, so the certificate authority outlives the server.
  TestCa ca_;
  HttpsServer server_{&ca_};
  TempDir dir_;
  TempDir work_;
  std::string exe_;
  std::string oldCwd_;
};

// A program of this machine: a small system executable with a marker after
// its end (still a sound program), so that the versions can be told apart.
std::string nativeProgram(const std::string& marker = "5.5.0") {
  // Equal markers give equal bytes, so a test can call this again to get the expected content
  // instead of keeping a copy.
  return ReadFile("/bin/true") + "\n#" + marker;
}

// With equal versions the command asks nothing, even without -f, and ends without an error. The
// executable's address is never requested.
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

// Attempts follow each other without a pause: a count beyond the documented
// range is refused before anything is fetched.
TEST_F(UpdateTest, RetryTimesBeyondTheRangeAreRefused) {
  // 11 is the first value above the range, and 2147483647 is the largest int, where adding one
  // attempt would overflow. The manifest count of 0 shows that the check comes before any request.
  // Values below the range are not refused; they mean a single attempt, as a later test shows.
  serveManifest(R"({"version":"5.5.0"})");
  for (const std::string value : {"11", "2147483647"}) {
    SCOPED_TRACE(value);
    std::string out;
    assist::Error err = run({"-f", "-retrytimes=" + value}, &out);
    EXPECT_TRUE(err.Is(assist::InvalidArgsError)) << err.Text();
    EXPECT_EQ(out, "Error: Invalid retrytimes [" + value + "], possible values are [1,10]\n");
    EXPECT_EQ(0, server_.Count("/release/latest.json"));
  }
}

// The full path with a matching digest: -f skips the question, so standard input is not needed.
TEST_F(UpdateTest, ForcedUpdateReplacesExecutableInOneStep) {
  const std::string program = nativeProgram();
  serveManifest(R"({"version":"5.5.0","releaseNote":["faster"],"sha256":")" + sha256Hex(program) + R"("})");
  server_.Serve("/release/5.5.0/zektoolamd", 200, program);
  // Taken before the run. The staged file exists beside the old one until the rename, so it cannot
  // have the same inode number, and a different number afterwards proves a replacement.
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
  // Each relative target is joined to the folder of the link that holds it. bin/zektool leads to
  // bin/../real/current, and that to bin/../real/zektool-5.4.11. The ".." is kept in the text, and
  // the temporary name is built in the folder of the final file, not of the link.
  EXPECT_EQ(tree / "bin/../real/zektool-5.4.11", paths->executable);
  EXPECT_EQ(tree / "bin/../real/.temp_zektool-5.4.11", paths->temporary);

  // No digest in this manifest: the field is optional, and the download is then accepted on the
  // check of the program alone.
  serveManifest(R"({"version":"6.0"})");
  server_.Serve("/release/6.0/zektoolamd", 200, nativeProgram("6.0"));
  std::string out;
  EXPECT_FALSE(run({"-f"}, &out));
  // The new content goes to the end of the chain under the old file name, although that name still
  // carries the old version number.
  EXPECT_EQ(nativeProgram("6.0"), ReadFile(tree / "real/zektool-5.4.11"));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file.
  ASSERT_EQ(0, ::lstat((tree / "bin/zektool").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the links stay links";
  EXPECT_EQ(kOld, ReadFile(exe_)) << "nothing else is touched";
}

// The program served is sound, so the digest alone can cause the refusal.
TEST_F(UpdateTest, DigestMismatchKeepsOldProgram) {
  serveManifest(R"({"version":"5.5.0","sha256":")" + sha256Hex("something else") + R"("})");
  server_.Serve("/release/5.5.0/zektoolamd", 200, nativeProgram());
  std::string out;
  assist::Error err = run({"-f", "-retrytimes=1"}, &out);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Text().find("SHA-256")) << err.Text();
  EXPECT_NE(std::string::npos, out.find("Error: " + err.Text() + "\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("Update Success!"));
  // A wrong digest counts as a failed attempt and is tried again: one retry makes two downloads.
  EXPECT_EQ(2, server_.Count("/release/5.5.0/zektoolamd"));
  EXPECT_EQ(kOld, ReadFile(exe_));
  EXPECT_EQ(0751u, statOf(exe_).st_mode & 07777);
  EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path())) << "the staged file is removed";
}

TEST_F(UpdateTest, BadManifestIsAnErrorAndDownloadsNothing) {
  // The version becomes a folder in the download address, hence the strict form. "5.5.0/../../x"
  // would lead to another folder and "5.5.0?x=1" would turn the rest of the path into a query.
  // Missing, empty, null and numeric versions are refused too, as are a digest of the wrong form,
  // release notes that are no list and a document that is no object.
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
    // A new server for each manifest starts its counters at zero, so Total() speaks for this case
    // alone.
    HttpsServer server(&ca_);
    command::SetUpdateUrl(server.url("/release/"));
    server.Serve("/release/latest.json", 200, manifest);
    std::string out;
    assist::Error err = run({"-f"}, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ("Error: " + err.Text() + "\n", out);
    // The default of three retries is in force here, yet one request is made: a manifest that
    // arrives but is malformed is final, unlike an error status, which is retried.
    EXPECT_EQ(1, server.Total()) << "only the manifest is fetched";
    EXPECT_EQ(kOld, ReadFile(exe_));
  }
}

TEST_F(UpdateTest, MissingExecutablePrintsBodyAndRetries) {
  struct Case {
    std::vector<std::string> args;
    int attempts;
  };
  // Attempts are the retries plus one, with a negative count taken as zero: no option means 3
  // retries and 4 attempts, 2 gives 3, and both 0 and -2 give 1. The 404 is retried like other
  // failures.
  const Case cases[] = {
      {{"-f"}, 4}, {{"-f", "-retrytimes=0"}, 1}, {{"-f", "-retrytimes=-2"}, 1}, {{"-f", "-retrytimes=2"}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    HttpsServer server(&ca_);
    command::SetUpdateUrl(server.url("/release/"));
    server.Serve("/release/latest.json", 200, R"({"version":"5.5.0"})");
    server.Serve("/release/5.5.0/zektoolamd", 404, "release not found", "text/plain");
    std::string out;
    assist::Error err = run(c.args, &out);
    ASSERT_TRUE(err);
    // The body of the error reply is used as the error text, and it is printed once, not once per
    // attempt.
    EXPECT_EQ("release not found", err.Text());
    EXPECT_EQ("Current version is: " + std::string(build_settings::kVersion) +
                  ", the latest version is: 5.5.0\nError: release not found\n",
              out);
    EXPECT_EQ(c.attempts, server.Count("/release/5.5.0/zektoolamd"));
    EXPECT_EQ(kOld, ReadFile(exe_));
    EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path()));
  }
}

// The manifest follows the same retry rule as the executable: three retries by default, so four
// requests. No version line is printed, since no version is known yet.
TEST_F(UpdateTest, ManifestDownloadRetries) {
  server_.Serve("/release/latest.json", 503, "busy", "text/plain");
  std::string out;
  assist::Error err = run({}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ("Error: busy\n", out);
  EXPECT_EQ(4, server_.Count("/release/latest.json"));
}

// Both answers use one server and one installed file, so the refusal has to come first: the "y"
// run downloads the program and replaces the file that the "n" run must leave alone.
TEST_F(UpdateTest, ConfirmationDecides) {
  serveManifest(R"({"version":"5.5.0"})");
  server_.Serve("/release/5.5.0/zektoolamd", 200, nativeProgram());
  const std::string head = "Current version is: " + std::string(build_settings::kVersion) +
                           ", the latest version is: 5.5.0\n"
                           "Do you want update zektool ? Please input (y/n) to confirm:\n";
  {
    // Each block has its own input, restricted to its scope, so one run cannot consume the answer
    // meant for the other.
    testsupport::StdinFeed feed("n\n");
    std::string out;
    EXPECT_FALSE(run({}, &out));
    EXPECT_EQ(head + "operation is canceled.", out);
    EXPECT_EQ(0, server_.Count("/release/5.5.0/zektoolamd"));
    EXPECT_EQ(kOld, ReadFile(exe_));
  }
  {
    testsupport::StdinFeed feed("y\n");
    std::string out;
    EXPECT_FALSE(run({}, &out));
    EXPECT_EQ(head + "Update Success!\n", out);
    EXPECT_EQ(nativeProgram(), ReadFile(exe_));
  }
}

// This is the fixed temporary name that getUpdateFilePath gives for a program called zektool. The
// clean-up finds it in the folder of the configured executable, and a second call must accept that
// it is gone.
TEST_F(UpdateTest, StaleTemporaryFileIsRemovedAtStart) {
  WriteFile(dir_ / ".temp_zektool", "old program left by an interrupted update");
  command::removeTempUpdateFile();
  EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path()));
  command::removeTempUpdateFile();  // nothing to delete: no failure
  EXPECT_EQ(kOld, ReadFile(exe_));
}

// help() is called on a command with no flag set and before define(), so the text cannot depend on
// either. It is compared to the letter, spaces and blank lines included.
TEST_F(UpdateTest, HelpAndRegistryFields) {
  auto cmd = command::initUpdateCommand();
  EXPECT_EQ("update", cmd->getKey());
  EXPECT_EQ(command::Usage(std::string("cloud_url [options...]")), cmd->getUsage());
  EXPECT_FALSE(cmd->getAdditional());
  testing::internal::CaptureStdout();
  cmd->help();
  EXPECT_EQ(
      "Summary:\n  check and update to latest version\n\n"
      "Syntax:\n  zektool update [-f=xxx] [-retrytimes=xxx]\n\n"
      "Options:\n  -f=xxx\n    force mode\n\n"
      "  -retrytimes=xxx\n"
      "    the max retry times when enter an error,default value is 3, possible values are [1,10]\n\n",
      testing::internal::GetCapturedStdout());
}

TEST_F(UpdateTest, OnlyAWholeProgramOfThisMachineIsInstalled) {
  const std::string program = nativeProgram();
  std::string foreign = program;  // the same program built for another machine
  // 0x1234 is 4660 in decimal, the number the refusal must print. Copying it in this machine's
  // byte order matches the order in which the program's own header is read.
  const uint16_t otherMachine = 0x1234;
  std::memcpy(&foreign[18], &otherMachine, sizeof otherMachine);  // e_machine
  std::string otherClass = program;
  // Byte 4 of an ELF file holds 1 for 32-bit and 2 for 64-bit. Flipping it gives the wrong size on
  // either kind of machine.
  otherClass[4] = otherClass[4] == 2 ? 1 : 2;  // EI_CLASS: 32-bit against 64-bit
  // Without a Content-Length the body lasts until the connection ends, so a missing tail cannot be
  // noticed by counting bytes. The program's own headers have to reveal it.
  const std::string head =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;   // the raw reply of the executable's address
    const char* reason;  // of the refusal; empty: installed
  };
  // The first case proves that a reply without a length is acceptable in itself, and that the
  // marker after the program's end does no harm. The two cut programs still begin with a valid ELF
  // header, so looking at the first bytes alone would let them pass.
  const Case cases[] = {
      {"whole program, no length", head + program, ""},
      {"program cut short, no length", head + program.substr(0, program.size() / 2), "cut short"},
      {"program cut after its headers, no length", head + program.substr(0, 4096), "cut short"},
      {"HTML page",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 32\r\n\r\n"
       "<html><body>Hello</body></html>\n",
       "not an ELF file"},
      {"another machine", head + foreign, "built for machine 4660"},
      {"another word size", head + otherClass, "word size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case installs the new program, so the old content and mode are put back before
    // each round.
    WriteFile(exe_, kOld);
    ASSERT_EQ(0, ::chmod(exe_.c_str(), 0751));
    // Called on the server's thread, with `c` held by reference. That holds because the server is
    // destroyed, and its thread joined, at the end of the same round.
    RawTlsServer server(ca_, [&](const std::string& path) {
      if (path == "/release/latest.json") {
        const std::string manifest = R"({"version":"5.5.0"})";  // no digest
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) + "\r\n\r\n" +
               manifest;
      }
      return c.reply;
    });
    command::SetUpdateUrl(server.url("/release/"));
    std::string out;
    // No retries, so the refusal is reached after one download.
    assist::Error err = run({"-f", "-retrytimes=0"}, &out);
    if (std::string(c.reason).empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(program, ReadFile(exe_));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(0u, err.Text().find("the downloaded file is not an executable of this machine: "))
          << err.Text();
      EXPECT_NE(std::string::npos, err.Text().find(c.reason)) << err.Text();
      EXPECT_EQ(std::string::npos, out.find("Update Success!")) << out;
      EXPECT_EQ(kOld, ReadFile(exe_));
    }
    // Holds for both outcomes: an installed program takes over the old mode, and a refused one
    // leaves neither a changed mode nor a staged file.
    EXPECT_EQ(0751u, statOf(exe_).st_mode & 07777);
    EXPECT_EQ(std::set<std::string>{"zektool"}, listDir(dir_.path()));
  }
}

TEST_F(UpdateTest, ServerTextIsEscapedAndBounded) {
  struct Case {
    const char* name;
    int status;
    std::string manifest;
    const char* shown;  // expected in the error text
  };
  const Case cases[] = {
      {"escape sequence in the version", 200, "{\"version\":\"\\u001b[2J5.5\\n\"}", "\\x1b[2J5.5\\n"},
      {"huge version", 200, "{\"version\":\"" + std::string(15 << 20, '7') + "\"}", "bytes)"},
      {"huge invalid manifest", 200, "\"" + std::string(15 << 20, 'a'), "bytes)"},
      {"error page with controls", 503, "busy\r\n\x1b]0;owned\x07", "busy\\r\\n\\x1b]0;owned\\x07"},
      {"empty error reply", 503, "", "the release server replied with status 503 and no message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rounds share one server; serving the path again replaces the reply of the round before.
    server_.Serve("/release/latest.json", c.status, c.manifest, "text/plain");
    std::string out;
    assist::Error err = run({"-f", "-retrytimes=0"}, &out);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string::npos, err.Text().find(c.shown)) << err.Text();
    EXPECT_EQ("Error: " + err.Text() + "\n", out);
    // The cast is needed where char is signed: bytes from 0x80 up would be negative there and
    // count as below 0x20, failing on ordinary UTF-8 text.
    for (char ch : err.Text())
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << err.Text();
    // Twice the limit leaves room for the message's own words around the quoted text.
    EXPECT_LT(err.Text().size(), 2 * command::kServerTextLimit);
  }
}

// In the manifest \n is a JSON escape that decodes to a real line break. Written as it is, it
// would start a second log line that looks genuine, so it must reach the log as a backslash and an
// n.
TEST_F(UpdateTest, ReleaseDateCannotForgeLogLines) {
  TempDir logDir;
  ASSERT_FALSE(assist::initLog(logDir / "tool", 1 << 20, 5, assist::Level::INFO, 1));
  serveManifest(R"({"version":"5.4.11","releaseDate":"2024-01-01\n2099-01-01T00:00:00Z [ERROR]: forged"})");
  std::string out;
  EXPECT_FALSE(run({}, &out));
  // The log is closed before it is read, so that its line is in the file.
  assist::closeLog();
  const std::string log = ReadFile(logDir / "tool.log");
  // A single line break in the whole log means a single entry.
  EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
  EXPECT_NE(std::string::npos, log.find("release date, 2024-01-01\\n2099-01-01T00:00:00Z [ERROR]: forged"))
      << log;
}

// The same replacement sentence as for an empty manifest reply, here from the download of the
// executable.
TEST_F(UpdateTest, EmptyErrorReplyOfTheExecutableNamesTheStatus) {
  serveManifest(R"({"version":"5.5.0"})");
  server_.Serve("/release/5.5.0/zektoolamd", 404, "", "text/plain");
  std::string out;
  assist::Error err = run({"-f", "-retrytimes=0"}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ("the release server replied with status 404 and no message", err.Text());
  EXPECT_EQ(kOld, ReadFile(exe_));
}

TEST_F(UpdateTest, InterruptRemovesTheStagedExecutable) {
  serveManifest(R"({"version":"5.5.0"})");
  std::set<std::string> duringDownload, afterInterrupt;
  // The handler runs while the command waits for the reply, which is the moment when the staged
  // file exists. The two sets are read after run() has returned, so the threads do not touch them
  // at once.
  server_.Handle("/release/5.5.0/zektoolamd", [&](const httplib::Request&, httplib::Response& res) {
    duringDownload = listDir(dir_.path());
    assist::RunInterruptSteps();  // what the signal watcher does before it ends the process
    afterInterrupt = listDir(dir_.path());
    // The failed reply ends the run with an error, so nothing is installed after the staged file
    // has been removed.
    res.status = 503;
    res.set_content("interrupted", "text/plain");
  });
  std::string out;
  EXPECT_TRUE(run({"-f", "-retrytimes=0"}, &out));
  // Two names: the installed program and the staged file.
  EXPECT_EQ(2u, duringDownload.size()) << "the staged file exists while the program downloads";
  EXPECT_EQ(std::set<std::string>{"zektool"}, afterInterrupt);
  EXPECT_EQ(kOld, ReadFile(exe_));
}

TEST_F(UpdateTest, StaleStagedExecutablesOfEndedUpdatesAreRemovedAtStart) {
  // The child exits at once and is then waited for. Until that wait it would remain as a zombie,
  // whose process id still counts as in use.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));  // a process id that no longer runs
  // Staged names hold the process id of the update that made them, which is how a leftover is told
  // from an update still at work. The parent's id stands for another running process and getpid()
  // for this one.
  const std::string dead = ".zektool.new." + std::to_string(child) + ".Ab12Cd";
  const std::string running = ".zektool.new." + std::to_string(::getppid()) + ".Ef34Gh";
  const std::string mine = ".zektool.new." + std::to_string(::getpid()) + ".Ij56Kl";
  for (const auto& name : {dead, running, mine, std::string(".zektool.new.x.Mn78Op")})
    WriteFile(dir_ / name, "staged");
  // A folder with the id of the ended process: its name fits, but the clean-up removes files
  // alone.
  ASSERT_EQ(0, ::mkdir((dir_ / (".zektool.new." + std::to_string(child) + ".folder")).c_str(), 0700));
  command::removeTempUpdateFile();
  // Of the five entries one goes, the file of the ended process. The name with "x" in place of a
  // number stays, since no process can be looked up for it.
  EXPECT_EQ((std::set<std::string>{"zektool", running, mine, ".zektool.new.x.Mn78Op",
                                   ".zektool.new." + std::to_string(child) + ".folder"}),
            listDir(dir_.path()));
}

TEST(UpdateAttemptsTest, RetryCountIsCheckedBeforeArithmetic) {
  // Retries below zero count as zero, and one is added for the first attempt. The sum is formed in
  // 64 bits: INT_MAX gives 2147483648, which an int cannot hold.
  const std::pair<int, int64_t> cases[] = {
      {INT_MIN, 1}, {-2, 1}, {0, 1}, {1, 2}, {3, 4}, {10, 11}, {INT_MAX, int64_t{INT_MAX} + 1}};
  for (const auto& [retries, attempts] : cases)
    EXPECT_EQ(attempts, command::updateAttempts(retries)) << retries;
}

TEST(ServerTextTest, EscapesControlsAndBoundsLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"5.5.0", "5.5.0"},
      {"a\tb\r\nc", "a\\tb\\r\\nc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b", "c1 \\u009b"},              // U+009B, a one-character escape sequence introducer
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},  // U+2028
      {"bad \xff utf8", "bad \\xff utf8"},
      {"gr\xc3\xbc\xc3\x9f <a href=\"x\">", "gr\xc3\xbc\xc3\x9f <a href=\"x\">"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, command::ServerText(in)) << in;
  // The limit counts bytes of the input, and the suffix gives the full size before the cut: 4 of
  // 10 bytes are kept.
  EXPECT_EQ("abcd...(10 bytes)", command::ServerText("abcdefghij", 4));
  // The first character takes two bytes, so a limit of 1 leaves the lone byte 0xc3. It is no
  // longer valid UTF-8 and is escaped like any other bad byte.
  EXPECT_EQ("\\xc3...(3 bytes)", command::ServerText("\xc3\xbcx", 1)) << "a character cut by the limit";
}

// a leads to b and b back to a, so following the links has to stop by itself and return an error.
TEST(UpdatePathsTest, LinkCycleEnds) {
  TempDir dir;
  ASSERT_EQ(0, ::symlink("b", (dir / "a").c_str()));
  ASSERT_EQ(0, ::symlink("a", (dir / "b").c_str()));
  auto resolved = command::resolveLinks(dir / "a");
  EXPECT_FALSE(resolved.ok());
}

// A version is one or more groups of digits with single dots between them, with no limit of three
// groups. Space before it or a line break after it is refused rather than trimmed.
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
  // A stall limit of one second, shorter than in the command tests, since one test here waits
  // until it runs out.
  void SetUp() override {
    command::SetReleaseCaFile(ca_.caFile());
    command::SetReleaseTimeouts({.connect = 5, .stall = 1});
  }
  void TearDown() override {
    command::SetReleaseCaFile("");
    command::SetReleaseTimeouts(command::ReleaseTimeouts{});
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
  // The whole text must be an integer. A leading space, a fraction or an empty text gives 0, while
  // -1 is stored as it is and becomes one attempt later.
  const std::pair<const char*, int> retries[] = {{"3", 3},   {"+2", 2}, {"-1", -1}, {"0", 0},
                                                 {"abc", 0}, {"", 0},   {"1.5", 0}, {" 3", 0}};
  for (const auto& [in, want] : retries) {
    // Setting 7 first shows that bad text resets the count to 0 and does not keep the earlier
    // value.
    command::SetRetryTime("7");
    command::SetRetryTime(in);
    EXPECT_EQ(want, command::GetRetryTime()) << in;
  }
}

TEST_F(ReleaseClientTest, OnlyHttpsIsFetched) {
  // Without a certificate authority the server speaks plain HTTP. Its total of 0 at the end shows
  // that the address is refused before a request is sent.
  HttpsServer plain(nullptr);
  plain.Serve("/latest.json", 200, R"({"version":"9.9"})");
  auto response = command::HttpsGet(plain.url("/latest.json"));
  EXPECT_FALSE(response.ok());
  TempDir dir;
  WriteFile(dir / "out", "");
  // Opened without O_CREAT, which is why the file is written first. The caller owns the descriptor
  // and closes it after the download.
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
  // The target is built inside the handler because it contains the server's port, known only at
  // run time.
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

  // The first hop is HTTPS and succeeds, so the rule has to be applied to the redirect's target as
  // well.
  EXPECT_FALSE(command::HttpsGet(server.url("/downgrade")).ok());
  EXPECT_EQ(0, plain.Total());
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  // Copies the value, because the pointer from getenv may not survive a later setenv. had_ keeps a
  // variable that was unset apart from one that was empty, so that the destructor can remove it
  // again. The name is kept as a pointer and must outlive the guard.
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
  // The guards come before the first change, so the environment is restored even when an ASSERT
  // leaves the test early. ALL_PROXY is cleared so that a proxy set on the machine cannot
  // influence the result.
  EnvGuard https("HTTPS_PROXY"), http("HTTP_PROXY"), lower("https_proxy"), all("ALL_PROXY");
  unsetenv("ALL_PROXY");
  HttpsServer server(&ca_);
  server.Serve("/latest.json", 200, "fine");

  // A proxy named in lower case is not used: the download goes straight.
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  // Port 1 stands for a proxy where nothing answers: a download that used it would fail.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  ASSERT_TRUE(command::HttpsGet(server.url("/latest.json")).ok());

  // HTTPS_PROXY (and else HTTP_PROXY) is: a dead proxy makes the download fail.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(command::HttpsGet(server.url("/latest.json")).ok());
  unsetenv("HTTPS_PROXY");
  // HTTPS_PROXY is unset by now, so the failure shows that HTTP_PROXY is used in its place.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(command::HttpsGet(server.url("/latest.json")).ok());
  // The one request is the download that went straight; the other two never reached the server.
  EXPECT_EQ(1, server.Total());
}

TEST_F(ReleaseClientTest, UntrustedCertificateIsRefused) {
  // The client trusts the fixture's authority, while this server's certificate comes from another
  // one. The handshake fails, so no request is counted.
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
  // Holds the reply back until the test releases it. The client gets no byte and has to end
  // through the one-second stall limit.
  server.Handle("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return released; });
    res.set_content("late", "text/plain");
  });
  auto response = command::HttpsGet(server.url("/latest.json"));
  {
    // The handler is released before the first ASSERT, which could otherwise leave the test with
    // the handler still waiting. Setting the flag under the lock keeps the wake-up from being
    // missed.
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(response.ok());
  EXPECT_NE(std::string::npos, response.error().Text().find("too slow")) << response.error().Text();
  EXPECT_EQ(1, server.Count("/latest.json"));
}

TEST_F(ReleaseClientTest, DrippingServerEndsByTheDeadline) {
  // Ten bytes a second never trip the stall time-out; the deadline ends it.
  command::SetReleaseTimeouts({.connect = 5, .stall = 30, .documentDeadline = 1, .fileDeadline = 1});
  HttpsServer server(&ca_);
  std::atomic<bool> stop{false};
  server.Handle("/drip", [&](const httplib::Request&, httplib::Response& res) {
    // Sends one byte every 100 milliseconds, without end, until `stop` is set or the client has
    // gone and the write fails.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return !stop && sink.write("x", 1);
    });
  });
  TempDir dir;
  WriteFile(dir / "out", "");
  const int fd = ::open((dir / "out").c_str(), O_WRONLY);
  // Documents and files have separate deadlines, so both ways of downloading are tried, each
  // brought to the same form that returns an error.
  const std::pair<const char*, std::function<assist::Error()>> downloads[] = {
      {"document", [&] { return command::HttpsGet(server.url("/drip")).error(); }},
      {"file", [&] { return command::HttpsGetToFile(server.url("/drip"), fd); }},
  };
  for (const auto& [name, download] : downloads) {
    SCOPED_TRACE(name);
    const assist::Error err = download();
    ASSERT_TRUE(err);
    EXPECT_NE(std::string::npos, err.Text().find("timed out")) << err.Text();
  }
  ::close(fd);
  // Ends a provider that may still be running on the server's side.
  stop = true;
}

TEST_F(ReleaseClientTest, StreamedDownloadCountsAndDigests) {
  HttpsServer server(&ca_);
  const std::string program = nativeProgram();
  server.Serve("/bin", 200, program);
  TempDir dir;
  WriteFile(dir / "out", "");
  const int fd = ::open((dir / "out").c_str(), O_WRONLY);
  // Filled in during the download: `bytes` counts what was written and `contentLength` is what the
  // server announced. The two agree for a complete body.
  command::DownloadInfo info;
  EXPECT_FALSE(command::HttpsGetToFile(server.url("/bin"), fd, &info));
  ::close(fd);
  EXPECT_EQ(200, info.status);
  EXPECT_EQ(static_cast<int64_t>(program.size()), info.bytes);
  EXPECT_EQ(static_cast<int64_t>(program.size()), info.contentLength);
  // The digest gathered from the stream must equal the one computed over the whole program at
  // once.
  EXPECT_EQ(sha256Hex(program), info.sha256);
  EXPECT_EQ(program, ReadFile(dir / "out"));
}

}  // namespace
