// Writing one local file as an entry of a ZIP archive.
#pragma once

#include <minizip/zip.h>

#include <cstdint>
#include <string>

#include "assist/error.h"
#include "assist/files.h"

namespace assist {

// Adds the rest of `file` (from its current offset) to the open archive as a
// Deflate entry named by the file's base name, below `folderName` when that
// is not empty. The entry carries the file's modification time and Unix
// mode bits and is closed before returning. Returns the bytes copied or the
// first error (status, entry creation, read, write or entry close). The
// caller opens and closes the archive.
Result<int64_t> DoCompress(const File& file, const std::string& folderName, zipFile archive);

}  // namespace assist
