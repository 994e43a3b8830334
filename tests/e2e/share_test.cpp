// Sharing run as a user runs it: create-share writes a code, share-ls and
// share-cp read the bucket through it without access keys, and download
// fetches a presigned URL, resuming an interrupted ranged download.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "transfer_e2e.h"

namespace e2e {
namespace {

// The tool and accessUrlOf both build the AES-256 key as this prefix followed by the access code:
// 26 + 6 = 32 bytes. The IV is one 16-byte AES block. OpenSSL reads 32 and 16 bytes from the bare
// pointers whatever the string lengths are, so these lengths must be kept when a value changes.
const std::string kKeyPrefix = "e2e-share-key-prefix-26byt";
const std::string kIv = "e2e-share-iv-16b";
// Written out again in the result file pattern of createShare, and the refused codes Qz7kP3 (same
// length, last character differs) and Qz7kP (one short) derive from it, so they change together.
const std::string kAccess = "Qz7kP2";

// Decodes padded base64, giving an empty string on malformed input. EVP_DecodeBlock returns three
// bytes for each four characters and counts padding as zero bytes, so one byte is cut for each
// trailing '='. For example "QUJDRA==" decodes to 6 bytes, and dropping 2 leaves "ABCD".
std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

// The access URL inside a token, decrypted here on its own: the format is
// what other installations read.
std::string accessUrlOf(const std::string& token, const std::string& access) {
  // Two layers of base64 surround the URL: the token is the encoded ciphertext, and the decrypted
  // text is itself base64, which the last line of the function decodes.
  const std::string cipher = base64Decode(token);
  const std::string key = kKeyPrefix + access;
  // EVP_DecryptUpdate may write up to one block more than its input length, hence the 16 spare
  // bytes; the string is cut to n1 + n2 afterwards.
  std::string plain(cipher.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0;
  int n2 = 0;
  // The calls must run in this order: the final step writes behind the n1 bytes that the update
  // produced and checks the padding, which is where a wrong key normally shows. The result is kept
  // in ok so that the context is freed on failure too, before the empty string is returned.
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(kIv.data())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  plain.resize(static_cast<size_t>(n1 + n2));
  return base64Decode(plain);
}

// Fixture whose tests usually act as two people in turn. SetUp leaves the configuration of the one
// who shares, createShare makes the code with it, and writeReaderConfig then replaces it so that
// the following commands run without access keys. Creating a code after that switch needs
// writeConfig(shareSettings()) first.
class ShareTest : public TransferE2E {
 protected:
  void SetUp() override { writeConfig(shareSettings()); }

  static std::map<std::string, std::string> shareSettings() {
    // The prefix and IV are the same constants accessUrlOf uses, which is what lets the tests open
    // a token without the tool's help.
    return {{"shareKeyPrefix", kKeyPrefix},
            {"shareIv", kIv},
            {"shareServerUrl", "share.test.invalid/"},
            {"showProgressBar", "false"},
            // Everything that may be logged is.
            {"sdkLogLevel", "DEBUG"},
            {"utilLogLevel", "DEBUG"}};
  }
  // A configuration without access keys, as a reader of a share has.
  void writeReaderConfig(std::map<std::string, std::string> extra = {}) {
    // The extra values are applied last, so a test can override any setting here, such as the
    // endpoint or maxRetryCount.
    auto values = shareSettings();
    values["ak"] = "";
    values["sk"] = "";
    for (auto& [k, v] : extra) values[k] = v;
    writeConfig(values);
  }

  // create-share into a result file; the authorization code.
  std::string createShare(const std::string& cloudUrl) {
    // The trailing slash makes -dst a folder, and the code is then written to result.txt inside
    // it, the path resultFile() returns.
    RunResult r = zek({"create-share", cloudUrl, "-ac=" + kAccess, "-vp=1h", "-dst=" + local("out") + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::string text = ReadFile(resultFile());
    std::smatch m;
    // regex_match needs the whole file to fit, so an extra line or a missing final part fails as
    // well. Group 1 is the code; \S+ ends it at the line break.
    static const std::regex kCode(
        "^Authorization Code:\n(https://share\\.test\\.invalid/\\?token=\\S+)\n\n"
        "Access Code:\nQz7kP2\n\nValid Until:\n\\w{3}, \\d\\d \\w{3} \\d{4} "
        "\\d\\d:\\d\\d:\\d\\d GMT [+-]\\d{4}$");
    // A fatal ASSERT cannot be used in a function that returns a value, so a mismatch is recorded
    // and an empty string returned. The match refers into text, which therefore has to stay a
    // named variable until the group is copied out.
    EXPECT_TRUE(std::regex_match(text, m, kCode)) << text;
    return m.size() > 1 ? m[1].str() : std::string();
  }
  std::string resultFile() const { return local("out/result.txt"); }

  std::string logs() const {
    std::string all;
    // With the error code, a log folder that does not exist gives an empty string instead of an
    // exception. A check that something is absent from the logs therefore means little unless
    // another check finds an expected line in them.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(box_.path(".zektool_log"), ec)) {
      all += ReadFile(e.path());
    }
    return all;
  }
};

// Uses one code for the whole life of a share: create, list, fetch one key, fetch a folder, then
// refusals and finally the logs. dir2/c.txt is there because its key begins with "dir" but not
// with "dir/", so a prefix compared without its slash would let it through.
TEST_F(ShareTest, CodeOpensThePrefixOnlyAndNoSecretReachesALog) {
  put("bkt", "dir/a.txt", "alpha");
  put("bkt", "dir/sub/b.txt", "beta");
  put("bkt", "dir2/c.txt", "gamma");
  put("bkt", "other.txt", "x");
  const std::string code = createShare("zek://bkt/dir/");
  // Fatal because the token is cut out of the code below: with no "?token=" found, npos + 7 wraps
  // to 6, and substr(6) of an empty string throws.
  ASSERT_FALSE(code.empty());
  struct stat st {};
  ASSERT_EQ(::stat(resultFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = code.substr(code.find("?token=") + 7);
  const std::string accessUrl = accessUrlOf(token, kAccess);
  EXPECT_TRUE(Contains(accessUrl, "prefix=dir%2F") && Contains(accessUrl, "Policy=") &&
              Contains(accessUrl, "Signature="))
      << accessUrl;

  writeReaderConfig();
  // Every form of the code lists the same prefix, never what lies outside it.
  for (const std::string& form : {code, token, "token=" + token, "file://" + resultFile()}) {
    RunResult ls = zek({"share-ls", form, "-ac=" + kAccess, "-s"});
    EXPECT_EQ(ls.exitCode, 0) << ls.out;
    EXPECT_TRUE(Contains(ls.out, "zek://bkt/dir/a.txt") && Contains(ls.out, "zek://bkt/dir/sub/b.txt"))
        << ls.out;
    EXPECT_FALSE(Contains(ls.out, "dir2/c.txt") || Contains(ls.out, "other.txt")) << ls.out;
    EXPECT_EQ(CountLines(ls.out, "The authorized prefix is [dir/]"), 2) << ls.out;
  }

  RunResult one = zek({"share-cp", code, local("one") + "/", "-key=dir/sub/b.txt", "-ac=" + kAccess});
  EXPECT_EQ(one.exitCode, 0) << one.out;
  EXPECT_EQ(ReadFile(local("one/b.txt")), "beta");

  RunResult all = zek({"share-cp", code, local("all"), "-r", "-f", "-ac=" + kAccess});
  EXPECT_EQ(all.exitCode, 0) << all.out;
  EXPECT_EQ(tree(local("all")),
            (std::map<std::string, std::string>{{"dir/a.txt", "alpha"}, {"dir/sub/b.txt", "beta"}}));

  // -flat drops the folders leading to the key, so dir/sub/b.txt arrives as b.txt; a.txt stays out
  // because it is not under dir/sub.
  RunResult flat =
      zek({"share-cp", code, local("flat"), "-r", "-f", "-flat", "-key=dir/sub", "-ac=" + kAccess});
  EXPECT_EQ(flat.exitCode, 0) << flat.out;
  EXPECT_EQ(tree(local("flat")), (std::map<std::string, std::string>{{"b.txt", "beta"}}));

  // The cases fail at different points: a key prefix outside the share, a code of the right length
  // that gives the wrong key, a code of five characters, and a token that decodes to three bytes,
  // which is no whole AES block. The wrong code and the broken token get the same message.
  expectRefused(
      "share-ls",
      {{{code, "-ac=" + kAccess, "-prefix=dir2/"}, "Invalid prefix [dir2/], must start with [dir/]"},
       {{code, "-ac=Qz7kP3"}, "Error: Invalid authorization code or access code"},
       {{code, "-ac=Qz7kP"}, "Invalid access code, the length [5] does not equal to 6"},
       {{"token=AAAA", "-ac=" + kAccess}, "Error: Invalid authorization code or access code"}});
  expectRefused("share-cp", {{{code, local("x"), "-key=other.txt", "-ac=" + kAccess},
                              "Invalid key [other.txt], must start with [dir/]"},
                             {{code, local("x"), "-key=dir/a.txt", "-ac=Qz7kP3"},
                              "Error: Invalid authorization code or access code"}});

  // The access code asked for instead of given.
  RunResult asked = zekWithInput({"share-ls", code, "-s"}, kAccess + "\n");
  EXPECT_EQ(asked.exitCode, 0) << asked.out;
  EXPECT_TRUE(Contains(asked.out, "zek://bkt/dir/a.txt")) << asked.out;

  // Read after all the commands above, so it covers their combined output at DEBUG level. The two
  // lines expected first prove that signed requests were logged at all; without them the search
  // for secrets could pass on an empty log.
  const std::string logged = logs();
  // The signed requests are logged, as scheme://host/path only.
  EXPECT_TRUE(Contains(logged, "with signedUrl http://127.0.0.1:")) << logged;
  EXPECT_TRUE(Contains(logged, "The access url from authorization code and access code is [http")) << logged;
  for (const std::string& secret : {std::string("Signature="), std::string("Policy="),
                                    std::string("AWSAccessKeyId="), kAccess, kKeyPrefix, kIv, token}) {
    // Shows the secret that was found and not the log, which would be long.
    EXPECT_FALSE(Contains(logged, secret)) << secret;
  }
}

TEST_F(ShareTest, ListingStopsAtTheLimitWithItsNextMarker) {
  for (const char* k : {"p/1", "p/2", "p/3"}) put("bkt", k, "v");
  const std::string code = createShare("zek://bkt/p/");
  writeReaderConfig();
  RunResult r = zek({"share-ls", code, "-ac=" + kAccess, "-s", "-limit=2"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "zek://bkt/p/2\n\nNext marker: p/2\nFolder number: 0\nFile number: 2\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "p/3") || Contains(r.out, "Total size")) << r.out;
  int pages = 0;
  // Each matching journal entry adds one. A single request for two keys has to be enough: the
  // marker p/2 is the last key listed, and no further page is asked for to learn whether p/3
  // exists.
  for (const auto& rec : emu_.Journal()) pages += rec.method == "GET" && Contains(rec.target, "max-keys=2");
  EXPECT_EQ(pages, 1);
}

// A limit above one page goes on in pages of a thousand, the last one asking
// for what is left, and ends where ls ends with the same limit.
TEST_F(ShareTest, LimitOverSeveralPagesListsAsManyAsLs) {
  // 2101 objects make two full pages and a third of 101. Four digits with leading zeros keep the
  // order of the keys the same as the order of the numbers, so the thousandth key is m/0999.
  for (int i = 0; i < 2101; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "m/%04d", i);
    put("bkt", key, "v");
  }
  const std::string code = createShare("zek://bkt/m/");
  struct Case {
    int64_t limit;
    int listed;
    std::string nextMarker;  // empty: none, and the total size is shown
    std::vector<std::string> pages;
  };
  // With limit 1001 the second page asks for the one key left. With 2500 the third asks for 500
  // and gets 101, so the listing ends below its limit, with no marker and the total size shown.
  // Limit 0 means no limit and asks for full pages to the end.
  const std::vector<Case> cases = {
      {1000, 1000, "m/0999", {"1000"}},           {1001, 1001, "m/1000", {"1000", "1"}},
      {2000, 2000, "m/1999", {"1000", "1000"}},   {2500, 2101, "", {"1000", "1000", "500"}},
      {3000, 2101, "", {"1000", "1000", "1000"}}, {0, 2101, "", {"1000", "1000", "1000"}},
  };
  // The listing part of an output: the object lines, the next marker and the
  // numbers (ls words its marker and size lines apart).
  auto listing = [](const std::string& out) {
    // Reduces a marker line to "marker " and the key after the first ": ", so that the two
    // commands can be compared line by line although their wording differs.
    std::vector<std::string> lines;
    for (const auto& line : assist::Split(out, "\n")) {
      if (line.starts_with("Next marker")) {
        lines.push_back("marker " + line.substr(line.find(": ") + 2));
      } else if (line.starts_with("zek://") || line.starts_with("File number:") ||
                 line.starts_with("Folder number:")) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string limit = "-limit=" + std::to_string(c.limit);
    // Each case switches the configuration twice, since ls needs the access keys and share-ls has
    // to run without them.
    writeConfig(shareSettings());
    RunResult ls = zek({"ls", "zek://bkt/m/", "-s", limit});
    ASSERT_EQ(ls.exitCode, 0) << ls.out;
    writeReaderConfig();
    // Cleared between the two commands so that the pages counted below come from share-ls alone.
    emu_.ClearJournal();
    RunResult shared = zek({"share-ls", code, "-ac=" + kAccess, "-s", limit});
    ASSERT_EQ(shared.exitCode, 0) << shared.out;
    const auto lines = listing(shared.out);
    EXPECT_EQ(lines, listing(ls.out));
    EXPECT_EQ(CountLines(shared.out, "zek://bkt/m/"), c.listed);
    EXPECT_TRUE(Contains(shared.out, "File number: " + std::to_string(c.listed) + "\n")) << shared.out;
    if (c.nextMarker.empty()) {
      EXPECT_FALSE(Contains(shared.out, "Next marker")) << shared.out;
      EXPECT_TRUE(Contains(shared.out, "Total size")) << shared.out;
    } else {
      EXPECT_TRUE(Contains(shared.out, "\nNext marker: " + c.nextMarker + "\n")) << shared.out;
      EXPECT_FALSE(Contains(shared.out, "Total size")) << shared.out;
    }
    std::vector<std::string> pages;
    static const std::regex kMaxKeys("max-keys=(\\d+)");
    for (const auto& rec : emu_.Journal()) {
      std::smatch m;
      if (rec.method == "GET" && std::regex_search(rec.target, m, kMaxKeys)) pages.push_back(m[1].str());
    }
    EXPECT_EQ(pages, c.pages);
  }
}

// On a path-style endpoint the bucket is in the path: the URLs shown for a
// share's objects and listings name it.
TEST_F(ShareTest, DisplayUrlsNameTheBucket) {
  put("bkt", "pre/dir/a.txt", "alpha");
  const std::string code = createShare("zek://bkt/pre/");
  writeReaderConfig();
  const std::string root = emu_.endpoint() + "/bkt";

  RunResult one = zek({"share-cp", code, local("one") + "/", "-key=pre/dir/a.txt", "-ac=" + kAccess});
  EXPECT_EQ(one.exitCode, 0) << one.out;
  EXPECT_TRUE(Contains(one.out, ", " + root + "/pre/dir/a.txt --> " + local("one/a.txt"))) << one.out;

  RunResult all = zek({"share-cp", code, local("all"), "-r", "-f", "-ac=" + kAccess});
  EXPECT_EQ(all.exitCode, 0) << all.out;
  EXPECT_TRUE(
      Contains(reportText("succeed"), ", " + root + "/pre/dir/a.txt --> " + local("all/pre/dir/a.txt")))
      << reportText("succeed");
  EXPECT_TRUE(Contains(logs(), "List objects through [" + root + "/?prefix=pre/] to download successfully"))
      << logs();

  // Added after the successful download, so that the same listing URL can be checked in the log of
  // a good run and in the output of a refused one.
  emu_.AddRule(R"({"method":"GET","bucket":"bkt","key":"","status":403,"code":"AccessDenied","times":-1})");
  RunResult refused = zek({"share-cp", code, local("refused"), "-r", "-f", "-ac=" + kAccess});
  EXPECT_NE(refused.exitCode, 0) << refused.out;
  EXPECT_TRUE(Contains(refused.out, "List objects through [" + root + "/?prefix=pre/] to download failed"))
      << refused.out;
}

// A listed size no object can have is a failed item of share-cp, as of
// cp -r: nothing is fetched or written for the key.
TEST_F(ShareTest, ImpossibleListedSizeIsAFailedItem) {
  put("bkt", "p/a", "hello");
  const std::string code = createShare("zek://bkt/p/");
  writeReaderConfig();
  // The bucket really holds the five bytes of "hello"; this reply replaces its listing and claims
  // a size of -1. The code is created before the rule is added, so the rule cannot affect its
  // creation.
  const std::string listing =
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>bkt</Name><Prefix>p/</Prefix>)"
      R"(<Marker></Marker><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated><Contents><Key>p/a</Key>)"
      R"(<LastModified>2026-01-01T00:00:00.000Z</LastModified><ETag>"5d41402abc4b2a76b9719d911017c592"</ETag>)"
      R"(<Size>-1</Size><StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>)";
  nlohmann::json rule = {{"method", "GET"},   {"bucket", "bkt"}, {"key", ""},
                         {"query", "prefix"}, {"times", -1},     {"reply_body", listing}};
  emu_.AddRule(rule.dump());
  // Drops the requests of the setup, because the last check demands that no request of any method
  // names p/a.
  emu_.ClearJournal();

  RunResult r = zek({"share-cp", code, local("out"), "-r", "-f", "-ac=" + kAccess});
  EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Failed count:       1")) << r.out;
  EXPECT_TRUE(Contains(reportText("failed"), "The listed size of key [p/a] is not a possible object size"))
      << reportText("failed");
  EXPECT_FALSE(std::filesystem::exists(local("out") + "/p/a"));
  for (const auto& req : emu_.Journal()) EXPECT_NE(req.key, "p/a") << req.method;
}

// The result file holds a secret: whatever stood at -dst, the code ends in a
// regular file that only its owner can read, written through a link, and
// never over anything but a regular file.
TEST_F(ShareTest, ResultFileIsPrivateWhateverStoodThere) {
  put("bkt", "s/a.txt", "a");
  // stat follows links, so a link reports the mode of its target. The mask 07777 keeps the set-id
  // and sticky bits in the comparison, not just the read, write and execute bits.
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // The files start as 0644 and 0666, set by chmod so that the umask has no say. Finding 0600
  // afterwards shows that existing files were narrowed too, not just new ones created privately.
  writeLocal("plain.txt", "old");
  ::chmod(local("plain.txt").c_str(), 0644);
  writeLocal("open.txt", "old");
  ::chmod(local("open.txt").c_str(), 0666);
  std::filesystem::create_symlink(local("open.txt"), local("link.txt"));
  std::filesystem::create_directories(local("folder"));
  std::filesystem::create_directory_symlink(local("folder"), local("folderlink"));
  // Nothing reads this FIFO, so an ordinary blocking open for writing would wait forever. The
  // command has to end with exit code 6 instead.
  ASSERT_EQ(::mkfifo(local("fifo").c_str(), 0644), 0);
  struct Case {
    std::string dst;
    int exitCode;
    // Empty when the command must fail. It differs from dst where a link is followed: link.txt
    // leads to open.txt, and folderlink to result.txt inside folder.
    std::string written;  // the regular file that gets the code
  };
  const std::vector<Case> cases = {
      {local("plain.txt"), 0, local("plain.txt")},
      {local("link.txt"), 0, local("open.txt")},
      {local("folderlink"), 0, local("folder/result.txt")},
      {local("fifo"), 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst);
    RunResult r = zek({"create-share", "zek://bkt/s/", "-ac=" + kAccess, "-vp=1h", "-dst=" + c.dst});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    if (c.written.empty()) {
      EXPECT_TRUE(Contains(r.out, "Error: Try to write result to [" + c.dst + "] failed")) << r.out;
      continue;
    }
    EXPECT_TRUE(Contains(r.out, "The result is generated to [")) << r.out;
    EXPECT_TRUE(ReadFile(c.written).starts_with("Authorization Code:\n")) << c.written;
    EXPECT_EQ(mode(c.written), 0600u);
  }
  // Replacing the destination by a rename would give the right content but turn the links or the
  // FIFO into plain files; they must still be what they were.
  EXPECT_TRUE(std::filesystem::is_symlink(local("link.txt")));
  EXPECT_TRUE(std::filesystem::is_symlink(local("folderlink")));
  EXPECT_TRUE(std::filesystem::is_fifo(local("fifo")));
}

// The same share on a virtual-host endpoint signed in the native style.
TEST_F(ShareTest, VirtualHostShare) {
  // Runs its own emulator with a host base, so the fixture's emu_ plays no part and both
  // configurations must name this one's endpoint.
  EmulatorOptions options = WithBuckets({"vbk"});
  options.extraArgs.insert(options.extraArgs.end(), {"--host-base", "zek.localhost"});
  Emulator vh(options);
  ASSERT_EQ(vh.Raw("PUT", "/vbk/d/a b.txt", {}, "spaced").status, 200);
  auto values = shareSettings();
  values["endpoint"] = "http://zek.localhost:" + std::to_string(vh.port());
  writeConfig(values);
  RunResult created = zek({"create-share", "zek://vbk/d/", "-ac=" + kAccess});
  ASSERT_EQ(created.exitCode, 0) << created.out;
  // Without -dst the code is printed. This string runs on to the end of the output, so the token
  // is cut from behind "?token=", 7 characters long, up to the first line break.
  const std::string code = created.out.substr(created.out.find("https://share.test.invalid/?token="));
  const std::string token = code.substr(code.find("?token=") + 7, code.find('\n') - code.find("?token=") - 7);
  // The bucket must stand in the host name here, in front of the host base, and not in the path as
  // with the fixture's endpoint.
  EXPECT_TRUE(Contains(accessUrlOf(token, kAccess), "://vbk.zek.localhost:")) << accessUrlOf(token, kAccess);
  writeReaderConfig({{"endpoint", "http://zek.localhost:" + std::to_string(vh.port())}});
  RunResult got = zek({"share-cp", token, local("v") + "/", "-key=d/a b.txt", "-ac=" + kAccess});
  EXPECT_EQ(got.exitCode, 0) << got.out;
  EXPECT_EQ(ReadFile(local("v/a b.txt")), "spaced");
}

// Keys come from the bucket's owner, so a reader's files may land nowhere but under the target.
// Below deep/target the key dir/../../evil.txt would resolve to deep/evil.txt, which is why the
// target is nested and the whole of deep is compared.
TEST_F(ShareTest, ReadersNeverWriteOutsideTheTargetFolder) {
  put("bkt", "dir/ok.txt", "fine");
  put("bkt", "dir/../../evil.txt", "evil");
  put("bkt", "dir/./dot.txt", "dot");
  // Makes sure the store kept the key as given. Had it been normalised on the way in, the download
  // would have nothing to refuse and the test would prove nothing.
  ASSERT_EQ(keys("bkt", "dir/").count("dir/../../evil.txt"), 1u);
  const std::string code = createShare("zek://bkt/dir/");
  writeReaderConfig();
  std::filesystem::create_directories(local("deep/target"));
  RunResult all = zek({"share-cp", code, local("deep/target"), "-r", "-f", "-ac=" + kAccess});
  EXPECT_EQ(all.exitCode, 8) << all.out;
  // The exact comparison also shows that dir/./dot.txt was not written, while the harmless key was
  // still downloaded despite the failures beside it.
  EXPECT_EQ(tree(local("deep")), (std::map<std::string, std::string>{{"target/dir/ok.txt", "fine"}}));
  EXPECT_FALSE(std::filesystem::exists(local("evil.txt")));
  EXPECT_TRUE(Contains(reportText("failed"), "Cannot download the specified key [dir/../../evil.txt]"));

  // A single key whose last element leaves the folder.
  put("bkt", "dir/..", "up");
  RunResult one = zek({"share-cp", code, local("deep/target") + "/", "-key=dir/..", "-ac=" + kAccess});
  EXPECT_EQ(one.exitCode, 3) << one.out;
  EXPECT_EQ(tree(local("deep")), (std::map<std::string, std::string>{{"target/dir/ok.txt", "fine"}}));
}

TEST_F(ShareTest, DownloadOfAPresignedUrlResumesAndNeverHarmsTheOldFile) {
  // 300 KiB in parts of 64 KiB gives five, the last of 44 KiB. The fixed seed makes the bytes the
  // same on each run, and their randomness lets a part written at the wrong offset show up in the
  // comparison.
  std::string content(300 * 1024, '\0');
  std::mt19937 gen(7);
  for (auto& c : content) c = static_cast<char>(gen());
  put("bkt", "big.bin", content);
  const std::string code = createShare("zek://bkt/big.bin");
  const std::string accessUrl = accessUrlOf(code.substr(code.find("?token=") + 7), kAccess);
  // The object's URL under the share's proof members.
  const std::string url =
      std::regex_replace(accessUrl, std::regex("/bkt\\?prefix=big\\.bin&"), "/bkt/big.bin?");
  // regex_replace returns its input unchanged when nothing matches, so equality would mean that
  // the URL still asks for a listing and not for the object.
  ASSERT_NE(url, accessUrl);

  // Without retries the first 500 ends the run, which leaves a known amount of work done.
  writeReaderConfig({{"maxRetryCount", "0"}});
  writeLocal("big.bin", "OLD");
  // The attribute GET and the first part pass; every later part fails.
  emu_.AddRule(R"({"method":"GET","key":"big.bin","attempt":3,"status":500,"times":-1})");
  // The threshold is below the object's size, which forces a download in parts, and -p=1 fetches
  // them one after another. The requests can then be counted: the first reads the attributes, the
  // second brings part one, and the third, for part two, fails.
  const std::vector<std::string> args = {"download",         url,        local("big.bin"),
                                         "-threshold=100KB", "-ps=64KB", "-p=1"};
  RunResult failed = zek(args);
  EXPECT_EQ(failed.exitCode, 6) << failed.out;
  EXPECT_EQ(ReadFile(local("big.bin")), "OLD");
  // The finished part stays in a temporary file beside the target, so the old file is untouched
  // until the resumed run completes. The same arguments are used again so that the second run can
  // pick up that file.
  int temps = 0;
  for (const auto& e : std::filesystem::directory_iterator(local("")))
    temps += e.path().string().ends_with(".zek.temp");
  EXPECT_EQ(temps, 1);

  emu_.ClearRules();
  emu_.ClearJournal();
  RunResult resumed = zek(args);
  EXPECT_EQ(resumed.exitCode, 0) << resumed.out;
  EXPECT_EQ(ReadFile(local("big.bin")), content);
  int ranged = 0;
  for (const auto& r : emu_.Journal())
    ranged += r.method == "GET" && r.key == "big.bin" && r.HasHeader("range");
  EXPECT_EQ(ranged, 4);  // five parts of 64 KiB, the first one kept
  for (const auto& e : std::filesystem::directory_iterator(local(""))) {
    EXPECT_FALSE(e.path().string().ends_with(".zek.temp")) << e.path();
  }
  for (const RunResult* r : {&failed, &resumed}) {
    EXPECT_FALSE(Contains(r->out, "Signature") || Contains(r->out, "Policy")) << r->out;
  }
  EXPECT_FALSE(Contains(logs(), "Signature="));
}

// A checkpoint path taken by a folder stops the download in parts; a URL
// names no bucket, so the message names the key alone.
TEST_F(ShareTest, CheckpointFolderMessageNamesABucketOnlyWhenThereIsOne) {
  put("bkt", "cp.bin", std::string(300 * 1024, 'x'));
  // Keeps the access keys, unlike the reader's configuration, since one of the two commands is a
  // cp from the bucket.
  writeConfig([] {
    auto values = shareSettings();
    values["maxRetryCount"] = "0";
    return values;
  }());
  const std::string checkpoints = box_.path(".zektool_checkpoint/download");
  const struct {
    const char* command;
    std::string source;
    std::string message;
  } cases[] = {
      {"download", emu_.endpoint() + "/bkt/cp.bin",
       "Checkpoint file for downloading [bkt/cp.bin] is a folder"},
      {"cp", "zek://bkt/cp.bin", "Checkpoint file for downloading [bkt]-[cp.bin] is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Starts each command without old checkpoints, so that the one .txt file found below belongs
    // to the run just made.
    std::filesystem::remove_all(checkpoints);
    const std::vector<std::string> args = {c.command,          c.source,   local("cp.bin"),
                                           "-threshold=100KB", "-ps=64KB", "-p=1"};
    // A run cut short leaves its checkpoint, whose path then becomes a folder.
    emu_.ClearRules();
    emu_.AddRule(R"({"method":"GET","key":"cp.bin","attempt":3,"status":500,"times":-1})");
    ASSERT_NE(zek(args).exitCode, 0);
    std::vector<std::filesystem::path> named;
    // The checkpoint's name is looked up on disk rather than computed here, so the test does not
    // depend on how the tool names it.
    for (const auto& e : std::filesystem::directory_iterator(checkpoints))
      if (e.path().extension() == ".txt") named.push_back(e.path());
    ASSERT_EQ(named.size(), 1u);
    std::filesystem::remove(named[0]);
    // The folder takes the exact path the next run will look for, which works because that run
    // repeats the same arguments.
    std::filesystem::create_directory(named[0]);
    emu_.ClearRules();

    RunResult r = zek(args);
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
  }
}

TEST_F(ShareTest, DownloadNamesTheFileInAFolder) {
  put("bkt", "d/file.txt", "hello");
  writeReaderConfig();
  // A public object's plain URL; the folder does not exist yet.
  RunResult r = zek({"download", emu_.endpoint() + "/bkt/d/file.txt", local("out") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(local("out/file.txt")), "hello");
  // A refused URL leaves the file there as it was.
  RunResult refused =
      zek({"download", emu_.endpoint() + "/bkt/d/file.txt?AWSAccessKeyId=AK&Expires=4102444800&Signature=bad",
           local("out/file.txt")});
  EXPECT_EQ(refused.exitCode, 6) << refused.out;
  EXPECT_TRUE(Contains(refused.out, "status [403]")) << refused.out;
  // The whole query is left out of the message, as not even a question mark remains.
  EXPECT_FALSE(Contains(refused.out, "Signature=") || Contains(refused.out, "?")) << refused.out;
  EXPECT_EQ(ReadFile(local("out/file.txt")), "hello");
  // With the target missing, the command is refused as a usage error, exit code 3, and says so
  // once.
  RunResult one = zek({"download", emu_.endpoint() + "/bkt/d/file.txt"});
  EXPECT_EQ(one.exitCode, 3);
  EXPECT_EQ(CountLines(one.out, "Error: Invalid args, please refer to help doc"), 1) << one.out;
}

// A code is made only where the bucket's service version allows it;
// versions compare as dotted numbers.
TEST_F(ShareTest, ServiceVersionGateComparesNumbers) {
  // "10.0" sorts before "3.0" as text, so it passes only when compared as numbers. 3.0 and 2.9
  // stand on either side of the limit, and an empty version counts as not allowed.
  const std::pair<const char*, bool> gates[] = {{"10.0", true}, {"3.0", true}, {"2.9", false}, {"", false}};
  for (const auto& [version, allowed] : gates) {
    SCOPED_TRACE(version);
    EmulatorOptions options = WithBuckets({"bkt"});
    options.extraArgs.insert(options.extraArgs.end(), {"--bucket-version", version});
    Emulator emu(options);
    // Each version has its own emulator, so the configuration must be rewritten to point at the
    // new endpoint before the command runs.
    writeConfig({{"endpoint", emu.endpoint()}});
    RunResult r = zek({"create-share", "zek://bkt/p/", "-ac=" + kAccess, "-vp=1h"});
    if (allowed) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(Contains(r.out, "token=")) << r.out;
    } else {
      EXPECT_NE(r.exitCode, 0) << r.out;
      EXPECT_TRUE(
          Contains(r.out, "Error: Bucket [bkt] cannot support to create authorization code for sharing"))
          << r.out;
    }
  }
}

}  // namespace
}  // namespace e2e
