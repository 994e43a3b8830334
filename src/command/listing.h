// Splitting and printing of object listings. The attributes of one source
// object (MetaContext) and the HEAD that fills them are the engine's
// (engine/object_meta.h), included from here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assist/error.h"
#include "assist/gofmt.h"
#include "assist/timeutil.h"
#include "engine/console.h"
#include "engine/object_meta.h"
#include "zek/model.h"

namespace zek {
class ZekClient;
}

namespace command {

class LineSpool;

// Console lines gathered and written to standard output in large pieces, so
// that a listing of many entries costs few writes. What is left is written
// by flush() or at the end of the object's life. Lines follow the rules of
// printf (command/console.h): without values the text is printed unchanged,
// values are escaped. Built on a
// LineSpool, the lines go there instead of to standard output.
class ConsoleBuffer {
 public:
  ConsoleBuffer() = default;
  explicit ConsoleBuffer(LineSpool& spool) : spool_(&spool) {}
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;
  ~ConsoleBuffer() { flush(); }

  void line(std::string_view text) {
    buf_.append(text);
    endLine();
  }
  template <class A0, class... A>
  void line(std::string_view format, const A0& a0, const A&... args) {
    buf_ += engine::consoleSprintf(format, a0, args...);
    endLine();
  }
  void flush();

 private:
  void endLine() {
    buf_.push_back('\n');
    if (buf_.size() >= kFlushSize) flush();
  }
  static constexpr size_t kFlushSize = 64 * 1024;
  std::string buf_;
  LineSpool* spool_ = nullptr;
};

// Text kept to be printed later, in order: in memory up to a small size, then
// in a temporary file, so that a listing of millions of entries that must
// print its folders before its objects costs bounded memory. The file (mode
// 0600) is unlinked as soon as it is made: nothing is left behind however the
// run ends. When no file can be made or written, the text stays in memory.
class LineSpool {
 public:
  LineSpool() = default;
  LineSpool(const LineSpool&) = delete;
  LineSpool& operator=(const LineSpool&) = delete;
  ~LineSpool();

  void append(std::string_view text);
  // Writes everything kept to standard output, in order, and forgets it.
  assist::Error drainToStdout();

 private:
  bool spill(std::string_view text);
  static constexpr size_t kMemoryLimit = 1024 * 1024;
  std::string memory_;  // what came after the file's content
  int fd_ = -1;
  int64_t written_ = 0;
  bool fileFailed_ = false;
};

// What the listings of the two client lines print differently.
struct ListingTexts {
  const char* nextMarker;          // the next marker of an object listing
  const char* prefixTotal;         // the total of a prefix: prefix, size
  const char* bucketTotal;         // the total of a bucket: size
  const char* versionFileNumber;   // the number of listed versions
  const char* deleteMarkerNumber;  // the number of listed delete markers
  std::string (*storageClassWord)(const std::string& value);
};
const ListingTexts& listingTextsV2();

// The folders and objects of one listing page: folders are the common
// prefixes followed by the keys that end in "/"; objects are the rest.
struct ObjectsResult {
  std::vector<std::string> folders;
  std::vector<zek::Content> objects;
};
ObjectsResult getObjectsResult(const zek::ListObjectsOutput& page);

struct VersionsResult {
  std::vector<std::string> folders;
  std::vector<zek::Version> versions;
  std::vector<zek::DeleteMarker> deleteMarkers;  // the page's, unchanged
};
VersionsResult getVersionsResult(const zek::ListVersionsOutput& page);

// The object table of a long listing; returns startSum plus the objects'
// sizes. A non-empty `format` (-format) selects the wide layout.
int64_t printObjectsWithFormat(const std::string& bucket, const std::string& bytesFormat,
                               const std::vector<zek::Content>& objects, int64_t startSum,
                               const std::string& format);

// The body of a listing of one bucket: folders, objects (short or long
// form), then the next marker or the total size, then the numbers.
void printListObjectsResult(const std::vector<std::string>& folders, const std::vector<zek::Content>& objects,
                            bool shortFormat, bool dir, const std::string& format, const std::string& bucket,
                            const std::string& prefix, const std::string& nextMarker,
                            const std::string& bytesFormat);

// An object listing printed from its pages as they arrive: the folders and
// the object rows are written to spools at once and printed when the listing
// ends (folders come first), so memory does not grow with the listing. The
// output is that of printObjectsListing for the same entries.
class ObjectListing {
 public:
  ObjectListing(const ListingTexts& texts, bool shortFormat, bool dir, const std::string& format,
                const std::string& bucket, const std::string& bytesFormat);
  // Splits one page as getObjectsResult does.
  void addPage(const std::vector<std::string>& commonPrefixes, const std::vector<zek::Content>& contents);
  assist::Error print(const std::string& prefix, const std::string& nextMarker);

