// The questions the commands ask without -f, each asked about a name that
// another writer of the bucket (or of the local disk) chose: the name
// reaches the terminal escaped as in every other console line, while the
// user's answer is read, and a declined question does nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "command/abort.h"
#include "command/bucketpolicy.h"
#include "command/misc.h"
#include "command/mv.h"
#include "command/restore.h"
#include "command/rm.h"
#include "command/transfer_front.h"
#include "emulator_suite.h"
#include "progress/context.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "test_util.h"

namespace command {

using engine::Question;

using assist::Error;
namespace {

namespace fs = std::filesystem;
using testsupport::StdinFeed;

// A window title and a screen clear by ESC, a bell, a CR and an LF that
// would fake a line, and U+009B (CSI on many terminals).
const std::string kName =
    "h\x1b]0;PWNED\x07\x1b[2J\rDone\nFAKE\xc2\x9b"
    "1m";
// How kName must look on the terminal: each control byte becomes a backslash, an x and two hex
// digits, so the single ESC byte turns into the four characters \x1b. Both bytes of U+009B are
// escaped, while printable parts such as "]0;PWNED" stay. The literal of kName is split before
// "1m" because the 1 would otherwise be read as a further hex digit of \x9b.
const std::string kShown = "h\\x1b]0;PWNED\\x07\\x1b[2J\\x0dDone\\x0aFAKE\\xc2\\x9b1m";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What no console line may carry: the raw bytes of the name.
void expectNoRawName(const std::string& out) {
  // ESC, BEL and CR may not occur anywhere in the output, not only inside the question.
  EXPECT_EQ(out.find_first_of("\x1b\x07\r"), std::string::npos) << out;
  EXPECT_FALSE(has(out, "\xc2\x9b")) << out;
  // Line breaks are normal in the output, so only the one that came with the name, followed by
  // FAKE, can be told apart and forbidden.
  EXPECT_FALSE(has(out, "\nFAKE")) << out;
}

// Escaping touches the values, not the format around them. With values the text is a format, so
// "%d%%" with 7 gives "7%"; without values it is not read as one, so the "% s" in "100% sure" does
// no harm.
TEST(QuestionTest, ValuesAreEscapedAndTheFormatIsKept) {
  EXPECT_EQ(Question("Do you want delete object [%s] ? Please input (y/n) to confirm:", "p/" + kName).text(),
            "Do you want delete object [p/" + kShown + "] ? Please input (y/n) to confirm:");
  // Ordinary names print exactly as they are, UTF-8 and backslashes included.
  EXPECT_EQ(Question("[%s] [%s] %d%%", "p/\xe4\xb8\xad a\\x1b", "b", 7).text(),
            "[p/\xe4\xb8\xad a\\x1b] [b] 7%");
  // Without values the text is taken as it stands; its line break is layout.
  EXPECT_EQ(Question("Do you forget? \n100% sure:").text(), "Do you forget? \n100% sure:");
  EXPECT_TRUE(Question().empty());
}

TEST(QuestionTest, TheAnswerIsReadAfterTheEscapedQuestion) {
  // An empty line confirms, and so does a y in either case with blanks or a CR around it, even
  // without a line end. The whole word "yes" declines, as does an input that ends before any byte
  // was read.
  struct Case {
    std::string input;
    bool confirmed;
  } cases[] = {{"\n", true}, {" Y \r\n", true}, {"y", true}, {"yes\n", false}, {"n\n", false}, {"", false}};
  for (const Case& c : cases) {
    // Standard input is replaced before confirm reads it, and anew for each case, so that unread
    // input of one case cannot answer the next.
    StdinFeed feed(c.input);
    bool confirmed = false;
    const std::string out = Captured([&] { confirmed = confirm("Do you want [%s] ?", kName); });
    // The line break at the end is not part of the question's text; confirm prints it.
    EXPECT_EQ(out, "Do you want [" + kShown + "] ?\n") << c.input;
    EXPECT_EQ(confirmed, c.confirmed) << c.input;
  }
}

// Every question of every command asked about a hostile name, declined.
class CommandQuestionsTest : public EmulatorSuite {
 protected:
  std::string extraSettings() const override {
    return "showProgressBar=false\ncheckSourceChange=false\nabortHttpStatusForResumableTasks=\n";
  }
  // Stores an object by a direct request instead of a command, so the set-up asks no question
  // itself. The key goes through EscapeKey because its control bytes and line break cannot stand
  // in a request line.
  static void put(const std::string& objectKey, const std::string& storageClass = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!storageClass.empty()) headers.emplace_back("x-amz-storage-class", storageClass);
    ASSERT_EQ(emu_->Raw("PUT", "/bkt/" + testsupport::EscapeKey(objectKey), headers, "data").status, 200)
        << objectKey;
  }
  // Starts a multipart upload and leaves it open, which gives abort -r something to find under the
  // prefix.
  static void initiate(const std::string& objectKey) {
    ASSERT_EQ(emu_->Raw("POST", "/bkt/" + testsupport::EscapeKey(objectKey) + "?uploads").status, 200);
  }
  // A run of `cmd` with `args` (the report folder of the test added, unless
  // the command has none) and `input` on standard input.
  std::pair<Error, std::string> ask(std::shared_ptr<Command> cmd, std::vector<std::string> args,
                                    const std::string& input, bool reportFolder = true) {
    // All runs share one process, so the progress context of the run before has to be cleared
    // first.
    progress::ResetContext();
    if (reportFolder) args.push_back("-o=" + (dir_ / "out"));
    // The feed lives until Run has returned, so every question of the command reads from it.
    StdinFeed feed(input);
    return Run(std::move(cmd), std::move(args));
  }
  // The task id of a run that failed some items, for its re-run.
  static std::string taskId(const std::string& out) {
    std::smatch m;
    // The id is the run of non-blank characters after "Task id: ". Without one the result is
    // empty, which the caller checks before it builds -recover.
    return std::regex_search(out, m, std::regex("Task id: (\\S+)")) ? m[1].str() : "";
  }
  std::string local(const std::string& name) const { return dir_ / name; }
};

// Each case prepares the emulator and the disk, may run cp once so that it fails, and then runs
// its command with every question declined. Three things are checked: the escaped question was
// printed, no raw byte of the name was, and no writing request named it.
TEST_F(CommandQuestionsTest, EveryQuestionEscapesTheNameItAsksAbout) {
  const std::string key = "p/" + kName;
  const std::string shownKey = "p/" + kShown;
  const std::string src = local("src");
  const std::string shownSrc = src + "/" + kShown;
  const std::string down = local("down");
  struct Case {
    const char* name;
    // Kept as a function and called from the loop, because the emulator and the folders are
    // emptied right before each case; work done while the table is built would be lost.
    std::function<void()> setUp;
    // A factory rather than a command, so that each case runs on a freshly built one.
    std::function<std::shared_ptr<Command>()> make;
    std::vector<std::string> args;
    // A run before the one that asks: it fails its items, and the asking
    // run re-runs them (-recover=<its task id>).
    std::vector<std::string> failingRun;
    // Parts of the output that must all appear. Questions about a version stop at "version id ["
    // because the id is not known beforehand.
    std::vector<std::string> questions;
    bool reportFolder = true;  // the command takes -o
  };
  const auto plain = [] { MakeBucket(); };
  const auto object = [&] {
    MakeBucket();
    put(key);
  };
  const auto upload = [&] {
    MakeBucket();
    initiate(key);
  };
  // The folder and the file in it both bear the hostile name, so an upload has to ask about each
  // of them: first the folder, then the file.
  const auto localTree = [&] {
    MakeBucket();
    fs::create_directories(src + "/" + kName);
    testsupport::WriteFile(src + "/" + kName + "/" + kName, "data");
  };
  // Every request of `method` that names the hostile name fails.
  const auto failEvery = [](const char* method) {
    return [method] {
      // The pattern uses [\s\S] and not a dot, because a dot commonly stops at a line break and
      // the name holds one. Requests that name no such key, such as the creation of the bucket,
      // still pass.
      emu_->AddRule(
          std::string(R"({"method":")") + method +
          R"(","bucket":"bkt","key_regex":"[\\s\\S]*PWNED[\\s\\S]*","status":400,"code":"InvalidRequest","times":-1})");
    };
  };
  const std::string cpd = "-cpd=" + local("cpd");
  // The abort cases with -u=x need only an empty bucket: the question comes up although no such
  // upload exists.
  std::vector<Case> cases = {
      {"abort one upload",
       plain,
       initAbort,
       {"zek://bkt/" + key, "-u=x"},
       {},
       {"Do you want abort multipart upload [" + shownKey +
        "] in the bucket [bkt] ? Please input (y/n) to "
        "confirm:"}},
      {"abort one upload, v3",
       plain,
       initAbortNew,
       {"zek://bkt/" + key, "-u=x"},
       {},
       {"Do you want abort multipart upload [" + shownKey +
        "] in the bucket [bkt] ? Please input (y/n) to "
        "confirm:"}},
      {"abort -r",
       upload,
       initAbort,
       {"zek://bkt/p/", "-r"},
       {},
       {"Do you want abort multipart upload [" + shownKey + "] ? Please input (y/n) to confirm:"}},
      {"abort -r, v3",
       upload,
       initAbortNew,
       {"zek://bkt/p/", "-r"},
       {},
       {"Do you want abort multipart upload [" + shownKey + "] ? Please input (y/n) to confirm:"}},
      {"rm one object",
       object,
       initRm,
       {"zek://bkt/" + key},
       {},
       {"Do you want delete object [" + shownKey + "] in the bucket [bkt]? Please input (y/n) to confirm:"}},
      {"rm -r",
       object,
       initRm,
       {"zek://bkt/p/", "-r"},
       {},
       {"Do you want delete object [" + shownKey + "] ? Please input (y/n) to confirm:"}},
      {"rm -r, v3",
       object,
       initRmNew,
       {"zek://bkt/p/", "-r"},
       {},
       {"Do you want delete object [" + shownKey + "] ? Please input (y/n) to confirm:"}},
      {"rm -r -v",
       [&] {
         MakeBucket(true);
         put(key);
         // In a versioned bucket the DELETE leaves the old version and adds a delete marker. The
         // listing then holds one of each, which brings up both questions of this case.
         ASSERT_EQ(emu_->Raw("DELETE", "/bkt/" + testsupport::EscapeKey(key)).status, 204);
       },
       initRm,
       {"zek://bkt/p/", "-r", "-v"},
       {},
       {"Do you want delete object [" + shownKey + "] with version id [",
        "Do you want delete marker [" + shownKey + "] with version id ["}},
      {"rm -r, folder by folder",
       [&] {
         // The second argument of MakeBucket selects the kind of bucket whose folders rm walks one
         // by one; the first one switches versioning on.
         MakeBucket(false, true);
         put(key);
       },
       initRm,
       {"zek://bkt/p/", "-r"},
       {},
       {"Do you want delete object [" + shownKey + "] ? Please input (y/n) to confirm:"}},
      {"rm -r -v, folder by folder",
       [&] {
         MakeBucket(true, true);
         put(key);
       },
       initRm,
       {"zek://bkt/p/", "-r", "-v"},
       {},
       {"Do you want delete object [" + shownKey + "] with version id ["}},
      {"restore -r",
       [&] {
         MakeBucket();
         // Restore applies to archived objects, so the object is stored as GLACIER; one of the
         // default class would give it nothing to ask about.
         put(key, "GLACIER");
       },
       initRestore,
       {"zek://bkt/p/", "-r"},
       {},
       {"Do you want restore object [" + shownKey + "] ? Please input (y/n) to confirm:"}},
      {"restore -r -v, v3",
       [&] {
         MakeBucket(true);
         put(key, "GLACIER");
       },
       initRestoreNew,
       {"zek://bkt/p/", "-r", "-v"},
       {},
       {"Do you want restore object [" + shownKey + "] with version id ["}},
      {"bucketpolicy get into an existing file",
       [&] {
         MakeBucket();
         // Dividing by 100 accepts any 2xx answer, so 200 and 204 both count as success.
         ASSERT_EQ(emu_->Raw("PUT", "/bkt?policy", {}, "{}").status / 100, 2);
         // The question is about overwriting, so the target file has to exist before the command
         // runs.
         testsupport::WriteFile(local(kName), "old");
       },
       initBucketPolicyCommandNew,
       {"zek://bkt", "-method=get", "-localfile=" + local(kName)},
       {},
       {"output file already exist, are you sure overwrite \"" + local(kShown) + "\"(y or N)? "},
       false},
      {"cp -r download",
       object,
       initCp,
       {"zek://bkt/p/", down + "/", "-r", cpd},
       {},
       {"Do you want download key [" + shownKey + "] in the bucket [bkt] to [" + down + "/" + shownKey +
        "] ? Please input (y/n) to confirm:"}},
      {"cp download of a folder key without -r",
       object,
       initCp,
       {"zek://bkt/p/", local(kName), cpd},
       {},
       {"Do you forget pass \"-r\" to recursively download? \nThis command will only download a empty folder "
        "as [" +
        local(kShown) + "]. Please input (y/n) to confirm:"}},
      {"cp -r copy",
       object,
       initCp,
       {"zek://bkt/p/", "zek://bkt/q/", "-r", cpd},
       {},
       {"Do you want copy key [" + shownKey + "] in the bucket [bkt] to key [q/" + shownKey +
        "] in the bucket [bkt] ? Please input (y/n) to confirm:"}},
      {"cp -r upload",
       localTree,
       initCp,
       {src, "zek://bkt/up/", "-r", cpd},
       {},
       {"Do you want upload folder [" + shownSrc + "] to bucket [bkt] ? Please input (y/n) to confirm:",
        "Do you want upload file [" + shownSrc + "/" + kShown +
            "] to bucket [bkt] ? Please input (y/n) to "
            "confirm:"}},
      {"cp upload with an archive folder",
       localTree,
       initCp,
       {src + "/" + kName + "/" + kName, "zek://bkt/up", "-arcDir=" + local(kName), cpd},
       {},
       {"Do you want archive source path [" + shownSrc + "/" + kShown + "] to archive path [" +
        local(kShown) + "] ? Please input (y/n) to confirm:"}},
      {"mv -r",
       object,
       initMv,
       {"zek://bkt/p/", "zek://bkt/q/", "-r", cpd},
       {},
       {"Do you want [move] key [" + shownKey + "] in the bucket [bkt] to key [q/" + shownKey +
        "] in the bucket [bkt] ? Please input (y/n) to confirm:"}},
      {"cp -recover of an upload",
       [&] {
         localTree();
         // The rule stays in force for the whole failing run, so the upload of the folder and of
         // the file both fail and both are asked about in the re-run.
         failEvery("PUT")();
       },
       initCp,
       {cpd},
       {src, "zek://bkt/up/", "-r", "-f", cpd},
       {"Do you want upload folder [" + shownSrc + "] to bucket [bkt] ? Please input (y/n) to confirm:",
        "Do you want upload file [" + shownSrc + "/" + kShown +
            "] to bucket [bkt] ? Please input (y/n) to "
            "confirm:"}},
      {"cp -recover of a copy",
       [&] {
         // The object has to be stored before the rule is added: its own PUT names the hostile key
         // and would be refused too.
         object();
         failEvery("PUT")();
       },
       initCp,
       {cpd},
       {"zek://bkt/p/", "zek://bkt/q/", "-r", "-f", cpd},
       {"Do you want copy object [" + shownKey + "] in the bucket [bkt] to object [q/" + shownKey +
        "] in the bucket [bkt] ? Please input (y/n) to confirm:"}},
      {"cp -recover of a download",
       [&] {
         object();
         // Only a GET that names the key fails. The listing asks for the bucket, so the run still
         // finds the object and records its download as failed.
         failEvery("GET")();
       },
       initCp,
       {cpd},
       {"zek://bkt/p/", down + "/", "-r", "-f", cpd},
       {"Do you want download key [" + shownKey + "] in the bucket [bkt] to [" + down + "/" + shownKey +
        "] ? Please input (y/n) to confirm:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one emulator and one folder, so both are emptied first. A report, a
    // checkpoint or a downloaded file left by an earlier case could change what the next one does.
    // Removing a path that does not exist is no error.
    emu_->Reset(true);
    fs::remove_all(dir_ / "out");
    fs::remove_all(local("cpd"));
    fs::remove_all(src);
    fs::remove_all(down);
    // The bucketpolicy case leaves a file of this name, and later cases use the same path as a
    // download target and as an archive folder.
    fs::remove(local(kName));
    c.setUp();
    std::vector<std::string> args = c.args;
    if (!c.failingRun.empty()) {
      // This run has -f in its arguments and gets no input, since it is not meant to ask. It has
      // to fail, or there would be no failed items for the re-run to ask about.
      auto [failed, failedOut] = ask(initCp(), c.failingRun, "");
      ASSERT_TRUE(failed) << failedOut;
      const std::string id = taskId(failedOut);
      ASSERT_FALSE(id.empty()) << failedOut;
      // The rules go before the asking run, so that a request kept away there is kept away by the
      // answer and not by an injected fault.
      emu_->ClearRules();
      // The task id exists only after the failing run, so this option cannot stand in the table.
      args.insert(args.begin(), "-recover=" + id);
    }
    // The set-up and the failing run sent writing requests for the same name; the journal must
    // hold only those of the declined run.
    emu_->ClearJournal();
    // Four answers are more than any case needs, as none lists more than two questions.
    auto [err, out] = ask(c.make(), args, "n\nn\nn\nn\n", c.reportFolder);
    for (const std::string& question : c.questions)
      EXPECT_TRUE(has(out, question)) << question << "\n---\n" << out;
    expectNoRawName(out);
    // Declined: nothing was written under the name.
    for (const auto& record : emu_->Journal()) {
      // Listing and reading are allowed, since a command must find an object before it can ask
      // about it.
      if (record.method == "GET" || record.method == "HEAD") continue;
      // The key is searched for the raw name, not its escaped form. A search instead of a
      // comparison also catches a name below another prefix, such as the copy target q/p/ followed
      // by the name.
      EXPECT_FALSE(has(record.key, kName)) << record.method << " " << record.target;
    }
  }
}

}  // namespace
}  // namespace command
