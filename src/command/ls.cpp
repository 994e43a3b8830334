/*
 * Implements the listing command of the tool: it prints buckets, the objects, versions or
 * multipart uploads of one bucket, or local failure report files. action() checks the arguments
 * and picks the path; without a cloud URL it goes to listBuckets() or listFailedFr(). The bucket
 * contents are handled by templates written once and instantiated for two client lines, V2Line and
 * V3Line, which supply the client, input types, pagers, texts and error printing. Each of these
 * templates builds a request, lets walkPages() fetch pages under the limit, gathers them in a
 * listing object and prints after the walk has ended. The constructor must load the feature
 * constraints before define() and help() read them.
 */
#include "command/ls.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "assist/files.h"
#include "assist/hint.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "command/base_v3.h"
#include "command/client.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/listing.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/value_map.h"
#include "concurrent/pool.h"
#include "zek/pager.h"
#include "zekv3/pager.h"

namespace command {

using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;
using assist::UncompeletedError;

namespace {

// Both the largest page walkPages() asks for and the step by which it counts the limit down.
constexpr int64_t kPageSize = 1000;

// The two client lines of the bucket contents.
struct V2Line {
  using ObjectPager = zek::ObjectPager;
  using VersionPager = zek::VersionPager;
  using UploadPager = zek::UploadPager;
  using ObjectsInput = zek::ListObjectsInput;
  using VersionsInput = zek::ListVersionsInput;
  using UploadsInput = zek::ListMultipartUploadsInput;
  // V2Line and V3Line must offer the same member names, since the list...On templates reach
  // everything that differs between the clients through them.
  static const ListingTexts& texts() { return listingTextsV2(); }
  static void printErr(const Error& err) { printError(err); }
  // The payer is left unused here because on this line setPayer() writes it into each request
  // input. A missing or empty client becomes an error result, which the callers print before they
  // return UncompeletedError.
  static assist::Result<zek::ZekClient> client(const DefaultCommand& cmd, const std::string& /*payer*/) {
    auto c = cmd.getMainClient();
    if (!c || !*c) return Error::New("the storage client is not initialised");
    return *c;
  }
  template <class Input>
  static void setPayer(Input& input, const std::string& payer) {
    input.RequestPayer = payer;
  }
};

// Counterpart of V2Line for the zekv3 types. The payer travels with the client instead of the
// input, so client() has to receive it and setPayer() has nothing to do.
struct V3Line {
  using ObjectPager = zekv3::ObjectPager;
  using VersionPager = zekv3::VersionPager;
  using UploadPager = zekv3::UploadPager;
  using ObjectsInput = zekv3::ListObjectsInput;
  using VersionsInput = zekv3::ListVersionsInput;
  using UploadsInput = zekv3::ListMultipartUploadsInput;
  static const ListingTexts& texts() { return listingTextsV3(); }
  static void printErr(const Error& err) { printErrorNew(err); }
  static assist::Result<zekv3::ListingClient> client(const DefaultCommand& /*cmd*/,
                                                     const std::string& payer) {
    zekv3::ZekClient c = zekClientV3();
    if (!c) return Error::New("the storage client is not initialised");
    // Binds the payer extensions to the client once, so the pager needs no payer handling of its
    // own for each page.
    return zekv3::ListingClient{c, payerExtensions(payer)};
  }
  // The v3 line carries the requester-pays value as a header option.
  template <class Input>
  static void setPayer(Input& /*input*/, const std::string& /*payer*/) {}
};

// The busy hint of a listing, with the running count.
class ListingHint {
 public:
  // The callback captures this, so a hint must stay where it was built: copying or moving it would
  // leave the callback reading the old object's counter.
  ListingHint(const char* format, bool showZero) {
    hint_.MessageFunc = [this, format, showZero]() {
      const int64_t n = count_.load();
      // Without showZero the count stays hidden until something arrives and brings its own
      // brackets: "Listing objects " turns into "Listing objects [1200]". With showZero the bare
      // number is passed, because that caller's format already holds the brackets, as in "Listing
      // multipart uploads [0]".
      if (n == 0 && !showZero) return assist::Sprintf(format, "");
      return assist::Sprintf(format, showZero ? std::to_string(n) : "[" + std::to_string(n) + "]");
    };
    // Started last, once the callback that produces the message is in place.
    hint_.Start();
  }
  void add(size_t n) { count_.fetch_add(static_cast<int64_t>(n)); }
  // Has to be called before results or errors are printed, so that the hint does not mix with
  // them. The callers do this right after walkPages(), ahead of the error check.
  void end() { hint_.End(); }

