// Trials of the configuration store under kills and races: `config -i -k`
// runs of the real binary are killed (SIGKILL) or interrupted (SIGINT) at
// random moments, or run two at a time; afterwards `version` must work and
// the stored credentials must be one whole pair that a run set.
//
// `make test` runs a short trial; ZEKTOOL_TRIALS=<n> (see `make
// reliability-frame`) runs n kills, n interrupts and n/2 concurrent pairs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "assist/strings.h"
#include "command/config_file.h"
#include "command/test_util.h"
#include "support/sandbox.h"

namespace command {
namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

int trialCount() {
  const char* text = std::getenv("ZEKTOOL_TRIALS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 6;
}

// The credentials stored in a snapshot of the home folder, as a later run
// would load them.
std::pair<std::string, std::string> storedPair(const std::string& folder) {
  EXPECT_FALSE(openConfigStore(folder + "/.zektoolconfig"));
  auto loaded = readConfigFile();
  std::pair<std::string, std::string> pair;
  if (loaded.ok()) pair = {loaded->at("ak"), loaded->at("sk")};
  EXPECT_TRUE(loaded.ok()) << folder << ": " << loaded.error().Text();
  EXPECT_TRUE(takeConfigWarnings().empty()) << folder;  // nothing was taken as plain text
  resetConfigStore();
  return pair;
}

class ConfigTrialTest : public testing::Test {
 protected:
  // Runs `body` in the sandbox after a first run stored the pair A0/S0.
  // `body` sees ZEKTOOL, HOME_DIR and SNAP (a folder for snapshots) and the
  // helper `snap <name>` that copies the file and key components there.
  RunResult trial(const std::string& body, const std::map<std::string, std::string>& env) {
    const std::string script =
        "set -u; "
        "snap() { mkdir -p \"$SNAP/$1\" && cp -a \"$HOME_DIR/.zektoolconfig\" \"$HOME_DIR/.zektoolAppData\" "
        "\"$SNAP/$1/\"; }; "
        "leftovers() { ls -a \"$HOME_DIR\" \"$HOME_DIR/.zektoolAppData\" | grep -c -e '\\.tmp' -e "
        "'\\.staged-'; }; "
        "\"$ZEKTOOL\" config -i=A0 -k=S0 -e=http://127.0.0.1:1 >/dev/null || exit 70; " +
        body;
    RunOptions ro;
    ro.env = env;
    ro.env["ZEKTOOL"] = ZEKTOOL_BIN;
    ro.env["HOME_DIR"] = box_.home();
    ro.env["SNAP"] = box_.path("snap");
    ro.timeoutSeconds = 900;
    return box_.Run("sh", {"-c", script}, ro);
  }

  // Kills `config -i=A<i> -k=S<i>` with `signal` at random moments, spread
  // over the length of a whole run.
  void killTrial(const std::string& signal, bool interruptCleansUp) {
    const int n = trialCount();
    std::mt19937 random(std::random_device{}());
    std::string fractions;
    for (int i = 0; i < n; ++i) fractions += std::to_string(random() % 1200) + " ";
    const std::string body =
        "t0=$(date +%s%N); for k in 1 2 3; do \"$ZEKTOOL\" config -i=A0 -k=S0 >/dev/null || exit 71; done; "
        "t1=$(date +%s%N); d=$(( (t1 - t0) / 3000 )); "  // microseconds per run
        "set -m; i=1; for f in $FRACTIONS; do "
        "  \"$ZEKTOOL\" config -i=A$i -k=S$i >/dev/null 2>&1 & pid=$!; "
        "  us=$(( d * f / 1000 )); sleep $(printf '%d.%06d' $((us / 1000000)) $((us % 1000000))); "
        "  kill -$SIG $pid 2>/dev/null; wait $pid; echo \"trial $i code $? leftovers $(leftovers)\"; "
        "  \"$ZEKTOOL\" version >/dev/null 2>&1; echo \"trial $i version $? leftovers $(leftovers)\"; "
        "  snap $i; i=$((i + 1)); "
        "done";
    RunResult r = trial(body, {{"FRACTIONS", fractions}, {"SIG", signal}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    int prev = 0;
    for (int i = 1; i <= n; ++i) {
      const std::string tag = "trial " + std::to_string(i) + " ";
      const size_t code = r.out.find(tag + "code ");
      ASSERT_NE(code, std::string::npos) << r.out;
      if (interruptCleansUp) {
        // An interrupt leaves no temporary file behind.
        const std::string line = r.out.substr(code, r.out.find('\n', code) - code);
        EXPECT_TRUE(assist::HasSuffix(line, " leftovers 0")) << line;
      }
      EXPECT_NE(r.out.find(tag + "version 0 leftovers 0\n"), std::string::npos) << tag << r.out;
      const auto [ak, sk] = storedPair(box_.path("snap/" + std::to_string(i)));
      const std::string was = std::to_string(prev), now = std::to_string(i);
      const bool old = ak == "A" + was && sk == "S" + was;
      const bool fresh = ak == "A" + now && sk == "S" + now;
      EXPECT_TRUE(old || fresh) << tag << ": " << ak << "/" << sk;
      if (fresh) prev = i;
    }
  }

  Sandbox box_;
};

TEST_F(ConfigTrialTest, KilledRunsLeaveTheOldOrTheNewPair) {
  killTrial("KILL", false);
}

TEST_F(ConfigTrialTest, InterruptedRunsLeaveTheOldOrTheNewPairAndNoTemporaryFile) {
  killTrial("INT", true);
}

TEST_F(ConfigTrialTest, ConcurrentRunsEndWithOneWholePair) {
  const int pairs = std::max(trialCount() / 2, 5);
  const std::string body =
      "j=1; while [ $j -le $PAIRS ]; do "
      "  \"$ZEKTOOL\" config -i=X$j -k=Y$j >/dev/null 2>&1 & p1=$!; "
      "  \"$ZEKTOOL\" config -i=U$j -k=V$j >/dev/null 2>&1 & p2=$!; "
      "  wait $p1; c1=$?; wait $p2; c2=$?; "
      "  \"$ZEKTOOL\" version >/dev/null 2>&1; echo \"pair $j codes $c1 $c2 $?\"; snap $j; j=$((j + 1)); "
      "done";
  RunResult r = trial(body, {{"PAIRS", std::to_string(pairs)}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (int j = 1; j <= pairs; ++j) {
    const std::string n = std::to_string(j);
    EXPECT_NE(r.out.find("pair " + n + " codes 0 0 0\n"), std::string::npos) << r.out;
    const auto [ak, sk] = storedPair(box_.path("snap/" + n));
    EXPECT_TRUE((ak == "X" + n && sk == "Y" + n) || (ak == "U" + n && sk == "V" + n))
        << n << ": " << ak << "/" << sk;
  }
}

// A nearly full disk, freed a little more at each step: every `config -i -k`
// that fails leaves the pair before it, every one that succeeds its own.
// The file is larger than the key components, so some steps have room for
// the components but not for the file.
TEST_F(ConfigTrialTest, ANearlyFullDiskLeavesTheOldOrTheNewPair) {
  testsupport::TempDir snaps;
  const std::string script =
      "set -u; mount -t tmpfs -o size=256k tmpfs \"$HOME_DIR\" && cd \"$HOME_DIR\" || exit 71; "
      "\"$ZEKTOOL\" config -i=A0 -k=S0 -e=http://127.0.0.1:1 >/dev/null || exit 70; "
      // A file larger than the key components needs room of its own.
      "printf '# %020000d\\n' 0 >> .zektoolconfig; dd if=/dev/zero of=fill bs=4096 >/dev/null 2>&1; "
      "k=1; while [ $k -le 20 ]; do "
      "  \"$ZEKTOOL\" config -i=A$k -k=S$k >/dev/null 2>&1; c=$?; "
      "  \"$ZEKTOOL\" version >/dev/null 2>&1; echo \"level $k config $c version $?\"; "
      "  mkdir -p \"$SNAP/$k\" && cp -a .zektoolconfig .zektoolAppData \"$SNAP/$k/\" || exit 72; "
      "  truncate -s -4096 fill; k=$((k + 1)); "
      "done";
  RunOptions ro;
  // 40 runs of the tool: under the thread sanitizer on a busy machine they
  // come near the default two minutes.
  ro.timeoutSeconds = 600;
  ro.env["ZEKTOOL"] = ZEKTOOL_BIN;
  ro.env["HOME_DIR"] = box_.home();
  ro.env["SNAP"] = snaps.path();
  RunResult r = box_.Run("sh", {"-c", script}, ro);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  int prev = 0;
  int failed = 0;
  for (int k = 1; k <= 20; ++k) {
    const std::string level = "level " + std::to_string(k) + " config ";
    const size_t at = r.out.find(level);
    ASSERT_NE(at, std::string::npos) << r.out;
    const bool ok = r.out.compare(at + level.size(), 2, "0 ") == 0;
    failed += ok ? 0 : 1;
    EXPECT_NE(r.out.find(level + (ok ? "0" : "6") + " version 0\n"), std::string::npos) << r.out;
    const auto [ak, sk] = storedPair(snaps / std::to_string(k));
    const std::string want = std::to_string(ok ? k : prev);
    EXPECT_EQ(ak + "/" + sk, "A" + want + "/S" + want) << level;
    if (ok) prev = k;
  }
  EXPECT_GT(failed, 0) << "the disk never ran full: " << r.out;
  EXPECT_GT(prev, 0) << "the disk never had room: " << r.out;
}

}  // namespace
}  // namespace command
