/*
 * Splits pages of objects, versions and uploads into folders and entries, formats the entries as
 * short lists or tables, and prints folders first. The print functions take complete vectors and
 * write through one ConsoleBuffer; the listing classes take page after page in addPage and keep
 * formatted lines in one LineSpool per section until print. Both ways share the head and row
 * printers, which keeps their output alike. In the classes a line passes from ConsoleBuffer to
 * LineSpool to standard output, so print must follow the last addPage and flush the buffers before
 * it drains the spools.
 */
#include "command/listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "assist/log.h"
#include "assist/text.h"
#include "command/misc.h"
#include "command/value_map.h"

namespace command {

using assist::Error;

namespace {
// The empty check comes first because back() on an empty string is undefined. "a/b/" is a folder,
// "a/b" and "" are not.
bool isFolderKey(const std::string& key) {
  return !key.empty() && key.back() == '/';
}
}  // namespace

// Both inputs keep their order: with common prefixes "a/", "b/" and contents "c/", "d", the
// folders are "a/", "b/", "c/" and the only object is "d". The size of a folder key is thus left
// out of sums made over `objects`.
ObjectsResult getObjectsResult(const zek::ListObjectsOutput& page) {
  ObjectsResult result;
  result.folders = page.CommonPrefixes;
  for (const auto& content : page.Contents) {
    if (isFolderKey(content.Key)) {
      result.folders.push_back(content.Key);
    } else {
      result.objects.push_back(content);
    }
  }
  return result;
}

VersionsResult getVersionsResult(const zek::ListVersionsOutput& page) {
  VersionsResult result;
  result.folders = page.CommonPrefixes;
  for (const auto& version : page.Versions) {
    if (isFolderKey(version.Key)) {
      result.folders.push_back(version.Key);
    } else {
      result.versions.push_back(version);
    }
  }
  // Markers are not split by key: one whose key ends in "/" stays a delete marker and does not
  // become a folder.
  result.deleteMarkers = page.DeleteMarkers;
  return result;
}

// The initialisers are positional and must keep the order of the fields in ListingTexts. Each text
// must also keep its number of placeholders, since printObjectsTail passes a prefix and a size to
// the second one and a single value to the first and third. The static object outlives the listing
// classes, which hold only a reference to it.
const ListingTexts& listingTextsV2() {
  static const ListingTexts kTexts{"Next marker: %s",          "Total size of prefix [%s]: %s",
                                   "Total size of bucket: %s", "Version file number: %d",
                                   "Delete marker number: %d", transStorageClassType};
  return kTexts;
}

// Runs when the buffer reaches kFlushSize, on request and from the destructor. An empty buffer
// writes nothing, so a repeated flush does no harm.
void ConsoleBuffer::flush() {
  if (buf_.empty()) return;
  if (spool_ != nullptr) {
    spool_->append(buf_);
  } else {
    writeStdout(buf_);
  }
  buf_.clear();
}

namespace {

// An unlinked temporary file of mode 0600, or -1.
int openSpoolFile() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the template path below would start at the root
  // directory.
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
#ifdef O_TMPFILE
  // O_TMPFILE creates a file that never has a name, so there is nothing to unlink. Not every
  // kernel and file system supports it; on failure the code goes on to the named file below.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // mkostemp replaces the six X in place, which is why the path is a mutable string and why the
  // unlink that follows uses the name really created. The open descriptor keeps the file usable
  // after its name is gone.
  std::string path = dir + "/zektool-listing-XXXXXX";
  const int made = ::mkostemp(path.data(), O_CLOEXEC);  // created 0600
  if (made < 0) return -1;
  ::unlink(path.c_str());
  return made;
}

// write may take only part of the text, so the written part is cut off and the loop goes on with
// the rest; a call interrupted by a signal is repeated. On false, errno tells the cause and some
// bytes may already be in the file.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The file has no name any more, so closing the descriptor also frees its disk space.
LineSpool::~LineSpool() {
  if (fd_ >= 0) ::close(fd_);
}

void LineSpool::append(std::string_view text) {
  // Memory is used until the first text that would pass kMemoryLimit: with 1,040,000 bytes held, a
  // piece of 65,536 would make 1,105,536, more than 1,048,576, and goes to spill. Once the file is
  // open, even small pieces go there, unless it has failed; from then on everything stays in
  // memory.
  if (fileFailed_ || (fd_ < 0 && memory_.size() + text.size() <= kMemoryLimit)) {
    memory_.append(text);
    return;
  }
  // A failed spill has not counted `text` in written_, so adding it to memory keeps it exactly
  // once and in its place after the file's content.
  if (!spill(text)) memory_.append(text);
}

// Moves what is in memory and then `text` to the file; false (the file given
// up, `text` not written) when that fails. What went to the file stays there.
bool LineSpool::spill(std::string_view text) {
  // The file is made only when first needed, so small listings never touch the disk.
  if (fd_ < 0) {
    fd_ = openSpoolFile();
    if (fd_ < 0) {
      assist::DoLog(assist::Level::WARN, "No temporary file for the listing, it is kept in memory: %s",
                    std::strerror(errno));
      // Set for good: append then stops trying the file and memory grows with the listing.
      fileFailed_ = true;
      return false;
    }
  }
  if (!memory_.empty()) {
    // A short write leaves bytes past written_ in the file; they are never read.
    if (!writeAll(fd_, memory_)) {
      assist::DoLog(assist::Level::WARN,
                    "Writing the listing's temporary file failed, it is kept in memory: %s",
                    std::strerror(errno));
      // memory_ and written_ are still unchanged here, so the whole text is printed from memory
      // later, and whatever part reached the file is ignored.
      fileFailed_ = true;
      return false;
    }
    // written_ grows only after a complete write. It marks the end of the valid content, and
    // drainToStdout reads no further.
    written_ += static_cast<int64_t>(memory_.size());
    memory_.clear();
    // clear alone would normally keep the capacity; this asks for the memory to be given back, as
    // later text goes to the file.
    memory_.shrink_to_fit();
  }
  if (!writeAll(fd_, text)) {
    assist::DoLog(assist::Level::WARN,
                  "Writing the listing's temporary file failed, it is kept in memory: %s",
                  std::strerror(errno));
    // Earlier pieces stay valid in the file up to written_. Only this piece and those after it are
    // kept in memory.
    fileFailed_ = true;
    return false;
  }
  written_ += static_cast<int64_t>(text.size());
  return true;
}

// Prints the file's content first and memory_ second, which is the order of arrival, because
// memory holds text beside a used file only after a failure. An error returns at once: chunks
// already printed stay printed, and memory_ is left unprinted.
Error LineSpool::drainToStdout() {
  if (fd_ >= 0 && written_ > 0) {
    std::string chunk(256 * 1024, '\0');
    int64_t offset = 0;
    while (offset < written_) {
      // The last read is cut to what is valid. For written_ = 600,000 the reads ask for 262,144,
      // 262,144 and 75,712 bytes.
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(written_ - offset, static_cast<int64_t>(chunk.size())));
      // pread takes its own offset and leaves the descriptor's position alone, which stands at the
      // end after the writes.
      const ssize_t n = ::pread(fd_, chunk.data(), want, offset);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before written_. It has to count as an error, since the offset
      // would no longer advance and the loop would not end.
      if (n <= 0) {
        return Error::New(assist::Sprintf("reading the listing's temporary file failed: %s",
                                          n < 0 ? std::strerror(errno) : "it is shorter than written"));
      }
      writeStdout(std::string_view(chunk.data(), static_cast<size_t>(n)));
      // Advances by what was read, not by what was asked for, because a read may return less.
      offset += n;
    }
  }
  writeStdout(memory_);
  memory_.clear();
  return Error();
}

