// The `update` command: replaces the program's executable with the latest
// release from the release endpoint.
//
// The release manifest ("latest.json" under the update base) is read in
// memory. Its version must be digits and dots; a member "sha256" (hex), when
// present, must match the downloaded executable. The new executable is written
// to a private temporary file beside the old one, synced and checked (digest
// when the manifest has one, and always an executable of this machine), given
// the old file's permission bits and renamed over it in one step, so the
// program is never missing or half-written; any failure removes the temporary
// file and leaves the old executable untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assist/error.h"
#include "build_settings.h"
#include "command/command.h"

namespace command {

// The version of this program.
inline constexpr const char* kUpdateCurrentVersion = build_settings::kVersion;

struct UpdatePaths {
  std::string executable;  // the running executable, symbolic links resolved
  std::string temporary;   // ".temp_<name>" beside it: the stale file of older updates
};

struct ReleaseManifest {
  std::string version;
  std::string releaseDate;
  std::string sha256;  // lower-case hex, empty when the manifest carries none
};

class UpdateCommand : public DefaultCommand {
 public:
  bool force = false;  // -f: no confirmation
  int retryTime = 3;   // -retrytimes: further attempts of each download

  UpdateCommand();
  void define() override;
  // Replaces the executable with the latest release.
  assist::Error action() override;
  void help() const override;

  // Fetches and checks the release manifest.
  assist::Result<ReleaseManifest> getLatestVersion() const;
  // The manifest or another small document, with up to 1 + retryTime attempts.
  assist::Result<std::string> downloadFileWithRetryTimes(const std::string& url) const;
  // Downloads, checks and installs the executable of `manifest`.
  assist::Error updateVersion(const ReleaseManifest& manifest) const;
  // Downloads the executable of `manifest` into the open file `fd` (emptied
  // before each attempt) and checks its length and digest.
  assist::Error downloadSpecifiedVersion(const ReleaseManifest& manifest, int fd) const;
};

std::shared_ptr<Command> initUpdateCommand();

// Works out the executable path and the legacy temporary path.
assist::Result<UpdatePaths> getUpdateFilePath();

// Discards a staged executable that was not installed. The old executable was
// never moved, so removing the staged file is the whole revert.
assist::Error revertRename(const std::string& stagedPath);

// Deletes the stale ".temp_<name>" file that an interrupted update of an older
// version may have left, and the staged executables beside the executable
// that updates of ours left when they were killed (regular files of this
// user, named after a process that no longer runs). Every failure is ignored.
void removeTempUpdateFile();

// The attempts of one download for a -retrytimes value: 1 for 0 or less,
// otherwise one more than the value (computed without overflow).
int64_t updateAttempts(int retryTime);

// Checks that the open file is a program this machine can run: an ELF file of
// the running program's class, byte order and machine, an executable or
// position-independent program, with its headers and loaded segments within
// the file (so a download cut short fails).
assist::Error checkNativeExecutable(int fd);

// For tests only: the executable that `update` replaces (empty: the running one).
void SetUpdateExecutablePath(const std::string& path);

// Resolves a chain of symbolic links; a relative target resolves against the
// folder of the link that holds it. Fails after 40 links.
assist::Result<std::string> resolveLinks(const std::string& path);

// Digits separated by single dots, such as "5.4.11".
bool isValidReleaseVersion(const std::string& version);

}  // namespace command