 private:
  // Atomic so the message callback can read it while the page walk adds to it. Declared before
  // hint_, it is also destroyed after it, so the callback's counter outlives the hint.
  std::atomic<int64_t> count_{0};
  assist::HintV2 hint_;
};

// Walks the pages of one listing under the limit: pages of at most 1000
// entries while a limit is in force, the last one cut to what the limit
// leaves; `book` takes each page. `cut` tells whether the limit ended a
// listing that had more.
template <class PagerT, class SetSize, class Book>
Error walkPages(PagerT& pager, int64_t limit, SetSize setSize, Book book, bool* cut) {
  // Zero or a negative limit means no limit: remaining then never becomes positive, no page size
  // is set here, and the walk runs until the pager is done or a page is not truncated.
  int64_t remaining = limit;
  *cut = false;
  while (!pager.done()) {
    bool last = false;
    if (remaining > 0) {
      // A limit of 2500 asks for pages of 1000, 1000 and 500. A limit of exactly 1000 takes the
      // else branch at once and is a single last page, so remaining never drops to 0, which would
      // read as unlimited.
      if (remaining > kPageSize) {
        setSize(pager.input(), kPageSize);
        remaining -= kPageSize;
      } else {
        // The size has to be set on the pager's input before Next(), as it applies to the request
        // about to be sent.
        setSize(pager.input(), remaining);
        last = true;
      }
    }
    auto page = pager.Next();
    // Pages already handed to book stay booked, but the callers drop them: on an error they print
    // only the error.
    if (!page.ok()) return page.error();
    book(*page);
    // Checked before the limit, so a listing that ends exactly on the last allowed page is
    // complete and leaves cut false.
    if (!page->IsTruncated) return Error();
    if (last) {
      // A truncated page with no marker past the one sent: the pager holds
      // the error, and no marker could be given to go on with.
      if (pager.stuck()) return pager.Next().error();
      *cut = true;
      return Error();
    }
  }
  return Error();
}

// The request prefix of -d: one folder level under the prefix.
std::string dirPrefix(const std::string& prefix, bool dir) {
  // "a/b" becomes "a/b/", so the delimiter groups what lies inside the folder rather than the
  // folder itself. An empty prefix stays empty, because "/" would match only keys that begin with
  // a slash.
  if (dir && !prefix.empty() && prefix.back() != '/') return prefix + "/";
  return prefix;
}

// The -du answer; a sum that the limit cut short says so.
void printDu(int64_t sum, const std::string& prefix, const std::string& bytesFormat, bool cut, int64_t limit,
             const std::string& next) {
  // The prefix shown is the one the user typed, not the one dirPrefix() may have extended for the
  // request.
  printResultWithDu(sum, prefix, bytesFormat);
  if (cut) {
    printf("Warn: The size covers only the first %d entries (-limit), the listing goes on after marker [%s]",
           limit, next);
  }
}

// A local modification time as "2021-08-01 12:34:56.5 +0800 CST".
std::string localTimeText(const struct timespec& ts) {
  struct tm local {};
  // Uses the reentrant form, which fills the caller's struct instead of a buffer shared by the
  // whole process.
  localtime_r(&ts.tv_sec, &local);
  char head[64];
  std::strftime(head, sizeof(head), "%Y-%m-%d %H:%M:%S", &local);
  std::string text = head;
  // Whole seconds get no fraction at all. Otherwise the nanoseconds are padded to nine digits
  // before trailing zeros are dropped: 500000000 gives ".5" and 50000000 gives "050000000", then
  // ".05". Without the padding both would read ".5".
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), "%09ld", static_cast<long>(ts.tv_nsec));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += "." + f;
  }
  char zone[64];
  std::strftime(zone, sizeof(zone), " %z %Z", &local);
  return text + zone;
}

}  // namespace

// newVersion selects the client line for bucket contents and the style of printError(). Listing
// buckets uses the main client in either mode.
LsCommand::LsCommand(bool newVersion) : newVersion_(newVersion) {
  key = "ls";
  usage = std::string("[cloud_url] [options...]");
  description = "list buckets or objects/multipart uploads in a bucket";
  // The key must be set first, since it is what the constraints are looked up by.
  std::tie(constraints_, globals_) = getFeatureConstrains(key);
}

