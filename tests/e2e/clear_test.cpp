// clear against the emulator: checkpoints of each kind are cleared with the
// uploads and temporary files they name; only a 404 counts as an upload
// already gone; nothing but our own checkpoints and temporary files is ever
// deleted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// 32 hex digits and ".txt" make a name that clear takes for a checkpoint. The tests need several
// such names, because the name is checked as well as the content.
const std::string kHexA = "0123456789abcdef0123456789abcdef";
const std::string kHexB = "fedcba9876543210fedcba9876543210";
const std::string kHexC = "00000000000000000000000000000000";
const std::string kHexD = "11111111111111111111111111111111";
// A UUID followed by ".zek.temp" is the name of a temporary file the tool recognises as its own.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// An empty uploadId leaves the element out, which stands for an upload that had not begun. The
// arguments are pasted in unescaped, so they must not contain '<' or '&'. The single part of 5
// bytes covers the recorded size of 5.
std::string uploadCheckpoint(const std::string& bucket, const std::string& objectKey,
                             const std::string& uploadId) {
  return "<UploadFileCheckpoint><Bucket>" + bucket + "</Bucket><Key>" + objectKey +
         "</Key><FileUrl>/data/f</FileUrl>" +
         (uploadId.empty() ? "" : "<UploadId>" + uploadId + "</UploadId>") +
         "<FileInfo><LastModified>1700000000</LastModified><Size>5</Size></FileInfo><UploadParts><UploadPart>"
         "<PartNumber>1</PartNumber><ETag></ETag><Offset>0</Offset><PartSize>5</PartSize><IsCompleted>false"
         "</IsCompleted></UploadPart></UploadParts></UploadFileCheckpoint>";
}

// Unlike the upload form, this one writes the UploadId element even when the id is empty. Range
// ends are inclusive: 0 to 1 is 2 bytes, matching the recorded size.
std::string copyCheckpoint(const std::string& bucket, const std::string& objectKey,
                           const std::string& uploadId) {
  return "<CopyObjectCheckpoint><SourceBucket>bkt</SourceBucket><SourceKey>s</SourceKey><SourceVersionId>"
         "</SourceVersionId><DestinationBucket>" +
         bucket + "</DestinationBucket><DestinationKey>" + objectKey + "</DestinationKey><UploadId>" +
         uploadId +
         "</UploadId><ObjectInfo><LastModified>1700000001</LastModified><Size>2</Size><ETag>&#34;ffee&#34;</"
         "ETag>"
         "</ObjectInfo><CopyParts><CopyPart><PartNumber>1</PartNumber><ETag></ETag><RangeStart>0</RangeStart>"
         "<RangeEnd>1</RangeEnd><IsCompleted>false</IsCompleted></CopyPart></CopyParts></"
         "CopyObjectCheckpoint>";
}

// The range 0 to 3 is 4 bytes, the same as the object's size and the temporary file's. That last
// figure matters to the tests: it is what clear compares with the file on disk.
std::string downloadCheckpoint(const std::string& fileUrl, const std::string& tempUrl) {
  return "<DownloadFileCheckpoint><Bucket>bkt</Bucket><Key>k</Key><VersionId></VersionId><FileUrl>" +
         fileUrl +
         "</FileUrl><ObjectInfo><LastModified>1700000000</LastModified><Size>4</Size><ETag>&#34;0123&#34;</"
         "ETag>"
         "</ObjectInfo><TempFileInfo><TempFileUrl>" +
         tempUrl +
         "</TempFileUrl><Size>4</Size></TempFileInfo><DownloadParts><DownloadPart><PartNumber>1</PartNumber>"
         "<RangeStart>0</RangeStart><RangeEnd>3</RangeEnd><IsCompleted>false</IsCompleted></DownloadPart>"
         "</DownloadParts></DownloadFileCheckpoint>";
}

class ClearTest : public TransferE2E {
 protected:
  // With no retries the 503 case fails at its first answer, and each abort shows up once in the
  // journal, which aborts() relies on.
  void SetUp() override { writeConfig({{"maxRetryCount", "0"}, {"showStartTime", "false"}}); }

  // The kind is "upload", "copy" or "download", the subfolder that goes with -u, -c or -d. The
  // name may contain folders of its own.
  std::string cp(const std::string& kind, const std::string& name) const {
    return box_.path(".zektool_checkpoint/" + kind + "/" + name);
  }
  // The parent folders are created first, so nested names such as "nested/deeper/..." can be
  // written directly.
  void writeCp(const std::string& kind, const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(cp(kind, name)).parent_path());
    WriteFile(cp(kind, name), text);
  }
  // Starts a multipart upload in the emulator; its id.
  std::string startUpload(const std::string& bucket, const std::string& objectKey) {
    auto reply = emu_.Raw("POST", "/" + bucket + "/" + objectKey + "?uploads");
    EXPECT_EQ(reply.status, 200) << reply.body;
    static const std::regex kId("<UploadId>([^<]+)</UploadId>");
    std::smatch m;
    // An empty id means the start failed. The check above records that without stopping the test,
    // so later failures in the same test may stem from it.
    return std::regex_search(reply.body, m, kId) ? m[1].str() : std::string();
  }
  bool uploadLive(const std::string& uploadId) { return Contains(emu_.Uploads(), uploadId); }
  // Counts the aborts that were sent, whatever the answer was, so one for an upload that no longer
  // exists is included.
  int aborts() {
    int n = 0;
    for (const auto& r : emu_.Journal()) n += r.method == "DELETE" && Contains(r.target, "uploadId=") ? 1 : 0;
    return n;
  }
};

