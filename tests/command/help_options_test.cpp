// Every command's help screen shows exactly the options the command takes:
// an option a command defines but its help leaves out is one no user finds,
// and an option its help shows but it does not define is refused as unknown
// when a user types it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assist/flagset.h"
#include "command/command.h"
#include "command/features/features.h"
#include "command/i18n/i18n.h"
#include "command/init.h"
#include "test_util.h"

namespace command {
namespace {

using Names = std::set<std::string>;

// The option names a help screen shows: every "-name" that begins a word
// ("[-ps=auto]", "-r", "(-j=1)"), not the hyphens inside words
// ("share-cp", "time1-time2").
Names shownOptions(const std::string& help) {
  static const std::regex option(R"((?:^|[\s\[(|,])--?([A-Za-z][A-Za-z0-9]*))");
  Names names;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

// The options the frame adds to a command's set after its define(): the
// configuration file and the access keys (-endpoint for sign and -token for
// restore, whose -e and -t are their own).
const Names kFrameOptions = {"config", "i", "k", "e", "t", "endpoint", "token"};

// What a command's help and its option set disagree on today. The help texts
// are kept exactly as they are, so each disagreement stays until a change
// means to mend it; a new one fails the test, and so does one mended
// without being taken off this list.
struct Disagreement {
  Names takenNotShown;
  Names shownNotTaken;
};
const std::map<std::string, Disagreement> kKnownDisagreements = {
    // The help shows neither the direct-mode switch nor the metadata.
    {"chattri", {{"direct", "meta"}, {}}},
    // The snapshot switch is left out of every cp syntax line.
    {"cp", {{"snapshot"}, {}}},
    // The help of mv lists a subset of the transfer options it takes.
    {"mv", {{"arcDir", "at", "crr", "disableDirObject", "link", "tempFileDir", "vlength", "vmd5"}, {}}},
    // -delete is taken only to be refused by name; the other two come with the transfer options.
    {"sync", {{"delete", "disableDirObject", "payer"}, {}}},
    // A help screen without syntax lines shows none of the frame's options.
    {"hash", {{"config"}, {}}},
    {"help", {{"config"}, {}}},
    {"version", {{"config"}, {}}},
    {"update", {{"config", "e", "i", "k", "t"}, {}}},
};

// The options the command's define() makes on a fresh set.
Names definedOptions(Command& cmd) {
  auto fs = std::make_shared<assist::FlagSet>();
  cmd.setFlagSet(fs);
  cmd.define();
  const std::vector<std::string> names = fs->Names();
  return Names(names.begin(), names.end());
}

// The options the command takes: the set a parse leaves behind, which a
// refused option ends before any configuration is read.
Names takenOptions(const std::shared_ptr<Command>& cmd) {
  auto* frame = dynamic_cast<DefaultCommand*>(cmd.get());
  EXPECT_NE(frame, nullptr) << cmd->getKey();
  if (frame == nullptr) return {};
  testsupport::Captured([&] { cmd->parse({"-zzNoSuchOption"}); });
  const std::vector<std::string> names = frame->flagSet->Names();
  return Names(names.begin(), names.end());
}

Names minus(const Names& a, const Names& b) {
  Names out;
  for (const auto& n : a) {
    if (!b.count(n)) out.insert(n);
  }
  return out;
}

std::string joined(const Names& names) {
  std::string out;
  for (const auto& n : names) out += " -" + n;
  return out.empty() ? " (none)" : out;
}

class HelpOptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    SetI18nStrings();
    SetCurrentLanguage("english");
    SetDefaultFeatureMap();
  }
  void TearDown() override {
    SetDefaultFeatureMap();
    initCommands();
  }
};

TEST_F(HelpOptionsTest, EveryHelpShowsTheOptionsItsCommandTakes) {
  for (const auto& [key, constructors] : registry()) {
    for (const CommandConstructor& make : {constructors.first, constructors.second}) {
      auto cmd = make();
      const std::string help = testsupport::Captured([&] { cmd->help(); });
      const Names shown = shownOptions(help);
      const Names defined = definedOptions(*cmd);
      const Names taken = takenOptions(cmd);

      // Whatever the frame adds is one of its own options.
      EXPECT_EQ(minus(minus(taken, defined), kFrameOptions), Names{}) << key;
      EXPECT_EQ(minus(defined, taken), Names{}) << key;

      Disagreement expected;
      if (auto it = kKnownDisagreements.find(key); it != kKnownDisagreements.end()) expected = it->second;
      const Names takenNotShown = minus(taken, shown);
      const Names shownNotTaken = minus(shown, taken);
      EXPECT_EQ(takenNotShown, expected.takenNotShown)
          << key << ": taken but not shown in its help:" << joined(takenNotShown)
          << "; known:" << joined(expected.takenNotShown);
      EXPECT_EQ(shownNotTaken, expected.shownNotTaken)
          << key << ": shown in its help but not taken:" << joined(shownNotTaken)
          << "; known:" << joined(expected.shownNotTaken);
    }
  }
}

// The extraction the check stands on: option names begin a word, with one
// or two hyphens; hyphens inside words and numbers are not options.
TEST(ShownOptionsTest, OptionsBeginAWord) {
  EXPECT_EQ(shownOptions("zektool share-cp code file_url [-ps=auto] [-timeRange=time1-time2] -r\n"
                         "  -j=1 (-p) x|-u,--flat -10 a-b"),
            (Names{"ps", "timeRange", "r", "j", "p", "u", "flat"}));
}

}  // namespace
}  // namespace command