void LsCommand::define() {
  flagSet->Bool("s", &shortFormat, false);
  BoolFlagSet(*flagSet, constraints_, &storageClass, "sc", false);
  // The default of 0 stands for "not chosen"; listBuckets() then takes the number of jobs from the
  // config.
  IntFlagSet(*flagSet, constraints_, &jobs, "j", 0);
  flagSet->Bool("d", &dir, false);
  flagSet->Bool("v", &version, false);
  flagSet->String("format", &format, "");
  flagSet->Bool("m", &multipart, false);
  flagSet->Bool("a", &all, false);
  flagSet->Bool("du", &du, false);
  flagSet->String("marker", &marker, "");
  flagSet->String("versionIdMarker", &versionIdMarker, "");
  flagSet->String("uploadIdMarker", &uploadIdMarker, "");
  flagSet->String("bf", &bytesFormat, "");
  // The default also applies when the flag is absent, so the value alone cannot show whether the
  // user asked for a limit. contentLimit() asks the flag set for that.
  flagSet->Int64("limit", &limit, 1000);
  flagSet->String("o", &outDir, "");
  BoolFlagSet(*flagSet, constraints_, &failedFr, "failed", false);
  definePayer(*flagSet, *this, globals_);
}

void LsCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  // The count() test guards at(), which throws when the key is absent; a missing feature is
  // treated as switched off.
  const bool keys = globals_.count("refreshAKSK") > 0 && globals_.at("refreshAKSK");
  const bool withPayer = globals_.count("payer") > 0 && globals_.at("payer");
  const std::string keyFragment = keys ? " [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx]" : "";
  const std::string payerFragment = withPayer ? " [-payer=xxx]" : "";
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  printer.Printf("Syntax 1:");
  printf("%2s%s", "",
         "zektool ls [-s] [-limit=1]" +
             CommonSyntaxWithFeatureParams(constraints_, {{"sc", "-sc"}, {"j", "-j=1"}}) + " [-config=xxx]" +
             keyFragment);
  printf("");
  printer.Printf("Syntax 2:");
  printf("%2s%s", "",
         "zektool ls zek://bucket[/prefix] [-s] [-d] [-v] [-du] [-format=default] [-marker=xxx] "
         "[-versionIdMarker=xxx] [-bf=xxx] [-limit=1] [-config=xxx]" +
             keyFragment + payerFragment);
  printf("");
  printer.Printf("Syntax 3:");
  printf("%2s%s", "",
         "zektool ls zek://bucket[/prefix] [-s] [-d] [-v] -m [-a] [-uploadIdMarker=xxx] [-marker=xxx] "
         "[-versionIdMarker=xxx] [-limit=1] [-config=xxx]" +
             keyFragment + payerFragment);
  printf("");
  printer.Printf("Options:");
  const auto entry = [&](const std::string& option, const std::string& text) {
    printOptionEntry(printer, option, text);
  };
  entry("-s", "show results in brief mode");
  PrintfWithFeatureParams(printer, "-sc", "show storage class of each bucket", "sc", constraints_);
  PrintfWithFeatureParams(
      printer, "-j",
      "the maximum number of concurrent jobs for querying the storage classes of buckets, "
      "the default value can be set in the config file",
      "j", constraints_);
  entry("-d", "list objects and sub-folders in the current folder");
  entry("-v", "list versions of objects in a bucket");
  entry("-format=default",
        "specifies that listing results are printed in the specified format, possible values are [default].");
  entry("-m", "list multipart uploads");
  entry("-a", "list both objects and multipart uploads");
  entry("-du", "obtains the size of the specified storage space, no effect when used with -m");
  entry("-marker=xxx", "the marker to list objects or multipart uploads");
  entry("-versionIdMarker=xxx", "the version ID marker to list versions of objects");
  entry("-uploadIdMarker=xxx", "the upload ID marker to list multipart uploads");
  entry(
      "-bf=xxx",
      "the bytes format in results when listing objects or listing versions of objects, possible values are "
      "[human-readable|raw]");
  entry("-limit=1000", "show results by limited number");
  entry("-config=xxx", "the path to the custom config file when running this command");
  entry("-o=xxx", "the output dir, used to query the failure result files");
  PrintfWithFeatureParams(printer, "-failed", "list failure result files in the specified directory",
                          "failed", constraints_);
  commandCommonHelp(printer, globals_);
  commandRequestPayerHelp(printer, globals_);
}

