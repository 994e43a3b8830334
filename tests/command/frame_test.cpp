// The command frame without a process of its own: the masked command line,
// the registry, the usage screen and the helpers of the base command.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "assist/strings.h"
#include "command/client.h"
#include "command/command.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/features/features.h"
#include "command/i18n/i18n.h"
#include "command/init.h"
#include "command/misc.h"
#include "support/sandbox.h"
#include "test_util.h"

namespace command {

using assist::Error;
using assist::InitializingError;
using assist::InvalidArgsError;
namespace {

TEST(MaskCommandLineTest, KeyOptionValuesAreMasked) {
  const struct {
    std::vector<std::string> args;
    std::string logged;
  } cases[] = {
      {{"zektool", "ls", "-i=AKVALUE", "-k", "SKVALUE", "-e", "http://ep"},
       "zektool ls -i=xxx -k xxx -e http://ep "},
      {{"zektool", "cp", "-t=TOKEN", "-token", "T2", "x"}, "zektool cp -t=xxx -token xxx x "},
      {{"zektool", "share-ls", "code", "-ac=1234"}, "zektool share-ls code -ac=xxx "},
      {{"zektool", "share-cp", "code", "-ac", "1234", "d"}, "zektool share-cp code -ac xxx d "},
      {{"zektool", "version"}, "zektool version "},
      {{"zektool", "ls", "-k",
        "se\xff\xfe"
        "cret",
        "x"},
       "zektool ls -k xxx x "},
      {{"zektool", "ls", "-i", "caf\xc3\xa9", "x"}, "zektool ls -i xxx x "},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCommandLine(c.args), c.logged);
}

// A bare command whose action records that it ran; its help prints one line.
class Probe : public DefaultCommand {
 public:
  Probe(const std::string& name, bool* ran) : ran_(ran) { key = name; }
  Error action() override {
    *ran_ = true;
    return Error();
  }
  void help() const override { printf("HELP"); }

 private:
  bool* ran_;
};
std::shared_ptr<DefaultCommand> probeCommand(const std::string& key, bool* ran) {
  return std::make_shared<Probe>(key, ran);
}

TEST(ParseTest, KeyOptionsAmongTheLeftoversMustHaveAValue) {
  command::SetDefaultFeatureMap();
  const struct {
    std::string key;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"ls", {"zek://b", "-config"}, "Error: The config url is not set correctly!\n"},
      {"ls", {"zek://b", "-config", "-i=x"}, "Error: The config url is not set correctly!\n"},
      {"ls", {"zek://b", "-i"}, "Error: The config Access key is not set correctly!\n"},
      {"ls", {"zek://b", "-k", "-x"}, "Error: The config Secrete key is not set correctly!\n"},
      {"ls", {"zek://b", "-t"}, "Error: The config Secrete token is not set correctly!\n"},
      {"ls", {"zek://b", "-e"}, "Error: The config Endpoint is not set correctly!\n"},
      {"restore", {"zek://b", "-token"}, "Error: The config Secrete token is not set correctly!\n"},
      {"sign", {"zek://b", "-endpoint"}, "Error: The config Endpoint is not set correctly!\n"},
      {"ls", {"-h"}, "HELP\nError: flag: help requested\n"},
      {"ls", {"-nosuch"}, "HELP\nError: flag provided but not defined: -nosuch\n"},
  };
  for (const auto& c : cases) {
    bool ran = false;
    auto cmd = probeCommand(c.key, &ran);
    Error err;
    EXPECT_EQ(Captured([&] { err = cmd->parse(c.args); }), c.out) << c.args.back();
    EXPECT_TRUE(err.Is(InvalidArgsError)) << c.args.back();
    EXPECT_FALSE(ran);
  }
}

TEST(ParseTest, ConfigPathIsFoundAfterThePositionalArguments) {
  command::SetDefaultFeatureMap();
  resetConfigStore();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"zek://b", "-config", "/nonexistent/zek.cfg"},
        std::vector<std::string>{"zek://b", " -config=/nonexistent/zek.cfg "}}) {
    bool ran = false;
    auto cmd = probeCommand("ls", &ran);
    Error err;
    const std::string out = Captured([&] { err = cmd->parse(args); });
    EXPECT_EQ(out.rfind("Error: open /nonexistent/zek.cfg: ", 0), 0u) << out;
    EXPECT_TRUE(err.Is(InitializingError));
    EXPECT_EQ(currentConfigPath(), "/nonexistent/zek.cfg");
    EXPECT_FALSE(ran);
  }
  resetConfigStore();
}

