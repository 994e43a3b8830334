/*
 * Runs the engine's checkpoint code against real files in temporary folders. Plan builders make
 * upload, download and copy records, which are encoded to XML, written through
 * recordCheckpointFile or a batching CheckpointWriter, and read back with loadCheckpoint. Further
 * tests feed damaged texts to the loader, compare a loaded record with the current file or object
 * through isValid, and hand unreadable files to disposeUnreadableCheckpoint. File access goes
 * through a systemFiles() or FaultyFiles argument, so a test can make one chosen step fail. The
 * last tests fork writers and kill them, to check that a rewrite replaces the checkpoint as a
 * whole.
 */
#include "engine/checkpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "assist/digest.h"
#include "assist/timeutil.h"
#include "engine/checkpoint_codec.h"
#include "support/faulty_files.h"
#include "support/sandbox.h"

namespace engine {

using testsupport::ReadFile;
using testsupport::WriteFile;
namespace {

// Writes in place with no temporary file, rename or sync, so a test can plant torn or invalid
// content that recordCheckpointFile would not produce.
void writeRaw(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// An upload plan of `size` bytes in parts of `partSize`.
UploadFileCheckpoint uploadPlan(int64_t size, int64_t partSize) {
  UploadFileCheckpoint r;
  r.Bucket = "bucket";
  r.Key = "dir/key.bin";
  r.FileUrl = "/data/key.bin";
  r.UploadId = "upload-1";
  r.FileInfo = {1700000000, size};
  int number = 1;
  for (int64_t offset = 0; offset < size; offset += partSize, ++number) {
    UploadPart part;
    part.PartNumber = number;
    part.Offset = offset;
    // The last part takes what is left: 15 bytes in parts of 10 give part 1 at offset 0 with 10
    // bytes and part 2 at offset 10 with 5. A size of 0 gives no parts at all.
    part.PartSize = std::min(partSize, size - offset);
    r.UploadParts.push_back(part);
  }
  return r;
}

// A download plan whose temporary file has the full size of the object, as the loader demands.
// Ranges include their last byte: 10 bytes in parts of 5 give 0-4 and 5-9. The temporary path is a
// parameter because some tests need that file to exist.
DownloadFileCheckpoint downloadPlan(int64_t size, int64_t partSize, const std::string& temp) {
  DownloadFileCheckpoint r;
  r.Bucket = "bucket";
  r.Key = "key";
  r.VersionId = "v1";
  r.FileUrl = "/data/out";
  r.ObjectInfo = {1700000000, size, "\"0123abcd\""};
  r.TempFileInfo = {temp, size};
  int number = 1;
  for (int64_t start = 0; start < size; start += partSize, ++number) {
    r.DownloadParts.push_back({number, start, std::min(start + partSize, size) - 1, false});
  }
  return r;
}

// A copy plan with inclusive ranges as in the download plan, so 7 bytes in parts of 3 give 0-2,
// 3-5 and 6-6. The ETags stay empty, which is allowed while a part is not completed.
CopyObjectCheckpoint copyPlan(int64_t size, int64_t partSize) {
  CopyObjectCheckpoint r;
  r.SourceBucket = "src";
  r.SourceKey = "a/b";
  r.SourceVersionId = "v9";
  r.DestinationBucket = "dst";
  r.DestinationKey = "c/d";
  r.UploadId = "copy-upload";
  r.ObjectInfo = {1700000001, size, "\"ffee\""};
  int number = 1;
  for (int64_t start = 0; start < size; start += partSize, ++number) {
    CopyPart part;
    part.PartNumber = number;
    part.RangeStart = start;
    part.RangeEnd = std::min(start + partSize, size) - 1;
    r.CopyParts.push_back(part);
  }
  return r;
}

// The name is the MD5 of bucket, key and version joined by underscores, in a subfolder for each
// kind. An empty version adds no trailing underscore: "b_k", not "b_k_". Changing this scheme
// would leave existing checkpoints unfound.
TEST(CheckpointPath, NamesFilesByDigestOfNames) {
  EXPECT_EQ(getCheckpointFile("/cp", "b", "k", "", CheckpointKind::Upload),
            "/cp/upload/" + assist::HexMd5("b_k") + ".txt");
  EXPECT_EQ(getCheckpointFile("/cp", "b", "k", "v", CheckpointKind::Download),
            "/cp/download/" + assist::HexMd5("b_k_v") + ".txt");
  EXPECT_EQ(getCheckpointFile("/cp", "b", "k", "v", CheckpointKind::Copy),
            "/cp/copy/" + assist::HexMd5("b_k_v") + ".txt");
  // A named version and the current one use two files.
  EXPECT_NE(getCheckpointFile("/cp", "b", "k", "v", CheckpointKind::Download),
            getCheckpointFile("/cp", "b", "k", "", CheckpointKind::Download));
  EXPECT_EQ(assist::HexMd5("b_k").size(), 32u);
}

// Pins the exact text, because checkpoints on disk outlive the process that wrote them. Quotes in
// an ETag become &#34;, and a part without an ETag still has an empty element.
TEST(CheckpointXml, UploadIsOneLineInFixedOrder) {
  UploadFileCheckpoint r = uploadPlan(15, 10);
  r.UploadParts[0].IsCompleted = true;
  r.UploadParts[0].ETag = "\"abc\"";
  EXPECT_EQ(
      encodeCheckpoint(r),
      "<UploadFileCheckpoint><Bucket>bucket</Bucket><Key>dir/key.bin</Key><FileUrl>/data/key.bin</FileUrl>"
      "<UploadId>upload-1</UploadId><FileInfo><LastModified>1700000000</LastModified><Size>15</Size></"
      "FileInfo>"
      "<UploadParts><UploadPart><PartNumber>1</PartNumber><ETag>&#34;abc&#34;</ETag><Offset>0</Offset>"
      "<PartSize>10</PartSize><IsCompleted>true</IsCompleted></UploadPart><UploadPart><PartNumber>2</"
      "PartNumber>"
      "<ETag></ETag><Offset>10</Offset><PartSize>5</PartSize><IsCompleted>false</IsCompleted></UploadPart>"
      "</UploadParts></UploadFileCheckpoint>");
  // Only the upload id is left out when empty; an empty list keeps its wrapper.
  UploadFileCheckpoint empty;
  EXPECT_EQ(encodeCheckpoint(empty),
            "<UploadFileCheckpoint><Bucket></Bucket><Key></Key><FileUrl></FileUrl><FileInfo><LastModified>0"
            "</LastModified><Size>0</Size></FileInfo><UploadParts></UploadParts></UploadFileCheckpoint>");
  // An empty copy record follows the same two rules as the empty upload record: no UploadId
  // element, but an empty CopyParts wrapper.
  CopyObjectCheckpoint copy;
  EXPECT_EQ(encodeCheckpoint(copy).find("UploadId"), std::string::npos);
  EXPECT_NE(encodeCheckpoint(copy).find("<CopyParts></CopyParts>"), std::string::npos);
}

// The exact state of the file follows size and seconds; a file written
// before it was kept still loads, marked as not exact.
TEST(CheckpointXml, UploadFileStateToTheNanosecond) {
  testsupport::TempDir dir;
  UploadFileCheckpoint r = uploadPlan(15, 10);
  // These values sit at the edges. 999999999 is the largest nanosecond count within a second, and
  // the inode is the largest unsigned 64-bit number, so reading it through a signed type would
  // fail. The device 0xfd01 appears in the text as decimal 64769.
  r.FileInfo.LastModifiedNanos = 999999999;
  r.FileInfo.Device = 0xfd01;
  r.FileInfo.Inode = 18446744073709551615ull;
  r.FileInfo.ChangeTime = 1700000005;
  r.FileInfo.ChangeTimeNanos = 7;
  r.FileInfo.Exact = true;
  const std::string text = encodeCheckpoint(r);
  EXPECT_NE(text.find("<FileInfo><LastModified>1700000000</LastModified><Size>15</Size><LastModifiedNanos>"
                      "999999999</LastModifiedNanos><Device>64769</Device><Inode>18446744073709551615</Inode>"
                      "<ChangeTime>1700000005</ChangeTime><ChangeTimeNanos>7</ChangeTimeNanos></FileInfo>"),
            std::string::npos)
      << text;
  writeRaw(dir / "cp", text);
  UploadFileCheckpoint back;
  ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "cp", back).status, CheckpointLoad::Status::Loaded);
  EXPECT_TRUE(back.FileInfo.Exact);
  EXPECT_EQ(back.FileInfo.Inode, r.FileInfo.Inode);
  EXPECT_EQ(encodeCheckpoint(back), text);

