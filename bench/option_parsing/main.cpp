// Times the option parser on long command lines: the cost per option must
// stay flat as the line grows.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "assist/flagset.h"

int main() {
  for (const int count : {10000, 50000, 150000}) {
    assist::FlagSet flags;
    assist::StringSlice values;
    flags.Slice("include", &values);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
      args.push_back("-include");
      args.push_back(std::to_string(i));
    }
    const auto start = std::chrono::steady_clock::now();
    const assist::Error err = flags.Parse(args);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("options %7d  parse %9.2f ms  per option %7.3f us%s\n", count, ms, ms * 1000 / count,
                err ? "  (failed)" : "");
  }
  return 0;
}
