/*
 * Writes files into a zip archive over a descriptor that the caller has already opened.
 * OpenZipOnDescriptor gives minizip a table of callbacks that work on the descriptor through an
 * FdStream; DoCompress then adds one entry per call, copying the file in chunks. Descriptor errors
 * travel back two ways: minizip sees the last one through errorFd, and the caller finds the first
 * one in its own int, which has to outlive the archive handle.
 */
#include "assist/zip.h"

#include <minizip/ioapi.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "assist/gofmt.h"

namespace assist {

namespace {

Error ZipError(const char* step, int code) {
  return Error::New(Sprintf("zip: %s failed (%d)", step, code));
}

// The stream of an archive on a descriptor: the descriptor and the last
// error of a call on it, which minizip asks about after a short count. The
// first error is also kept for the caller, since minizip answers only
// ZIP_ERRNO and drops the stream on close.
struct FdStream {
  int fd;
  int* firstError = nullptr;
  int error = 0;

  void failed(int code) {
    error = code;
    // The caller's int must start at 0, which here means that no error is recorded yet.
    if (firstError != nullptr && *firstError == 0) *firstError = code;
  }
};

// What minizip hands over as the "file name".
struct FdOpening {
  int fd;
  int* firstError;
};

// minizip passes the name pointer on unread, so it can carry an FdOpening. Both fields are copied,
// and closeFd frees the stream made here.
voidpf ZCALLBACK openFd(voidpf, const void* name, int) {
  const auto* opening = static_cast<const FdOpening*>(name);
  return new FdStream{opening->fd, opening->firstError};
}

uLong ZCALLBACK readFd(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  uLong done = 0;
  while (done < size) {
    const ssize_t n = ::read(s->fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s->failed(errno);
    // A result of 0 is the end of the file: it stops the loop but records no error.
    if (n <= 0) break;
    done += static_cast<uLong>(n);
  }
  return done;
}

uLong ZCALLBACK writeFd(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  uLong done = 0;
  while (done < size) {
    const ssize_t n = ::write(s->fd, static_cast<const char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so EIO stands in for it; trying again could loop for ever.
    if (n <= 0) {
      s->failed(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

ZPOS64_T ZCALLBACK tellFd(voidpf, voidpf stream) {
  auto* s = static_cast<FdStream*>(stream);
  const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
  if (at < 0) {
    s->failed(errno);
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(at);
}

long ZCALLBACK seekFd(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<FdStream*>(stream);
  const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
                     : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                        : SEEK_SET;
  if (::lseek(s->fd, static_cast<off_t>(offset), whence) < 0) {
    s->failed(errno);
    return -1;
  }
  return 0;
}

// Frees the stream alone; the descriptor stays open for its owner.
int ZCALLBACK closeFd(voidpf, voidpf stream) {
  delete static_cast<FdStream*>(stream);
  return 0;
}

int ZCALLBACK errorFd(voidpf, voidpf stream) {
  return static_cast<FdStream*>(stream)->error;
}

}  // namespace

zipFile OpenZipOnDescriptor(int fd, int* firstError) {
  zlib_filefunc64_def calls{};
  calls.zopen64_file = openFd;
  calls.zread_file = readFd;
  calls.zwrite_file = writeFd;
  calls.ztell64_file = tellFd;
  // minizip seeks back to fill in an entry's checksum and sizes when the entry is closed, so the
  // descriptor must be seekable.
  calls.zseek64_file = seekFd;
  calls.zclose_file = closeFd;
  calls.zerror_file = errorFd;
  const FdOpening opening{fd, firstError};
  return zipOpen2_64(&opening, APPEND_STATUS_CREATE, nullptr, &calls);
}

Result<int64_t> DoCompress(const File& file, const std::string& folderName, zipFile archive) {
  struct stat st;
  // Asks the open descriptor and not the path, so the details belong to the file that is read
  // below.
  if (::fstat(file.fd(), &st) != 0) return MakeOsError("stat", file.name(), errno);

  std::string name = BaseName(file.name());
  if (!folderName.empty()) name = folderName + "/" + name;

  zip_fileinfo info{};
  struct tm local;
  const time_t mtime = st.st_mtim.tv_sec;
  // Zip times carry no zone, and local time is stored. If the conversion fails, the date fields
  // stay 0.
  if (::localtime_r(&mtime, &local) != nullptr) {
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  }
  // Unix mode in the high half; the MS-DOS read-only bit when nobody may write.
  info.external_fa = (static_cast<uLong>(st.st_mode) & 0xffff) << 16;
  // 0200 is the owner's write bit: mode 0444 sets the flag, 0644 does not.
  if ((st.st_mode & 0200) == 0) info.external_fa |= 0x01;
  if (S_ISDIR(st.st_mode)) info.external_fa |= 0x10;

  // The high byte, 3, names Unix as the host system, which tells readers that external_fa holds a
  // Unix mode; 20 stands for version 2.0 of the format.
  constexpr uLong kMadeByUnix = (3 << 8) | 20;
  // 0xffffffff is itself the mark of a zip64 size, so a file of exactly that size already needs
  // the larger fields.
  const int zip64 = st.st_size >= 0xffffffffLL ? 1 : 0;
  // The negative window bits select raw deflate without a zlib header, as zip entries need.
  int rc = zipOpenNewFileInZip4_64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                   nullptr, 0, kMadeByUnix, 0, zip64);
  if (rc != ZIP_OK) return ZipError("create entry", rc);

  auto buffer = ByteArrayPool::Get();
  FdReader reader(file.fd(), file.name());
  int64_t copied = 0;
  for (;;) {
    auto n = reader.Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      // Ends the open entry; the result is dropped because the read error is the one to report.
      zipCloseFileInZip(archive);
      return n.error();
    }
    if (*n == 0) break;
    rc = zipWriteInFileInZip(archive, buffer.data(), static_cast<unsigned>(*n));
    if (rc != ZIP_OK) {
      zipCloseFileInZip(archive);
      return ZipError("write", rc);
    }
    copied += static_cast<int64_t>(*n);
  }
  // Closing flushes the last compressed data and records the sizes, so a failure here means an
  // incomplete entry even though each write succeeded. The returned count is of uncompressed
  // bytes.
  rc = zipCloseFileInZip(archive);
  if (rc != ZIP_OK) return ZipError("close entry", rc);
  return copied;
}

}  // namespace assist
