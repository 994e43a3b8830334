// The configuration file's lines without the crypto: arbitrary file content
// whose credential lines are dropped (config_file takes those, at the cost
// of a 10,000-round key derivation each), loaded, completed with the default
// keys and given a new value, which must read back as it was stored.
#include <filesystem>

#include "assist/strings.h"
#include "command/config_file.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  std::string content;
  for (const std::string& line : assist::Split(in.rest(), "\n")) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && command::isCredentialKey(assist::TrimSpace(line.substr(0, eq)))) continue;
    content += line + "\n";
  }
  const std::string path = fuzz::scratchDir() + "/" + command::kConfigFileName;
  fuzz::writeFile(path, content);
  if (command::openConfigStore(path)) fuzz::fail("the store does not open");
  if (!command::readConfigFile().ok()) return 0;
  (void)command::readDefaultConfigValues();
  if (pick & 1) {
    if (command::InitConfigFile(command::GetDefaultConfig(), true)) return 0;
    auto completed = command::readConfigFile();
    if (!completed.ok()) fuzz::fail("a completed file does not load");
  }
  // A value taken from the content itself, stored and read back.
  const std::string value = assist::TrimSpace(content.substr(0, content.find_first_of("\r\n")));
  if (command::storeConfigValues({{"endpoint", value}})) return 0;
  auto back = command::readConfigFile();
  if (!back.ok()) fuzz::fail("a file with a stored value does not load");
  if (back->at("endpoint") != value) fuzz::fail("a stored value reads back changed");
  (void)command::takeConfigWarnings();
  return 0;
}
