// What the frame knows of a command: the interface every command implements,
// and the maps the feature table hands to commands. The frame's lists and
// screens depend on this alone, never on the bases that implement it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "assist/error.h"
#include "assist/flagset.h"
#include "engine/errors.h"

namespace command {

class PrinterWrapper;

// The usage after a command key: none, one text, or one text per line.
using Usage = std::variant<std::monostate, std::string, std::vector<std::string>>;

// Commands that keep report files print their task id when interrupted.
class TaskRecorder {
 public:
  virtual ~TaskRecorder() = default;
  virtual std::string getTaskId() const = 0;
  virtual void printTaskId() const = 0;
};

class Command {
 public:
  virtual ~Command() = default;

  // Defines the command's own options on the fresh option set.
  virtual void define() = 0;
  // The command's work, once the options are parsed and the clients built.
  virtual assist::Error action() = 0;
  // Prints the command's help screen.
  virtual void help() const = 0;

  // Whether the command is listed under "Other commands:".
  virtual bool getAdditional() const = 0;
  // The description, translated by `printer` when one is given.
  virtual std::string getDescription(const PrinterWrapper* printer) const = 0;
  virtual std::string getKey() const = 0;
  virtual Usage getUsage() const = 0;
  virtual bool isSkipCheckAkSk() const = 0;
  // Runs the command with the arguments after its key.
  virtual assist::Error parse(const std::vector<std::string>& args) = 0;
  virtual void setFlagSet(std::shared_ptr<assist::FlagSet> flagSet) = 0;
  // The report files of a command that keeps them (its task id is printed
  // when the run is interrupted); null for the others.
  virtual const TaskRecorder* recorder() const = 0;
};

// A constraint map (option name -> false for options the feature table
// switches off) or a map of global switches (name -> enabled).
using FeatureMap = std::map<std::string, bool>;

}  // namespace command
