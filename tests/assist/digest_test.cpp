/*
 * Checks the MD5 and CRC-64 functions in their in-memory, file and incremental forms, and the
 * reader that copies what it reads into writers. The in-memory digests are first pinned to known
 * values and then serve as the reference for files and hashers. Files are made in a temporary
 * directory of the test.
 */
#include "assist/digest.h"

#include <gtest/gtest.h>

#include "assist/files.h"
#include "support/sandbox.h"

namespace assist {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(HexMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5("abc").size(), 16u);
  // The length is given because the text begins with a zero byte.
  EXPECT_EQ(Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(Crc64Update(0, "123456789", 9), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64Update(0, "", 0), 0u);
  // Feeding in pieces gives the same value.
  EXPECT_EQ(Crc64Update(Crc64Update(0, "1234", 4), "56789", 5), 0x995DC9BBDF1939FAULL);
}

TEST(DigestTest, FileDigestsMatchInMemoryDigests) {
  TempDir dir;
  // 3 * 8192 + 5 = 24581 bytes, so reading in blocks of 8192 or another power of two ends in a
  // short block.
  std::string content(3 * 8192 + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(dir / "big", content);
  WriteFile(dir / "empty", "");
  WriteFile(dir / "check", "123456789");

  auto md5 = Md5File(dir / "big");
  ASSERT_TRUE(md5.ok());
  EXPECT_EQ(*md5, Md5(content));
  auto crc = Crc64File(dir / "big");
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(*crc, Crc64Update(0, content.data(), content.size()));

  EXPECT_EQ(Hex(*Md5File(dir / "empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*Crc64File(dir / "empty"), 0u);
  EXPECT_EQ(*Crc64File(dir / "check"), 0x995DC9BBDF1939FAULL);

  EXPECT_TRUE(IsNotExist(Md5File(dir / "none").error()));
  EXPECT_TRUE(IsNotExist(Crc64File(dir / "none").error()));
  EXPECT_EQ(ErrnoOf(Md5File(dir.path()).error()), EISDIR);  // a read error, not a digest
}

// Taking the digest after "ab" must not disturb the state: adding "c" still gives the digest of
// "abc". Reset returns to that of empty input.
TEST(DigestTest, HasherSumsWithoutEndingTheComputation) {
  Md5Hasher hasher;
  ASSERT_FALSE(hasher.Write("ab"));
  EXPECT_EQ(GetHexMd5(&hasher), HexMd5("ab"));
  ASSERT_FALSE(hasher.Write("c"));
  EXPECT_EQ(GetHexMd5(&hasher), HexMd5("abc"));
  hasher.Reset();
  EXPECT_EQ(GetHexMd5(&hasher), HexMd5(""));

  Crc64Hasher crc;
  crc.Write("123456789");
  EXPECT_EQ(GetHexMd5(&crc), "995dc9bbdf1939fa");  // any hash computation gives its digest

  // A writer that is no hash, or a null one, gives an empty text instead of a failure.
  StringWriter plain;
  EXPECT_EQ(GetHexMd5(&plain), "");
  EXPECT_EQ(GetHexMd5(nullptr), "");
}

TEST(MultiWritersReaderTest, CopiesEveryReadIntoWriters) {
  auto source = std::make_shared<StringReader>("hello world");
  EXPECT_EQ(Wrap(source, {}), source);  // no writers: the very reader

  StringWriter copy;
  Md5Hasher md5;
  // The null among the writers must be skipped.
  auto wrapped = Wrap(source, {&copy, nullptr, &md5});
  ASSERT_NE(wrapped, source);
  std::string got;
  // Four bytes are fewer than the 11 of the text, so it takes at least three reads and the copies
  // must add up across them.
  char buffer[4];
  for (;;) {
    auto n = wrapped->Read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(copy.text(), "hello world");
  EXPECT_EQ(GetHexMd5(&md5), HexMd5("hello world"));
}

}  // namespace
}  // namespace assist
