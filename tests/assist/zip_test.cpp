/*
 * Writes files into zip archives with DoCompress and reads them back through minizip's own reader,
 * comparing name, mode, method and content. The failure tests check that the system's error number
 * reaches the caller, both for a file that cannot be examined and for an archive whose writes
 * fail.
 */
#include "assist/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "support/sandbox.h"

namespace assist {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

struct Entry {
  std::string content;
  int method = -1;
  uLong externalAttributes = 0;
  uLong madeBy = 0;
};

// Reads the whole archive into memory, keyed by entry name; a second entry of the same name would
// replace the first. An archive that does not open gives an empty map and a failed expectation.
std::map<std::string, Entry> ReadArchive(const std::string& path) {
  std::map<std::string, Entry> entries;
  unzFile zf = unzOpen64(path.c_str());
  EXPECT_NE(zf, nullptr);
  if (zf == nullptr) return entries;
  for (int rc = unzGoToFirstFile(zf); rc == UNZ_OK; rc = unzGoToNextFile(zf)) {
    unz_file_info64 info;
    char name[512];
    EXPECT_EQ(unzGetCurrentFileInfo64(zf, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    Entry e;
    e.method = static_cast<int>(info.compression_method);
    e.externalAttributes = info.external_fa;
    e.madeBy = info.version;
    EXPECT_EQ(unzOpenCurrentFile(zf), UNZ_OK);
    char buffer[4096];
    int n;
    while ((n = unzReadCurrentFile(zf, buffer, sizeof buffer)) > 0)
      e.content.append(buffer, static_cast<size_t>(n));
    // Zero marks the end of the entry, while a negative count is a read error that also ends the
    // loop.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(unzCloseCurrentFile(zf), UNZ_OK);  // checks the CRC too
    entries[name] = e;
  }
  unzClose(zf);
  return entries;
}

TEST(DoCompressTest, EntriesReadBackWithNameModeAndContent) {
  TempDir dir;
  std::string big(100000, '\0');
  // The eight letters repeat, shifted by 0 to 2 at every 997 bytes, so the content compresses well
  // yet a lost or swapped block would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>("abcdefgh"[i % 8] + (i / 997) % 3);
  WriteFile(dir / "tool.log", big);
  WriteFile(dir / "second.log", "0123456789");
  ::chmod((dir / "tool.log").c_str(), 0640);

  const std::string archivePath = dir / "out.zip";
  zipFile zf = zipOpen64(archivePath.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  {
    auto file = OpenFile(dir / "tool.log", O_RDONLY, 0);
    ASSERT_TRUE(file.ok());
    // An empty prefix stores the bare file name without its directory; "logs" below gives
    // logs/second.log.
    auto copied = DoCompress(*file, "", zf);
    ASSERT_TRUE(copied.ok()) << copied.error().Text();
    EXPECT_EQ(*copied, static_cast<int64_t>(big.size()));
  }
  {
    auto file = OpenFile(dir / "second.log", O_RDONLY, 0);
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(::lseek(file->fd(), 4, SEEK_SET), 4);  // only the remaining content goes in
    auto copied = DoCompress(*file, "logs", zf);
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(*copied, 6);
  }
  // Closing writes the central directory, without which the reader finds no entries.
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

  auto entries = ReadArchive(archivePath);
  ASSERT_EQ(entries.size(), 2u);
  const Entry& first = entries.at("tool.log");
  EXPECT_EQ(first.content, big);
  // Method 8 is deflate.
  EXPECT_EQ(first.method, 8);
  // Archives made on Unix keep the file mode in the upper 16 bits of the external attributes.
  EXPECT_EQ(first.externalAttributes >> 16, static_cast<uLong>(S_IFREG | 0640));
  EXPECT_EQ(first.madeBy >> 8, 3u);  // Unix
  EXPECT_EQ(entries.at("logs/second.log").content, "456789");
}

TEST(DoCompressTest, StatusErrorOfAClosedFile) {
  TempDir dir;
  zipFile zf = zipOpen64((dir / "out.zip").c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  File closed(-1, dir / "gone");
  auto copied = DoCompress(closed, "", zf);
  EXPECT_FALSE(copied.ok());
  EXPECT_EQ(ErrnoOf(copied.error()), EBADF);
  zipClose(zf, nullptr);
}

// minizip answers a failed write with ZIP_ERRNO alone: the system's reason
// is kept for the caller, the first one, whichever call met it.
TEST(OpenZipOnDescriptorTest, KeepsTheSystemErrorOfTheFirstFailedCall) {
  // Every write to this device fails with ENOSPC, as on a full disk.
  const int full = ::open("/dev/full", O_RDWR | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  TempDir dir;
  WriteFile(dir / "tool.log", std::string(200000, 'x'));
  int firstError = 0;
  // The archive keeps the pointer and writes through it in later calls, so firstError must outlive
  // zf.
  zipFile zf = OpenZipOnDescriptor(full, &firstError);
  ASSERT_NE(zf, nullptr);
  EXPECT_EQ(firstError, 0);
  auto file = OpenFile(dir / "tool.log", O_RDONLY, 0);
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(DoCompress(*file, "", zf).ok());
  EXPECT_EQ(firstError, ENOSPC);
  // Closing fails as well, and must leave the error already recorded in place.
  EXPECT_NE(zipClose(zf, nullptr), ZIP_OK);
  EXPECT_EQ(firstError, ENOSPC);
  ::close(full);
}

}  // namespace
}  // namespace assist
