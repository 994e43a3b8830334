// Whether a file is still the one a run read: the one notion the upload,
// the archive step and the walks share, beside the local files it asks.
//
// Which file a descriptor holds is told by its device and inode while it is
// held open (a kernel keeps the inode of an open file, FUSE too); which
// file a name reached at another moment by the same numbers where the file
// system keeps them, and by the change time where it numbers a file anew
// (FUSE, CIFS). Whether that file still has the bytes read is told first by
// its size and modification time (either moved: changed), then by its
// change time: one that stayed means nothing touched the file; one that
// moved is a question, not an answer, since a chmod, a chown, an access
// time put back, a link made or removed and a rename move it as well as a
// rewrite in place with its times put back. The bytes answer it: the file
// read again through the held descriptor and compared with what the server
// acknowledged for each range sent (a plain-MD5 ETag).
//
//   struct stat baseline = opened;  // the fstat at the open
//   auto answer = confirmSentBytes(files, fd, path, planned, &baseline, sent);
//   if (!answer.ok()) return answer.error();
//   if (*answer == BytesAnswer::Differ) return changed(path);
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "assist/digest.h"
#include "assist/error.h"
#include "engine/local_files.h"

namespace engine {

// Two times of a status are one, to the nanosecond.
bool sameTime(const struct timespec& a, const struct timespec& b);

// Two statuses are of one file: the same device and inode. Exact for two
// files held open at once, and for a name and a held file.
bool sameFile(const struct stat& a, const struct stat& b);

// What every file system keeps of an unchanged file: its size and its
// modification time, to the nanosecond. Either moved: the file changed.
bool keptSizeAndTime(const struct stat& st, const struct stat& planned);

// The change time of `now` is the one of `baseline`, to the nanosecond:
// nothing touched the file in between. One that moved while the size and
// modification time stayed is a question for the bytes (confirmSentBytes).
bool keptChangeTime(const struct stat& now, const struct stat& baseline);

// Whether the file system of `fd` may number one file anew while the file
// stays: FUSE (fuse and fuseblk alike) and CIFS/SMB2. An answer it cannot
// give keeps the inode number in the checks.
bool renumbersFiles(LocalFiles& files, int fd);

// Whether `opened`, the fstat(2) of the descriptor `fd` just opened by the
// name of `planned`, is that file as examined: the same device, size and
// modification time, and the same inode, or where the file system numbers
// files anew (renumbersFiles) the same change time standing in for it. A
// change time moved since `planned` is no change here: nothing was read
// yet, and the file is read as it is when opened.
bool isPlannedFile(LocalFiles& files, int fd, const struct stat& planned, const struct stat& opened);

// The ETag of a single PUT or part matches the local MD5: the ETag is a
// plain MD5 (32 hex digits, quoted or not, no "-N" suffix) equal to it in any
// letter case. An ETag of another form never matches.
bool etagMatchesMd5(const std::string& etag, const std::string& md5Hex);
// Whether the ETag has the form of a plain MD5 (whatever bytes it names).
bool etagIsPlainMd5(const std::string& etag);

// A range of a file sent in one request, and the ETag the server gave it.
struct SentRange {
  int64_t offset = 0;
  int64_t size = 0;
  std::string etag;
};

enum class BytesAnswer {
  Same,    // every range reads as the server acknowledged it
  Differ,  // one does not, or its ETag is no plain MD5, or the file moved on
};

// Reads every range of `sent` through `fd` at its own offsets (pread, in
// offset order, one bounded buffer; the descriptor's offset is untouched)
// and compares each range's MD5 with its ETag (etagMatchesMd5). `whole`,
// when given, is reset and fed every byte read in that order: the MD5 of the
// whole file where the ranges cover it, from the same read. `md5s`, when
// given, gets each range's MD5 as read (hex, in the order of `sent`; empty
// for a range the file ended in). Either asks for every range to be read,
// past a difference. The error of a read that failed ("read <name>"); a file
// that ends early differs.
assist::Result<BytesAnswer> compareSentBytes(LocalFiles& files, int fd, const std::vector<SentRange>& sent,
                                             const std::string& name, assist::HashWriter* whole = nullptr,
                                             std::vector<std::string>* md5s = nullptr);

// What stood behind an answer of confirmSentBytes, for a caller that must
// tell a change of the file from a tag that is no MD5 of the bytes.
struct ReadBack {
  // Each range's MD5 as last read (compareSentBytes' `md5s`); empty when the
  // answer needed no read.
  std::vector<std::string> md5s;
  // The file's status had moved from the baseline: its change time, before
  // or while it was read, or its size or modification time.
  bool touched = false;
};

// Whether the file `fd` holds still has the bytes sent (`sent`): Differ
// when its size or modification time moved from `planned`; Same, with no
// read, when its change time is `*baseline`'s and no `whole` digest is
// asked for; else the bytes' answer (compareSentBytes), taken again while
// the change time moves during the read (at most `tries` reads, then
// Differ). A Same moves `*baseline`'s change time to the one it was given
// at, so that a later question costs a read only when the file was touched
// again. `seen`, when given, gets what the answer stood on (ReadBack), and
// asks for every range to be read past a difference.
assist::Result<BytesAnswer> confirmSentBytes(LocalFiles& files, int fd, const std::string& name,
                                             const struct stat& planned, struct stat* baseline,
                                             const std::vector<SentRange>& sent,
                                             assist::HashWriter* whole = nullptr, int tries = 3,
                                             ReadBack* seen = nullptr);

}  // namespace engine