  // Older files: no state past the seconds.
  r.FileInfo.Exact = false;
  // Exact has no element of its own. With it false the encoder leaves out the five extra elements,
  // and their absence is what the loader reports as not exact.
  writeRaw(dir / "cp", encodeCheckpoint(r));
  // The record is reset first because the loader keeps the old value of a missing element, so the
  // exact state of the previous load could otherwise show through.
  back = UploadFileCheckpoint{};
  ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "cp", back).status, CheckpointLoad::Status::Loaded);
  EXPECT_FALSE(back.FileInfo.Exact);
  EXPECT_EQ(back.FileInfo.LastModified, 1700000000);

  // A state recorded in part, or out of range, is damage.
  const auto withInfo = [&](const std::string& extra) {
    // Replaces the five exact-state elements, from LastModifiedNanos up to the closing FileInfo
    // tag, and leaves seconds and size alone. A refusal is then due to the inserted elements.
    std::string doc = text;
    const size_t from = doc.find("<LastModifiedNanos>");
    const size_t to = doc.find("</FileInfo>");
    return doc.replace(from, to - from, extra);
  };
  // The first text has an inode without the other four elements, the second has nanoseconds one
  // past the limit of 999999999, and the third has a negative inode. The state must be there in
  // full and in range, or not at all.
  for (const std::string& extra :
       {std::string("<Inode>5</Inode>"),
        std::string("<LastModifiedNanos>1000000000</LastModifiedNanos><Device>1</Device><Inode>2</Inode>"
                    "<ChangeTime>3</ChangeTime><ChangeTimeNanos>4</ChangeTimeNanos>"),
        std::string("<LastModifiedNanos>1</LastModifiedNanos><Device>1</Device><Inode>-2</Inode>"
                    "<ChangeTime>3</ChangeTime><ChangeTimeNanos>4</ChangeTimeNanos>")}) {
    SCOPED_TRACE(extra);
    writeRaw(dir / "cp", withInfo(extra));
    EXPECT_EQ(loadCheckpoint(systemFiles(), dir / "cp", back).status, CheckpointLoad::Status::Unreadable);
  }
}

// The full texts of a download and a copy with one part each. The range end is the last byte, not
// one past it, so 4 bytes give 0 to 3 and 2 bytes give 0 to 1.
TEST(CheckpointXml, DownloadAndCopyOrder) {
  const DownloadFileCheckpoint d = downloadPlan(4, 4, "/t/x.zek.temp");
  EXPECT_EQ(
      encodeCheckpoint(d),
      "<DownloadFileCheckpoint><Bucket>bucket</Bucket><Key>key</Key><VersionId>v1</VersionId><FileUrl>/data/"
      "out"
      "</FileUrl><ObjectInfo><LastModified>1700000000</LastModified><Size>4</Size><ETag>&#34;0123abcd&#34;"
      "</ETag></ObjectInfo><TempFileInfo><TempFileUrl>/t/x.zek.temp</TempFileUrl><Size>4</Size></"
      "TempFileInfo>"
      "<DownloadParts><DownloadPart><PartNumber>1</PartNumber><RangeStart>0</RangeStart><RangeEnd>3</"
      "RangeEnd>"
      "<IsCompleted>false</IsCompleted></DownloadPart></DownloadParts></DownloadFileCheckpoint>");
  const CopyObjectCheckpoint c = copyPlan(2, 2);
  EXPECT_EQ(
      encodeCheckpoint(c),
      "<CopyObjectCheckpoint><SourceBucket>src</SourceBucket><SourceKey>a/b</SourceKey><SourceVersionId>v9"
      "</SourceVersionId><DestinationBucket>dst</DestinationBucket><DestinationKey>c/d</DestinationKey>"
      "<UploadId>copy-upload</UploadId><ObjectInfo><LastModified>1700000001</LastModified><Size>2</Size>"
      "<ETag>&#34;ffee&#34;</ETag></ObjectInfo><CopyParts><CopyPart><PartNumber>1</PartNumber><ETag></ETag>"
      "<RangeStart>0</RangeStart><RangeEnd>1</RangeEnd><IsCompleted>false</IsCompleted></CopyPart></"
      "CopyParts>"
      "</CopyObjectCheckpoint>");
}

