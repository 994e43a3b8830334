// cat and hash run as a user runs them. cat against the emulator on both
// signing styles, and against a stand-in server whose replies carry no
// length (chunked); hash on local files with known digests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "styles_e2e.h"
#include "support/https_server.h"

namespace e2e {
namespace {

// 10 * 1024 * 1024 bytes, the largest object cat prints. The limit is inclusive: 10485760 bytes
// pass and 10485761, the number in the error text, is the first size refused.
constexpr size_t kLimit = 10485760;

// Adds nothing to StyleE2E; the separate name lets the suite be instantiated below, so that each
// test here runs once per entry of kStyles.
class CatTest : public StyleE2E {};

TEST_P(CatTest, PrintsUpToTenMebibytes) {
  makeBucket("cbk");
  // One of each byte value, so a stop at NUL, a line end conversion or a text decoding on the way
  // out would change the result.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  put("cbk", "bin", binary);
  put("cbk", "empty", "");
  put("cbk", "limit", std::string(kLimit, 'a'));
  put("cbk", "over", std::string(kLimit + 1, 'b'));

  auto r = zek({"cat", "zek://cbk/bin"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, binary + "\n") << "byte for byte, one newline after";
  r = zek({"cat", "zek://cbk/empty"});
  EXPECT_EQ(r.out, "\n");
  r = zek({"cat", "zek://cbk/limit"});
  EXPECT_EQ(r.exitCode, 0);
  // The extra byte is the newline cat puts after the content: 10485760 + 1.
  EXPECT_EQ(r.out.size(), kLimit + 1);
  r = zek({"cat", "zek://cbk/over"});
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.out, "Error: The file size [10485761] is too large, the supported maximum size is 10MB\n");

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  // Code 3 goes with arguments refused as they stand, 6 with an error from the service. The texts
  // are looked for inside the output, so an entry may stop early; for the one-letter bucket name
  // only the "Error: " prefix and the code are checked.
  const std::vector<Case> cases = {
      {{"zek://cbk/missing"}, 6, "Error: Status [404], error code [NoSuchKey]"},
      {{"zek://cbk"}, 3, "Error: The key is not specified\n"},
      {{"zek://cbk/"}, 3, "Error: The key is not specified\n"},
      {{"zek://cbk/bin", "-payer=x"}, 3, "Error: Invalid payer [x], possible values are:[requester]\n"},
      {{"zek://cbk/bin", "more"}, 3, "Error: Invalid args"},
      {{"zek://c/k"}, 3, "Error: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = zek(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, CatTest, testing::ValuesIn(kStyles), StyleName);

// A reply without a length header: the limit holds for the bytes read.
TEST(CatChunkedTest, TheLimitHoldsForTheBytesThatArrive) {
  testsupport::HttpsServer server(nullptr);
  // Builds a handler that streams total bytes of 'z' without announcing a length. Both lambdas
  // capture total by value, because they run after this call has returned.
  const auto chunked = [](size_t total) {
    return [total](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [total](size_t offset, httplib::DataSink& sink) {
        // offset is the number of bytes already sent. Once it reaches total, done() ends the
        // chunked body; without it the client would go on waiting for more.
        if (offset >= total) {
          sink.done();
          return true;
        }
        // Pieces are at most 1 MiB, so /cbk/fits goes out in 10 and /cbk/huge would take 40. The
        // last piece is cut to what remains.
        const std::string piece(std::min<size_t>(total - offset, 1 << 20), 'z');
        return sink.write(piece.data(), piece.size());
      });
    };
  };
  server.Handle("/cbk/fits", chunked(kLimit));
  server.Handle("/cbk/huge", chunked(4 * kLimit));
  testsupport::Sandbox box;
  // Run once before the config is edited, so the settings not replaced below keep the values the
  // file already has.
  box.Zektool({"version"});
  std::string config;
  for (const auto& line : assist::Split(testsupport::ReadFile(box.path(".zektoolconfig")), "\n")) {
    // The name is the text before '='; on a line without one, find gives npos and substr takes the
    // whole line. The four names set again below are dropped here, so each ends up in the file
    // once.
    const std::string name = line.substr(0, line.find('='));
    if (line.empty() || name == "endpoint" || name == "ak" || name == "sk" || name == "maxRetryCount")
      continue;
    config += line + "\n";
  }
  config += "endpoint=" + server.url("") + "\nak=AK\nsk=SK\nmaxRetryCount=0\n";
  testsupport::WriteFile(box.path(".zektoolconfig"), config);

  auto r = box.Zektool({"cat", "zek://cbk/fits"});
  EXPECT_EQ(r.exitCode, 0) << r.out.substr(0, 200);
  EXPECT_EQ(r.out.size(), kLimit + 1);
  // The body would be 41943040 bytes, yet the message gives 10485761: the count stops at the first
  // byte past the limit, not at the end of the reply.
  r = box.Zektool({"cat", "zek://cbk/huge"});
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_EQ(r.out, "Error: The file size [10485761] is too large, the supported maximum size is 10MB\n");
}

// ---- hash ----------------------------------------------------------------------

TEST(HashTest, DigestsOfKnownInputs) {
  testsupport::Sandbox box;
  const std::string dir = box.path("h");
  std::filesystem::create_directories(dir + "/folder");
  testsupport::WriteFile(dir + "/empty", "");
  testsupport::WriteFile(dir + "/check", "123456789");
  testsupport::WriteFile(dir + "/fox", "The quick brown fox jumps over the lazy dog");
  // The link targets are relative, so they resolve from the folder the link is in. loop1 and loop2
  // name each other and can't be resolved to a file, which must end as an error and not as a hang.
  ASSERT_EQ(::symlink("check", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("folder", (dir + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", (dir + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (dir + "/loop2").c_str()), 0);
  testsupport::RunOptions options;
  // Lets the cases use bare names, while the folder errors are still expected to show the full
  // path.
  options.cwd = dir;

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  // The base64 line encodes the 16 raw digest bytes, not the hex text, hence 24 characters. The
  // checksum of "123456789" appears three times: with the option after the name, with it before,
  // and through a link. All must agree.
  const std::vector<Case> cases = {
      {{"empty"},
       0,
       "hex_md5:            d41d8cd98f00b204e9800998ecf8427e\nbase64_md5:         "
       "1B2M2Y8AsgTpgAmY7PhCfg==\n"},
      {{"empty", "-type=crc64"}, 0, "crc64_ecma:         0\n"},
      {{"check", "-type=crc64"}, 0, "crc64_ecma:         11051210869376104954\n"},
      {{"-type=crc64", "check"}, 0, "crc64_ecma:         11051210869376104954\n"},
      {{"fox"},
       0,
       "hex_md5:            9e107d9d372bb6826bd81d3542a419d6\nbase64_md5:         "
       "nhB9nTcrtoJr2B01QqQZ1g==\n"},
      {{"link", "-type=crc64"}, 0, "crc64_ecma:         11051210869376104954\n"},
      {{"folder"}, 3, "Error: The file url [" + dir + "/folder] is a folder, not a valid file\n"},
      {{"dirlink"}, 3, "Error: The file url [" + dir + "/dirlink] is a folder, not a valid file\n"},
      {{"loop1"}, 1, "Error: "},
      {{"missing", "-type=sha1"}, 1, "Error: "},
      {{"check", "-type=MD5"}, 3, "Error: Invalid type [MD5], possible values are:[md5|crc64]\n"},
      {{"check", "extra"}, 3, "Error: Invalid args"},
      {{}, 3, "Error: Invalid args, please refer to help doc\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"hash"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = box.Zektool(args, options);
    EXPECT_EQ(r.exitCode, c.exitCode) << assist::Join(c.args, " ") << "\n" << r.out;
    // Expected text that starts with "Error: " and has no final newline is a fragment, such as
    // "Error: Invalid args", and is only searched for. Anything else must equal the whole output,
    // so a stray extra line fails the test.
    if (c.out.rfind("Error: ", 0) == 0 && c.out.back() != '\n') {
      EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << assist::Join(c.args, " ");
    }
  }
}

}  // namespace
}  // namespace e2e