namespace {

std::string isoTime(assist::TimePoint t) {
  return assist::FormatTime(t, assist::kIsoLayout);
}

// A URL that does not fit its column, or that a terminal might show
// otherwise than its bytes (control bytes are printed escaped, longer),
// goes on a line of its own.
bool longUrl(const std::string& url) {
  // The limit is the 50-wide key column: 49 bytes still leave one space before the next column, 50
  // leave none.
  return url.size() >= 50 || assist::HasUnicode(url) || url.find_first_of("\t\n\f\r") != std::string::npos;
}

// The same rule for the 10-wide size column, counted in characters: "1023.99MB" has 9 and fits,
// "12345.67MB" has 10 and gets its own line.
bool longSize(const std::string& size) {
  return assist::RuneCount(size) >= 10;
}

}  // namespace

// Without folders not even the heading or the closing empty line appears. Folder names are passed
// as values, so a "%" in a name is not read as a format.
void printFolderList(ConsoleBuffer& out, const std::vector<std::string>& folders, const std::string& bucket) {
  if (folders.empty()) return;
  out.line("Folder list:");
  for (const auto& folder : folders) out.line("zek://%s/%s", bucket, folder);
  out.line("");
}

namespace {

// The widths and column order must match those in printObjectsTableRow for the same `format`, or
// headings and values drift apart.
void printObjectsTableHead(ConsoleBuffer& out, const std::string& format) {
  out.line("Object list:");
  if (!format.empty()) {
    out.line("%-25s%-20s%-15s%-45s%-20s", "LastModified", "Size", "StorageClass", "ETag", "Key");
  } else {
    out.line("%-50s%-30s%-10s%-20s%-20s", "key", "LastModified", "Size", "StorageClass", "ETag");
  }
}

// One object of the table; `url` is scratch room.
void printObjectsTableRow(ConsoleBuffer& out, const ListingTexts& texts, const std::string& bucket,
                          const std::string& bytesFormat, const zek::Content& object,
                          const std::string& format, std::string& url) {
  // assign reuses the string's storage from row to row, which spares an allocation for most
  // objects of a long listing.
  url.assign("zek://").append(bucket).append("/").append(object.Key);
  const std::string size = normalizeBytesByBytesFormat(bytesFormat, object.Size);
  const std::string modified = isoTime(object.LastModified);
  const std::string storageClass = texts.storageClassWord(object.StorageClass);
  // The wide layout puts the URL last, where its length cannot push other columns aside, so it
  // needs no extra lines.
  if (!format.empty()) {
    out.line("%-25s%-20s%-15s%-45s%-20s", modified, size, storageClass, object.ETag, url);
    out.line("");
    return;
  }
  const bool urlAlone = longUrl(url);
  const bool sizeAlone = longSize(size);
  // A long size also moves the URL to its own line, so that the URL stays above the size and the
  // remaining columns of its object.
  if (urlAlone || sizeAlone) out.line("%s", url);
  // 80 is the key column plus the time column (50 + 30), so the size starts where the Size column
  // starts.
  if (sizeAlone) out.line("%-80s%s", "", size);
  out.line("%-50s%-30s%-10s%-20s%-20s", (urlAlone || sizeAlone) ? std::string() : url, modified,
           sizeAlone ? std::string() : size, storageClass, object.ETag);
  out.line("");
}

// The end of an object listing: the next marker or the total, and the numbers.
void printObjectsTail(ConsoleBuffer& out, const ListingTexts& texts, int64_t folders, int64_t objects,
                      int64_t sum, bool dir, const std::string& prefix, const std::string& nextMarker,
                      const std::string& bytesFormat) {
  // A marker takes the place of the total, because `sum` covers only the entries listed here and
  // more follow. With `dir` set and no marker, neither is printed; the two numbers at the end
  // always are.
  if (!nextMarker.empty()) {
    out.line(texts.nextMarker, nextMarker);
  } else if (!dir) {
    if (!prefix.empty()) {
      out.line(texts.prefixTotal, prefix, normalizeBytesByBytesFormat(bytesFormat, sum));
    } else {
      out.line(texts.bucketTotal, normalizeBytesByBytesFormat(bytesFormat, sum));
    }
  }
  out.line("Folder number: %d", folders);
  out.line("File number: %d", objects);
}

}  // namespace