 private:
  void addFolder(const std::string& folder);
  void addObject(const zek::Content& object);

  const ListingTexts& texts_;
  bool short_;
  bool dir_;
  std::string format_;
  std::string bucket_;
  std::string bytesFormat_;
  LineSpool folderSpool_;
  LineSpool objectSpool_;
  ConsoleBuffer folderLines_{folderSpool_};
  ConsoleBuffer objectLines_{objectSpool_};
  int64_t folders_ = 0;
  int64_t objects_ = 0;
  int64_t sum_ = 0;
  std::string url_;
};

// The version listing's twin of ObjectListing: folders, versions and delete
// markers go to spools page by page; print() prints what
// printVersionsListing prints for the same entries.
class VersionListing {
 public:
  VersionListing(const ListingTexts& texts, bool shortFormat, const std::string& format,
                 const std::string& bucket, const std::string& bytesFormat);
  // Splits one page as getVersionsResult does.
  void addPage(const std::vector<std::string>& commonPrefixes, const std::vector<zek::Version>& versions,
               const std::vector<zek::DeleteMarker>& deleteMarkers);
  assist::Error print();
  int64_t folders() const { return folders_; }
  int64_t versions() const { return versions_; }
  int64_t deleteMarkers() const { return markers_; }
  // The sum of the versions' sizes.
  int64_t sum() const { return sum_; }

 private:
  void addFolder(const std::string& folder);

  const ListingTexts& texts_;
  bool short_;
  std::string format_;
  std::string bucket_;
  std::string bytesFormat_;
  LineSpool folderSpool_;
  LineSpool versionSpool_;
  LineSpool markerSpool_;
  ConsoleBuffer folderLines_{folderSpool_};
  ConsoleBuffer versionLines_{versionSpool_};
  ConsoleBuffer markerLines_{markerSpool_};
  int64_t folders_ = 0;
  int64_t versions_ = 0;
  int64_t markers_ = 0;
  int64_t sum_ = 0;
  std::string url_;
};

// The upload listing's twin of ObjectListing; print() prints what
// printUploadsListing prints for the same entries.
class UploadListing {
 public:
  UploadListing(const ListingTexts& texts, bool shortFormat, const std::string& format,
                const std::string& bucket);
  void addPage(const std::vector<std::string>& commonPrefixes, const std::vector<zek::Upload>& uploads);
  assist::Error print();
  int64_t folders() const { return folders_; }
  int64_t uploads() const { return uploads_; }

 private:
  void addFolder(const std::string& folder);

  const ListingTexts& texts_;
  bool short_;
  std::string format_;
  std::string bucket_;
  LineSpool folderSpool_;
  LineSpool uploadSpool_;
  ConsoleBuffer folderLines_{folderSpool_};
  ConsoleBuffer uploadLines_{uploadSpool_};
  int64_t folders_ = 0;
  int64_t uploads_ = 0;
  std::string url_;
};

// The shared printers behind the named ones of each line.
int64_t printObjectsTable(ConsoleBuffer& out, const ListingTexts& texts, const std::string& bucket,
                          const std::string& bytesFormat, const std::vector<zek::Content>& objects,
                          int64_t startSum, const std::string& format);
void printObjectsListing(ConsoleBuffer& out, const ListingTexts& texts,
                         const std::vector<std::string>& folders, const std::vector<zek::Content>& objects,
                         bool shortFormat, bool dir, const std::string& format, const std::string& bucket,
                         const std::string& prefix, const std::string& nextMarker,
                         const std::string& bytesFormat);
// The folder list ("Folder list:", one URL per folder, an empty line) when
// there are folders.
void printFolderList(ConsoleBuffer& out, const std::vector<std::string>& folders, const std::string& bucket);
// The versions and delete markers of a version listing, short or as tables;
// returns the sum of the versions' sizes.
int64_t printVersionsListing(ConsoleBuffer& out, const ListingTexts& texts,
                             const std::vector<std::string>& folders, const std::string& bucket,
                             const std::vector<zek::Version>& versions,
                             const std::vector<zek::DeleteMarker>& deleteMarkers, bool shortFormat,
                             const std::string& format, const std::string& bytesFormat);
// The uploads of an upload listing, short or as a table.
void printUploadsListing(ConsoleBuffer& out, const ListingTexts& texts,
                         const std::vector<std::string>& folders, const std::vector<zek::Upload>& uploads,
                         const std::string& bucket, bool shortFormat, const std::string& format);

}  // namespace command
