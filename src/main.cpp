// Entry routine: hands the build settings to the frame and runs one command.
#include "build_settings.h"
#include "command/feature_download.h"
#include "command/features/features.h"
#include "command/init.h"
#include "command/release_client.h"
#include "encrypt/encrypt.h"

// Passes the build settings to the setters of command and encrypt, installs the default feature
// map and then hands the arguments to command::Run, so the settings are in place before a command
// starts. When Run returns, main ends with status 0.
int main(int argc, char** argv) {
  command::SetCloudType(build_settings::kEdition);
  command::SetAesKeyAndIv(build_settings::kLegacyAesKey, build_settings::kLegacyAesIv);
  command::SetAesShareIv(build_settings::kShareIv, build_settings::kShareKeyPrefix);
  command::SetShareConsoleUrl(build_settings::kShareConsoleUrl);
  command::SetUpdateUrl(build_settings::kReleaseUrl);
  command::SetFeatureConfigURL(build_settings::kReleaseUrl);
  command::SetRetryTime(build_settings::kFeatureRetry);
  encrypt::SetRootKeyMaterial(build_settings::kRootKeyMaterial);
  command::SetDefaultFeatureMap();
  command::Run(argc, argv);
}