// The heading is printed even for an empty vector; printObjectsListing avoids that by checking
// first. With startSum 100 and objects of 20 and 30 bytes the result is 150, which a caller can
// pass on as the next startSum.
int64_t printObjectsTable(ConsoleBuffer& out, const ListingTexts& texts, const std::string& bucket,
                          const std::string& bytesFormat, const std::vector<zek::Content>& objects,
                          int64_t startSum, const std::string& format) {
  printObjectsTableHead(out, format);
  int64_t sum = startSum;
  std::string url;
  for (const auto& object : objects) {
    sum += object.Size;
    printObjectsTableRow(out, texts, bucket, bytesFormat, object, format, url);
  }
  return sum;
}

// Expects folder keys already separated from `objects`, as getObjectsResult does; it does not look
// at the keys itself.
void printObjectsListing(ConsoleBuffer& out, const ListingTexts& texts,
                         const std::vector<std::string>& folders, const std::vector<zek::Content>& objects,
                         bool shortFormat, bool dir, const std::string& format, const std::string& bucket,
                         const std::string& prefix, const std::string& nextMarker,
                         const std::string& bytesFormat) {
  printFolderList(out, folders, bucket);
  int64_t sum = 0;
  if (!objects.empty()) {
    if (shortFormat) {
      out.line("Object list:");
      for (const auto& object : objects) {
        out.line("zek://%s/%s", bucket, object.Key);
        sum += object.Size;
      }
      // The short list closes with a single empty line, while each table row already brings its
      // own.
      out.line("");
    } else {
      sum = printObjectsTable(out, texts, bucket, bytesFormat, objects, 0, format);
    }
  }
  printObjectsTail(out, texts, static_cast<int64_t>(folders.size()), static_cast<int64_t>(objects.size()),
                   sum, dir, prefix, nextMarker, bytesFormat);
}

