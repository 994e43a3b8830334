/*
 * Implements the two informational commands, help and version. Both check their argument count
 * first and, when it is wrong, show their own help before the error. The help command finds other
 * commands through the shared command set and calls their help() method, so each command remains
 * the source of its own text.
 */
#include "command/help.h"

#include "build_settings.h"
#include "command/command_set.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "zek/client.h"

namespace command {

using assist::Error;
using assist::InvalidArgsError;

namespace {

// Summary and syntax: the help screen of a command without options.
void printSummaryAndSyntax(const char* summary, const char* syntax) {
  const PrinterWrapper printer = GetCurrentPrinter();
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(summary));
  printf("");
  printer.Printf("Syntax:");
  printf("%2s%s", "", syntax);
  printf("");
}

// Shows the usage screen or the help of one command.
class HelpCommand : public DefaultCommand {
 public:
  HelpCommand() {
    key = "help";
    usage = std::string("[command]");
    description = "view command help information";
    additional = true;
    keyOptions = false;
  }

  Error action() override {
    // No argument shows the general usage screen and one argument names a command; more are an
    // error. The call to usage() is fully qualified because the inherited member of that name
    // hides the function.
    const auto& args = flagSet->Args();
    if (args.empty()) {
      ::command::usage();
      return Error();
    }
    if (args.size() > 1) {
      showHelp();
      printf("Error: Invalid args, please refer to help doc");
      return InvalidArgsError;
    }
    // The set stays in a local variable for as long as the iterator into it is used. Keys must
    // match exactly: "help ls" looks up "ls".
    const auto set = commandSet();
    auto it = set->commands.find(args[0]);
    if (it == set->commands.end()) {
      printf("Error: No such command: \"%s\", please try \"help\" for more information!", args[0]);
      return InvalidArgsError;
    }
    it->second->help();
    return Error();
  }

  void help() const override {
    printSummaryAndSyntax(
        "view the commands supported by this tool or the help information of a specific command",
        "zektool help [command]");
  }
};

// Prints the program's version and platform.
class VersionCommand : public DefaultCommand {
 public:
  VersionCommand() {
    key = "version";
    description = "show version";
    additional = true;
    keyOptions = false;
  }

  Error action() override {
    const auto& args = flagSet->Args();
    if (!args.empty()) {
      showHelp();
      printf("Error: Invalid args: %v", args);
      return InvalidArgsError;
    }
    printf("zektool version:%s, zeksdk version:%s", build_settings::kVersion, zek::kSdkVersion);
    // The platform is fixed text, not queried at run time, so a build for another target needs
    // this line changed.
    printf("operating system:%s, arch:%s", "linux", "amd64");
    return Error();
  }

  void help() const override { printSummaryAndSyntax("show the version of this tool", "zektool version"); }
};

}  // namespace

std::shared_ptr<Command> initHelp() {
  return std::make_shared<HelpCommand>();
}

std::shared_ptr<Command> initVersion() {
  return std::make_shared<VersionCommand>();
}

}  // namespace command