void LsCommand::printError(const Error& err) const {
  printErrorOn(newVersion_, err);
}

// Runs its own printStart(), because action() branches here before reaching its own call. The
// payer and -bf checks are skipped on this path as well.
Error LsCommand::emptyArgsAction() {
  printStart();
  return failedFr ? listFailedFr() : listBuckets();
}

Error LsCommand::action() {
  auto [cloudUrl, err] = prepareCloudUrl();
  // Tested before the URL error, so a bad -format is reported even when no URL was given. Later
  // code can therefore treat a non-empty format as "default".
  if (!format.empty() && format != "default") {
    printf("Error: Invalid format [%s], possible values are:[default]", format);
    return InvalidArgsError;
  }
  // A missing URL is a valid call rather than a mistake, so it must be told apart before the
  // general error check below.
  if (err.Is(engine::EmptyArgsError)) return emptyArgsAction();
  if (err) {
    printError(err);
    return InvalidArgsError;
  }
  CloudUrlParts parts = splitCloudUrl(cloudUrl);
  if (parts.err) {
    printError(parts.err);
    return InvalidArgsError;
  }
  if (!getRequestPayerType(payer).ok) return InvalidArgsError;
  if (!bytesFormat.empty() && bytesFormat != "human-readable" && bytesFormat != "raw") {
    printf("Error: Invalid bf [%s], possible values are:[human-readable|raw]", bytesFormat);
    return InvalidArgsError;
  }
  printStart();
  const std::string& bucket = parts.bucket;
  const std::string& prefix = parts.key;
  // The lambda refers to bucket and prefix inside parts, which lives until action() returns.
  // Nothing runs until one of the branches below calls it.
  auto contents = [&]() -> Error {
    if (newVersion_) return version ? listVersionsNew(bucket, prefix) : listObjectsNew(bucket, prefix);
    return version ? listVersions(bucket, prefix) : listObjects(bucket, prefix);
  };
  auto uploads = [&]() -> Error {
    return newVersion_ ? listMultipartUploadsNew(bucket, prefix) : listMultipartUploads(bucket, prefix);
  };
  // -a wins over -m when both are given. The contents come first, and if they fail the uploads are
  // not listed.
  if (all) {
    if (Error listErr = contents()) return listErr;
    printf("");
    return uploads();
  }
  if (!multipart) return contents();
  return uploads();
}

int64_t LsCommand::contentLimit() const {
  // A size should cover everything, so the default limit of 1000 is not applied to -du: the 0
  // returned here makes walkPages() run without a limit. An explicit -du -limit=500 keeps 500, and
  // printDu() then warns if the listing was cut. Without a flag set the limit counts as not given.
  if (du && !(flagSet && flagSet->Given("limit"))) return 0;
  return limit;
}

// ---- Bucket contents -------------------------------------------------------------

template <class Line>
Error LsCommand::listObjectsOn(const std::string& bucket, const std::string& prefix) {
  auto client = Line::client(*this, payer);
  if (!client.ok()) {
    Line::printErr(client.error());
    return UncompeletedError;
  }
  typename Line::ObjectsInput input;
  input.Bucket = bucket;
  input.Prefix = dirPrefix(prefix, dir);
  if (dir) input.Delimiter = "/";
  input.Marker = marker;
  Line::setPayer(input, payer);

  const int64_t lim = contentLimit();
  // Collects the rows of all pages and prints them only after the walk, so a failure halfway shows
  // an error and no partial table.
  ObjectListing listing(Line::texts(), shortFormat, dir, format, bucket, bytesFormat);
  int64_t sum = 0;
  ListingHint hint("Listing objects %s", false);
  typename Line::ObjectPager pager(*client, input);
  bool cut = false;
  // The cast goes to whatever type the input's field has, which lets one lambda serve both client
  // lines. The value fits, as walkPages() never passes more than 1000.
  Error err = walkPages(
      pager, lim, [](auto& in, int64_t size) { in.MaxKeys = static_cast<decltype(in.MaxKeys)>(size); },
      [&](auto& page) {
        hint.add(page.Contents.size() + page.CommonPrefixes.size());
        // With -du only the sizes are added up and no rows are kept, so memory does not grow with
        // the number of objects in an unlimited walk.
        if (du) {
          for (const auto& content : page.Contents) sum += content.Size;
          return;
        }
        listing.addPage(page.CommonPrefixes, page.Contents);
      },
      &cut);
  hint.end();
  if (err) {
    Line::printErr(err);
    return UncompeletedError;
  }
  // Stays empty unless the limit stopped the walk, so a non-empty value tells the print step that
  // there is more to fetch and from where.
  const std::string next = cut ? pager.marker() : std::string();
  if (du) {
    printDu(sum, prefix, bytesFormat, cut, lim, next);
    return Error();
  }
  if (Error printErr = listing.print(prefix, next)) {
    Line::printErr(printErr);
    return UncompeletedError;
  }
  return Error();
}