// `texts` is kept by reference and must outlive the listing; the strings are copied. In the class
// the spools are declared before the buffers built on them, so the buffers are destroyed first and
// their last flush still finds a live spool. Keep that order.
ObjectListing::ObjectListing(const ListingTexts& texts, bool shortFormat, bool dir, const std::string& format,
                             const std::string& bucket, const std::string& bytesFormat)
    : texts_(texts),
      short_(shortFormat),
      dir_(dir),
      format_(format),
      bucket_(bucket),
      bytesFormat_(bytesFormat) {}

void ObjectListing::addPage(const std::vector<std::string>& commonPrefixes,
                            const std::vector<zek::Content>& contents) {
  for (const auto& folder : commonPrefixes) addFolder(folder);
  for (const auto& content : contents) {
    if (isFolderKey(content.Key)) {
      addFolder(content.Key);
    } else {
      addObject(content);
    }
  }
}

// Only the lines are spooled. print adds the heading and closing line once it knows that there are
// folders.
void ObjectListing::addFolder(const std::string& folder) {
  ++folders_;
  folderLines_.line("zek://%s/%s", bucket_, folder);
}

void ObjectListing::addObject(const zek::Content& object) {
  // The heading goes into the spool with the first object, so it appears once however many pages
  // follow, and not at all when there are no objects.
  if (objects_++ == 0) {
    if (short_) {
      objectLines_.line("Object list:");
    } else {
      printObjectsTableHead(objectLines_, format_);
    }
  }
  sum_ += object.Size;
  if (short_) {
    objectLines_.line("zek://%s/%s", bucket_, object.Key);
  } else {
    printObjectsTableRow(objectLines_, texts_, bucket_, bytesFormat_, object, format_, url_);
  }
}

// Both flushes come first: up to 64 KiB of lines may still sit in each buffer and would be missing
// from the output. If a drain fails, the rest of the listing, numbers included, is not printed.
Error ObjectListing::print(const std::string& prefix, const std::string& nextMarker) {
  folderLines_.flush();
  objectLines_.flush();
  if (folders_ > 0) {
    writeStdout("Folder list:\n");
    if (Error err = folderSpool_.drainToStdout()) return err;
    writeStdout("\n");
  }
  if (Error err = objectSpool_.drainToStdout()) return err;
  // This buffer has no spool, so the tail goes to standard output when it is destroyed on return,
  // after the drained text.
  ConsoleBuffer out;
  if (objects_ > 0 && short_) out.line("");
  printObjectsTail(out, texts_, folders_, objects_, sum_, dir_, prefix, nextMarker, bytesFormat_);
  return Error();
}

