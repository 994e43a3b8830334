/*
 * Keeps the current command set in one shared slot and prints the usage screen from it. A publish
 * swaps in a whole set, and usage() takes a single snapshot for both of its sections, so they stay
 * consistent even if another set is published meanwhile.
 */
#include "command/command_set.h"

#include "assist/shared_slot.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"

namespace command {

namespace {

assist::SharedSlot<const CommandSet> gCommandSet;

}  // namespace

void publishCommandSet(std::shared_ptr<const CommandSet> set) {
  gCommandSet.store(std::move(set));
}

std::shared_ptr<const CommandSet> commandSet() {
  auto set = gCommandSet.load();
  // Before the first publish the slot yields null; an empty set stands in, so callers can
  // dereference the result unchecked.
  if (!set) set = std::make_shared<const CommandSet>();
  return set;
}

void printCommands(const std::vector<std::shared_ptr<Command>>& list, const PrinterWrapper& printer) {
  for (const auto& cmd : list) {
    const Usage u = cmd->getUsage();
    // An empty list of lines takes the else branch, where the string lookup gives null and a blank
    // usage is printed.
    if (const auto* lines = std::get_if<std::vector<std::string>>(&u); lines && !lines->empty()) {
      printf("%2s%-14s%-30s", "", cmd->getKey(), (*lines)[0]);
      // The indent of 16 is the 2 + 14 columns taken by the key above, so further lines align with
      // the first.
      for (size_t i = 1; i < lines->size(); ++i) printf("%16s%-30s", "", (*lines)[i]);
    } else {
      const auto* text = std::get_if<std::string>(&u);
      printf("%2s%-14s%-30s", "", cmd->getKey(), text ? *text : std::string());
    }
    printf("%-16s%-30s", "", cmd->getDescription(&printer));
    printf("");
  }
}

void usage() {
  const PrinterWrapper printer = GetCurrentPrinter();
  const auto set = commandSet();
  printf("%s", printer.Sprintf("Usage:") + " zektool [command] [args...] [options...]");
  printf("%s",
         printer.Sprintf("You can use \"zektool help command\" to view the specific help of each command"));
  printf("");
  printer.Printf("Basic commands:");
  printCommands(set->basic, printer);
  printf("");
  printer.Printf("Other commands:");
  printCommands(set->other, printer);
}

}  // namespace command