TEST(CheckpointFile, RoundTripsAwkwardTexts) {
  testsupport::TempDir dir;
  // Texts that XML handling tends to change: markup characters, blanks at the ends, carriage
  // returns that a parser may turn into line feeds, control characters and multi-byte UTF-8. A key
  // or path that came back altered would no longer match its transfer.
  const std::vector<std::string> texts = {"\"quoted\"",
                                          "a<b>&c'd",
                                          " ",
                                          "  lead and trail  ",
                                          "line\r\nbreak\ttab",
                                          std::string("ctl\x01\x1f\x7f", 6),
                                          "ütf-8 ✓"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    UploadFileCheckpoint up = uploadPlan(30, 10);
    up.Key = text;
    up.FileUrl = text;
    // The completed part gets the awkward text as its ETag. None of the texts is empty, which
    // matters because a completed part without an ETag is refused on load.
    up.UploadParts[1].IsCompleted = true;
    up.UploadParts[1].ETag = text;
    ASSERT_TRUE(recordCheckpointFile(systemFiles(), dir / "u", up).ok());
    UploadFileCheckpoint upBack;
    ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "u", upBack).status, CheckpointLoad::Status::Loaded);
    // Comparing the encodings covers the whole record at once. The direct comparisons that follow
    // are still needed, since a character lost in encoding would be missing from both sides here.
    EXPECT_EQ(encodeCheckpoint(upBack), encodeCheckpoint(up));
    EXPECT_EQ(upBack.Key, text);
    EXPECT_EQ(upBack.UploadParts[1].ETag, text);

    DownloadFileCheckpoint down = downloadPlan(25, 10, text);
    down.Key = text;
    // The third part of 25 bytes in tens is the short one, 20-24. Download parts carry no ETag, so
    // the flag alone marks them as completed.
    down.DownloadParts[2].IsCompleted = true;
    ASSERT_TRUE(recordCheckpointFile(systemFiles(), dir / "d", down).ok());
    DownloadFileCheckpoint downBack;
    ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "d", downBack).status, CheckpointLoad::Status::Loaded);
    EXPECT_EQ(encodeCheckpoint(downBack), encodeCheckpoint(down));

    CopyObjectCheckpoint copy = copyPlan(7, 3);
    copy.SourceKey = text;
    copy.ObjectInfo.ETag = text;
    ASSERT_TRUE(recordCheckpointFile(systemFiles(), dir / "c", copy).ok());
    CopyObjectCheckpoint copyBack;
    ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "c", copyBack).status, CheckpointLoad::Status::Loaded);
    EXPECT_EQ(encodeCheckpoint(copyBack), encodeCheckpoint(copy));
  }
}

TEST(CheckpointFile, NewFileModeAndExistingModeKept) {
  testsupport::TempDir dir;
  // The umask decides the mode of a new file, so it is set to a known 022 to make 0644 the
  // expected result. It belongs to the whole process and is put back right after the write.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(recordCheckpointFile(systemFiles(), dir / "new", uploadPlan(1, 1)).ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // 0600 differs from what a new file would get under the umask. Since a rewrite puts a new file
  // in place of the old one, the mode survives only if the writer carries it over.
  ASSERT_EQ(::chmod((dir / "new").c_str(), 0600), 0);
  ASSERT_TRUE(recordCheckpointFile(systemFiles(), dir / "new", uploadPlan(2, 1)).ok());
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder in the way is refused, not replaced.
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  EXPECT_FALSE(recordCheckpointFile(systemFiles(), dir / "folder", uploadPlan(1, 1)).ok());
}

// A checkpoint is replaced through a temporary file of its own, written,
// synced and renamed over the old one before its folder is synced: a full
// disk, a failed sync or a refused rename fail the write with the system's
// message and leave the old checkpoint as it was, and no temporary file.
TEST(CheckpointFile, AFailedStepLeavesTheOldCheckpoint) {
  using testsupport::FaultyFiles;
  using Op = FaultyFiles::Op;
  // One step of the replacement that is made to fail, with the error number it reports.
  struct Case {
    const char* name;
    Op op;
    int error;
    const char* call;  // the failed call in the error's text
  };
  const Case cases[] = {
      {"no room for the temporary file", Op::Open, ENOSPC, "open"},
      {"a full disk", Op::StreamWrite, ENOSPC, "write"},
      {"a failed sync", Op::Sync, EIO, "sync"},
      {"a refused rename", Op::RenamePath, EACCES, "rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that the entry count below sees just the checkpoint and
    // whatever this case left.
    testsupport::TempDir dir;
    const std::string path = dir / "cp.txt";
    FaultyFiles files;
    // Written before the fault is armed, so there is an old checkpoint to lose.
    ASSERT_TRUE(recordCheckpointFile(files, path, uploadPlan(4, 1)).ok());
    const std::string old = ReadFile(path);
    // The fault stays armed until reset() below, so it hits both this direct write and the later
    // flush of the batching writer.
    files.failFrom(c.op, 1, c.error);
    // The new plan has 8 parts where the old one has 4, so the texts differ and a partial or early
    // replacement would show.
    const assist::Error err = recordCheckpointFile(files, path, uploadPlan(8, 1));
    ASSERT_FALSE(err.ok());
    // rfind with position 0 tests for a prefix. The message names the temporary copy, a hidden
    // file in the checkpoint's own folder, even when the rename is what failed. Being in the same
    // folder keeps the rename within one file system, where it replaces the target in one step.
    EXPECT_EQ(err.Text().rfind(std::string(c.call) + " " + dir.path() + "/.cp.txt.tmp-", 0), 0u)
        << err.Text();
    EXPECT_NE(err.Text().find(std::string(": ") + std::strerror(c.error)), std::string::npos) << err.Text();
    EXPECT_EQ(ReadFile(path), old);
    // The one entry allowed is the checkpoint itself, so a failed write has to remove its own
    // temporary copy.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "a temporary file left";

    // A batched writer meets the same: its flush fails, and the next one,
    // with room again, writes every mark.
    CheckpointWriter<UploadFileCheckpoint> writer(files, path, uploadPlan(4, 1), {.everyParts = 1000});
    // With a batch of 1000 parts a single mark stays in memory, so it succeeds although the disk
    // is failing.
    ASSERT_TRUE(writer.MarkPartDone(2, "e2").ok());
    EXPECT_FALSE(writer.Flush().ok());
    EXPECT_EQ(ReadFile(path), old);
    files.reset();
    // No part is marked again between the two flushes. The failed one must therefore have kept the
    // mark as pending, or this flush would have nothing to write and part 2 would be lost.
    ASSERT_TRUE(writer.Flush().ok());
    UploadFileCheckpoint back;
    ASSERT_EQ(loadCheckpoint(files, path, back).status, CheckpointLoad::Status::Loaded);
    EXPECT_TRUE(back.UploadParts[1].IsCompleted);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }

  // The steps in their order: a new file of our own, written, synced,
  // renamed over the checkpoint, then the folder synced.
  testsupport::TempDir dir;
  // A new object starts with no faults and an empty call list, so the list holds just the steps of
  // the one write below.
  FaultyFiles files;
  ASSERT_TRUE(recordCheckpointFile(files, dir / "cp.txt", uploadPlan(4, 1)).ok());
  std::vector<std::string> steps;
  // Reduces the calls to the steps that matter. Opens without O_CREAT are passed over, and
  // neighbouring writes count as one step, since the stream may hand over its content in several
  // pieces.
  for (const FaultyFiles::Call& call : files.calls()) {
    if (call.op == Op::Open && (call.flags & O_CREAT)) {
      // O_EXCL makes the open fail when the name exists, so two writers can't share one temporary
      // file.
      EXPECT_TRUE(call.flags & O_EXCL);
      steps.push_back("create");
    } else if (call.op == Op::StreamWrite && (steps.empty() || steps.back() != "write")) {
      steps.push_back("write");
    } else if (call.op == Op::Sync) {
      steps.push_back(call.folder ? "sync folder" : "sync file");
    } else if (call.op == Op::RenamePath) {
      EXPECT_EQ(call.name, "cp.txt");
      steps.push_back("rename");
    }
  }
  // The order is what protects against a crash. Syncing the file before the rename keeps the final
  // name from pointing at content that has not reached the disk, and syncing the folder afterwards
  // makes the rename itself last.
  EXPECT_EQ(steps, (std::vector<std::string>{"create", "write", "sync file", "rename", "sync folder"}));
}

TEST(CheckpointLoad, EmptyFileLeavesRecordAndMissingElementsKeepValues) {
  testsupport::TempDir dir;
  writeRaw(dir / "empty", "");
  UploadFileCheckpoint r;
  r.Bucket = "kept";
  // An empty file gives a status of its own that still counts as ok(). A caller that looks at ok()
  // alone can't tell it from a loaded record, so the status has to be checked before the record is
  // used.
  const CheckpointLoad load = loadCheckpoint(systemFiles(), dir / "empty", r);
  EXPECT_EQ(load.status, CheckpointLoad::Status::Empty);
  EXPECT_TRUE(load.ok());
  EXPECT_EQ(r.Bucket, "kept");

  // Unknown elements are ignored; a missing one keeps the record's value.
  writeRaw(dir / "partial", "<UploadFileCheckpoint><Key>k</Key><Extra>x</Extra></UploadFileCheckpoint>");
  // The same record is used again, so "kept" is still the value from above. The text has neither a
  // size nor parts, which agree as 0 bytes in 0 parts, so it passes the checks.
  ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "partial", r).status, CheckpointLoad::Status::Loaded);
  EXPECT_EQ(r.Bucket, "kept");
  EXPECT_EQ(r.Key, "k");

  // What cannot be read is left alone: the missing, a folder, a pipe.
  EXPECT_EQ(loadCheckpoint(systemFiles(), dir / "missing", r).status, CheckpointLoad::Status::ReadFailed);
  EXPECT_EQ(loadCheckpoint(systemFiles(), dir.path(), r).status, CheckpointLoad::Status::ReadFailed);
  // A plain open of a pipe for reading waits until some process opens it for writing, so the
  // loader has to return ReadFailed here without hanging. ReadFailed means the content was not
  // obtained; Unreadable means it was read and refused.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(loadCheckpoint(systemFiles(), dir / "fifo", r).status, CheckpointLoad::Status::ReadFailed);
}