namespace {

// The short form has the title only. The column formats must match printVersionRow.
void printVersionsHead(ConsoleBuffer& out, bool shortFormat, const std::string& format) {
  out.line("Versioning Object list:");
  if (shortFormat) return;
  if (!format.empty()) {
    out.line("%-25s%-20s%-15s%-45s%-35s%-20s", "LastModified", "Size", "StorageClass", "ETag", "VersionId",
             "Key");
  } else {
    out.line("%-30s%-40s%-30s%-10s%-20s%-20s", "Key", "VersionId", "LastModified", "Size", "StorageClass",
             "ETag");
  }
}

void printVersionRow(ConsoleBuffer& out, const ListingTexts& texts, const std::string& bucket,
                     const zek::Version& version, bool shortFormat, const std::string& format,
                     const std::string& bytesFormat, std::string& url) {
  if (shortFormat) {
    out.line("zek://%s/%s", bucket, version.Key);
    return;
  }
  url.assign("zek://").append(bucket).append("/").append(version.Key);
  const std::string size = normalizeBytesByBytesFormat(bytesFormat, version.Size);
  const std::string modified = isoTime(version.LastModified);
  const std::string storageClass = texts.storageClassWord(version.StorageClass);
  if (!format.empty()) {
    out.line("%-25s%-20s%-15s%-45s%-35s%-20s", modified, size, storageClass, version.ETag, version.VersionId,
             url);
  } else {
    // The default layout gives the URL its own line whatever its length, and the row below leaves
    // the 30-wide key column blank.
    out.line("%s", url);
    // The limit matches longSize but counts bytes. A 10-byte size such as "12345.67MB" is printed
    // alone after 100 blanks, the widths of the three columns before it (30 + 40 + 30).
    const bool sizeAlone = size.size() > 9;
    if (sizeAlone) out.line("%-100s%s", "", size);
    out.line("%-30s%-40s%-30s%-10s%-20s%-20s", "", version.VersionId, modified,
             sizeAlone ? std::string() : size, storageClass, version.ETag);
  }
  out.line("");
}

void printMarkersHead(ConsoleBuffer& out, bool shortFormat, const std::string& format) {
  out.line("DeleteMarker list:");
  if (shortFormat) return;
  if (!format.empty()) {
    out.line("%-25s%-15s%-35s%-20s", "LastModified", "StorageClass", "VersionId", "Key");
  } else {
    out.line("%-30s%-40s%-30s%-20s", "Key", "VersionId", "LastModified", "StorageClass");
  }
}

// Follows printVersionRow without size and ETag, so no line of its own is needed for a long size.
void printMarkerRow(ConsoleBuffer& out, const ListingTexts& texts, const std::string& bucket,
                    const zek::DeleteMarker& marker, bool shortFormat, const std::string& format,
                    std::string& url) {
  if (shortFormat) {
    out.line("zek://%s/%s", bucket, marker.Key);
    return;
  }
  url.assign("zek://").append(bucket).append("/").append(marker.Key);
  const std::string modified = isoTime(marker.LastModified);
  const std::string storageClass = texts.storageClassWord(marker.StorageClass);
  if (!format.empty()) {
    out.line("%-25s%-15s%-35s%-20s", modified, storageClass, marker.VersionId, url);
  } else {
    out.line("%s", url);
    out.line("%-30s%-40s%-30s%-20s", "", marker.VersionId, modified, storageClass);
  }
  out.line("");
}

}  // namespace