template <class Line>
Error LsCommand::listVersionsOn(const std::string& bucket, const std::string& prefix) {
  auto client = Line::client(*this, payer);
  if (!client.ok()) {
    Line::printErr(client.error());
    return UncompeletedError;
  }
  typename Line::VersionsInput input;
  input.Bucket = bucket;
  input.Prefix = dirPrefix(prefix, dir);
  if (dir) input.Delimiter = "/";
  input.KeyMarker = marker;
  // Goes together with KeyMarker: one key can have several versions, so the key alone does not say
  // where to resume.
  input.VersionIdMarker = versionIdMarker;
  Line::setPayer(input, payer);

  const int64_t lim = contentLimit();
  VersionListing listing(Line::texts(), shortFormat, format, bucket, bytesFormat);
  int64_t sum = 0;
  ListingHint hint("Listing versioning objects %s", false);
  typename Line::VersionPager pager(*client, input);
  bool cut = false;
  Error err = walkPages(
      pager, lim, [](auto& in, int64_t size) { in.MaxKeys = static_cast<decltype(in.MaxKeys)>(size); },
      [&](auto& page) {
        hint.add(page.Versions.size() + page.DeleteMarkers.size() + page.CommonPrefixes.size());
        if (du) {
          // Delete markers count towards the hint but add nothing to the size.
          for (const auto& v : page.Versions) sum += v.Size;
          return;
        }
        listing.addPage(page.CommonPrefixes, page.Versions, page.DeleteMarkers);
      },
      &cut);
  hint.end();
  if (err) {
    Line::printErr(err);
    return UncompeletedError;
  }
  const zek::KeyPairMarker next = cut ? pager.marker() : zek::KeyPairMarker{};
  if (du) {
    // The warning names only the key half of the marker pair; the full pair is printed on the path
    // without -du.
    printDu(sum, prefix, bytesFormat, cut, lim, next.key);
    return Error();
  }
  if (Error printErr = listing.print()) {
    Line::printErr(printErr);
    return UncompeletedError;
  }
  // Without -du the local sum was never filled, so the total comes from the listing that received
  // the pages.
  sum = listing.sum();
  ConsoleBuffer out;
  const ListingTexts& texts = Line::texts();
  // A total is shown only for a complete, recursive listing. After a cut the markers to resume
  // from take its place, and with -d no total is printed, because objects inside sub-folders come
  // back as common prefixes without sizes.
  if (!next.key.empty() || !next.second.empty()) {
    out.line("Next key marker: %s", next.key);
    out.line("Next version id marker: %s", next.second);
  } else if (!dir) {
    if (!prefix.empty()) {
      out.line("Total size of prefix [%s]: %s", prefix, normalizeBytesByBytesFormat(bytesFormat, sum));
    } else {
      out.line("Total size of bucket: %s", normalizeBytesByBytesFormat(bytesFormat, sum));
    }
  }
  out.line("Folder number: %d", listing.folders());
  // The line's texts supply the format string itself, so each of these texts must have one place
  // for a number.
  out.line(texts.versionFileNumber, listing.versions());
  out.line(texts.deleteMarkerNumber, listing.deleteMarkers());
  return Error();
}