TEST_F(ClearTest, UploadCheckpointsAbortTheirUploadsAndLeaveForeignFiles) {
  const std::string live = startUpload("bkt", "big.bin");
  writeCp("upload", kHexA + ".txt", uploadCheckpoint("bkt", "big.bin", live));
  // Two things at once: checkpoints in subfolders are found, and an upload the service doesn't
  // know counts as cleared.
  writeCp("upload", "nested/deeper/" + kHexB + ".txt", uploadCheckpoint("bkt", "gone.bin", "no-such-upload"));
  writeCp("upload", kHexC + ".txt", uploadCheckpoint("bkt", "never.bin", ""));  // the upload never began
  // Not ours: another name, a damaged text, a download checkpoint, a link.
  writeCp("upload", "notes.txt", uploadCheckpoint("bkt", "x", "y"));
  // The name is right and the content is not, so the name alone must not be enough to delete a
  // file.
  writeCp("upload", kHexD + ".txt", "precious user data");
  // A well-formed checkpoint of the wrong kind: in the upload folder it is foreign too.
  writeCp("upload", "ffffffffffffffffffffffffffffffff.txt",
          downloadCheckpoint("/a/b", "/a/" + kUuid + ".zek.temp"));
  // The target is a valid upload checkpoint outside the folder. If clear followed the link, it
  // would send a third abort and could remove a file that lies elsewhere.
  writeLocal("target.txt", uploadCheckpoint("bkt", "t", "u"));
  ASSERT_EQ(
      ::symlink(local("target.txt").c_str(), cp("upload", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.txt").c_str()),
      0);
  emu_.ClearJournal();

  RunResult r = zek({"clear", "-u"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Clear checkpoint files for uploading in folder [" +
                                  box_.path(".zektool_checkpoint/upload") + "]"))
      << r.out;
  // The three are the live upload, the one already gone and the one that never began. Skipped
  // files appear in neither count, so they do not affect the exit code.
  EXPECT_TRUE(Contains(r.out, "Succeed files is:   3         Failed files is:    0")) << r.out;
  EXPECT_FALSE(uploadLive(live));
  EXPECT_EQ(aborts(), 2);  // none for the checkpoint without an upload id
  for (const std::string& name : {kHexA + ".txt", "nested/deeper/" + kHexB + ".txt", kHexC + ".txt"}) {
    EXPECT_FALSE(fs::exists(cp("upload", name))) << name;
  }
  for (const std::string& name :
       {std::string("notes.txt"), kHexD + ".txt", std::string("ffffffffffffffffffffffffffffffff.txt"),
        std::string("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.txt")}) {
    // symlink_status looks at the link itself. A plain exists() would follow it and answer for
    // target.txt instead.
    EXPECT_TRUE(fs::exists(fs::symlink_status(cp("upload", name)))) << name;
    EXPECT_TRUE(Contains(r.out, "skipped path, not a checkpoint file: " + cp("upload", name))) << r.out;
  }
  EXPECT_EQ(ReadFile(cp("upload", kHexD + ".txt")), "precious user data");
  EXPECT_EQ(ReadFile(local("target.txt")), uploadCheckpoint("bkt", "t", "u"));
}

// Only a 404 says the upload is gone: a refusal (403) or a server failure
// (503) keeps the checkpoint, so the billed upload stays findable.
TEST_F(ClearTest, OnlyNotFoundCountsAsGone) {
  struct Case {
    int status;
    const char* code;
    bool cleared;
  } cases[] = {{404, "NoSuchUpload", true},
               {403, "AccessDenied", false},
               {503, "ServiceUnavailable", false},
               {400, "InvalidArgument", false}};
  for (const auto& c : cases) {
    // Each rule has times -1, so without a reset the one from the case before could answer again.
    // It must come before startUpload, whose upload would otherwise be wiped.
    emu_.Reset();
    const std::string id = startUpload("bkt", "k.bin");
    // Written anew for each case, because the 404 case deletes the file when it succeeds.
    writeCp("copy", "sub/" + kHexA + ".txt", copyCheckpoint("bkt", "k.bin", id));
    // The rule catches only the abort, a DELETE with uploadId in its query; the upload itself is
    // started with a POST to "?uploads" before the rule exists.
    emu_.AddRule("{\"method\":\"DELETE\",\"query\":\"uploadId\",\"times\":-1,\"status\":" +
                 std::to_string(c.status) + ",\"code\":\"" + c.code + "\"}");
    RunResult r = zek({"clear", "-c"});
    SCOPED_TRACE(c.status);
    EXPECT_EQ(fs::exists(cp("copy", "sub/" + kHexA + ".txt")), !c.cleared);
    if (c.cleared) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
    } else {
      // The 8 tells a script that something was left behind, and the path is listed so the
      // checkpoint can be found. Failed paths are numbered from 0.
      EXPECT_EQ(r.exitCode, 8) << r.out;
      EXPECT_TRUE(Contains(r.out, "Failed files is:    1")) << r.out;
      EXPECT_TRUE(Contains(r.out, "The [0] failed path: " + cp("copy", "sub/" + kHexA + ".txt"))) << r.out;
    }
  }
}

// A download checkpoint's temporary file goes only when it is one of ours in
// the destination's folder.
TEST_F(ClearTest, DownloadCheckpointsDeleteOnlyOurTemporaryFiles) {
  fs::create_directories(local("dest"));
  fs::create_directories(local("elsewhere"));
  const std::string ours = local("dest/" + kUuid + ".zek.temp");
  const std::string elsewhere = local("elsewhere/" + kUuid + ".zek.temp");
  const std::string foreign = local("dest/important.db");
  // Both files are 4 bytes, the length their checkpoints record. The foreign one therefore matches
  // in folder and in size, and only its name can save it.
  for (const auto& f : {ours, foreign}) WriteFile(f, "data");
  // Away from the destination (a folder of temporary files) our name is not
  // enough: the file must also have the length its checkpoint records (4).
  WriteFile(elsewhere, "other data");
  // The four cases in order: our name beside the destination, deleted; our name elsewhere with 10
  // bytes instead of 4, kept; a foreign name beside the destination, kept; a temporary file that
  // is already gone, which is no error.
  writeCp("download", kHexA + ".txt", downloadCheckpoint(local("dest/out.bin"), ours));
  writeCp("download", kHexB + ".txt", downloadCheckpoint(local("dest/out.bin"), elsewhere));
  writeCp("download", kHexC + ".txt", downloadCheckpoint(local("dest/out.bin"), foreign));
  writeCp("download", kHexD + ".txt",
          downloadCheckpoint(local("dest/gone.bin"),
                             local("dest/11111111-2222-3333-4444-555555555555.zek.temp")));

  // The argument is the folder above the kinds: clear goes into its "download" subfolder by
  // itself.
  RunResult r = zek({"clear", box_.path(".zektool_checkpoint"), "-d"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Leaving a temporary file alone is not a failure: all four checkpoints are cleared, two of them
  // with their files still on disk.
  EXPECT_TRUE(Contains(r.out, "Succeed files is:   4")) << r.out;
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_EQ(ReadFile(elsewhere), "other data");
  EXPECT_EQ(ReadFile(foreign), "data");
  EXPECT_TRUE(fs::is_empty(box_.path(".zektool_checkpoint/download")));
}

TEST_F(ClearTest, FolderAndModeChecks) {
  writeCp("upload", kHexA + ".txt", uploadCheckpoint("bkt", "k", ""));
  // Has to outlive the first run although -d is given there, which shows that one run clears a
  // single kind.
  writeCp("download", kHexA + ".txt", downloadCheckpoint("/x/y", ""));

  // -u wins over -d; a folder of blanks is the default folder.
  RunResult both = zek({"clear", "   ", "-d", "-u"});
  EXPECT_EQ(both.exitCode, 0) << both.out;
  EXPECT_FALSE(fs::exists(cp("upload", kHexA + ".txt")));
  EXPECT_TRUE(fs::exists(cp("download", kHexA + ".txt")));

  // An empty subfolder: nothing to do.
  RunResult empty = zek({"clear", "-u"});
  // The first run emptied the upload folder, and an empty folder ends with 0. The copy folder was
  // never made, so -c is refused below: missing and empty are different cases.
  EXPECT_EQ(empty.exitCode, 0) << empty.out;
  EXPECT_TRUE(Contains(empty.out, "Succeed files is:   0         Failed files is:    0")) << empty.out;

  writeLocal("file", "x");
  // Covers a run without a mode, a file in place of the folder, a kind whose folder does not
  // exist, one argument too many and an unknown option.
  expectRefused("clear", {
                             {{}, "Error: No mode specified!"},
                             {{local("file"), "-u"},
                              "The specified checkpoint folder [" + local("file") + "] is a file"},
                             {{"-c"}, "Error: Clear checkpoint files for copying failed, ["},
                             {{box_.path(".zektool_checkpoint"), "extra", "-u"},
                              "Error: Invalid args, please refer to help doc"},
                             {{box_.path(".zektool_checkpoint"), "-x"}, "Error:"},
                         });
}

}  // namespace
}  // namespace e2e