// Prints no total and no numbers, only returns the sum, to which delete markers add nothing. Keys
// ending in "/" must already be in `folders`.
int64_t printVersionsListing(ConsoleBuffer& out, const ListingTexts& texts,
                             const std::vector<std::string>& folders, const std::string& bucket,
                             const std::vector<zek::Version>& versions,
                             const std::vector<zek::DeleteMarker>& deleteMarkers, bool shortFormat,
                             const std::string& format, const std::string& bytesFormat) {
  printFolderList(out, folders, bucket);
  int64_t sum = 0;
  std::string url;
  if (!versions.empty()) {
    printVersionsHead(out, shortFormat, format);
    for (const auto& version : versions) {
      sum += version.Size;
      printVersionRow(out, texts, bucket, version, shortFormat, format, bytesFormat, url);
    }
    // The short list ends with one empty line; each table row has its own.
    if (shortFormat) out.line("");
  }
  if (!deleteMarkers.empty()) {
    printMarkersHead(out, shortFormat, format);
    for (const auto& marker : deleteMarkers)
      printMarkerRow(out, texts, bucket, marker, shortFormat, format, url);
    if (shortFormat) out.line("");
  }
  return sum;
}

VersionListing::VersionListing(const ListingTexts& texts, bool shortFormat, const std::string& format,
                               const std::string& bucket, const std::string& bytesFormat)
    : texts_(texts), short_(shortFormat), format_(format), bucket_(bucket), bytesFormat_(bytesFormat) {}

// A version with a folder key is counted in folders_ only and adds nothing to versions_ or sum_.
// Delete markers are taken as they come, whatever their key.
void VersionListing::addPage(const std::vector<std::string>& commonPrefixes,
                             const std::vector<zek::Version>& versions,
                             const std::vector<zek::DeleteMarker>& deleteMarkers) {
  for (const auto& folder : commonPrefixes) addFolder(folder);
  for (const auto& version : versions) {
    if (isFolderKey(version.Key)) {
      addFolder(version.Key);
      continue;
    }
    if (versions_++ == 0) printVersionsHead(versionLines_, short_, format_);
    sum_ += version.Size;
    printVersionRow(versionLines_, texts_, bucket_, version, short_, format_, bytesFormat_, url_);
  }
  for (const auto& marker : deleteMarkers) {
    // Versions and markers have separate spools, so each heading is written once even when pages
    // mix both kinds.
    if (markers_++ == 0) printMarkersHead(markerLines_, short_, format_);
    printMarkerRow(markerLines_, texts_, bucket_, marker, short_, format_, url_);
  }
}

void VersionListing::addFolder(const std::string& folder) {
  ++folders_;
  folderLines_.line("zek://%s/%s", bucket_, folder);
}

// Sections come out as folders, versions, markers, each after its buffer was flushed. In the short
// form the closing empty line is written here, because only now is the section known to be
// complete. Totals are left to the caller, who reads them through the accessors.
Error VersionListing::print() {
  folderLines_.flush();
  versionLines_.flush();
  markerLines_.flush();
  if (folders_ > 0) {
    writeStdout("Folder list:\n");
    if (Error err = folderSpool_.drainToStdout()) return err;
    writeStdout("\n");
  }
  if (Error err = versionSpool_.drainToStdout()) return err;
  if (versions_ > 0 && short_) writeStdout("\n");
  if (Error err = markerSpool_.drainToStdout()) return err;
  if (markers_ > 0 && short_) writeStdout("\n");
  return Error();
}

