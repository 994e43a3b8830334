// Build settings of the frame: the edition and the values of the sharing
// commands, set once at start-up.
#pragma once

#include <string>

namespace command {

// Build settings of the frame.
void SetCloudType(const std::string& edition);
bool IsZav();
void SetAesKeyAndIv(const std::string& key, const std::string& iv);
void SetAesShareIv(const std::string& iv, const std::string& keyPrefix);
void SetShareConsoleUrl(const std::string& address);
const std::string& shareIv();
const std::string& shareKeyPrefix();
const std::string& shareConsoleUrl();

}  // namespace command