// A complete configuration file with plain credentials and no logs.
std::string completeConfig(const std::string& ak, const std::string& sk) {
  std::string text;
  for (const auto& key : configKeyOrder()) {
    std::string value = GetDefaultConfig().at(key);
    if (key == "endpoint") value = "http://127.0.0.1:1";
    if (key == "ak") value = ak;
    if (key == "sk") value = sk;
    if (key == "utilLogPath" || key == "sdkLogPath") value = "";
    text += key + "=" + value + "\n";
  }
  return text;
}

class KeyCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    command::SetDefaultFeatureMap();
    resetConfigStore();
    custom_ = dir_ / "custom.cfg";
    testsupport::WriteFile(custom_, completeConfig("PLAINAK", "PLAINSK"));
  }
  void TearDown() override { resetConfigStore(); }

  // Runs `ls` with `args`; returns the console output and whether the action ran.
  std::pair<std::string, bool> run(const std::vector<std::string>& args, Error* err) {
    bool ran = false;
    auto cmd = probeCommand("ls", &ran);
    const std::string out = Captured([&] { *err = cmd->parse(args); });
    return {out, ran};
  }

  ConfigGuard guard_;
  testsupport::TempDir dir_;
  std::string custom_;
};

TEST_F(KeyCheckTest, OptionsReplaceTheThreeKeysTogether) {
  Error err;
  auto [out, ran] = run({"-config=" + custom_}, &err);
  EXPECT_FALSE(err) << out;
  EXPECT_TRUE(ran);
  EXPECT_EQ(configGet("ak"), "PLAINAK");

  // -i alone empties sk and token for the run: the check fails.
  std::tie(out, ran) = run({"-config=" + custom_, "-i", "OTHERAK"}, &err);
  EXPECT_EQ(out, "Warn: Please set ak, sk and endpoint in the configuration file!\n");
  EXPECT_TRUE(err.Is(InvalidArgsError));
  EXPECT_FALSE(ran);

  // The options after a positional argument count as well.
  std::tie(out, ran) = run({"zek://b", "-config", custom_, "-i=A2", "-k=S2"}, &err);
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(configGet("ak"), "A2");
  EXPECT_EQ(configGet("sk"), "S2");
  EXPECT_EQ(configGet("token"), "");
}

TEST_F(KeyCheckTest, ARunThatCreatedTheDefaultFileFailsUnlessTheLoadRewroteKeys) {
  Error err;
  // The first load migrates the plain keys of the custom file.
  run({"-config=" + custom_}, &err);
  ASSERT_FALSE(err);

  // A start-up that creates the default file sets the new-file flag.
  resetConfigStore();
  setCurrentConfigPath(dir_ / "home/.zektoolconfig");
  ASSERT_FALSE(InitConfigFile(GetDefaultConfig(), true));
  ASSERT_TRUE(isNewConfigFile());
  auto [out, ran] = run({"-config=" + custom_}, &err);
  EXPECT_EQ(out, "Warn: Please set ak, sk and endpoint in the configuration file!\n");
  EXPECT_TRUE(err.Is(InvalidArgsError));

  // With keys to migrate, the load writes the file back and clears the flag.
  testsupport::WriteFile(custom_, completeConfig("PLAINAK", "PLAINSK"));
  resetConfigStore();
  setCurrentConfigPath(dir_ / "home2/.zektoolconfig");
  ASSERT_FALSE(InitConfigFile(GetDefaultConfig(), true));
  std::tie(out, ran) = run({"-config=" + custom_}, &err);
  EXPECT_FALSE(err) << out;
  EXPECT_TRUE(ran);
}

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    command::SetI18nStrings();
    command::SetCurrentLanguage("english");
  }
  void TearDown() override {
    command::SetDefaultFeatureMap();
    initCommands();
  }
};

