// The file-system side of archiving uploaded files (`-arcDir`): moving one
// uploaded file into the archive folder, making the archive counterpart of
// one uploaded folder, and removing the source folders that archiving has
// emptied once a run is over. Booking (warnings, failed items) and deleting
// objects stay with the callers.
//
// A move never puts anything over a file before it has checked that the
// file is the one the upload read, and never takes another. By renames: the
// file goes to a fresh name beside the archive path, is checked there
// against the descriptor the upload held, and only then takes the archive
// path's name (an earlier archived file of that name is replaced); a file
// found there that is not the one read goes back without replacing any file
// (a no-replace rename; where that is refused, as on fuse-exfat, ntfs-3g and
// fusefat, a link and an unlink; where links are refused too, a fresh name
// beside its old one, which the outcome names). Otherwise (another file
// system, a file reached through a link) it copies into a temporary file
// beside the archive path, checks the copy by its own bytes, syncs it,
// renames it into place, syncs the archive folder, and only then takes the
// source away by a rename to a fresh name beside it, checked there before it
// is removed. A kill at any moment leaves the file read whole: at the
// source, in the archive, or under a fresh name beside either. The archived
// file keeps the source's permission bits and times, whichever way it went.
//
// The copy is held to what the server acknowledged, not to the source: a
// source changed while it was copied and put back since (its times too)
// reads as the upload read it, while the copy holds the other bytes. Each
// range the upload sent (a part, or the single PUT) is hashed (MD5) as it is
// written, or read back from the copy once written, ranges at once on
// workers of their own, and compared with that range's ETag; a range that differs is a copy of other bytes,
// whatever the source says afterwards, unless the tag is shown to say nothing of the bytes: not known to be
// their MD5 (ArchiveReference::etagsAreMd5), it differs from the source's bytes too while the source is
// untouched since the upload (size and both times). Where the ETags say nothing of the bytes (ranges that do
// not cover the file, as when nothing was sent this run; an ETag that is no plain MD5, or no MD5 of the
// bytes, as from a server that encrypts), the copy is read back once written and compared with the file read
// again through the held descriptor, whose size and times are then checked as for a rename.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assist/error.h"
#include "engine/file_identity.h"
#include "engine/local_files.h"

namespace engine {

// The file as its upload read it: the descriptor it was read through, open
// until the move is over, its state (the size and modification time
// planned, and the change time at which the upload last confirmed its
// bytes), and what the server acknowledged of its bytes. The archive moves
// that file only, and only while it keeps that size and time; a change
// time moved since (a chmod, a link made or removed, a rename, or a rewrite
// in place with the times put back) is asked of the bytes: read again
// through `fd` and held to `sent`.
struct ArchiveReference {
  int fd = -1;
  struct stat planned {};
  // Each range sent (every part, or the single PUT) with the ETag the
  // server gave it, together covering the file; empty where nothing was
  // sent (an object -u left alone): then a moved change time is a change,
  // and a copy is compared with the file read again.
  std::vector<SentRange> sent;
  // Every ETag of `sent` was shown to be the MD5 of the bytes sent (the
  // -vmd5 check, or the file read again and found to match them): a range
  // whose copy hashes otherwise is then a copy of other bytes, whatever the
  // source says. Unshown, such a range is asked of the source, and only a
  // source untouched since the upload proves a tag that says nothing of
  // the bytes (an encrypting server's).
  bool etagsAreMd5 = false;
};

struct ArchiveOptions {
  // Write buffer of the copy (`writeBufferIoSize`); below 1, 65536.
  int bufferSize = 65536;
  // Ranges of a copy hashed at once (the run's parts at once): each range,
  // once written, is read back from the copy and hashed on a worker of its
  // own while the copy goes on; below 2, each is hashed as it is written.
  // The copy itself is one stream of writes in offset order either way.
  int parallel = 1;
  // The files the move works on (the run's); none: the system's.
  LocalFiles* files = nullptr;
  // The rename of the source to its fresh name beside the archive path,
  // tried first; replaceable in tests (return -1 and set errno).
  std::function<int(const char* from, const char* to)> rename;
  // Called after each step of a copy, with its name: "copied" (data
  // written and hashed), "synced" (temporary file on storage), "placed" (renamed into
  // place, folder synced), "removed" (source removed, its folder synced).
  std::function<void(std::string_view step)> trace;
  // The upload reached the file through a symbolic link it followed
  // (-link): the source is the file at the link's end, which may lie
  // outside the uploaded folder. Its archive is then a copy, the file stays
  // where it is, and what goes is `link`, the link that was the upload's
  // entry, once it still leads to the file read (empty: the file lay below
  // a linked folder, and nothing goes).
  bool throughLink = false;
  std::string link;
};

enum class ArchiveOutcome {
  Moved,    // the file is at the archive path and gone from the source
  Warning,  // the file stayed in the source; `err` is the reason to warn with
  Changed,  // the file (or its copy) no longer matches its upload; it stayed in the source (or beside it:
            // `err` says)
};

struct ArchiveResult {
  ArchiveOutcome outcome = ArchiveOutcome::Moved;
  // Warning: the reason; Changed: "Try to archive file but source file [%s]
  // changed" (followed by ", the file found at its name is at [%s]" where
  // another file taken from the name could not go back to it). The caller deletes the uploaded object on
  // Changed only when this run wrote it (never an object an incremental run left alone).
  assist::Error err;
};

// Moves the uploaded file `source` to `archivePath` (missing parent folders
// are made, 0777). The source is examined following symbolic links, as its
// upload read it; a link itself is archived as a copy of the file it leads
// to, and then the link is removed (so with `options.throughLink`). An
// existing regular file at the archive path is replaced, and so is a link
// there to a regular file (as mv replaces it: the link goes, what it leads
// to is untouched). Refused, with the link kept and nothing made where it
// leads: a folder there ("newpath:%s is a dir") or a link to one, anything
// else that is no regular file, a dangling link, a loop, and a link to a
// fifo, socket or device. Nothing but the source (or its link), once
// checked at its fresh name, and this move's own temporary file is ever
// removed.
//
// The name must reach the file `reference.fd` holds (device and inode: a
// file held open keeps its number, on FUSE too) before the move, and so must
// the fresh name it is renamed to: a file put at the name since, whatever
// its size and times, is never archived nor removed, it goes back (or, where
// it cannot, stays beside its name and the error says where), and the
// outcome is Changed. A copy reads the file through `reference.fd`, never by
// its name, and a copy whose bytes are not the ones acknowledged (or, with
// no such word, not the file's) is removed: Changed, the source in place.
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