template <class Line>
Error LsCommand::listUploadsOn(const std::string& bucket, const std::string& prefix) {
  auto client = Line::client(*this, payer);
  if (!client.ok()) {
    Line::printErr(client.error());
    return UncompeletedError;
  }
  typename Line::UploadsInput input;
  input.Bucket = bucket;
  input.Prefix = dirPrefix(prefix, dir);
  if (dir) input.Delimiter = "/";
  input.KeyMarker = marker;
  input.UploadIdMarker = uploadIdMarker;
  Line::setPayer(input, payer);

  UploadListing listing(Line::texts(), shortFormat, format, bucket);
  ListingHint hint("Listing multipart uploads [%s]", true);
  typename Line::UploadPager pager(*client, input);
  bool cut = false;
  // Uses limit directly instead of contentLimit(), since -du has no effect on uploads; the default
  // of 1000 applies here even when -du is given.
  Error err = walkPages(
      pager, limit,
      [](auto& in, int64_t size) { in.MaxUploads = static_cast<decltype(in.MaxUploads)>(size); },
      [&](auto& page) {
        hint.add(page.Uploads.size() + page.CommonPrefixes.size());
        listing.addPage(page.CommonPrefixes, page.Uploads);
      },
      &cut);
  hint.end();
  if (err) {
    Line::printErr(err);
    return UncompeletedError;
  }
  const zek::KeyPairMarker next = cut ? pager.marker() : zek::KeyPairMarker{};
  if (Error printErr = listing.print()) {
    Line::printErr(printErr);
    return UncompeletedError;
  }
  ConsoleBuffer out;
  // Both halves are needed to resume, as one key can have several uploads in progress. They go
  // back in through -marker and -uploadIdMarker.
  if (!next.key.empty() || !next.second.empty()) {
    out.line("Next keyMarker: %s", next.key);
    out.line("Next uploadIdMarker: %s", next.second);
  }
  out.line("Folder number: %d", listing.folders());
  out.line("Upload number: %d", listing.uploads());
  return Error();
}

// The templates are defined in this source file, so these six wrappers are what instantiates them
// for each client line. A new line needs its own wrappers and a branch in action().
Error LsCommand::listObjects(const std::string& bucket, const std::string& prefix) {
  return listObjectsOn<V2Line>(bucket, prefix);
}
Error LsCommand::listVersions(const std::string& bucket, const std::string& prefix) {
  return listVersionsOn<V2Line>(bucket, prefix);
}
Error LsCommand::listMultipartUploads(const std::string& bucket, const std::string& prefix) {
  return listUploadsOn<V2Line>(bucket, prefix);
}
Error LsCommand::listObjectsNew(const std::string& bucket, const std::string& prefix) {
  return listObjectsOn<V3Line>(bucket, prefix);
}
Error LsCommand::listVersionsNew(const std::string& bucket, const std::string& prefix) {
  return listVersionsOn<V3Line>(bucket, prefix);
}
Error LsCommand::listMultipartUploadsNew(const std::string& bucket, const std::string& prefix) {
  return listUploadsOn<V3Line>(bucket, prefix);
}

// ---- Buckets and failure reports ---------------------------------------------------

namespace {

// Carries the bucket name because results are gathered by name, not by position. On failure only
// err is filled in.
struct StorageClassResult {
  std::string storageClass;
  std::string bucket;
  Error err;
};

// An empty type from the service is shown as OBJECT.
std::string bucketType(const zek::Bucket& b) {
  return b.BucketType.empty() ? "OBJECT" : b.BucketType;
}

}  // namespace