// Every command of the list is published under its own key, in the list of
// its kind (basic or other, as its own object says) in ascending order,
// except the one the table switches off; a table key without a constructor
// is not.
TEST_F(RegistryTest, TheTableDecidesWhichKeysAreRegistered) {
  command::SetDefaultFeatureMap();
  command::FeatureTable().Features["update"].Enabled = false;
  command::FeatureTable().Features["nosuch"] = command::Feature{true, std::vector<std::string>{}};
  initCommands();
  const auto set = commandSet();
  EXPECT_EQ(set->commands.count("update"), 0u);
  EXPECT_EQ(set->commands.count("nosuch"), 0u);

  std::vector<std::string> wantBasic, wantOther;
  for (const std::string& key : command::CommandKeys()) {
    if (key == "update") continue;
    const auto entry = registry().find(key);
    ASSERT_NE(entry, registry().end()) << key;
    const CommandConstructor& make = useNewVersion() ? entry->second.second : entry->second.first;
    ASSERT_TRUE(make) << key;
    (make()->getAdditional() ? wantOther : wantBasic).push_back(key);
  }
  std::sort(wantBasic.begin(), wantBasic.end());
  std::sort(wantOther.begin(), wantOther.end());
  ASSERT_FALSE(wantBasic.empty());
  ASSERT_FALSE(wantOther.empty());
  const auto keysOf = [](const std::vector<std::shared_ptr<Command>>& commands) {
    std::vector<std::string> keys;
    for (const auto& c : commands) keys.push_back(c->getKey());
    return keys;
  };
  EXPECT_EQ(keysOf(set->basic), wantBasic);
  EXPECT_EQ(keysOf(set->other), wantOther);
  EXPECT_EQ(set->commands.size(), wantBasic.size() + wantOther.size());
  for (const auto& [key, cmd] : set->commands) EXPECT_EQ(cmd->getKey(), key);

  command::FeatureTable().Features.clear();
  initCommands();
  EXPECT_TRUE(commandSet()->commands.empty());
  EXPECT_EQ(Captured([] { usage(); }),
            "Usage: zektool [command] [args...] [options...]\n"
            "You can use \"zektool help command\" to view the specific help of each command\n"
            "\nBasic commands:\n\nOther commands:\n");
  Error err;
  EXPECT_EQ(Captured([&] { err = runCommand({"help"}, nullptr); }),
            "Error: No such command: \"help\", please try \"help\" for more information!\n");
  EXPECT_TRUE(err.Is(InvalidArgsError));
}

TEST_F(RegistryTest, UsageLinesArePaddedByCharacters) {
  auto multi = std::make_shared<TestCommand<DefaultCommand>>();
  multi->key = "cp";
  multi->usage = std::vector<std::string>{"a b", "c d"};
  multi->description = "copy";
  auto none = std::make_shared<TestCommand<DefaultCommand>>();
  none->key = "version";
  none->description = "\u7248\u672c";  // two characters, six bytes
  const std::string out = Captured([&] { printCommands({multi, none}, command::GetCurrentPrinter()); });
  EXPECT_EQ(out,
            "  cp            a b                           \n"
            "                c d                           \n"
            "                copy                          \n"
            "\n"
            "  version                                     \n"
            "                \u7248\u672c                            \n"
            "\n");
}

