#include "command/help.h"

#include "build_settings.h"
#include "command/i18n/i18n.h"
#include "command/init.h"
#include "command/misc.h"
#include "zek/client.h"

namespace command {

namespace {

// Summary and syntax: the help screen of a command without options.
void printSummaryAndSyntax(const char* summary, const char* syntax) {
  const i18n::PrinterWrapper printer = i18n::GetCurrentPrinter();
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(summary));
  printf("");
  printer.Printf("Syntax:");
  printf("%2s%s", "", syntax);
  printf("");
}

}  // namespace

std::shared_ptr<command> initHelp() {
  auto c = std::make_shared<defaultCommand>();
  c->key = "help";
  c->usage = std::string("[command]");
  c->description = "view command help information";
  c->additional = true;
  c->help = [] {
    printSummaryAndSyntax(
        "view the commands supported by this tool or the help information of a specific command",
        "zektool help [command]");
  };
  defaultCommand* self = c.get();
  c->action = [self]() -> Error {
    const auto& args = self->flagSet->Args();
    if (args.empty()) {
      usage();
      return Error();
    }
    if (args.size() > 1) {
      self->showHelp();
      printf("Error: Invalid args, please refer to help doc");
      return InvalidArgsError;
    }
    const auto set = commandSet();
    auto it = set->commands.find(args[0]);
    if (it != set->commands.end()) {
      if (auto help = it->second->getHelp()) {
        help();
        return Error();
      }
    }
    printf("Error: No such command: \"%s\", please try \"help\" for more information!", args[0]);
    return InvalidArgsError;
  };
  return c;
}

std::shared_ptr<command> initVersion() {
  auto c = std::make_shared<defaultCommand>();
  c->key = "version";
  c->description = "show version";
  c->additional = true;
  c->help = [] { printSummaryAndSyntax("show the version of this tool", "zektool version"); };
  defaultCommand* self = c.get();
  c->action = [self]() -> Error {
    const auto& args = self->flagSet->Args();
    if (!args.empty()) {
      self->showHelp();
      printf("Error: Invalid args: %v", args);
      return InvalidArgsError;
    }
    printf("zektool version:%s, zeksdk version:%s", build_settings::kVersion, zek::kSdkVersion);
    printf("operating system:%s, arch:%s", "linux", "amd64");
    return Error();
  };
  return c;
}

}  // namespace command
