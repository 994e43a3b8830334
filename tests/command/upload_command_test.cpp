// The upload of a transfer command on the engine: the run frame (buckets
// probed, report files written), the parent folder objects, and the
// command's options settled into a run's settings, its booking of warnings
// and its parameter summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "assist/digest.h"
#include "assist/log.h"
#include "command/transfer/transfer_command.h"
#include "engine/checkpoint.h"
#include "engine/job_result.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"
#include "test_util.h"
#include "transfer_suite.h"
#include "zek/client.h"

namespace command {

using assist::CheckBucketStatusError;
using assist::Error;
using assist::InitializingError;

using engine::CheckpointKind;
using engine::getCheckpointFile;
using engine::Metadata;
using engine::Outcome;
using engine::RecordMode;
namespace {

// These tests drive a transfer command through its parts: core_ checks buckets, URLs and flags,
// par_ holds the run's settings, and reports_ holds the report folder and loggers. The UploadTest
// cases work against the emulated service behind emu_, with a command that the fixture prepares,
// while the later ones build a bare ClientTransferCommand and call one step on it. Settings are
// plain fields: a test assigns them, calls the step that settles them, then reads back the fields,
// the returned error or the console text caught by Captured. Tables of cases carry the edge
// values.
constexpr int64_t kPart = 16 * 1024;

class UploadTest : public TransferSuite<UploadTest> {
 protected:
  // googletest makes a new fixture object for each test, so what one test changes on cmd_, such as
  // its report folder, does not reach the next.
  void SetUp() override {
    transferSetUp();
    cmd_ = makeCommand();
  }

  // The sizes are kept tiny so that little data is needed: parts of 16384 bytes and a big-file
  // threshold of four parts, 65536 bytes. resettle() follows the last assignment, so it sees the
  // final field values.
  std::unique_ptr<ClientTransferCommand> makeCommand() {
    auto cmd = newCommand(3);
    cmd->core_.parallelContext().parallel = 4;
    cmd->par_.bigfileThreshold = 4 * kPart;
    cmd->par_.partSize = kPart;
    cmd->par_.checkpointFlushPolicy.everyParts = 1;
    cmd->par_.resettle();
    return cmd;
  }

  // Calls the engine directly, without the bucket probe or the start of the reports, so a test
  // that needs those must do them around this call. Settling again before run() lets a test change
  // fields of cmd.par_ after makeCommand() and still have them taken into account. The bucket is
  // fixed to "bkt".
  Outcome upload(ClientTransferCommand& cmd, const std::string& key, const std::string& path,
                 RecordMode mode = RecordMode::Report) {
    cmd.par_.resettle();
    return uploadFile(cmd.par_.run(), uploadJobOf("bkt", key, path, mode));
  }