namespace {

void printUploadsHead(ConsoleBuffer& out, bool shortFormat, const std::string& format) {
  out.line("Upload list:");
  if (shortFormat) return;
  if (!format.empty()) {
    out.line("%-25s%-15s%-40s%-50s", "Initiated", "StorageClass", "UploadId", "Key");
  } else {
    out.line("%-50s%-30s%-20s%-20s", "Key", "Initiated", "StorageClass", "UploadId");
  }
}

// The short form adds the upload id after the URL, since one key can have several uploads in
// progress.
void printUploadRow(ConsoleBuffer& out, const ListingTexts& texts, const std::string& bucket,
                    const zek::Upload& upload, bool shortFormat, const std::string& format,
                    std::string& url) {
  if (shortFormat) {
    out.line("zek://%s/%s %s", bucket, upload.Key, upload.UploadId);
    return;
  }
  url.assign("zek://").append(bucket).append("/").append(upload.Key);
  const std::string initiated = isoTime(upload.Initiated);
  const std::string storageClass = texts.storageClassWord(upload.StorageClass);
  if (!format.empty()) {
    out.line("%-25s%-15s%-40s%-50s", initiated, storageClass, upload.UploadId, url);
  } else if (!longUrl(url)) {
    out.line("%-50s%-30s%-20s%-20s", url, initiated, storageClass, upload.UploadId);
  } else {
    // From 50 bytes on, the URL would run into the Initiated column, so it stands alone and the
    // row starts with a blank key column.
    out.line("%s", url);
    out.line("%-50s%-30s%-20s%-20s", "", initiated, storageClass, upload.UploadId);
  }
  out.line("");
}

}  // namespace

void printUploadsListing(ConsoleBuffer& out, const ListingTexts& texts,
                         const std::vector<std::string>& folders, const std::vector<zek::Upload>& uploads,
                         const std::string& bucket, bool shortFormat, const std::string& format) {
  printFolderList(out, folders, bucket);
  // Folders are already printed by now; without uploads no heading follows them.
  if (uploads.empty()) return;
  printUploadsHead(out, shortFormat, format);
  std::string url;
  for (const auto& upload : uploads) printUploadRow(out, texts, bucket, upload, shortFormat, format, url);
  if (shortFormat) out.line("");
}

UploadListing::UploadListing(const ListingTexts& texts, bool shortFormat, const std::string& format,
                             const std::string& bucket)
    : texts_(texts), short_(shortFormat), format_(format), bucket_(bucket) {}

// An upload whose key ends in "/" is listed as a folder by its URL alone and is not counted in
// uploads_.
void UploadListing::addPage(const std::vector<std::string>& commonPrefixes,
                            const std::vector<zek::Upload>& uploads) {
  for (const auto& folder : commonPrefixes) addFolder(folder);
  for (const auto& upload : uploads) {
    if (isFolderKey(upload.Key)) {
      addFolder(upload.Key);
      continue;
    }
    if (uploads_++ == 0) printUploadsHead(uploadLines_, short_, format_);
    printUploadRow(uploadLines_, texts_, bucket_, upload, short_, format_, url_);
  }
}

void UploadListing::addFolder(const std::string& folder) {
  ++folders_;
  folderLines_.line("zek://%s/%s", bucket_, folder);
}

// Works like VersionListing::print with two sections; an error from the folder spool ends it
// before any upload is printed.
Error UploadListing::print() {
  folderLines_.flush();
  uploadLines_.flush();
  if (folders_ > 0) {
    writeStdout("Folder list:\n");
    if (Error err = folderSpool_.drainToStdout()) return err;
    writeStdout("\n");
  }
  if (Error err = uploadSpool_.drainToStdout()) return err;
  if (uploads_ > 0 && short_) writeStdout("\n");
  return Error();
}

// The rows reach standard output at the latest when `out` is destroyed, before control is back
// with the caller, so output the caller writes next comes after them.
int64_t printObjectsWithFormat(const std::string& bucket, const std::string& bytesFormat,
                               const std::vector<zek::Content>& objects, int64_t startSum,
                               const std::string& format) {
  ConsoleBuffer out;
  return printObjectsTable(out, listingTextsV2(), bucket, bytesFormat, objects, startSum, format);
}

void printListObjectsResult(const std::vector<std::string>& folders, const std::vector<zek::Content>& objects,
                            bool shortFormat, bool dir, const std::string& format, const std::string& bucket,
                            const std::string& prefix, const std::string& nextMarker,
                            const std::string& bytesFormat) {
  ConsoleBuffer out;
  printObjectsListing(out, listingTextsV2(), folders, objects, shortFormat, dir, format, bucket, prefix,
                      nextMarker, bytesFormat);
}

}  // namespace command
