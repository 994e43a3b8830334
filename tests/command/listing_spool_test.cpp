// An object listing printed from its pages through spools prints what the
// whole-listing printer prints for the same entries, also when the spools
// went to a temporary file, and that file has no name.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assist/timeutil.h"
#include "command/base_v3.h"
#include "command/listing.h"
#include "support/sandbox.h"
#include "test_util.h"
#include "zek/model.h"

namespace command {

using assist::Error;
namespace {

// All fields but key and size are fixed, so differences between rows come from these two alone.
zek::Content object(const std::string& key, int64_t size) {
  zek::Content c;
  c.Key = key;
  c.Size = size;
  c.ETag = "\"0123456789abcdef0123456789abcdef\"";
  c.StorageClass = "STANDARD_IA";
  c.LastModified = assist::FromUnixSeconds(assist::UnixSeconds(2021, 3, 4, 5, 6, 7));
  return c;
}

// One page in the form addPage takes it. Objects whose key ends in a slash are still among the
// contents here.
struct Page {
  std::vector<std::string> prefixes;
  std::vector<zek::Content> contents;
};

// Pages of `n` objects, with folder keys in the middle and on the last page.
std::vector<Page> pages(int n, size_t keyLength) {
  std::vector<Page> out;
  for (int i = 0; i < n; ++i) {
    // A page starts at every 1000th object: 3 objects give one page and 6000 give six.
    if (i % 1000 == 0) out.emplace_back();
    std::string k = "k" + std::to_string(i);
    // Pads short keys and never cuts long ones: with a key length of 60, "k5" gets 58 x behind it.
    // The number at the front keeps the keys distinct.
    k.resize(std::max(k.size(), keyLength), 'x');
    // Every seventh size is above the 32-bit range, so sizes and their sum need 64 bits.
    out.back().contents.push_back(object(k, i % 7 == 0 ? 12345678901LL : i));
    // For 6000 objects this folder key follows k3000 on the fourth page, so a folder turns up
    // between object rows.
    if (i == n / 2) out.back().contents.push_back(object("mid/", 0));
  }
  // Without objects the loop makes no page, and calling back() on the empty vector below would be
  // undefined.
  if (out.empty()) out.emplace_back();
  out.back().prefixes.push_back("common/");
  out.back().contents.push_back(object("zz/", 0));
  return out;
}

// Every way of printing an object listing, for the entries of `all`.
void expectSameAsWholeListing(const std::vector<Page>& all) {
  struct Form {
    bool shortFormat, dir;
    std::string format, prefix, next, bytesFormat;
  };
  // These are chosen combinations, not all possible ones. With the two sets of texts they give
  // twelve comparisons for each listing.
  const std::vector<Form> forms = {
      {false, false, "", "", "", ""},     {false, false, "default", "p", "", "raw"},
      {true, false, "", "p", "", ""},     {true, true, "", "p", "", ""},
      {false, true, "", "", "m1", "raw"}, {false, false, "", "p", "next", "human-readable"},
  };
  std::vector<std::string> folders;
  std::vector<zek::Content> objects;
  // The whole-listing printer wants folders and objects already separated and joined over all
  // pages, so each page is split and appended in page order.
  for (const auto& page : all) {
    zek::ListObjectsOutput output;
    output.CommonPrefixes = page.prefixes;
    output.Contents = page.contents;
    ObjectsResult split = getObjectsResult(output);
    folders.insert(folders.end(), split.folders.begin(), split.folders.end());
    objects.insert(objects.end(), split.objects.begin(), split.objects.end());
  }
  for (const ListingTexts* texts : {&listingTextsV2(), &listingTextsV3()}) {
    for (const auto& f : forms) {
      SCOPED_TRACE("short " + std::to_string(f.shortFormat) + " dir " + std::to_string(f.dir) + " format [" +
                   f.format + "] next [" + f.next + "] bf [" + f.bytesFormat + "]");
      const std::string whole = Captured([&] {
        ConsoleBuffer out;
        printObjectsListing(out, *texts, folders, objects, f.shortFormat, f.dir, f.format, "bkt", f.prefix,
                            f.next, f.bytesFormat);
      });
      Error err;
      // The listing is also filled inside the capture, so anything addPage wrote itself would show
      // up as a difference.
      const std::string paged = Captured([&] {
        ObjectListing listing(*texts, f.shortFormat, f.dir, f.format, "bkt", f.bytesFormat);
        for (const auto& page : all) listing.addPage(page.prefixes, page.contents);
        // Prefix and next marker are passed after the last page, while the whole-listing printer
        // gets them together with the entries.
        err = listing.print(f.prefix, f.next);
      });
      EXPECT_FALSE(err) << err.Text();
      // Sizes are compared first, and the texts as a plain bool, so that a failure does not dump
      // two very long listings into the test log.
      ASSERT_EQ(paged.size(), whole.size());
      EXPECT_TRUE(paged == whole);
    }
  }
}

// Points TMPDIR at a folder for the length of a scope. Guards can be nested: they are destroyed in
// reverse order, so the inner one brings back the folder of the outer one.
class TmpDirGuard {
 public:
  explicit TmpDirGuard(const std::string& dir) {
    // The value is copied before setenv, since the pointer from getenv may no longer be valid
    // after the variable changes.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirGuard() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty if TMPDIR was not set at all, in which case the destructor removes the variable instead
  // of setting it to an empty text.
  std::optional<std::string> old_;
};

TEST(ObjectListingTest, PrintsWhatTheWholeListingPrints) {
  testsupport::TempDir tmp;
  TmpDirGuard guard(tmp.path());
  // Empty, one small page, and several pages whose rows outgrow memory and
  // go through the file (long keys put the URL on a line of its own).
  expectSameAsWholeListing({Page{}});
  expectSameAsWholeListing(pages(3, 4));
  // The keys alone make 360,000 bytes here, before URLs and the other columns.
  expectSameAsWholeListing(pages(6000, 60));
  // No temporary file to be had: the rows stay in memory, the same text.
  TmpDirGuard missing(tmp / "missing");
  expectSameAsWholeListing(pages(6000, 60));
}

// The version ID is made from the size, "v7" for size 7, so versions of the same size share an ID
// and differ by key.
zek::Version version(const std::string& key, int64_t size) {
  zek::Version v;
  v.Key = key;
  v.VersionId = "v" + std::to_string(size);
  v.Size = size;
  v.ETag = "\"etag\"";
  v.StorageClass = "GLACIER";
  v.LastModified = assist::FromUnixSeconds(assist::UnixSeconds(2022, 1, 2, 3, 4, 5));
  return v;
}

TEST(VersionAndUploadListingTest, PrintWhatTheWholeListingsPrint) {
  testsupport::TempDir tmp;
  TmpDirGuard guard(tmp.path());
  // The counts give an empty listing, a single short page and nine pages of 1000.
  for (int n : {0, 3, 9000}) {
    // Pages of versions with folder keys among them and delete markers on
    // every page (they print after all versions); uploads alike.
    std::vector<zek::ListVersionsOutput> versionPages;
    std::vector<std::pair<std::vector<std::string>, std::vector<zek::Upload>>> uploadPages;
    // The second condition lets the loop run once for n = 0: it adds one empty page to each list
    // and then leaves at the break, so back() below has a page to work on.
    for (int i = 0; i < n || versionPages.empty(); ++i) {
      if (i % 1000 == 0) {
        versionPages.emplace_back();
        uploadPages.emplace_back();
      }
      if (i >= n) break;
      // Every third key is 50 characters longer, which mixes short and long rows.
      const std::string k = "key-" + std::to_string(i) + std::string(i % 3 == 0 ? 50 : 0, 'y');
      // Every 500th key becomes a folder, 18 of them for n = 9000. The delete marker of the same
      // round keeps the key without the slash.
      versionPages.back().Versions.push_back(
          version(i % 500 == 0 ? k + "/" : k, i % 5 == 0 ? 98765432109LL : i));
      zek::DeleteMarker m;
      m.Key = k;
      m.VersionId = "dm" + std::to_string(i);
      m.StorageClass = "STANDARD";
      if (i % 2 == 0) versionPages.back().DeleteMarkers.push_back(m);
      zek::Upload u;
      u.Key = i % 400 == 0 ? k + "/" : k;
      u.UploadId = "up" + std::to_string(i);
      u.StorageClass = "STANDARD_IA";
      uploadPages.back().second.push_back(u);
    }
    versionPages.back().CommonPrefixes.push_back("cp/");
    uploadPages.back().first.push_back("cp/");
    std::vector<std::string> folders, uploadFolders;
    std::vector<zek::Version> versions;
    std::vector<zek::DeleteMarker> markers;
    std::vector<zek::Upload> uploads;
    for (const auto& page : versionPages) {
      VersionsResult split = getVersionsResult(page);
      folders.insert(folders.end(), split.folders.begin(), split.folders.end());
      versions.insert(versions.end(), split.versions.begin(), split.versions.end());
      markers.insert(markers.end(), split.deleteMarkers.begin(), split.deleteMarkers.end());
    }
    for (const auto& [prefixes, page] : uploadPages) {
      uploadFolders.insert(uploadFolders.end(), prefixes.begin(), prefixes.end());
      // Uploads are split by hand, by the rule that a key ending in a slash is a folder. back()
      // needs a key that is not empty, which holds for the keys made above.
      for (const auto& u : page) {
        if (u.Key.back() == '/') {
          uploadFolders.push_back(u.Key);
        } else {
          uploads.push_back(u);
        }
      }
    }
    for (bool shortFormat : {false, true}) {
      for (const std::string format : {"", "default"}) {
        SCOPED_TRACE(std::to_string(n) + " short " + std::to_string(shortFormat) + " format [" + format +
                     "]");
        int64_t wholeSum = 0;
        const std::string whole = Captured([&] {
          ConsoleBuffer out;
          wholeSum = printVersionsListing(out, listingTextsV2(), folders, "bkt", versions, markers,
                                          shortFormat, format, "raw");
        });
        // Built outside the capture because its sum and counts are read after print(), which must
        // leave them intact.
        VersionListing listing(listingTextsV2(), shortFormat, format, "bkt", "raw");
        for (const auto& page : versionPages)
          listing.addPage(page.CommonPrefixes, page.Versions, page.DeleteMarkers);
        const std::string paged = Captured([&] { EXPECT_FALSE(listing.print()); });
        EXPECT_TRUE(paged == whole) << paged.size() << " " << whole.size();
        EXPECT_EQ(listing.sum(), wholeSum);
        EXPECT_EQ(listing.folders(), static_cast<int64_t>(folders.size()));
        EXPECT_EQ(listing.versions(), static_cast<int64_t>(versions.size()));
        EXPECT_EQ(listing.deleteMarkers(), static_cast<int64_t>(markers.size()));

        const std::string wholeUploads = Captured([&] {
          ConsoleBuffer out;
          printUploadsListing(out, listingTextsV3(), uploadFolders, uploads, "bkt", shortFormat, format);
        });
        UploadListing uploadListing(listingTextsV3(), shortFormat, format, "bkt");
        for (const auto& [prefixes, page] : uploadPages) uploadListing.addPage(prefixes, page);
        const std::string pagedUploads = Captured([&] { EXPECT_FALSE(uploadListing.print()); });
        EXPECT_TRUE(pagedUploads == wholeUploads) << pagedUploads.size() << " " << wholeUploads.size();
        EXPECT_EQ(uploadListing.folders(), static_cast<int64_t>(uploadFolders.size()));
        EXPECT_EQ(uploadListing.uploads(), static_cast<int64_t>(uploads.size()));
      }
    }
  }
}

// The links of this process's open files that name something under `dir`.
std::vector<std::string> openFilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  // On Linux this folder holds one link for each open descriptor of the process, the iterator's
  // own among them.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor whose link cannot be read is skipped through the error code; the overload
    // without one would throw.
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    // The added slash keeps a sibling with the same beginning out: for /tmp/a, the file /tmp/ab/x
    // does not match.
    if (!ec && target.string().rfind(dir + "/", 0) == 0) out.push_back(target.string());
  }
  return out;
}

TEST(ObjectListingTest, ALongListingGoesToAFileWithoutAName) {
  testsupport::TempDir tmp;
  TmpDirGuard guard(tmp.path());
  const std::vector<Page> all = pages(20000, 60);
  {
    // The listing lives in an inner block so that it is destroyed, and its file closed, before the
    // last check of the test.
    ObjectListing listing(listingTextsV2(), false, false, "", "bkt", "");
    for (const auto& page : all) listing.addPage(page.prefixes, page.contents);
    // The rows are in an open file that no name in the folder leads to.
    const auto open = openFilesUnder(tmp.path());
    // Fatal on failure, because the next line reads the first element.
    ASSERT_EQ(open.size(), 1u);
    // Linux adds this mark to the link of an open file that no longer has a name.
    EXPECT_NE(open[0].find("(deleted)"), std::string::npos) << open[0];
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    const std::string printed = Captured([&] { EXPECT_FALSE(listing.print("", "")); });
    // Objects alone are counted: the folder keys "mid/" and "zz/" and the prefix "common/" come on
    // top of the 20000.
    EXPECT_NE(printed.find("File number: 20000\n"), std::string::npos);
  }
  EXPECT_TRUE(openFilesUnder(tmp.path()).empty());
}

}  // namespace
}  // namespace command
