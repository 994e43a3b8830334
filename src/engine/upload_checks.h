// The checks of an upload's bytes: the ETag of a request against the local
// MD5, and the source file against the state its upload planned from.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/errors.h"
#include "engine/local_files.h"

namespace engine {

// The ETag of a single PUT or part matches the local MD5: the ETag is a
// plain MD5 (32 hex digits, quoted or not, no "-N" suffix) equal to it in any
// letter case. An ETag of another form never matches.
bool etagMatchesMd5(const std::string& etag, const std::string& md5Hex);

// What every file system keeps of an unchanged file: its size and its
// modification time, to the nanosecond.
bool keptSizeAndTime(const struct stat& st, const struct stat& planned);

// Whether `now` shows a file still in the state `planned` records: the same
// size, modification time and change time, to the nanosecond. The change
// time moves with every write and every change of the times, so a rewrite in
// place whose modification time was put back (`touch -r`) still shows where
// the file system keeps it apart; fuse-exfat reports the modification time
// as the change time (exFAT keeps none), and there it tells nothing more.
// It moves as well when a name of the file goes or comes, or when any name
// of a file with several is renamed, so it is compared only while the file
// has the one name (or none) it had when planned: a file removed, or
// replaced at its name, after its upload opened it is still read whole
// through that descriptor, one version of it, and a file whose other name a
// run archives (renames) meanwhile is not changed by that.
bool keepsPlannedState(const struct stat& now, const struct stat& planned);

// Whether `opened`, the fstat(2) of the descriptor `fd` an upload opened,
// is the file it examined (`planned`): the same device, the state
// keepsPlannedState asks for, and the same inode number where the file
// system keeps one. A FUSE file system numbers a file anew whenever the
// kernel forgets its inode (the high-level libfuse API without use_ino,
// fuse-exfat, sshfs), and so does a CIFS mount that numbers files itself:
// there the change time, which they keep, stands in for the number. A file
// replaced there with the same size and both times is read whole through
// `fd`, one version of it.
bool isPlannedSource(LocalFiles& files, int fd, const struct stat& planned, const struct stat& opened);

// Whether the file at `path` (its target when it is a link) still has the
// size and modification time (to the nanosecond) of `planned`: else "Source
// file [%s] changed" or "Source file [%s] doesnot exist", setting
// `abortFlag` (when given) from 0 to 1. Uploads make this check whatever the
// settings: bytes read while a file changes would mix two states of it in
// one object.
assist::Error checkSourceChangedForUpload(LocalFiles& files, const std::string& path,
                                          const struct stat& planned, std::atomic<int32_t>* abortFlag);

// Whether a source the caller holds open as `fd` (named `name` in the
// errors) still keeps its planned state (keepsPlannedState), asked through
// the descriptor and never by a path: else "Source file [%s] changed",
// setting `abortFlag` as above; a status that cannot be read is its error
// ("stat <name>: ...").
assist::Error checkHeldSourceChangedForUpload(LocalFiles& files, int fd, const std::string& name,
                                              const struct stat& planned, std::atomic<int32_t>* abortFlag);

}  // namespace engine
