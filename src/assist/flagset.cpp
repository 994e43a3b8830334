/*
 * Turns command-line arguments into typed values in variables that the caller owns. The defining
 * methods store a setter per option that holds the raw target pointer, so the variable must live
 * as long as Parse may be called. Parse copies the arguments and calls ParseOne until the options
 * end or one fails; ParseOne finds the option by name and runs its setter, which converts the text
 * with ParseBool or ParseIntBase0 where needed. Options must be defined before Parse, as an
 * unknown name is an error.
 */
#include "assist/flagset.h"

#include <cctype>
#include <limits>

#include "assist/gofmt.h"

namespace assist {

namespace {
const char kParseError[] = "parse error";
const char kRangeError[] = "value out of range";
}  // namespace

std::string StringSlice::String() const {
  return ListText(values_);
}

Result<bool> ParseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return Error::New(kParseError);
}

// Picks the base from the prefix, checks the underscores, then adds up the digits. "010" is octal
// and gives 8, "-0x1f" gives -31, and "08" is a parse error because 8 is no octal digit.
Result<int64_t> ParseIntBase0(const std::string& text, int bits) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string body = text.substr(i);
  if (body.empty()) return Error::New(kParseError);
  int base = 10;
  bool prefixed = false;
  if (body == "0") return static_cast<int64_t>(0);
  if (body.size() >= 2 && body[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
    if (p == 'x')
      base = 16, body = body.substr(2), prefixed = true;
    else if (p == 'o')
      base = 8, body = body.substr(2), prefixed = true;
    else if (p == 'b')
      base = 2, body = body.substr(2), prefixed = true;
    else
      base = 8, body = body.substr(1), prefixed = true;
  }
  // Underscores may only separate digits (or follow the prefix).
  {
    // Holds the class of the last character: '^' for none yet, '0' for a digit or the prefix, '_'
    // for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
    // after it, so "1_000" passes while "_1", "1__0" and "1_" fail.
    char saw = prefixed && base != 8 ? '0' : '^';
    if (prefixed && base == 8 && text.size() > i) saw = '0';  // the leading 0 is a digit
    const bool hex = base == 16;
    for (char c : body) {
      const bool digit = (c >= '0' && c <= '9') || (hex && std::isxdigit(static_cast<unsigned char>(c)));
      if (digit) {
        saw = '0';
      } else if (c == '_') {
        if (saw != '0') return Error::New(kParseError);
        saw = '_';
      } else {
        if (saw == '_') return Error::New(kParseError);
        saw = '!';
      }
    }
    if (saw == '_') return Error::New(kParseError);
  }
  std::string digits;
  for (char c : body) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) {
    if (base == 8 && prefixed && body.empty()) return static_cast<int64_t>(0);  // "0"
    return Error::New(kParseError);
  }
  // The negative range reaches one further: with 8 bits the limit is 127, or 128 after a minus
  // sign.
  const uint64_t maxMagnitude = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return Error::New(kParseError);
    if (d >= base) return Error::New(kParseError);
    // Tested before multiplying, so value cannot wrap. With a limit of 127, the last digit of
    // "128" meets value 12 and d 8; (127 - 8) / 10 is 11, so the number is out of range. The loop
    // goes on after an overflow so that a bad digit further on is still reported as a parse error.
    if (value > (maxMagnitude - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return Error::New(kRangeError);
  // Negating in unsigned arithmetic also yields the smallest int64_t, whose magnitude does not fit
  // a positive int64_t.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// A second definition under the same name replaces the first, so Parse then sets only the newer
// target.
void FlagSet::Define(const std::string& name, Flag flag) {
  flags_[name] = std::move(flag);
}

void FlagSet::Bool(const std::string& name, bool* target, bool defaultValue, const std::string& usage) {
  *target = defaultValue;
  Define(name, Flag{true,
                    [target](const std::string& v) -> Error {
                      auto r = ParseBool(v);
                      if (!r.ok()) return r.error();
                      *target = *r;
                      return Error();
                    },
                    usage});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& defaultValue,
                     const std::string& usage) {
  *target = defaultValue;
  Define(name, Flag{false,
                    [target](const std::string& v) -> Error {
                      *target = v;
                      return Error();
                    },
                    usage});
}

void FlagSet::Int(const std::string& name, int* target, int defaultValue, const std::string& usage) {
  *target = defaultValue;
  Define(name, Flag{false,
                    [target](const std::string& v) -> Error {
                      // The option's whole numbers are 64 bits wide; a value that
                      // does not fit the variable is out of range, never cut.
                      auto r = ParseIntBase0(v, 64);
                      if (!r.ok()) return r.error();
                      if (*r > std::numeric_limits<int>::max() || *r < std::numeric_limits<int>::min()) {
                        return Error::New(kRangeError);
                      }
                      *target = static_cast<int>(*r);
                      return Error();
                    },
                    usage});
}

void FlagSet::Int64(const std::string& name, int64_t* target, int64_t defaultValue,
                    const std::string& usage) {
  *target = defaultValue;
  Define(name, Flag{false,
                    [target](const std::string& v) -> Error {
                      auto r = ParseIntBase0(v, 64);
                      if (!r.ok()) return r.error();
                      *target = *r;
                      return Error();
                    },
                    usage});
}

// No default is written, so values already in the target stay and new ones follow them.
void FlagSet::Slice(const std::string& name, StringSlice* target, const std::string& usage) {
  Define(name, Flag{false,
                    [target](const std::string& v) -> Error {
                      target->Set(v);
                      return Error();
                    },
                    usage});
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, flag] : flags_) names.push_back(name);
  return names;
}

Error FlagSet::ParseOne(size_t& pos, bool& done) {
  const std::string& s = args_[pos];
  // A plain word or a lone "-" stays in args_ as the first remaining argument, since pos is not
  // moved.
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Error();
  }
  size_t numMinuses = 1;
  if (s[1] == '-') {
    numMinuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++pos;
      done = true;
      return Error();
    }
  }
  std::string name = s.substr(numMinuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + s);

  // From here on the option counts as consumed, so Parse drops it from args_ even after an error
  // below; the syntax error above leaves it in place.
  ++pos;
  bool hasValue = false;
  std::string value;
  // Only the first "=" splits: "-d=a=b" gives d the value "a=b", and "-d=" gives it an empty value
  // instead of taking the next argument.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the caller has defined no option of that name.
    if (name == "help" || name == "h") return Error::New("flag: help requested");
    return Error::New("flag provided but not defined: -" + name);
  }
  Flag& flag = it->second;
  if (flag.isBool) {
    // A switch never takes the next argument: in "-v false", v becomes true and "false" ends the
    // options.
    if (!hasValue) value = "true";
    if (Error err = flag.set(value)) {
      return Error::New(Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
    }
  } else {
    if (!hasValue) {
      if (pos >= args_.size()) return Error::New("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
      value = args_[pos++];
    }
    if (Error err = flag.set(value)) {
      return Error::New(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  given_.insert(name);
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  // The options are consumed by position and dropped in one step at the end,
  // so a long command line costs time in proportion to its length.
  size_t pos = 0;
  Error err;
  while (pos < args_.size()) {
    bool done = false;
    if ((err = ParseOne(pos, done))) break;
    if (done) break;
  }
  // This runs after an error too; options set before the failing one keep their new values.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos));
  return err;
}

}  // namespace assist
