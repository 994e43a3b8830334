// The option set: arbitrary command lines (arguments cut at NUL bytes)
// against a set with every kind of option, and the number and switch
// parsers on their own.
#include <cinttypes>

#include "assist/flagset.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::vector<std::string> args = in.restSplit();

  assist::FlagSet set;
  bool recursive = false, force = true;
  std::string include, exclude;
  int jobs = 0;
  int64_t partSize = 0;
  assist::StringSlice meta;
  set.Bool("r", &recursive, false);
  set.Bool("f", &force, true);
  set.String("include", &include, "");
  set.String("exclude", &exclude, "*.tmp");
  set.Int("j", &jobs, 5);
  set.Int64("ps", &partSize, 0);
  set.Slice("meta", &meta);
  if (!set.Parse(args)) {
    // What is left after the options is a tail of the command line.
    const auto& left = set.Args();
    if (left.size() > args.size()) fuzz::fail("more arguments left than given");
    for (size_t i = 0; i < left.size(); ++i) {
      if (left[left.size() - 1 - i] != args[args.size() - 1 - i]) fuzz::fail("left arguments are no tail");
    }
  }
  (void)set.Names();

  for (const std::string& arg : args) {
    for (const int bits : {8, 32, 64}) {
      auto parsed = assist::ParseIntBase0(arg, bits);
      if (!parsed.ok()) continue;
      // A parsed number prints and parses back to itself.
      auto again = assist::ParseIntBase0(std::to_string(*parsed), bits);
      if (!again.ok() || *again != *parsed) fuzz::fail("number does not parse back");
    }
    (void)assist::ParseBool(arg);
  }
  return 0;
}
