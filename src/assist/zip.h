// Writing ZIP archives: an archive on a descriptor, and one local file as an
// entry of it.
#pragma once

#include <minizip/zip.h>

#include <cstdint>
#include <string>

#include "assist/error.h"
#include "assist/files.h"

namespace assist {

// Opens a new archive written through `fd` (open for reading and writing,
// at its start, and empty), never by a name that someone else could have
// put another file at. The descriptor stays the caller's: zipClose leaves
// it open. Null when minizip cannot start the archive. `firstError` (when
// given, and while the archive is open) receives the system's error of the
// first call on the descriptor that failed (minizip tells only that one
// did) and is left alone while none does.
zipFile OpenZipOnDescriptor(int fd, int* firstError = nullptr);

// Adds the rest of `file` (from its current offset) to the open archive as a
// Deflate entry named by the file's base name, below `folderName` when that
// is not empty. The entry carries the file's modification time and Unix
// mode bits and is closed before returning. Returns the bytes copied or the
// first error (status, entry creation, read, write or entry close). The
// caller opens and closes the archive.
Result<int64_t> DoCompress(const File& file, const std::string& folderName, zipFile archive);

}  // namespace assist
