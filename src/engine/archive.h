// The file-system side of archiving uploaded files (`-arcDir`): moving one
// uploaded file into the archive folder, making the archive counterpart of
// one uploaded folder, and removing the source folders that archiving has
// emptied once a run is over. Booking (warnings, failed items) and deleting
// objects stay with the callers.
//
// A move renames when it can. Otherwise (another file system) it copies into
// a temporary file beside the archive path, syncs it, renames it into place,
// syncs the archive folder, and only then removes the source and syncs the
// source folder: a kill at any moment leaves the source whole, and the
// archive path either as it was or holding the complete file. The archived
// file keeps the source's permission bits and times, whichever way it went.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assist/error.h"
#include "engine/local_files.h"

namespace engine {

// The file as its upload read it: the descriptor it was read through, open
// until the move is over, and the file's state when the upload planned it
// (size, modification and change time: keepsPlannedState). The archive
// moves that file only, and only while it keeps that state.
struct ArchiveReference {
  int fd = -1;
  struct stat planned {};
  // Asked when the held file's change time moved since `planned` while its
  // size and modification time stayed (a chmod, a link made or removed, a
  // rename, or a rewrite in place with the times put back): whether its
  // bytes are still the ones uploaded. None: a moved change time is a change.
  std::function<bool()> sameBytes;
};

struct ArchiveOptions {
  // Write buffer of the copy (`writeBufferIoSize`); below 1, 65536.
  int bufferSize = 65536;
  // The files the move works on (the run's); none: the system's.
  LocalFiles* files = nullptr;
  // The rename tried first; replaceable in tests (return -1 and set errno).
  std::function<int(const char* from, const char* to)> rename;
  // Called after each step of a copy, with its name: "copied" (data
  // written), "synced" (temporary file on storage), "placed" (renamed into
  // place, folder synced), "removed" (source removed, its folder synced).
  std::function<void(std::string_view step)> trace;
};

enum class ArchiveOutcome {
  Moved,    // the file is at the archive path and gone from the source
  Warning,  // the file stayed in the source; `err` is the reason to warn with
  Changed,  // the file no longer matches its upload; it stayed in the source
};

struct ArchiveResult {
  ArchiveOutcome outcome = ArchiveOutcome::Moved;
  // Warning: the reason; Changed: "Try to archive file but source file [%s]
  // changed". The caller deletes the uploaded object on Changed only when
  // this run wrote it (never an object an incremental run left alone).
  assist::Error err;
};

// Moves the uploaded file `source` to `archivePath` (missing parent folders
// are made, 0777). The source is examined following symbolic links, as its
// upload read it; a link itself is archived as a copy of the file it leads
// to, and then the link is removed. An existing regular file at the archive path is replaced;
// a folder there is refused ("newpath:%s is a dir"), and so is anything else
// that is no regular file. Nothing but the source, after the file is safely
// in place, and this move's own temporary file is ever removed.
//
// The name must reach the file `reference.fd` holds (device and inode: a
// file held open keeps its number, on FUSE too) before the move, and so must
// the archive path after a rename, or the name after a copy: a file put at
// the name since, whatever its size and times, is never moved (one renamed
// in its place after the rename goes back), and the outcome is Changed. A
// copy reads the file through `reference.fd`, never by its name.
ArchiveResult archiveFile(const std::string& source, const std::string& archivePath,
                          const ArchiveReference& reference, const ArchiveOptions& options = {});

// The archive counterpart of an uploaded folder: examined without following
// links, it must be a folder ("The source is not a folder"); the archive
// path (made absolute when it can be) is made with its parents, 0777. The
// error is the reason to warn with.
assist::Error archiveFolder(LocalFiles& files, const std::string& source, const std::string& archivePath);

// Removes the source folders that archiving has emptied, below and including
// each of `folders`: the folders and the links to folders found below them,
// deepest first. A folder goes only when empty; a link is removed as a link,
// its target is untouched. `onRemoved` is called after each removal. Returns
// the number of paths removed.
int64_t removeEmptiedFolders(LocalFiles& files, const std::vector<std::string>& folders,
                             const std::function<void(const std::string& path)>& onRemoved = nullptr);

}  // namespace engine
