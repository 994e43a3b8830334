// The texts and digests of local values that the engine's lines and checks
// show: a byte count and the MD5 of a local file.
#pragma once

#include <cstdint>
#include <string>

#include "assist/error.h"
#include "engine/local_files.h"

namespace engine {

// A byte count as text: human-readable when `humanReadable` (the setting
// humanReadableFormat), else the decimal count and "B" ("0B" for 0 or less).
std::string normalizeBytes(int64_t count, bool humanReadable);

// The MD5 digest (16 bytes) of a local file, opened and read through
// `files`, timed in the tool log.
assist::Result<std::string> md5File(LocalFiles& files, const std::string& path);
// The same of the file open as `fd` (named `name` in the log and errors),
// read from its start at offsets through `files`, never by a path.
assist::Result<std::string> md5Descriptor(LocalFiles& files, int fd, const std::string& name);

}  // namespace engine
