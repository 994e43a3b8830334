// Trials of `cp` on objects in many parts: the tool is killed with SIGKILL at
// random moments of an upload, a download, a server-side copy and a
// cross-endpoint copy, or meets injected server faults, and is run again.
// After every kill the target is the old good one or the whole new one;
// after the last run the result is byte-identical to the source, and no
// multipart upload, temporary file or checkpoint file is left.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "trial.h"

namespace reliability {
namespace {

class CpTrial : public TrialFixture, public testing::WithParamInterface<Kind> {
 protected:
  Kind kind() const { return GetParam(); }

  // Lays out a new source of `content` and an old good target, and returns
  // the command line of the transfer.
  std::vector<std::string> prepare(const std::string& content, const std::string& oldTarget) {
    const std::vector<std::string> parts = {"-ps=" + std::to_string(kPartSize),
                                            "-threshold=" + std::to_string(kPartSize), "-p=3"};
    std::vector<std::string> args;
    switch (kind()) {
      case Kind::Upload:
        writeLocal("src.bin", content);
        put("dst", "obj", oldTarget);
        args = {"cp", local("src.bin"), "zek://dst/obj"};
        break;
      case Kind::Download:
        put("bkt", "obj", content);
        writeLocal("out.bin", oldTarget);
        args = {"cp", "zek://bkt/obj", local("out.bin")};
        break;
      case Kind::Copy:
        put("bkt", "obj", content);
        put("dst", "obj", oldTarget);
        args = {"cp", "zek://bkt/obj", "zek://dst/obj"};
        break;
      case Kind::CrossEndpointCopy:
        put("far", "obj", content, &far());
        put("dst", "obj", oldTarget);
        args = {"cp", "zek://far/obj", "zek://dst/obj", "-crr"};
        break;
    }
    args.insert(args.end(), parts.begin(), parts.end());
    return args;
  }