// A command in the shape every command has: its options are members, defined
// through the constraints that the feature table had when the object was made.
class SampleCommand : public DefaultCommand {
 public:
  SampleCommand() {
    key = "sample";
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }
  void define() override {
    ++defines;
    BoolFlagSet(*flagSet, constraints_, &recursive, "r", false);
    StringFlagSet(*flagSet, constraints_, &exclude, "exclude", "none");
    IntFlagSet(*flagSet, constraints_, &jobs, "j", 0);
  }
  // Takes one positional argument and the options after it.
  Error action() override {
    ++actions;
    const std::vector<std::string> args = flagSet->Args();
    if (args.empty()) return InvalidArgsError;
    url = args[0];
    return checkArgs(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  void help() const override { printf("SAMPLE HELP"); }

  int defines = 0;
  int actions = 0;
  bool recursive = false;
  std::string exclude;
  int jobs = -1;
  std::string url;

 private:
  FeatureMap constraints_;
  FeatureMap globals_;
};

class CommandClassTest : public KeyCheckTest {
 protected:
  void TearDown() override {
    command::SetDefaultFeatureMap();
    KeyCheckTest::TearDown();
  }
};

TEST_F(CommandClassTest, ParseDefinesTheOptionsThenRunsTheAction) {
  SampleCommand cmd;
  Error err;
  const std::string out = Captured([&] {
    err = cmd.parse({"-config=" + custom_, "-r", "zek://b/k", "-j", "4"});
  });
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(cmd.defines, 1);
  EXPECT_EQ(cmd.actions, 1);
  EXPECT_TRUE(cmd.recursive);
  EXPECT_EQ(cmd.url, "zek://b/k");
  EXPECT_EQ(cmd.jobs, 4) << "an option after the positional argument, parsed by the action";
  EXPECT_EQ(cmd.exclude, "none");

  SampleCommand leftover;
  EXPECT_EQ(Captured([&] {
              err = leftover.parse({"-config=" + custom_, "zek://b", "-r", "extra"});
            }),
            "SAMPLE HELP\n");
  EXPECT_EQ(err.Text(), "Invalid args \"[extra]\", please refer to help doc");
}

TEST_F(CommandClassTest, AnOptionTheTableSwitchesOffIsNotDefined) {
  SampleCommand before;  // made while the table has no constraint
  command::FeatureTable().Features["sample"].ParamConstrains = std::vector<std::string>{"exclude"};
  SampleCommand after;

  Error err;
  EXPECT_EQ(Captured([&] {
              err = after.parse({"-exclude=x", "zek://b"});
            }),
            "SAMPLE HELP\nError: flag provided but not defined: -exclude\n");
  EXPECT_TRUE(err.Is(InvalidArgsError));
  EXPECT_EQ(after.defines, 1);
  EXPECT_EQ(after.actions, 0);
  // The options that stay on are still there.
  EXPECT_FALSE(after.parse({"-config=" + custom_, "-r", "-j=2", "zek://b"}));
  EXPECT_TRUE(after.recursive);
  EXPECT_EQ(after.jobs, 2);

  // A command keeps the constraints of the table it was made under.
  const std::string out = Captured([&] {
    err = before.parse({"-config=" + custom_, "-exclude=x", "zek://b"});
  });
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(before.exclude, "x");
}

TEST_F(CommandClassTest, ACommandWithoutAHelpScreenShowsTheUsageScreen) {
  TestCommand<DefaultCommand> bare;
  bare.key = "bare";
  Error err;
  const std::string out = Captured([&] { err = bare.parse({"-nosuch"}); });
  EXPECT_EQ(out.rfind("Usage: zektool [command] [args...] [options...]\n", 0), 0u) << out;
  EXPECT_TRUE(assist::HasSuffix(out, "\nError: flag provided but not defined: -nosuch\n")) << out;
  EXPECT_TRUE(err.Is(InvalidArgsError));
}

// The built-in feature table and the registry, both made from the one command
// list, name the same commands once each: a command left out of the table
// would never be registered, and a table key without a constructor would be
// listed by the table and never run.
TEST_F(RegistryTest, TheBuiltInTableAndTheRegistryNameTheSameCommands) {
  std::set<std::string> tableKeys(command::CommandKeys().begin(), command::CommandKeys().end());
  EXPECT_EQ(tableKeys.size(), command::CommandKeys().size()) << "a key is listed twice";
  std::set<std::string> registered;
  for (const auto& [key, constructors] : registry()) registered.insert(key);
  EXPECT_EQ(registered, tableKeys);

  command::SetDefaultFeatureMap();
  initCommands();
  std::set<std::string> published;
  for (const auto& [key, cmd] : commandSet()->commands) published.insert(key);
  EXPECT_EQ(published, registered);
}

// Every constructor of the registry makes a new command of its own key with
// a help screen of its own (`help <key>` prints it).
TEST_F(RegistryTest, ConstructorsMakeFreshCommandsOfTheirKeyWithTheirOwnHelp) {
  command::SetDefaultFeatureMap();
  for (const auto& [key, constructors] : registry()) {
    for (const CommandConstructor& make : {constructors.first, constructors.second}) {
      ASSERT_TRUE(make) << key;
      auto first = make();
      auto second = make();
      ASSERT_TRUE(first && second) << key;
      EXPECT_NE(first, second) << key;
      EXPECT_EQ(first->getKey(), key);
      const std::string help = Captured([&] { first->help(); });
      EXPECT_EQ(help.rfind("Summary:\n", 0), 0u) << key << ": " << help;
    }
  }
}

}  // namespace
}  // namespace command