Error LsCommand::listBuckets() {
  // A limit of 0 means "none" here and sends no request, unlike in walkPages(), where it means
  // unlimited. A negative limit lists all buckets.
  if (limit == 0) {
    printf("Bucket Number: %d", 0);
    return Error();
  }
  auto client = getMainClient();
  if (!client || !*client) {
    printError(Error::New("the storage client is not initialised"));
    return ExecutedError;
  }
  zek::ListBucketsInput input;
  input.QueryLocation = true;
  auto output = client->ListBuckets(input);
  if (!output.ok()) {
    logError(output.error(), assist::Level::INFO, "List buckets failed");
    return ExecutedError;
  }
  std::vector<zek::Bucket> buckets = std::move(output->Buckets);
  // The whole list is fetched first and cut locally. The sign is tested before the cast, as a
  // negative limit would turn into a huge unsigned number.
  if (limit > 0 && static_cast<uint64_t>(limit) < buckets.size()) buckets.resize(static_cast<size_t>(limit));

  ConsoleBuffer out;
  // Brief mode comes first, so -s together with -sc prints only URLs and sends no storage class
  // queries.
  if (shortFormat) {
    for (const auto& b : buckets) out.line("zek://%s", b.Name);
  } else if (storageClass) {
    // Only a job count that is not positive is replaced by the config value. A value that does not
    // parse gives 5, and anything below 2 becomes 1, so "0" or "-3" runs one job and "8" runs
    // eight.
    if (jobs <= 0) {
      auto parsed = assist::ParseInt64InRange(configGet("defaultJobs"), INT32_MIN, INT32_MAX);
      int64_t value = parsed.ok() ? parsed.value : 5;
      jobs = static_cast<int>(value < 2 ? 1 : value);
    }
    auto cache = assist::ParseInt64InRange(configGet("defaultJobsCacheCount"), INT32_MIN, INT32_MAX);
    const int cacheCount = static_cast<int>(cache.ok() ? cache.value : 1000000);
    std::map<std::string, std::string> classes;
    {
      assist::HintV2 hint;
      hint.Message = "Querying the storage classes of buckets";
      hint.Start();
      auto pool = concurrent::NewRoutinePool(jobs, cacheCount);
      std::vector<std::shared_ptr<concurrent::Future<StorageClassResult>>> futures;
      futures.reserve(buckets.size());
      const zek::ZekClient c = *client;
      const std::string requestPayer = payer;
      for (const auto& b : buckets) {
        // The task captures copies of the client, name and payer, so it does not depend on the
        // loop variable or on the command object while it runs in the pool.
        auto future = pool->SubmitFunc([c, name = b.Name, requestPayer]() -> StorageClassResult {
          zek::GetBucketMetadataInput in;
          in.Bucket = name;
          in.RequestPayer = requestPayer;
          auto meta = c.GetBucketMetadata(in);
          if (!meta.ok()) return StorageClassResult{"", "", meta.error()};
          return StorageClassResult{transStorageClassType(meta->StorageClass), name, Error()};
        });
        // A bucket whose task was not accepted is logged and left without a future; it still
        // appears in the table, with an empty storage class.
        if (!future.ok()) {
          assist::DoLog(assist::Level::ERROR, "Submit task to pool failed bucket [%s], %s", b.Name,
                        future.error().Text());
          continue;
        }
        futures.push_back(*future);
      }
      pool->ShutDown();
      for (const auto& f : futures) {
        const auto& result = f->Get();
        // A failed query leaves its bucket out of the map without stopping the others, and
        // classOf() turns the gap into an empty column.
        if (!result.err) classes[result.bucket] = result.storageClass;
      }
      hint.End();
    }
    auto classOf = [&](const std::string& name) {
      auto it = classes.find(name);
      return it == classes.end() ? std::string() : it->second;
    };
    if (format.empty()) {
      out.line("%-10s%-15s%-25s%-15s%-15s", "Bucket", "StorageClass", "CreationDate", "Location",
               "BucketType");
      for (const auto& b : buckets) {
        out.line("zek://%s", b.Name);
        out.line("%-10s%-15s%-25s%-15s%-15s", "", classOf(b.Name),
                 assist::FormatTime(b.CreationDate, assist::kIsoLayout), b.Location, bucketType(b));
        out.line("");
      }
    } else {
      out.line("%-25s%-20s%-15s%-15s%-20s", "CreationDate", "Location", "BucketType", "StorageClass",
               "Bucket");
      for (const auto& b : buckets) {
        out.line("%-25s%-20s%-15s%-15s%-20s", assist::FormatTime(b.CreationDate, assist::kIsoLayout),
                 b.Location, bucketType(b), classOf(b.Name), "zek://" + b.Name);
        out.line("");
      }
    }
  } else if (format.empty()) {
    out.line("%-25s%-25s%-15s%-15s", "Bucket", "CreationDate", "Location", "BucketType");
    for (const auto& b : buckets) {
      const std::string url = "zek://" + b.Name;
      std::string first = url;
      if (url.size() >= 25) {
        out.line("%s", url);
        first.clear();
      }
      out.line("%-25s%-25s%-15s%-15s", first, assist::FormatTime(b.CreationDate, assist::kIsoLayout),
               b.Location, bucketType(b));
      out.line("");
    }
  } else {
    out.line("%-25s%-20s%-15s%-25s", "CreationDate", "Location", "BucketType", "Bucket");
    for (const auto& b : buckets) {
      out.line("%-25s%-20s%-15s%-25s", assist::FormatTime(b.CreationDate, assist::kIsoLayout), b.Location,
               bucketType(b), "zek://" + b.Name);
      out.line("");
    }
  }
  out.line("Bucket number: %d", static_cast<int64_t>(buckets.size()));
  if (du) out.line("The -du parameter is ignored when list buckets");
  return Error();
}