  std::string checkpointPath(const std::string& key) {
    return getCheckpointFile(cmd_->par_.checkpointDir, "bkt", key, "", CheckpointKind::Upload);
  }
};

// A single upload with -fr: buckets probed, reports opened, header, item and
// end lines written, reports closed.
TEST_F(UploadTest, RunFrameProbesBucketsAndWritesTheReports) {
  setConfigValue("ak", "AK");
  // Nothing in this test creates the folder, and the directory listing further down throws if the
  // run has not made it.
  cmd_->reports_.outDir = dir_ / "out";
  int runs = 0;
  Error err;
  Captured([&] {
    // The action itself returns an empty Error, so CheckBucketStatusError can only come from the
    // probe, and runs staying 0 shows that the action was held back.
    err = cmd_->core_.ensureBucketsAndStartAction(
        {"missing-bucket"},
        [&] {
          ++runs;
          return Error();
        },
        true);
  });
  EXPECT_TRUE(err.Is(CheckBucketStatusError)) << err.Text();
  EXPECT_EQ(runs, 0);

  WriteFile(dir_ / "f", "data");
  // Left empty until the action runs. An empty optional is unequal to Outcome::Done, so the check
  // below also fails if the action was skipped.
  std::optional<Outcome> code;
  Captured([&] {
    // The same bucket is named twice on purpose: a duplicate must neither fail the probe nor stop
    // the action.
    err = cmd_->core_.ensureBucketsAndStartAction(
        {"bkt", "bkt"},
        [&] {
          // Recording is started before the upload, and RecordMode::Both is passed so that the
          // finished item shows up in the report read below.
          cmd_->par_.recordStartFuncForUpload();
          code = upload(*cmd_, "f", dir_ / "f", RecordMode::Both);
          progress::AddSucceedCount(1);
          return Error();
        },
        true);
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(code, Outcome::Done);
  std::vector<std::string> reports;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "out")) {
    reports.push_back(entry.path().filename().string());
  }
  // The exact count also shows that neither this run nor the refused one before it left another
  // report in the folder. It is an ASSERT because reports[0] is read next.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("_succeed_report_"), std::string::npos);
  std::ifstream in(dir_ / "out" + "/" + reports[0]);
  std::stringstream text;
  text << in.rdbuf();
  // The text is searched piece by piece because times, cost and request id differ from run to run.
  const std::string content = text.str();
  EXPECT_NE(content.find("Start at "), std::string::npos) << content;
  EXPECT_NE(
      content.find("[file size, md5 value, src --> dst, cost(ms), status code, success message, request id]"),
      std::string::npos)
      << content;
  EXPECT_NE(content.find("success message [upload succeed]"), std::string::npos) << content;
  EXPECT_NE(content.find("End at "), std::string::npos) << content;

  // Reuses the data file written above as the report folder, so it must come after that write. A
  // regular file cannot serve as a folder, and opening the loggers has to end in
  // InitializingError.
  cmd_->reports_.outDir = dir_ / "f";  // a file
  Captured([&] { err = cmd_->par_.ensureOuputAndStartLogger(nullptr, false); });
  EXPECT_TRUE(err.Is(InitializingError)) << err.Text();
}

// Every "/" in the key ends one folder object, written from the outermost inwards: "x/y/z.txt"
// gives "x/" and then "x/y/". A key that ends in "/" is itself the last folder, and a key without
// "/" writes nothing.
TEST_F(UploadTest, ParentFoldersAreWrittenAboveTheKey) {
  struct Case {
    std::string key;
    std::vector<std::string> folders;
  };
  for (const Case& c : {Case{"x/y/z.txt", {"x/", "x/y/"}}, Case{"a/b/", {"a/", "a/b/"}}, Case{"plain", {}}}) {
    // The journal gathers requests across calls, so it is emptied for each key; otherwise the
    // folders of "x/y/z.txt" would be counted for "a/b/" too.
    emu_->ClearJournal();
    cmd_->core_.ensureParentFolder("bkt", c.key);
    std::vector<std::string> put;
    for (const auto& r : emu_->Journal()) {
      // Requests with other methods are passed over, so the check fixes which folders are written
      // and in what order, not how they are looked up.
      if (r.method == "PUT") put.push_back(r.key);
    }
    EXPECT_EQ(put, c.folders) << c.key;
  }
}

// --- pieces without the service ---------------------------------------------

TEST(TransferHelpers, RelativeFolderIsTheLastElement) {
  EXPECT_EQ(TransferCore::getRelativeFolder("/data/photos/"), "photos/");
  EXPECT_EQ(TransferCore::getRelativeFolder("/data/photos"), "photos/");
  // A backslash is part of a name.
  EXPECT_EQ(TransferCore::getRelativeFolder("/data/a\\photos"), "a\\photos/");
  // With no "/" in the path there is no parent to be relative to, and the result is empty, not
  // "photos/".
  EXPECT_EQ(TransferCore::getRelativeFolder("photos"), "");
}

// The first argument feeds firstWarning() and the second goes to the report. A call with two empty
// texts books nothing, hence a count of 2 after three calls. The "%" in "100% first" shows that
// the text is not used as a format string.
TEST(TransferBooking, FirstWarningIsKeptAndReportTextsAreVerbatim) {
  // The warning count is kept outside the command, so counts from earlier tests in the same
  // process must be cleared first.
  progress::ResetContext();
  ClientTransferCommand cmd;
  auto warnings = std::make_shared<memoryRecorder>();
  cmd.reports_.warningLogger = warnings;
  cmd.par_.recordWarnMessage("", "");
  cmd.par_.recordWarnMessage("first", "100% first");
  cmd.par_.recordWarnMessage("second", "second line");
  EXPECT_EQ(progress::GetWarningCount(), 2);
  EXPECT_EQ(cmd.par_.firstWarning().Text(), "first");
  EXPECT_EQ(warnings->lines(), (std::vector<std::string>{"100% first", "second line"}));
}

TEST(TransferOptions, PartSizeAndThresholdSettle) {
  ConfigGuard guard;
  struct Case {
    std::string ps, defaultPartSize;
    bool ok;
    int64_t partSize;
  };
  // "auto" settles to -1 and is matched by case, so "AUTO" is refused. "10GB" is cut to
  // 5368709120, which is 5 GB. An empty or zero size takes defaultPartSize, as "0" with "1MB"
  // gives 1048576. An unreadable default such as "abc" falls back to 9437184, which is 9 MB, but a
  // negative one is refused.
  for (const Case& c :
       {Case{"auto", "auto", true, -1}, Case{"AUTO", "auto", false, 0},
        Case{"10GB", "auto", true, 5368709120}, Case{"", "auto", true, -1}, Case{"0", "1MB", true, 1048576},
        Case{"", "abc", true, 9437184}, Case{"", "-1", false, 0}}) {
    setConfigValue("defaultPartSize", c.defaultPartSize);
    ClientTransferCommand cmd;
    cmd.par_.partSizeStr = c.ps;
    std::string out;
    bool ok = false;
    out = Captured([&] { ok = cmd.par_.preparePartSize(); });
    EXPECT_EQ(ok, c.ok) << c.ps << " " << c.defaultPartSize << " " << out;
    // The 0 in a refused row is only a filler; partSize is compared for accepted rows alone.
    if (c.ok) {
      EXPECT_EQ(cmd.par_.partSize, c.partSize) << c.ps;
    }
  }
}

TEST(TransferOptions, CheckpointFolderIsMadeWithItsSubfoldersAndNeverOverAFile) {
  testsupport::TempDir dir;
  ClientTransferCommand cmd;
  // The blanks around the path must be trimmed and the trimmed path stored back, because the
  // subfolder checks below build on checkpointDir.
  cmd.par_.checkpointDir = "  " + (dir / "cp") + " ";
  ASSERT_FALSE(cmd.par_.ensureCheckpointDirectory());
  EXPECT_EQ(cmd.par_.checkpointDir, dir / "cp");
  for (const char* sub : {"/upload", "/download", "/copy"}) {
    struct stat st {};
    ASSERT_EQ(::stat((cmd.par_.checkpointDir + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 0750 has no write bit for the group and none at all for others, so the usual umask of 022
    // leaves it unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0750u) << sub;
  }
  WriteFile(dir / "file", "x");
  cmd.par_.checkpointDir = dir / "file";
  Error err = cmd.par_.ensureCheckpointDirectory();
  EXPECT_EQ(err.Text(), "The specified checkpoint folder [" + (dir / "file") + "] is a file, not a folder");
}

TEST(TransferOptions, ParamsSummaryLines) {
  ClientTransferCommand cmd;
  cmd.core_.parallelContext().parallel = 3;
  cmd.rec_.jobs = 7;
  // 52428800 is 50 times 1048576 and is shown as "50.00MB", while a part size of -1 is shown as
  // the word "auto".
  cmd.par_.bigfileThreshold = 52428800;
  cmd.par_.partSize = -1;
  cmd.par_.verifyMd5 = true;
  cmd.par_.checkpointDir = "/cp";
  const std::string out = Captured([&] { cmd.par_.printParams(false, true, true, false); });
  EXPECT_NE(out.find("Parallel:      3                   Jobs:          7"), std::string::npos) << out;
  EXPECT_NE(out.find("Threshold:     50.00MB"), std::string::npos) << out;
  EXPECT_NE(out.find("PartSize:      auto"), std::string::npos) << out;
  EXPECT_NE(out.find("VerifyLength:  false               VerifyMd5:     true"), std::string::npos) << out;
  EXPECT_NE(out.find("CheckpointDir: /cp"), std::string::npos) << out;
  EXPECT_EQ(out.find("ArcDir:"), std::string::npos) << out;
}

TEST(TransferOptions, SharedOptionsAreDefined) {
  ClientTransferCommand cmd;
  cmd.flagSet = std::make_shared<assist::FlagSet>();
  // The flag set must exist before this call, and the flags must be defined before Parse. A name
  // mapped to false in either table is left undefined, which makes "-sc" and "-payer" parse errors
  // below.
  cmd.core_.defineBasic({{"sc", false}}, {{"payer", false}});
  // Covers both ways to give a value, "-p 3" and "-j=4", and a repeated "-include" that gathers
  // its values in order. "-dryRun" takes no value, so "rest" is left over as an argument.
  ASSERT_FALSE(cmd.flagSet->Parse({"-p", "3", "-j=4", "-ps", "1MB", "-threshold", "2MB", "-vmd5", "-include",
                                   "a", "-include", "b", "-cpd", "/cp", "-meta", "x:y", "-dryRun", "rest"}));
  EXPECT_EQ(cmd.core_.parallelContext().parallel, 3);
  EXPECT_EQ(cmd.rec_.jobs, 4);
  EXPECT_EQ(cmd.par_.partSizeStr, "1MB");
  EXPECT_EQ(cmd.par_.bigfileThresholdStr, "2MB");
  EXPECT_TRUE(cmd.par_.verifyMd5);
  EXPECT_TRUE(cmd.par_.dryRun);
  EXPECT_EQ(cmd.rec_.includes.values(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cmd.par_.checkpointDir, "/cp");
  EXPECT_EQ(cmd.core_.metadata, "x:y");
  EXPECT_EQ(cmd.flagSet->Args(), std::vector<std::string>{"rest"});
  // Switched off by the constraint map and the feature table.
  EXPECT_TRUE(cmd.flagSet->Parse({"-sc", "warm"}));
  EXPECT_TRUE(cmd.flagSet->Parse({"-payer", "requester"}));
}

TEST(TransferOptions, UrlsGiveTheTransferMode) {
  ClientTransferCommand cmd;
  cmd.flagSet = std::make_shared<assist::FlagSet>();
  struct Case {
    std::string src, dst;
    std::optional<engine::RunKind> mode;
    std::string err;
  };
  for (const Case& c : {Case{"/f", "zek://b/k", engine::RunKind::Upload, ""},
                        Case{"zek://b/k", "/f", engine::RunKind::Download, ""},
                        Case{"zek://b/k", "zek://c/k", engine::RunKind::Copy, ""},
                        Case{"zek://", "/f", std::nullopt, "cloud_url [zek://] is not well-formed"},
                        Case{"/f", "zek://", std::nullopt, "cloud_url [zek://] is not well-formed"},
                        Case{"/f", "/g", std::nullopt, "Missing a valid cloud_url"}}) {
    auto urls = cmd.core_.prepareUrls({c.src, c.dst});
    EXPECT_EQ(urls.mode, c.mode) << c.src << " " << c.dst;
    EXPECT_EQ(urls.err ? urls.err.Text() : "", c.err);
  }
}

TEST(TransferOptions, ObjectParamsAreChecked) {
  struct Case {
    std::string acl, sc, meta;
    bool ok;
    std::string scValue;
    Metadata metadata;
  };
  // "a:b#c" splits at "#" into "a" with value "b" and a bare "c" with an empty value. An empty
  // name (":b") or an empty item after a final "#" spoils the whole text. The class is given as an
  // option word, so "warm" passes as STANDARD_IA while "STANDARD" is refused.
  for (const Case& c : {Case{"private", "warm", "a:b#c", true, "STANDARD_IA", {{"a", "b"}, {"c", ""}}},
                        Case{"", "STANDARD", "", false, "", {}}, Case{"", "", ":b", false, "", {}},
                        Case{"", "", "a:b:c", true, "", {{"a", "b:c"}}}, Case{"", "", "a:b#", false, "", {}},
                        Case{"owner", "", "", false, "", {}}}) {
    ClientTransferCommand cmd;
    cmd.core_.acl = c.acl;
    cmd.core_.sc = c.sc;
    cmd.core_.metadata = c.meta;
    ObjectParams params;
    Captured([&] { params = cmd.core_.checkParams(); });
    EXPECT_EQ(params.ok, c.ok) << c.acl << "|" << c.sc << "|" << c.meta;
    if (c.ok) {
      EXPECT_EQ(params.sc, c.scValue);
      EXPECT_EQ(params.metadata, c.metadata);
    }
  }
}

}  // namespace
}  // namespace command
