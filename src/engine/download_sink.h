// The local sink of a download: the folder it lands in, its temporary file
// and the steps that put the finished file in place.
//
// A download opens its Destination first (openDestination: below a root
// folder none of the folders on the way is followed through a link), then
// looks at what is there (settleDestination) or leaves that to the end
// (placeNewFile). Bytes go into a TempFile of ours: an unnamed one in the
// destination's folder for a download in one request (createDownloadFile), a
// named "<uuid>.zek.temp" in the temporary home for one in parts
// (newTempName, openTempFile, written through a PartSink). The finished file
// is synced and renamed over the destination (commitTempFile), or moved there
// from a temporary home elsewhere (moveFromTempHome): the old file stays
// whole until then, and nothing but our own temporary files is ever deleted.
// Errors are values; a failure to sync a folder is only logged. Every step
// works on the local files the destination was opened on (the run's,
// engine/local_files.h).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "assist/error.h"
#include "assist/files.h"
#include "engine/local_files.h"

namespace engine {

class DownloadFileBookings;

// Body bytes are copied in pieces of this size (the transport's receive
// buffer) straight into the file.
inline constexpr size_t kCopyBuffer = 512 * 1024;

// The copy buffer of this thread (kCopyBuffer bytes): workers are few and
// long-lived.
char* copyBuffer();

// pwrite of the whole piece.
assist::Error writeAt(LocalFiles& files, int fd, const char* data, size_t size, int64_t offset,
                      const std::string& path);

// The folder a download lands in (open) and the name in it.
struct Destination {
  // The local files it was opened on; every step on it goes through them.
  LocalFiles* files = nullptr;
  assist::File dir;
  std::string dirPath;
  std::string name;
  bool exists = false;  // a regular file or a link is there now
  struct stat existing {};
  // False while nothing has been looked up at the name yet (see placeNewFile).
  bool settled = true;
  // A folder download: every key has a path of its own, so a folder at the
  // name is another key's (or the user's), never a place to put the file in.
  bool folderRun = false;
  // The files a folder run's keys have put in place (null outside one) and
  // the key of this download: the last step replaces none of them.
  DownloadFileBookings* bookings = nullptr;
  std::string root;  // the folder run's folder
  std::string key;

  std::string path() const { return dirPath == "/" ? "/" + name : dirPath + "/" + name; }
};

// The folder of `fileUrl`, opened: below `root` element by element without
// following links (created as needed, each folder made told to `bookings`
// when given), else by its path (created with its parents when missing).
assist::Result<Destination> openDestination(LocalFiles& files, const std::string& fileUrl,
                                            const std::string& root,
                                            DownloadFileBookings* bookings = nullptr);

// Looks at what the destination holds now: nothing, a regular file or a link
// (to be replaced), a folder (the file goes in it under the key's last
// element; refused in a folder run), anything else (refused).
assist::Error settleDestination(Destination& d, const std::string& key);

// The path of `name` in the folder `d`.
std::string pathIn(const Destination& d, const std::string& name);

// Whether `a` and `b` are one folder.
bool sameFolder(const Destination& a, const Destination& b);

// A temporary file of ours, in the destination's folder or in the folder of
// temporary files (-tempFileDir).
struct TempFile {
  assist::File file;
  std::string name;  // empty while the file has no name (unnamed)
  std::string path;
  bool unnamed = false;
  bool written = false;  // an attempt wrote into it (a fresh file is empty)
};

// A fresh name for a temporary file in the folder `d`.
TempFile newTempName(const Destination& d);

// Creates the named temporary file; it must not exist yet.
assist::Error openTempFile(const Destination& d, TempFile& t);

// The temporary file of a download in one request: a file without a name in
// the destination's folder, linked in under the destination's name once it
// is whole and synced. Making it adds no entry to the folder, so the workers
// of a folder run take the folder's lock once per file rather than twice
// (create, then rename), and a run killed before the link leaves nothing
// behind. Where the file system has no such files, a named temporary file.
assist::Result<TempFile> createDownloadFile(const Destination& d);

// Gives an unnamed temporary file a temporary name in `d`'s folder, for the
// steps that replace a file by renaming over it.
assist::Error nameTempFile(const Destination& d, TempFile& t);

// Deletes `name` in the folder `d` (a missing file is no error, a failure
// only logged); an empty name (an unnamed file) is nothing to delete.
void removeTempFile(const Destination& d, const std::string& name, const std::string& path);

// The folder that holds the temporary file of a download in parts: the
// folder of temporary files when one is set, else the destination's own.
assist::Result<Destination> openTempHome(const Destination& dest, const std::string& tempFileDir);

// Whether `tempUrl` may name one of our temporary files: an absolute path
// whose name ends in the suffix of ours. Its name, else empty.
std::string ownTempName(const std::string& tempUrl);

// The folder of a temporary file a checkpoint names: the destination's, the
// folder of temporary files of this run, or the one an earlier run used.
assist::Result<Destination> openTempFolderOf(const std::string& tempUrl, const Destination& dest,
                                             const Destination& home);

// Deletes the temporary file of a checkpoint that is given up. In the
// destination's folder our name is enough; elsewhere the file must also have
// the length the checkpoint gave it. A copy beside the destination under its
// name (a move across file systems cut short) goes too.
void removeStaleTemp(const Destination& dest, const Destination& home, const std::string& tempUrl,
                     int64_t recordedSize);

// Where the parts of a ranged download are written: positioned writes into
// the temporary file straight from the copy buffer, one system call per
// piece read. (Mapping the file costs a copy into the mapping plus a page
// fault per page, several times the CPU of a write.)
//
// The file's room is reserved before any part is written there, so that a
// full disk is an error of the reservation, or at worst of one write, and
// never a fault. The reservation runs on a thread of its own, so that the
// parts' first requests go out while it runs: it gives the file its length
// (ftruncate) and reserves its blocks (fallocate); the writes wait until it
// has ended. A file system that refuses to grow a file either way (a FAT
// one through FUSE) gets zeros written up to the length instead, at the
// file's end, which it takes. A failed reservation fails every write that
// waits for it, and the download with its error.
class PartSink {
 public:
  PartSink() = default;
  PartSink(const PartSink&) = delete;
  PartSink& operator=(const PartSink&) = delete;
  // Stops a reservation under way and waits for it.
  ~PartSink();

