// Uploads whose source file is cut short while it is sent: the request ends
// at once as a changed source, never waits for the stall time-out, and
// leaves no object behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/wait.h"
#include "transfer_e2e.h"

namespace e2e {
namespace {

class CutShortTest : public TransferE2E {
 protected:
  // The requests of that method for the key; the journal books a request
  // that the client abandoned once the server is done with it, so this waits
  // for the first one.
  int requestsFor(const std::string& key, const std::string& method) {
    int n = 0;
    testsupport::WaitFor(
        [&] {
          n = 0;
          for (const auto& r : emu_.Journal()) n += r.key == key && r.method == method ? 1 : 0;
          return n > 0;
        },
        {.within = std::chrono::seconds(30), .every = std::chrono::milliseconds(10)});
    return n;
  }
};

TEST_F(CutShortTest, SourceCutShortDuringTheRequestFailsAtOnceAsChanged) {
  // A short stall time-out: a request left waiting for the rest of its body
  // would end with it; the default retries stay.
  writeConfig({{"socketTimeout", "30"}});
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* rule;  // holds the request whose body is cut
    int exitCode;
  } cases[] = {
      {"single PUT", {}, R"({"method":"PUT","key":"single.bin","stall_after":65536,"stall_ms":3000})", 6},
      {"part upload",
       {"-threshold=1048576", "-ps=16777216", "-p=1"},
       R"({"method":"PUT","key":"part.bin","part":1,"stall_after":65536,"stall_ms":3000})",
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.name == std::string("single PUT") ? "single.bin" : "part.bin";
    // Larger than the socket buffers can take in while the request is held.
    writeLocal(key, std::string(36 << 20, 'c'));
    emu_.ClearJournal();
    const int64_t rule = emu_.AddRule(c.rule);
    std::vector<std::string> args = {"cp", local(key), "zek://bkt/" + key};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r;
    std::thread run([&] { r = zek(args); });
    const bool held = emu_.WaitRuleSeen(rule);  // its body is then flowing
    // The file shrinks while its bytes are on their way.
    EXPECT_EQ(::truncate(local(key).c_str(), 1 << 20), 0);
    run.join();
    ASSERT_TRUE(held) << "the request never arrived\n" << r.out;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_TRUE(Contains(r.out, "Source file [" + local(key) + "] changed")) << r.out;
    EXPECT_FALSE(Contains(r.out, "too slow")) << r.out;
    EXPECT_FALSE(Contains(r.out, "timeout")) << r.out;
    // The cut request is not sent again, and nothing is stored.
    EXPECT_EQ(requestsFor(key, "PUT"), 1);
    EXPECT_EQ(status("bkt", key), 404);
    EXPECT_FALSE(Contains(emu_.Uploads(), key)) << emu_.Uploads();
    emu_.ClearRules();
  }
}

}  // namespace
}  // namespace e2e