  // The target as it stands; none when it is missing.
  std::optional<std::string> target() {
    if (kind() == Kind::Download) {
      if (!testsupport::FileExists(local("out.bin"))) return std::nullopt;
      return testsupport::ReadFile(local("out.bin"));
    }
    auto reply = emu_.Raw("GET", "/dst/obj");
    if (reply.status == 404) return std::nullopt;
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  // The multipart uploads the emulator still holds, as text; none: empty.
  // They are aborted once seen, so that each trial answers for its own.
  std::string uploadsLeft() {
    std::string out;
    for (const auto& upload : nlohmann::json::parse(emu_.Uploads())) {
      out += upload.dump();
      emu_.Raw("DELETE",
               fmt::format("/{}/{}?uploadId={}", upload["bucket"].get<std::string>(),
                           upload["key"].get<std::string>(), upload["upload_id"].get<std::string>()));
    }
    return out;
  }

  // The requests that carry parts, slowed a little so that kills land in
  // the middle of a transfer rather than around it.
  void slowParts() {
    const std::string delay = R"(,"delay_ms":12,"times":-1})";
    switch (kind()) {
      case Kind::Upload:
      case Kind::Copy:
        emu_.AddRule(R"({"method":"PUT","bucket":"dst")" + delay);
        break;
      case Kind::Download:
        emu_.AddRule(R"({"method":"GET","bucket":"bkt")" + delay);
        break;
      case Kind::CrossEndpointCopy:
        far().AddRule(R"({"method":"GET","bucket":"far")" + delay);
        emu_.AddRule(R"({"method":"PUT","bucket":"dst")" + delay);
        break;
    }
  }

  // The run that must finish the transfer, and the checks of its result.
  void finishAndCheck(const std::vector<std::string>& args, const std::string& content,
                      const std::string& what) {
    const RunResult last = zek(args);
    ASSERT_EQ(last.exitCode, 0) << what << "\n" << last.out << last.err;
    const auto got = target();
    ASSERT_TRUE(got.has_value()) << what;
    ASSERT_EQ(got->size(), content.size()) << what;
    ASSERT_TRUE(*got == content) << what << ": the result differs from the source";
    EXPECT_EQ(uploadsLeft(), "") << what;
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << what;
  }

  // After an interrupted or failed run: the old good target or the new one,
  // whole, never anything in between.
  void expectWholeTarget(const std::string& oldTarget, const std::string& content, const std::string& what) {
    const auto got = target();
    ASSERT_TRUE(got.has_value()) << what << ": the target is gone";
    EXPECT_TRUE(*got == oldTarget || *got == content)
        << what << ": the target holds " << got->size() << " bytes, neither the old " << oldTarget.size()
        << " nor the new " << content.size();
  }

  std::string newContent() { return randomContent(uniform(4 * kPartSize, 16 * kPartSize) + uniform(0, 999)); }
  std::string oldContent() { return "old good target " + std::to_string(uniform(0, 1 << 30)) + "\n"; }

  // The wall time of one whole transfer, the span the kills are drawn from.
  int64_t calibrate() {
    const std::string content = newContent();
    const auto args = prepare(content, oldContent());
    const auto start = std::chrono::steady_clock::now();
    finishAndCheck(args, content, "calibration");
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  }
};

TEST_P(CpTrial, KilledAtRandomMomentsAndResumed) {
  slowParts();
  int64_t span = calibrate();
  ASSERT_FALSE(HasFatalFailure());
  const int trials = trialCount();
  int kills = 0, ran = 0;
  for (int trial = 0; trial < trials && !HasFatalFailure(); ++trial, ++ran) {
    const std::string content = newContent();
    const std::string oldTarget = oldContent();
    const auto args = prepare(content, oldTarget);
    // One kill, sometimes a second one during the resumed run.
    const int rounds = uniform(0, 2) == 0 ? 2 : 1;
    for (int round = 0; round < rounds; ++round) {
      // The first kill falls inside the calibrated span; a resumed run is
      // shorter, so the second may come after its end.
      const int64_t at = uniform(0, round == 0 ? span * 9 / 10 : span);
      const KilledRun run = runKilled(args, at);
      kills += run.killed ? 1 : 0;
      // A calibration taken in a load spike makes a span longer than the
      // runs that follow: a whole first run that the kill missed is the
      // better measure of the span.
      if (!run.killed && round == 0 && run.elapsedMs > 0) span = std::min(span, run.elapsedMs);
      const std::string what = fmt::format("trial {} kill {} at {} ms", trial, round, at);
      expectWholeTarget(oldTarget, content, what);
      if (!run.killed) {
        EXPECT_EQ(run.result.exitCode, 0) << what << "\n" << run.result.out;
      }
    }
    finishAndCheck(args, content, fmt::format("trial {} (seed {})", trial, seed_));
  }
  std::printf("%s: %d trials, %d kills landed during a run (span %lld ms)\n", kindName(kind()), ran, kills,
              static_cast<long long>(span));
  // Most kills must hit a running transfer, or the trial shows nothing.
  if (!HasFatalFailure()) {
    EXPECT_GE(kills, std::max(1, ran / 3));
  }
}

// One injected fault of the server.
struct Fault {
  const char* name;
  bool getOnly;      // only for replies that carry object bytes (GET)
  std::string rule;  // the action fields of the rule
};

TEST_P(CpTrial, ServerFaultsNeverBookAFailedTransferAsDone) {
  const int trials = trialCount();
  int failedRuns = 0, doneRuns = 0, ran = 0;
  for (int trial = 0; trial < trials && !HasFatalFailure(); ++trial, ++ran) {
    const std::string content = newContent();
    const std::string oldTarget = oldContent();
    const auto args = prepare(content, oldTarget);

    // The requests that carry the object's bytes: GETs of the source for
    // downloads and cross-endpoint copies, PUTs of the parts otherwise.
    const bool gets = kind() == Kind::Download || kind() == Kind::CrossEndpointCopy;
    Emulator& faulty = kind() == Kind::CrossEndpointCopy ? far() : emu_;
    const std::string match =
        gets ? fmt::format(R"("method":"GET","bucket":"{}")", kind() == Kind::Download ? "bkt" : "far")
             : R"("method":"PUT","bucket":"dst")";
    const std::string flowOn = kind() == Kind::Copy ? R"(,"on":"response")" : "";
    const std::vector<Fault> faults = {
        {"5xx burst", false,
         fmt::format(R"("status":{},"times":{})", uniform(0, 1) ? 503 : 500, uniform(1, 6))},
        {"reset mid-body", false,
         fmt::format(R"("reset_after":{},"times":{}{})", uniform(1, kPartSize - 1), uniform(1, 3), flowOn)},
        {"stall", false,
         fmt::format(R"("stall_after":{},"stall_ms":{},"times":{}{})", uniform(0, kPartSize - 1),
                     uniform(50, 400), uniform(1, 3), flowOn)},
        {"short body", true,
         fmt::format(R"("short_body":{},"times":{})", uniform(0, kPartSize - 1), uniform(1, 3))},
        {"ignored range", true, fmt::format(R"("ignore_range":true,"times":{})", uniform(1, 3))},
    };
    std::string applied;
    for (int n = static_cast<int>(uniform(1, 2)); n > 0;) {
      const Fault& fault = faults[static_cast<size_t>(uniform(0, static_cast<int64_t>(faults.size()) - 1))];
      if (fault.getOnly && !gets) continue;
      faulty.AddRule(fmt::format(R"({{{},"attempt":{},{}}})", match, uniform(1, 8), fault.rule));
      applied += std::string(applied.empty() ? "" : " + ") + fault.name;
      --n;
    }
    const std::string what = fmt::format("trial {} ({}; seed {})", trial, applied, seed_);

    // A run under the faults, killed now and then.
    const KilledRun run = runKilled(args, uniform(0, 3) == 0 ? uniform(0, 800) : -1);
    if (!run.killed && run.result.exitCode == 0) {
      // Booked as done: it must be done.
      ++doneRuns;
      const auto got = target();
      ASSERT_TRUE(got.has_value() && *got == content)
          << what << ": a run that reported success left " << (got ? std::to_string(got->size()) : "no")
          << " bytes\n"
          << run.result.out;
      EXPECT_EQ(uploadsLeft(), "") << what;
      EXPECT_EQ(leftovers(), std::vector<std::string>()) << what;
    } else {
      ++failedRuns;
      expectWholeTarget(oldTarget, content, what);
    }
    faulty.ClearRules();
    finishAndCheck(args, content, what);
  }
  std::printf("%s: %d fault trials, %d runs done despite the faults, %d failed or killed\n", kindName(kind()),
              ran, doneRuns, failedRuns);
}

// The kinds that write their target through a multipart upload (a download
// has none).
class UploadingCpTrial : public CpTrial {};

// A checkpoint whose multipart upload the service no longer knows (a run
// killed after completing it, or an upload aborted by others) is dropped,
// and the transfer starts anew instead of failing on every later run.
TEST_P(UploadingCpTrial, ResumingAnUploadTheServiceNoLongerKnowsStartsAnew) {
  const std::string content = newContent();
  const auto args = prepare(content, oldContent());
  // The first run does every part, but its completion fails: the checkpoint
  // stays with every part done.
  emu_.AddRule(R"({"method":"POST","bucket":"dst","query":"uploadId","status":500,"times":-1})");
  const RunResult first = zek(args);
  ASSERT_NE(first.exitCode, 0) << first.out;
  emu_.ClearRules();
  const auto uploads = nlohmann::json::parse(emu_.Uploads());
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  ASSERT_EQ(emu_.Raw("DELETE", "/dst/obj?uploadId=" + uploads[0]["upload_id"].get<std::string>()).status,
            204);

  finishAndCheck(args, content, "resumed after the upload went");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CpTrial,
                         testing::Values(Kind::Upload, Kind::Download, Kind::Copy, Kind::CrossEndpointCopy),
                         [](const testing::TestParamInfo<Kind>& info) { return kindName(info.param); });
INSTANTIATE_TEST_SUITE_P(Kinds, UploadingCpTrial,
                         testing::Values(Kind::Upload, Kind::Copy, Kind::CrossEndpointCopy),
                         [](const testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

}  // namespace
}  // namespace reliability