// When parsing fails, the loader still picks the names it can find out of the raw text into
// salvage. The disposal later needs them to abort the upload. namesUpload() tells whether enough
// was found.
TEST(CheckpointLoad, DamagedFileKeepsItsUploadIdRecoverable) {
  testsupport::TempDir dir;
  const std::string full = encodeCheckpoint(uploadPlan(100, 10));
  struct Case {
    std::string name;
    std::string content;
    bool namesUpload;
  };
  // The cuts are placed around the id. The closing tag </UploadId> has 11 characters, so adding 11
  // ends the text right behind it, while adding 4 to the start of <UploadId> leaves just "<Upl".
  // In the wrong root case the copy's destination bucket and key stand for the upload's, because
  // that is where its upload lives.
  const std::vector<Case> cases = {
      {"torn", full.substr(0, full.size() / 2), true},
      {"torn right after the id", full.substr(0, full.find("</UploadId>") + 11), true},
      {"wrong root",
       "<CopyObjectCheckpoint><DestinationBucket>bucket</DestinationBucket><DestinationKey>k"
       "</DestinationKey><UploadId>up&amp;2</UploadId></CopyObjectCheckpoint>",
       true},
      {"garbage", "\x01\x02 not xml at all", false},
      {"torn before the id", full.substr(0, full.find("<UploadId>") + 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(dir / "cp", c.content);
    UploadFileCheckpoint r;
    // A marker value: a refused file must leave the caller's record as it was, without the fields
    // read before the damage was found.
    r.Bucket = "untouched";
    const CheckpointLoad load = loadCheckpoint(systemFiles(), dir / "cp", r);
    EXPECT_EQ(load.status, CheckpointLoad::Status::Unreadable);
    EXPECT_FALSE(load.ok());
    EXPECT_FALSE(load.err.ok());
    EXPECT_EQ(r.Bucket, "untouched");
    EXPECT_EQ(load.salvage.namesUpload(), c.namesUpload);
    if (c.name == "wrong root") {
      EXPECT_EQ(load.salvage.Bucket, "bucket");
      // The escaped &amp; is decoded in salvaged texts too. An id passed on in its escaped form
      // would name no upload.
      EXPECT_EQ(load.salvage.UploadId, "up&2");
    } else if (c.namesUpload) {
      EXPECT_EQ(load.salvage.Bucket, "bucket");
      EXPECT_EQ(load.salvage.Key, "dir/key.bin");
      EXPECT_EQ(load.salvage.UploadId, "upload-1");
    }
  }
  // A damaged download checkpoint still names its temporary file.
  const std::string down = encodeCheckpoint(downloadPlan(10, 5, "/tmp/abc.zek.temp"));
  // Thirty characters off the end take the closing root tag, which has 25, and the last 5 of
  // </DownloadParts>. TempFileInfo comes before the parts and is still whole.
  writeRaw(dir / "d", down.substr(0, down.size() - 30));
  DownloadFileCheckpoint d;
  const CheckpointLoad load = loadCheckpoint(systemFiles(), dir / "d", d);
  EXPECT_EQ(load.status, CheckpointLoad::Status::Unreadable);
  EXPECT_EQ(load.salvage.TempFileUrl, "/tmp/abc.zek.temp");
}

// Upload checkpoints built from a good one with one piece altered.
TEST(CheckpointLoad, RefusesRecordsThatWouldSkipBytes) {
  testsupport::TempDir dir;
  // The completed flag is passed as text, so that a case can put in something that is not a
  // boolean.
  const auto part = [](int n, const std::string& etag, int64_t off, int64_t size, const std::string& done) {
    return "<UploadPart><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag><Offset>" +
           std::to_string(off) + "</Offset><PartSize>" + std::to_string(size) + "</PartSize><IsCompleted>" +
           done + "</IsCompleted></UploadPart>";
  };
  // The size is text as well, which lets the cases below pass an overflowing number, trailing
  // letters or a nested element.
  const auto doc = [](const std::string& size, const std::string& parts) {
    return "<UploadFileCheckpoint><Bucket>b</Bucket><Key>k</Key><FileUrl>f</FileUrl><UploadId>u</UploadId>"
           "<FileInfo><LastModified>1</LastModified><Size>" +
           size + "</Size></FileInfo><UploadParts>" + parts + "</UploadParts></UploadFileCheckpoint>";
  };
  // Part 1 covers bytes 0-9 and is completed, part 2 covers 10-19 and is open. Together they fit a
  // size of 20.
  const std::string p1 = part(1, "e1", 0, 10, "true");
  const std::string p2 = part(2, "", 10, 10, "false");
  {
    // The unaltered document must load first. Without this, a mistake in the template would make
    // all the refusals below pass for the wrong reason.
    writeRaw(dir / "good", doc("20", p1 + p2));
    UploadFileCheckpoint r;
    ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "good", r).status, CheckpointLoad::Status::Loaded);
    ASSERT_EQ(r.UploadParts.size(), 2u);
    EXPECT_TRUE(r.UploadParts[0].IsCompleted);
  }
  struct Case {
    std::string name;
    std::string content;
  };
  // Parts must be numbered from 1 without holes, join without gap or overlap, and end exactly at
  // the size. With a size of 30 and parts up to 20, the last 10 bytes would not be sent, yet the
  // transfer would look finished. Numbers and offsets are checked separately: "part missing" has
  // joined offsets but numbers 1 and 3. In "offset overflow" the offset is the largest signed
  // 64-bit value, so adding 10 to it must not wrap. 6000000000 is above 5 GiB, which is
  // 5368709120.
  const std::vector<Case> bad = {
      {"size beyond the parts", doc("30", p1 + p2)},
      {"size below the parts", doc("15", p1 + p2)},
      {"negative size", doc("-20", p1 + p2)},
      {"size overflows", doc("99999999999999999999", p1 + p2)},
      {"size not a number", doc("20x", p1 + p2)},
      {"parts out of order", doc("20", p2 + p1)},
      {"part number zero", doc("20", part(0, "e", 0, 10, "true") + p2)},
      {"part missing", doc("20", p1 + part(3, "", 10, 10, "false"))},
      {"gap", doc("20", p1 + part(2, "", 11, 9, "false"))},
      {"overlap", doc("20", p1 + part(2, "", 9, 11, "false"))},
      {"zero-size part", doc("20", p1 + part(2, "", 10, 0, "false") + part(3, "", 10, 10, "false"))},
      {"negative part size", doc("20", p1 + part(2, "", 10, -10, "false"))},
      {"offset overflow", doc("20", p1 + part(2, "", 9223372036854775807, 10, "false"))},
      {"completed without ETag", doc("20", part(1, "", 0, 10, "true") + p2)},
      {"not a boolean", doc("20", part(1, "e", 0, 10, "yes") + p2)},
      {"duplicate size",
       "<UploadFileCheckpoint><FileInfo><Size>20</Size><Size>0</Size></FileInfo><UploadParts>" + p1 + p2 +
           "</UploadParts></UploadFileCheckpoint>"},
      {"part larger than 5 GiB", doc("6000000000", part(1, "", 0, 6000000000, "false"))},
      {"element inside a number", doc("<b>20</b>", p1 + p2)},
      {"two roots", doc("20", p1 + p2) + "<UploadFileCheckpoint/>"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    writeRaw(dir / "bad", c.content);
    // A new record for each case, so that the check for empty parts sees what this load did and
    // nothing from an earlier one.
    UploadFileCheckpoint r;
    const CheckpointLoad load = loadCheckpoint(systemFiles(), dir / "bad", r);
    EXPECT_EQ(load.status, CheckpointLoad::Status::Unreadable);
    EXPECT_TRUE(r.UploadParts.empty());
  }
  // Too many parts for the planner.
  UploadFileCheckpoint many = uploadPlan(10001, 1);
  // The writer test below loads a record of 10000 parts, so 10001 is the first count that is
  // refused.
  writeRaw(dir / "many", encodeCheckpoint(many));
  UploadFileCheckpoint r;
  EXPECT_EQ(loadCheckpoint(systemFiles(), dir / "many", r).status, CheckpointLoad::Status::Unreadable);
  // A download range past the end, and a temporary size that is not the object's.
  DownloadFileCheckpoint d = downloadPlan(10, 5, "/t");
  // The object has bytes 0-9 and the range end is inclusive, so 10 is one byte too far.
  d.DownloadParts[1].RangeEnd = 10;
  writeRaw(dir / "d", encodeCheckpoint(d));
  DownloadFileCheckpoint dr;
  EXPECT_EQ(loadCheckpoint(systemFiles(), dir / "d", dr).status, CheckpointLoad::Status::Unreadable);
  // Built anew, so that the wrong temporary size is the single fault in the record.
  d = downloadPlan(10, 5, "/t");
  d.TempFileInfo.Size = 9;
  writeRaw(dir / "d", encodeCheckpoint(d));
  EXPECT_EQ(loadCheckpoint(systemFiles(), dir / "d", dr).status, CheckpointLoad::Status::Unreadable);
  // An empty object has no parts and loads.
  writeRaw(dir / "d", encodeCheckpoint(downloadPlan(0, 5, "/t")));
  // No parts is valid when the size is 0, since nothing is left uncovered.
  EXPECT_EQ(loadCheckpoint(systemFiles(), dir / "d", dr).status, CheckpointLoad::Status::Loaded);
}

TEST(CheckpointValidity, Upload) {
  testsupport::TempDir dir;
  const std::string file = dir / "f";
  // Ten bytes, to agree with the plan of size 10 below.
  writeRaw(file, "0123456789");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  UploadFileCheckpoint good = uploadPlan(10, 5);
  good.FileUrl = file;
  // Takes size, times and inode from the same stat result that isValid receives, so the unchanged
  // record is valid and each case can break one thing.
  good.FileInfo = FileInfo::Of(st);
  EXPECT_TRUE(good.isValid("bucket", "dir/key.bin", file, st));

  struct Case {
    std::string name;
    // Gets both the record and the file state, because a mismatch can come from either side.
    std::function<void(UploadFileCheckpoint&, struct stat&)> change;
  };
  // Size and seconds alone would miss a file rewritten within one second or replaced by another of
  // equal size, hence the nanoseconds, inode and change time. The remainder keeps the nanoseconds
  // in range: 999999999 wraps to 0, which still differs.
  const std::vector<Case> cases = {
      {"bucket", [](auto& r, auto&) { r.Bucket = "other"; }},
      {"key", [](auto& r, auto&) { r.Key = "other"; }},
      {"file path", [](auto& r, auto&) { r.FileUrl = "/elsewhere"; }},
      {"size", [](auto&, auto& s) { s.st_size = 11; }},
      {"touched", [](auto&, auto& s) { s.st_mtim.tv_sec += 1; }},
      {"touched within the second",
       [](auto&, auto& s) { s.st_mtim.tv_nsec = (s.st_mtim.tv_nsec + 1) % 1000000000; }},
      {"replaced (inode)", [](auto&, auto& s) { s.st_ino += 1; }},
      {"changed (ctime)", [](auto&, auto& s) { s.st_ctim.tv_sec += 1; }},
      {"changed within the second",
       [](auto&, auto& s) { s.st_ctim.tv_nsec = (s.st_ctim.tv_nsec + 1) % 1000000000; }},
      // A record of an older file knows only size and seconds: never resumed.
      {"older record", [](auto& r, auto&) { r.FileInfo.Exact = false; }},
      {"no upload id", [](auto& r, auto&) { r.UploadId.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are copied for each case, so changes do not add up and the refusal comes from the one
    // alteration.
    UploadFileCheckpoint r = good;
    struct stat s = st;
    c.change(r, s);
    EXPECT_FALSE(r.isValid("bucket", "dir/key.bin", file, s));
  }
  // A device number that changed with a remount alone does not lose a resume.
  struct stat remounted = st;
  // The device number is recorded but not compared; the inode and the times have to tell files
  // apart.
  remounted.st_dev += 1;
  EXPECT_TRUE(good.isValid("bucket", "dir/key.bin", file, remounted));
}

TEST(CheckpointValidity, DownloadNeedsItsTemporaryFile) {
  testsupport::TempDir dir;
  const std::string temp = dir / "x.zek.temp";
  // The temporary file really exists here with all 10 bytes, since isValid looks at it on disk as
  // well as at the names and the object's metadata.
  writeRaw(temp, std::string(10, 'a'));
  const DownloadFileCheckpoint r = downloadPlan(10, 5, temp);
  MetaContext meta;
  meta.Size = 10;
  meta.ETag = "\"0123abcd\"";
  meta.LastModified = assist::FromUnixSeconds(1700000000);
  EXPECT_TRUE(r.isValid(engine::systemFiles(), "bucket", "key", "v1", "/data/out", meta));
  // An empty version does not match the recorded "v1", even though all the metadata is the same.
  EXPECT_FALSE(r.isValid(engine::systemFiles(), "bucket", "key", "", "/data/out", meta));
  MetaContext changed = meta;
  changed.ETag = "\"other\"";
  EXPECT_FALSE(r.isValid(engine::systemFiles(), "bucket", "key", "v1", "/data/out", changed));
  changed = meta;
  changed.LastModified = assist::FromUnixSeconds(1700000001);
  EXPECT_FALSE(r.isValid(engine::systemFiles(), "bucket", "key", "v1", "/data/out", changed));
  // The temporary file is looked at through the run's files: one it cannot
  // see is no file to resume.
  testsupport::FaultyFiles files;
  // Just the first stat fails. The same call succeeds two lines further down, which shows that the
  // failure was the reason for the refusal and that the record itself was not spoiled.
  files.failOnce(testsupport::FaultyFiles::Op::Stat, 1, EIO);
  EXPECT_FALSE(r.isValid(files, "bucket", "key", "v1", "/data/out", meta));
  EXPECT_EQ(files.failed(testsupport::FaultyFiles::Op::Stat), 1);
  EXPECT_TRUE(r.isValid(files, "bucket", "key", "v1", "/data/out", meta));
  // The record expects a temporary file of 10 bytes. One of 5 is refused, as parts marked as
  // completed may lie in the missing half.
  ASSERT_EQ(::truncate(temp.c_str(), 5), 0);
  EXPECT_FALSE(r.isValid(engine::systemFiles(), "bucket", "key", "v1", "/data/out", meta));
  ASSERT_EQ(::unlink(temp.c_str()), 0);
  EXPECT_FALSE(r.isValid(engine::systemFiles(), "bucket", "key", "v1", "/data/out", meta));
}

// Source, destination and the source object's metadata must match the record, and an upload id
// must be there, because without one there is no multipart upload to continue.
TEST(CheckpointValidity, CopyTellsSourcesApart) {
  const CopyObjectCheckpoint r = copyPlan(10, 5);
  MetaContext meta;
  meta.Size = 10;
  meta.ETag = "\"ffee\"";
  meta.LastModified = assist::FromUnixSeconds(1700000001);
  EXPECT_TRUE(r.isValid("src", "a/b", "v9", "dst", "c/d", meta));
  EXPECT_FALSE(r.isValid("other-src", "a/b", "v9", "dst", "c/d", meta));
  EXPECT_FALSE(r.isValid("src", "a/b", "v9", "dst", "c/e", meta));
  CopyObjectCheckpoint noId = r;
  noId.UploadId.clear();
  EXPECT_FALSE(noId.isValid("src", "a/b", "v9", "dst", "c/d", meta));
}

TEST(CheckpointDisposal, UnreadableCheckpointNeverOrphansItsUpload) {
  testsupport::TempDir dir;
  const std::string path = dir / "cp.txt";
  const std::string full = encodeCheckpoint(uploadPlan(100, 10));
  // Half of the text ends inside the list of parts, so bucket, key and upload id can still be
  // salvaged.
  const std::string torn = full.substr(0, full.size() / 2);

  // The upload is aborted, and the file is moved aside.
  writeRaw(path, torn);
  UploadFileCheckpoint r;
  CheckpointLoad load = loadCheckpoint(systemFiles(), path, r);
  std::vector<std::string> aborted;
  UnreadableDisposal done =
      disposeUnreadableCheckpoint(systemFiles(), path, load, [&](auto& b, auto& k, auto& id) {
        // Records what the disposal asks to abort. Returning true reports that the upload is gone.
        aborted.push_back(b + "/" + k + "/" + id);
        return true;
      });
  EXPECT_TRUE(done.err.ok());
  EXPECT_TRUE(done.setAside);
  EXPECT_EQ(aborted, std::vector<std::string>{"bucket/dir/key.bin/upload-1"});
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(done.setAsidePath, path + ".unreadable.1");
  // The file is moved with its bytes unchanged, so whatever it names can still be read later.
  EXPECT_EQ(ReadFile(done.setAsidePath), torn);

  // The abort fails: the raw file is kept aside with its upload id, and a
  // second one never replaces the first.
  writeRaw(path, torn + "x");
  // Loaded again because the disposal works from the salvage of this load, not from the path
  // alone.
  load = loadCheckpoint(systemFiles(), path, r);
  done = disposeUnreadableCheckpoint(systemFiles(), path, load, [](auto&, auto&, auto&) { return false; });
  // A failed abort is no error as long as the file was set aside, since the upload id survives in
  // it.
  EXPECT_TRUE(done.err.ok());
  EXPECT_TRUE(done.setAside);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(done.setAsidePath, path + ".unreadable.2");
  EXPECT_EQ(ReadFile(path + ".unreadable.1"), torn);
  EXPECT_EQ(ReadFile(path + ".unreadable.2"), torn + "x");

  // Nothing named (junk, an empty file): set aside without a call.
  for (const std::string& content : {std::string("junk"), std::string()}) {
    // The empty file loads with status Empty and not Unreadable, yet it is set aside in the same
    // way. These two contents take the names ending in 3 and 4.
    writeRaw(path, content);
    load = loadCheckpoint(systemFiles(), path, r);
    bool called = false;
    done = disposeUnreadableCheckpoint(systemFiles(), path, load,
                                       [&](auto&, auto&, auto&) { return called = true; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(done.err.ok());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(done.setAsidePath), content);
  }

  // Every name taken: a file that names nothing left is deleted, one whose
  // upload is still there stays in place (and the run must not go on).
  for (int n = 5; n <= 1000; ++n) writeRaw(path + ".unreadable." + std::to_string(n), "");
  // The names 1 to 1000 are now all in use: 1 and 2 by the torn files, 3 and 4 by the junk and the
  // empty one, and the rest by the loop above.
  writeRaw(path, "junk");
  load = loadCheckpoint(systemFiles(), path, r);
  // No abort function is passed. That is fine here because junk names no upload, so there is
  // nothing to call it for.
  done = disposeUnreadableCheckpoint(systemFiles(), path, load, nullptr);
  EXPECT_TRUE(done.err.ok());
  // setAside is false although the file is gone: it was deleted. A caller that wants to report the
  // new path has to check this flag, not just the error.
  EXPECT_FALSE(done.setAside);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  writeRaw(path, torn);
  load = loadCheckpoint(systemFiles(), path, r);
  // The abort fails and no name is free. Deleting the file would lose the last record of the
  // upload id, so the disposal returns an error and leaves the file where it is.
  done = disposeUnreadableCheckpoint(systemFiles(), path, load, [](auto&, auto&, auto&) { return false; });
  EXPECT_FALSE(done.err.ok());
  EXPECT_EQ(ReadFile(path), torn);
  for (int n = 1; n <= 1000; ++n) ::unlink((path + ".unreadable." + std::to_string(n)).c_str());

  // A damaged download checkpoint: its temporary file goes with it, but only
  // a name of our own temporary files is ever deleted.
  const std::string temp = dir / "0a1b.zek.temp";
  // Lacks the .zek.temp ending. A damaged file can name any path, so the ending decides whether
  // the named file may be deleted.
  const std::string precious = dir / "precious";
  for (const std::string& named : {temp, precious}) {
    writeRaw(named, "data");
    const std::string down = encodeCheckpoint(downloadPlan(10, 5, named));
    // The same cut as in the damage test above: the closing tags go and TempFileUrl stays
    // readable.
    writeRaw(path, down.substr(0, down.size() - 30));
    DownloadFileCheckpoint d;
    load = loadCheckpoint(systemFiles(), path, d);
    ASSERT_EQ(load.status, CheckpointLoad::Status::Unreadable);
    done = disposeUnreadableCheckpoint(systemFiles(), path, load, nullptr);
    EXPECT_TRUE(done.err.ok());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
  }
  EXPECT_NE(::access(temp.c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(precious), "data");
}

// The take-up aborts only an upload of its own bucket and key.
TEST(CheckpointDisposal, AbortsOnlyAnUploadOfTheTransfersKey) {
  std::vector<std::string> aborted;
  // Wraps the real abort function with a check of bucket and key. On a mismatch the wrapped
  // function is not called and false comes back, which the disposal treats as a failed abort, so
  // the file is kept with its id.
  const AbortUploadFn abort = abortOnlyUploadOf("bkt", "a/b", [&](auto& b, auto& k, auto& id) {
    aborted.push_back(b + "/" + k + "/" + id);
    return true;
  });
  EXPECT_TRUE(abort("bkt", "a/b", "u1"));
  EXPECT_FALSE(abort("bkt", "a/c", "u2"));
  EXPECT_FALSE(abort("other", "a/b", "u3"));
  EXPECT_EQ(aborted, std::vector<std::string>{"bkt/a/b/u1"});
}

TEST(CheckpointDisposal, SetAsideNames) {
  const std::string base = "0123456789abcdef0123456789abcdef.txt";
  EXPECT_EQ(setAsideFrom(base + ".unreadable.1"), base);
  EXPECT_EQ(setAsideFrom(base + ".unreadable.1000"), base);
  // The suffix needs a number without a leading zero or trailing characters, and the part before
  // it must not be empty. An empty result means that the name is not one of a file set aside.
  for (const std::string& name : {base, base + ".unreadable.", base + ".unreadable.01",
                                  base + ".unreadable.1x", std::string(".unreadable.1"), std::string()}) {
    EXPECT_EQ(setAsideFrom(name), "") << name;
  }
}

TEST(CheckpointWriter, TenThousandPartsFromManyThreadsWriteInBatches) {
  testsupport::TempDir dir;
  const std::string path = dir / "cp.txt";
  CheckpointWriter<UploadFileCheckpoint> writer(systemFiles(), path, uploadPlan(10000, 1),
                                                {.everyParts = 100, .everyMillis = std::chrono::hours(1)});
  ASSERT_TRUE(writer.Flush().ok());  // the plan, before the first part
  std::atomic<int> next{1};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      // The shared atomic counter gives each part number to exactly one thread. All 8 threads mark
      // parts on the same writer without a lock of their own, so MarkPartDone has to do the
      // locking.
      for (int n = next++; n <= 10000; n = next++) {
        if (!writer.MarkPartDone(n, "etag-" + std::to_string(n)).ok()) ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  ASSERT_TRUE(writer.Flush().ok());
  EXPECT_EQ(failures.load(), 0);
  // One write for the plan, at most 10000 / 100 = 100 batches and one last flush, 102 in all. The
  // limit of one hour keeps time from triggering further writes.
  EXPECT_LE(writer.writes(), 1 + 10000 / 100 + 1);
  EXPECT_GE(writer.writes(), 2);

  UploadFileCheckpoint back;
  ASSERT_EQ(loadCheckpoint(systemFiles(), path, back).status, CheckpointLoad::Status::Loaded);
  // Checks each ETag against its own number, which would reveal marks that were lost or mixed up
  // between threads.
  for (const UploadPart& part : back.UploadParts) {
    ASSERT_TRUE(part.IsCompleted) << part.PartNumber;
    ASSERT_EQ(part.ETag, "etag-" + std::to_string(part.PartNumber));
  }
  // Part numbers run from 1 to the count in the plan, so 10001 and 0 are refused with an error.
  EXPECT_FALSE(writer.MarkPartDone(10001, "x").ok());
  EXPECT_FALSE(writer.MarkPartDone(5, "").ok());  // would not load again
  EXPECT_FALSE(writer.MarkPartDone(0, "x").ok());
}

TEST(CheckpointWriter, CrashLosesOnlyTheMarksSinceTheLastWrite) {
  testsupport::TempDir dir;
  const std::string path = dir / "cp.txt";
  {
    CheckpointWriter<CopyObjectCheckpoint> writer(systemFiles(), path, copyPlan(300, 1),
                                                  {.everyParts = 100, .everyMillis = std::chrono::hours(1)});
    ASSERT_TRUE(writer.Flush().ok());
    // With batches of 100, the marks reach the disk at 100 and at 200. Together with the flush of
    // the plan that makes 3 writes.
    for (int n = 1; n <= 250; ++n) ASSERT_TRUE(writer.MarkPartDone(n, "e").ok());
    EXPECT_EQ(writer.writes(), 3);
    // The process dies here: no final flush.
  }
  CopyObjectCheckpoint back;
  ASSERT_EQ(loadCheckpoint(systemFiles(), path, back).status, CheckpointLoad::Status::Loaded);
  for (const CopyPart& part : back.CopyParts) {
    // Parts 201 to 250 were marked in memory only. They load as open, so a resumed run would copy
    // them again, which costs time but no data. It also shows that the writer's destructor does
    // not flush.
    EXPECT_EQ(part.IsCompleted, part.PartNumber <= 200) << part.PartNumber;
  }

  // The time limit writes too, and the download record marks without ETags.
  CheckpointWriter<DownloadFileCheckpoint> timed(
      systemFiles(), dir / "d.txt", downloadPlan(3, 1, "/t"),
      {.everyParts = 1000, .everyMillis = std::chrono::milliseconds(0)});
  // A time limit of 0 makes a write due at once, although 1 mark is far below the 1000 of the
  // batch.
  ASSERT_TRUE(timed.MarkPartDone(2).ok());
  EXPECT_EQ(timed.writes(), 1);
  DownloadFileCheckpoint d;
  ASSERT_EQ(loadCheckpoint(systemFiles(), dir / "d.txt", d).status, CheckpointLoad::Status::Loaded);
  EXPECT_TRUE(d.DownloadParts[1].IsCompleted);
  EXPECT_FALSE(d.DownloadParts[0].IsCompleted);
}

// A child rewrites the file in a loop and is killed at random moments; what
// is left always loads as one of the two records it alternates between.
TEST(CheckpointFile, KillDuringRewriteNeverLeavesATornFile) {
  testsupport::TempDir dir;
  const std::string path = dir / "cp.txt";
  // 4000 parts make a large file, so a rewrite takes long enough for a kill to land in the middle
  // of it.
  UploadFileCheckpoint a = uploadPlan(4000, 1);
  UploadFileCheckpoint b = a;
  // Flags and ETags make the second text longer than the first, so a mix of the two could not pass
  // for either.
  for (auto& part : b.UploadParts) {
    part.IsCompleted = true;
    part.ETag = "\"d41d8cd98f00b204e9800998ecf8427e\"";
  }
  ASSERT_TRUE(recordCheckpointFile(systemFiles(), path, a).ok());
  const std::string textA = encodeCheckpoint(a);
  const std::string textB = encodeCheckpoint(b);
  // The fixed seed gives the same series of delays in each run. The moment at which the child is
  // hit still varies with the system.
  std::mt19937 rng(12345);
  for (int round = 0; round < 15; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // The returned error tests as true when the write failed, so the child leaves the loop
        // only on a failure. _exit ends it without running the exit handlers and stream flushes
        // inherited from the test process.
        if (recordCheckpointFile(systemFiles(), path, i % 2 ? b : a)) ::_exit(3);
      }
    }
    ::usleep(1000 + rng() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended with status 3 was not killed by a signal. Its write failed, and the round
    // would prove nothing about kills.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed";
    UploadFileCheckpoint back;
    ASSERT_EQ(loadCheckpoint(systemFiles(), path, back).status, CheckpointLoad::Status::Loaded)
        << "round " << round;
    const std::string text = encodeCheckpoint(back);
    // Loading alone is not enough: the content must be exactly one of the two records, the old or
    // the new.
    EXPECT_TRUE(text == textA || text == textB);
  }
}

// Writers killed in the middle of a rewrite leave their temporary copies;
// the clean-up removes those of dead processes and nothing else.
TEST(CheckpointFile, StaleCopiesOfKilledWritersAreRemoved) {
  testsupport::TempDir dir;
  const std::string path = dir / "cp.txt";
  const UploadFileCheckpoint record = uploadPlan(4000, 1);
  ASSERT_TRUE(recordCheckpointFile(systemFiles(), path, record).ok());
  // The delay grows from 2000 to 7700 microseconds over the 20 rounds, so the kills fall at
  // different points of a rewrite.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        if (recordCheckpointFile(systemFiles(), path, record)) ::_exit(3);
      }
    }
    ::usleep(2000 + static_cast<useconds_t>(round) * 300);
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting also reaps the child. Until then its process id would still exist, and its copies
    // could pass for those of a live writer.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // A copy of a live writer (this process), another file's copy and an
  // unrelated name stay.
  const std::string live = dir / (".cp.txt.tmp-" + std::to_string(::getpid()) + "-1f");
  // The process id in this name is far above what the system hands out, so its writer counts as
  // dead. The file stays because it belongs to another checkpoint.
  const std::string other = dir / ".other.txt.tmp-999999999-1f";
  // Has the right file name, but no number where the process id belongs, so it can't be tied to a
  // dead writer.
  const std::string unrelated = dir / ".cp.txt.tmp-notapid-1f";
  for (const auto& name : {live, other, unrelated}) writeRaw(name, "x");

  removeStaleCheckpointCopies(systemFiles(), path);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.insert(entry.path().filename().string());
  }
  // Compares the whole folder, which shows both that the copies of the killed children are gone
  // and that nothing else was removed.
  EXPECT_EQ(left, (std::set<std::string>{"cp.txt", std::filesystem::path(live).filename().string(),
                                         ".other.txt.tmp-999999999-1f", ".cp.txt.tmp-notapid-1f"}));
  // The checkpoint itself must come through the kills and the clean-up whole.
  UploadFileCheckpoint back;
  EXPECT_EQ(loadCheckpoint(systemFiles(), path, back).status, CheckpointLoad::Status::Loaded);
}

}  // namespace
}  // namespace engine
