// The finishing step of an upload (one state of the file, read whole, is
// what the object holds) and the archive step's reference to the file read.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "assist/digest.h"
#include "assist/log.h"
#include "engine/archive.h"
#include "engine/console.h"
#include "engine/engine_util.h"
#include "engine/file_identity.h"
#include "engine/upload_checks.h"
#include "engine/upload_one.h"
#include "engine/values.h"

namespace engine {

using assist::Error;

std::string md5MismatchText(int partNumber, const std::string& fileUrl, const std::string& local,
                            const std::string& etag) {
  if (partNumber == 0) {
    return assist::Sprintf("Verify md5 failed after uploading file [%s], local md5 [%s] remote md5 [%s]",
                           fileUrl, local, etag);
  }
  return assist::Sprintf(
      "Verify md5 failed after uploading part [%d] of file [%s], local md5 [%s] remote md5 [%s]", partNumber,
      fileUrl, local, etag);
}

Error md5Mismatch(const std::string& text) {
  return Error(std::make_shared<VerifyMd5Error>(text));
}

Error OneUpload::checkSource(std::atomic<int32_t>* abortFlag) {
  return checkHeldSourceChangedForUpload(run_.files(), source_.fd, fileUrl_, st_, abortFlag);
}

assist::Result<BytesAnswer> OneUpload::confirmBytes(assist::HashWriter* whole, ReadBack* seen) {
  return confirmSentBytes(run_.files(), source_.fd, fileUrl_, st_, &baseline_, sent_, whole, 3, seen);
}

OneUpload::Finished OneUpload::finishSent(std::vector<Acknowledged> acked, bool showHint, const Undo& undo) {
  const auto changed = [&](const Error& err) {
    return Finished{undo(err, err.Text() + " during the upload"), ""};
  };
  const auto mismatch = [&](const Acknowledged& part, const std::string& local) {
    const std::string why = md5MismatchText(part.partNumber, fileUrl_, local, part.range.etag);
    return Finished{undo(md5Mismatch(why), why), ""};
  };
  sent_.clear();
  sentTagsAreMd5_ = false;
  for (const Acknowledged& part : acked) sent_.push_back(part.range);
  if (Error moved = checkSource(nullptr)) return changed(moved);
  const bool verifyMd5 = settings_.verifyMd5;
  // What the server took is held to what was read as it went; a server
  // whose ETags are no MD5 of the bytes (an encrypting gateway) fails here.
  if (verifyMd5) {
    for (const Acknowledged& part : acked) {
      if (!part.sentMd5.empty() && !etagMatchesMd5(part.range.etag, part.sentMd5)) {
        return mismatch(part, part.sentMd5);
      }
    }
  }
  ReadBack seen;
  assist::Md5Hasher whole;
  const auto start = std::chrono::steady_clock::now();
  auto answer = [&] {
    if (!verifyMd5) return confirmBytes(nullptr, &seen);
    const WaitHint hint(run_.progress(), showHint, "Waiting to caculate the md5 value");
    assist::DoLog(assist::Level::INFO, "Start to calculate md5 for [%s]", fileUrl_);
    return confirmBytes(&whole, &seen);
  }();
  if (!answer.ok()) {
    // Where the change time moved, the bytes' answer is needed and a read
    // that fails is that answer; where only -vmd5 asked for the read, the
    // object stands as the server took it, without an MD5 to store.
    struct stat now {};
    const bool touched = seen.touched || run_.files().statOf(source_.fd, &now) != 0 ||
                         !keptSizeAndTime(now, st_) || !keptChangeTime(now, baseline_);
    if (!verifyMd5 || touched) return changed(answer.error());
    warn(assist::Sprintf("Get local md5 failed after uploading file [%s] - %s", fileUrl_,
                         answer.error().Text()));
    return Finished{};
  }
  if (*answer == BytesAnswer::Differ) {
    // Read again from a file whose status never moved, bytes this run did
    // not send differ from their ETag: the server's tag is no MD5 of them.
    // Anything else is a change of the file.
    if (verifyMd5 && !seen.touched && seen.md5s.size() == acked.size()) {
      const Acknowledged* first = nullptr;
      const std::string* local = nullptr;
      bool aChange = false;
      for (size_t i = 0; i < acked.size(); ++i) {
        if (etagMatchesMd5(acked[i].range.etag, seen.md5s[i])) continue;
        if (!acked[i].sentMd5.empty() || seen.md5s[i].empty()) {
          aChange = true;
          break;
        }
        if (!first || acked[i].range.offset < first->range.offset) {
          first = &acked[i];
          local = &seen.md5s[i];
        }
      }
      if (first && !aChange) return mismatch(*first, *local);
    }
    return changed(changedError());
  }
  // Read and found as acknowledged (always so with -vmd5): the tags are
  // the MD5s of the bytes.
  sentTagsAreMd5_ = !seen.md5s.empty();
  Finished done;
  if (verifyMd5) {
    done.md5 = assist::Hex(whole.Sum());
    const auto cost =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    assist::DoLog(assist::Level::INFO, "End to calculate md5 for [%s], cost [%d] ms", fileUrl_,
                  static_cast<int64_t>(cost.count()));
  }
  return done;
}

Error OneUpload::archive(bool uploadedNow) {
  ArchiveReference reference;
  if (source_.fd < 0) {
    // Nothing was read (-u left the object alone): the file as examined, in
    // the state it is opened in.
    auto opened = holdSource(run_.files(), fileUrl_, heldFd_);
    Error err = opened.ok() ? Error() : opened.error();
    if (!err && !holdsPlannedSource(run_.files(), *opened, fileUrl_, st_, &baseline_, &err) && !err) {
      return Error::New(assist::Sprintf("Try to archive file but source file [%s] changed", fileUrl_));
    }
    if (err) {
      warn(assist::Sprintf("Archive file %s --> %s failed due to %s", fileUrl_, job_.arcPath, err.Text()));
      return Error();
    }
    source_ = std::move(*opened);
  }
  reference.fd = source_.fd;
  reference.planned = st_;
  reference.planned.st_ctim = baseline_.st_ctim;
  // What the server acknowledged: a change time moved since the bytes were
  // confirmed is asked of them again (a chmod or a link is no change, a
  // rewrite in place is), and a copy is held to it.
  reference.sent = sent_;
  reference.etagsAreMd5 = sentTagsAreMd5_;
  ArchiveOptions options;
  options.files = &run_.files();
  if (settings_.writeBufferIoSize > 0) options.bufferSize = settings_.writeBufferIoSize;
  options.parallel = settings_.parallel;
  options.throughLink = job_.throughLink;
  options.link = job_.localLink;
  ArchiveResult moved = archiveFile(fileUrl_, job_.arcPath, reference, options);
  // The last step that touches the file.
  source_ = SourceFile();
  switch (moved.outcome) {
    case ArchiveOutcome::Moved:
      assist::DoLog(assist::Level::INFO, "Archive file %s --> %s succeed", fileUrl_, job_.arcPath);
      return Error();
    case ArchiveOutcome::Warning:
      warn(assist::Sprintf("Archive file %s --> %s failed due to %s", fileUrl_, job_.arcPath,
                           moved.err.Text()));
      return Error();
    case ArchiveOutcome::Changed:
      if (uploadedNow) deleteAfterFailedVerify();
      return moved.err;
  }
  return moved.err;
}

}  // namespace engine