  // Starts the reservation of `size` bytes of the file `fd`. A `created`
  // (empty) file is given its length; one whose file system is known to be
  // too small is refused here, before anything else.
  assist::Error prepare(LocalFiles& files, int fd, int64_t size, const std::string& path, bool created);

  // Two writes at a time: every file system takes the file's lock for the
  // whole copy of a buffered write, and the kernel's waiters spin on it
  // while the holder copies. One waiter spinning there takes the lock the
  // moment it is free; the others sleep here, where they cost nothing.
  // Waits for the reservation first.
  assist::Error writeAt(const char* data, size_t size, int64_t offset) const;
  // Waits for the whole reservation; its error.
  assist::Error reserved() const;
  // Whether the reservation ended with an error (which every write then
  // returns); does not wait.
  bool reservationFailed() const;
  // Stops the reservation (the download is given up) and waits for it.
  void stop();
  // Starts writing [offset, offset + length) to the disk without waiting for
  // it, so that the sync at the end has little left to wait for.
  void startWriteback(int64_t offset, int64_t length) const;
  int fd() const { return fd_; }

 private:
  // The reservation's thread.
  void reserve(bool created);
  void fill();
  // Ends the reservation with `err` (none: reserved).
  void end(assist::Error err) const;

  LocalFiles* files_ = nullptr;
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
  mutable std::counting_semaphore<2> writing_{2};

  // The reservation: guarded by mu_, but for done_ (set once it ended,
  // after everything else), which lets the writes of a reserved file pass
  // without the lock.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable assist::Error failed_;
  mutable bool stopping_ = false;
  mutable std::atomic<bool> done_{true};
  std::thread worker_;
};

// The last step: the finished temporary file gets the mode (and owner) of the
// file it replaces, or 0666 less the mask, is synced, and renamed over the
// destination; then the folder is synced. In a folder run the name must not
// name a file another key has put in place (AnotherKeysFileError), and the
// file is booked once it is there. `tempDir` is the folder of the
// temporary file when it is not `d`'s. `syncedMode` is the mode the file
// was already given and synced with (placeNewFile); when nothing changes
// from it, the file is not chmodded and synced a second time.
assist::Error commitTempFile(const Destination& d, const TempFile& t, int tempDir = -1, int syncedMode = -1);

// The last step of a download whose temporary file lies in `home`, another
// folder than the destination's: one rename on one file system; across file
// systems a copy under the temporary file's name beside the destination,
// synced and renamed over it, then the temporary file goes. Either way the
// old file is whole until the rename replaces it. A copy left by a kill is
// found by the name its checkpoint gives (clear -d, or the next run, which
// copies again).
assist::Error moveFromTempHome(const Destination& d, const Destination& home, const TempFile& t,
                               int64_t size);

// The last step for a destination that was not looked at before the download
// (a name looked up and missed makes every worker's next file in that folder
// wait on the folder's lock on some file systems): the finished file takes
// the name only if nothing is there. When something is, it is settled as
// before the download would have and replaced the same way; the temporary
// file stays in `d`'s folder until then, and `d` names the final place once
// it is there. In a folder run it is booked as commitTempFile books it.
assist::Error placeNewFile(Destination& d, TempFile& t, const std::string& key);

// The local folder of a folder marker at `fileUrl` (`fileStat`: what lstat
// found there, else null); below `root` when it is set, none of the folders
// on the way through a link, each folder made told to `bookings`. A file at
// the path is an error.
assist::Error makeMarkerFolder(LocalFiles& files, const std::string& fileUrl, const struct stat* fileStat,
                               const std::string& root, DownloadFileBookings* bookings = nullptr);

// The MD5 of what the file holds from its start, read through its own handle.
assist::Result<std::string> md5OfFile(LocalFiles& files, const std::string& path, int dir,
                                      const std::string& name);

}  // namespace engine
