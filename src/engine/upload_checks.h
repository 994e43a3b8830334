// The checks of an upload's source against the state its upload planned
// from; what makes a file the same one is file_identity.h's.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/errors.h"
#include "engine/file_identity.h"
#include "engine/local_files.h"

namespace engine {

// Whether the file at `path` (its target when it is a link) still has the
// size and modification time (to the nanosecond) of `planned`: else "Source
// file [%s] changed" or "Source file [%s] doesnot exist", setting
// `abortFlag` (when given) from 0 to 1. Uploads make this check whatever the
// settings: bytes read while a file changes would mix two states of it in
// one object.
assist::Error checkSourceChangedForUpload(LocalFiles& files, const std::string& path,
                                          const struct stat& planned, std::atomic<int32_t>* abortFlag);

// Whether a source the caller holds open as `fd` (named `name` in the
// errors) still has the size and modification time of `planned`
// (keptSizeAndTime), asked through the descriptor and never by a path: else
// "Source file [%s] changed", setting `abortFlag` as above; a status that
// cannot be read is its error ("stat <name>: ..."). A moved change time
// alone is no failure here: it is asked of the bytes once all is sent.
assist::Error checkHeldSourceChangedForUpload(LocalFiles& files, int fd, const std::string& name,
                                              const struct stat& planned, std::atomic<int32_t>* abortFlag);

}  // namespace engine