Error LsCommand::listFailedFr() {
  // A value of -o made only of blanks counts as not given and falls back to the folder under the
  // home directory.
  std::string folder = assist::TrimSpace(outDir);
  if (folder.empty()) {
    auto home = assist::Home();
    if (!home.ok()) {
      printf("Error: %s", home.error().Text());
      return InvalidArgsError;
    }
    folder = *home + "/.zektool_output";
  }
  {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(folder, ec);
    // If the path cannot be made absolute, the folder is used as it was given.
    if (!ec) folder = absolute.string();
  }
  // Static, so the patterns are compiled once. The first lazy part ends at the earliest underscore
  // that fits, and the rest up to the suffix is the task ID: "cp_failed_report_1_ab_c.txt" gives
  // "ab_c".
  static const RE2 kCp("cp_failed_report_.+?_(.+?).txt");
  static const RE2 kSync("sync_failed_report_.+?_(.+?).txt");

  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    // Saved at once, because the printing that follows may change errno before the message is
    // built.
    const int code = errno;
    printf("Error: %s", assist::Sprintf("open %s failed", folder));
    return Error::New(assist::Sprintf("open %s: %s", folder, std::strerror(code)));
  }
  struct Entry {
    std::string name;
    struct timespec modified {};
    bool isDir = false;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks the name up relative to the open directory, so no path has to be joined. Links are not
    // followed: a link shows its own time and does not count as a directory.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({name, st.st_mtim, S_ISDIR(st.st_mode)});
  }
  if (errno != 0) {
    const Error readErr = Error::New(assist::Sprintf("readdirent %s: %s", folder, std::strerror(errno)));
    printf("Error: %s", readErr.Text());
    ::closedir(d);
    return readErr;
  }
  // Oldest first, with nanoseconds deciding within the same second; entries with equal times keep
  // the order in which they were read.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    return a.modified.tv_nsec < b.modified.tv_nsec;
  });
  // Zero or a negative limit takes every report here, in contrast to listBuckets(), where 0 shows
  // none.
  const size_t n = limit > 0 && static_cast<uint64_t>(limit) < entries.size() ? static_cast<size_t>(limit)
                                                                              : entries.size();
  struct Taken {
    // Points into entries, so that vector must not be changed or sorted again once reports have
    // been taken.
    const Entry* entry;
    std::string taskId;
  };
  std::vector<Taken> taken;
  // Walks from the newest entry backwards and counts only matching files, so directories and
  // unrelated files do not use up the limit.
  for (auto it = entries.rbegin(); it != entries.rend() && taken.size() < n; ++it) {
    if (it->isDir) continue;
    std::string taskId;
    if (RE2::PartialMatch(it->name, kCp, &taskId) || RE2::PartialMatch(it->name, kSync, &taskId)) {
      taken.push_back({&*it, taskId});
    }
  }
  ConsoleBuffer out;
  if (!taken.empty()) {
    out.line("%-80s%-40s%-40s", "FileName", "ModTime", "TaskId");
    // Reversed once more, so the newest report ends up at the bottom. With files of times 1, 2 and
    // 3 and a limit of 2, the walk takes 3 and 2, and the table shows 2 and then 3.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      out.line("%-80s%-40s%-40s", it->entry->name, localTimeText(it->entry->modified), it->taskId);
      out.line("");
    }
  }
  out.line("Get %d last modified failed report files.\n", static_cast<int64_t>(taken.size()));
  out.flush();
  // A failed close is only logged, because the report has been flushed by then and the result
  // still stands.
  if (::closedir(d) != 0) {
    assist::DoLog(assist::Level::WARN, "Failed to close file with error [%v].",
                  Error::New(std::strerror(errno)));
  }
  return Error();
}

// The two factories differ only in the flag: this one lists bucket contents through V2Line,
// initLsNew() through V3Line.
std::shared_ptr<Command> initLs() {
  return std::make_shared<LsCommand>(false);
}

std::shared_ptr<Command> initLsNew() {
  return std::make_shared<LsCommand>(true);
}

}  // namespace command
