// The configuration file loader: arbitrary file content, loaded the way a run
// loads it (credentials decrypted, plain ones stored encrypted). A load that
// succeeds must give the same settings when the file it left is loaded again.
#include <algorithm>
#include <filesystem>

#include "command/config_file.h"
#include "fuzz_input.h"

namespace {

// Values a credential can keep through encryption: the loader takes a
// decrypted text with control bytes for a wrong key.
bool printable(const command::ConfigMap& values) {
  return std::all_of(values.begin(), values.end(), [](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string dir = fuzz::scratchDir();
  const std::string path = dir + "/" + command::kConfigFileName;
  // Key components of earlier inputs must not decide this one.
  std::error_code ignored;
  std::filesystem::remove_all(dir + "/.zektoolAppData", ignored);
  fuzz::writeFile(path, in.rest());
  if (command::openConfigStore(path)) fuzz::fail("the store does not open");
  auto first = command::readConfigFile();
  (void)command::takeConfigWarnings();
  (void)command::readDefaultConfigValues();
  if (!first.ok()) return 0;
  auto second = command::readConfigFile();
  (void)command::takeConfigWarnings();
  if (!second.ok()) fuzz::fail("a loaded file does not load again");
  if (printable(*first) && *first != *second) fuzz::fail("settings change through a load");
  return 0;
}
