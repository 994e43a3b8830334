// The option set of every command.
//
// Syntax: "-name value" or "-name=value", with one or two leading hyphens;
// switches only as "-name" or "-name=<bool>"; parsing stops at the first
// argument that does not begin with "-" (or is "-" alone) and after "--",
// which is dropped. The set never prints: every problem comes back as an
// error with the texts below, and the caller decides what the user sees.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "assist/error.h"

namespace assist {

// A repeatable option value: every occurrence appends, in command-line order.
class StringSlice {
 public:
  void Set(const std::string& value) { values_.push_back(value); }
  std::string String() const;  // "[a b c]"
  const std::vector<std::string>& values() const { return values_; }
  std::vector<std::string>& values() { return values_; }

 private:
  std::vector<std::string> values_;
};

class FlagSet {
 public:
  void Bool(const std::string& name, bool* target, bool defaultValue, const std::string& usage = "");
  void String(const std::string& name, std::string* target, const std::string& defaultValue,
              const std::string& usage = "");
  void Int(const std::string& name, int* target, int defaultValue, const std::string& usage = "");
  void Int64(const std::string& name, int64_t* target, int64_t defaultValue, const std::string& usage = "");
  void Slice(const std::string& name, StringSlice* target, const std::string& usage = "");

  // Parses `args`; on success Args() holds the arguments left after the options.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // Whether the option was given on the command line.
  bool Given(const std::string& name) const { return given_.count(name) > 0; }
  // The names of the defined options, in ascending order.
  std::vector<std::string> Names() const;

 private:
  struct Flag {
    bool isBool = false;
    std::function<Error(const std::string&)> set;  // returns the reason ("parse error", ...) on failure
    std::string usage;
  };
  void Define(const std::string& name, Flag flag);
  // Parses the option at args_[pos], moving `pos` past what it consumed; sets
  // `done` when options end.
  Error ParseOne(size_t& pos, bool& done);

  std::map<std::string, Flag> flags_;
  std::set<std::string> given_;
  std::vector<std::string> args_;
};

// Integer parsing in the style of the option syntax: an optional sign, then a
// decimal number, or a number with a 0x, 0o, 0b or leading-0 prefix;
// underscores between digits are allowed with a prefix. Errors are "parse
// error" (malformed) or "value out of range" (does not fit `bits`).
Result<int64_t> ParseIntBase0(const std::string& text, int bits);
// "1", "t", "T", "TRUE", "true", "True" and their false twins.
Result<bool> ParseBool(const std::string& text);

}  // namespace assist
