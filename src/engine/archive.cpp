#include "engine/archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "assist/wildcard.h"
#include "concurrent/pool.h"
#include "engine/file_identity.h"

namespace engine {

using assist::Error;

namespace {

Error changedError(const std::string& source) {
  return Error::New(assist::Sprintf("Try to archive file but source file [%s] changed", source));
}

ArchiveResult warning(Error err) {
  return {ArchiveOutcome::Warning, std::move(err)};
}

// `sent` in offset order, empty ranges left out, when its ranges cover
// [0, size) one after the other, so that every byte of the file has an
// answer from the server; else nothing.
std::optional<std::vector<SentRange>> coveringRanges(std::vector<SentRange> sent, int64_t size) {
  std::erase_if(sent, [](const SentRange& range) { return range.size == 0; });
  std::stable_sort(sent.begin(), sent.end(),
                   [](const SentRange& a, const SentRange& b) { return a.offset < b.offset; });
  int64_t at = 0;
  for (const SentRange& range : sent) {
    if (range.offset != at || range.size < 0) return std::nullopt;
    at += range.size;
  }
  if (at != size) return std::nullopt;
  return sent;
}

// The status of the file the upload read: a symbolic link is followed, since
// the upload read the file it leads to.
Error examine(LocalFiles& files, const std::string& path, struct stat* st) {
  if (files.statPath(path.c_str(), st, true) != 0) return assist::MakeOsError("stat", path, errno);
  if (S_ISDIR(st->st_mode)) return Error::New("The source is not a file");
  return Error();
}

Error syncFolder(LocalFiles& files, const std::string& folder) {
  const int fd = files.openPath(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return assist::MakeOsError("open", folder, errno);
  Error err;
  if (files.sync(fd) != 0 && errno != EINVAL) err = assist::MakeOsError("sync", folder, errno);
  files.close(fd);
  return err;
}

void syncOrLog(LocalFiles& files, const std::string& folder) {
  if (Error err = syncFolder(files, folder)) assist::DoLog(assist::Level::WARN, "%s", err.Text());
}

void step(const ArchiveOptions& options, std::string_view name) {
  if (options.trace) options.trace(name);
}

// The start of `name` that a name of ours beside it repeats: at most 64
// bytes, cut between two characters (FUSE file systems refuse a name that is
// no UTF-8), so that what is added never takes a long name past the limit.
std::string nameStart(const std::string& name) {
  size_t size = std::min<size_t>(name.size(), 64);
  while (size > 0 && size < name.size() && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  return name.substr(0, size);
}

// A name in `folder` that no one else uses: hidden, after the name it
// stands for, with 64 random bits.
std::string freshName(const std::string& folder, const std::string& name) {
  std::string random;
  for (char c : assist::NewUuid()) {
    if (c != '-') random += c;
  }
  return folder + "/." + nameStart(name) + "." + random.substr(0, 16) + ".zek.arc";
}

// Moves `from` to a fresh name in `folder` (freshName), replacing nothing:
// a no-replace rename; where the file system refuses that flag (fuse-exfat,
// ntfs-3g and fusefat answer EINVAL) a plain one, which the random name
// keeps from meeting another file. `rename`, when set, is the rename to use
// (the tests' replacement). The fresh name, or the error (its errno in
// `*code`).
assist::Result<std::string> moveToFreshName(LocalFiles& files, const std::string& from,
                                            const std::string& folder, const std::string& name,
                                            const std::function<int(const char*, const char*)>& rename,
                                            int* code) {
  for (int tries = 0; tries < 3; ++tries) {
    const std::string fresh = freshName(folder, name);
    int rc;
    if (rename) {
      rc = rename(from.c_str(), fresh.c_str());
    } else {
      rc = files.renameAt2(AT_FDCWD, from.c_str(), AT_FDCWD, fresh.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL) rc = files.renamePath(from.c_str(), fresh.c_str());
    }
    if (rc == 0) return fresh;
    *code = errno;
    if (*code != EEXIST) break;
  }
  return assist::MakeOsError("rename", from, *code);
}

// Puts the file at `from`, a fresh name of ours, back at `to` without ever
// replacing a file there: a no-replace rename; where that flag is refused,
// a link and the removal of `from` (a link fails on an existing name); where
// links are refused too, or another file is at `to` by now, a fresh name
// beside `to` (the file stays out of the archive folder), or `from` itself
// when that is beside `to` already. Gives where the file is.
std::string putBack(LocalFiles& files, const std::string& from, const std::string& to) {
  if (files.renameAt2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
  if (errno == EINVAL) {
    if (files.linkPath(from.c_str(), to.c_str()) == 0) {
      if (files.unlinkPath(from.c_str()) != 0) {
        assist::DoLog(assist::Level::WARN, "The file at [%s] keeps a second name [%s]: %s", to, from,
                      assist::MakeOsError("remove", from, errno).Text());
      }
      return to;
    }
  }
  const std::string folder = assist::DirName(to);
  std::string at = from;
  if (assist::DirName(from) != folder) {
    int code = 0;
    auto aside = moveToFreshName(files, from, folder, assist::BaseName(to), nullptr, &code);
    if (aside.ok()) at = *aside;
  }
  assist::DoLog(assist::Level::WARN, "The file found at [%s] could not be put back there: it is at [%s]", to,
                at);
  return at;
}

// What a copy is held to: the ranges sent, in offset order, whose
// plain-MD5 ETags cover the file (none: the copy is read back and compared
// with the source); whether those tags are known to be the MD5s of the
// bytes sent; and the source's state when its bytes were last confirmed
// (`planned`'s size and modification time, `confirmed`'s change time), by
// which an untouched source is told.
struct CopyCheck {
  std::optional<std::vector<SentRange>> hashed;
  bool etagsAreMd5 = false;
  struct stat planned {};
  struct stat confirmed {};
};

// One move of a file the upload read; see archiveFile.
class FileMove {
 public:
  FileMove(LocalFiles& files, const std::string& source, const ArchiveReference& reference,
           const ArchiveOptions& options)
      : files_(files),
        source_(source),
        reference_(reference),
        options_(options),
        sent_(coveringRanges(reference.sent, reference.planned.st_size)),
        etagsAreMd5_(reference.etagsAreMd5) {
    confirmed_.st_ctim = reference.planned.st_ctim;
  }

  // Whether the held file still has the bytes uploaded: its size and
  // modification time as planned, and a change time that moved since it
  // was last confirmed answered by the bytes, read again and held to the
  // ranges sent (none that cover the file: changed).
  bool keepsUploadedBytes() {
    struct stat held {};
    if (files_.statOf(reference_.fd, &held) != 0 || !keptSizeAndTime(held, reference_.planned)) return false;
    if (keptChangeTime(held, confirmed_)) return true;
    if (!sent_) return false;
    ReadBack seen;
    auto answer = confirmSentBytes(files_, reference_.fd, source_, reference_.planned, &confirmed_, *sent_,
                                   nullptr, 3, &seen);
    if (!answer.ok() || *answer != BytesAnswer::Same) return false;
    // Bytes read that match every tag show the tags to be their MD5s.
    if (!seen.md5s.empty()) etagsAreMd5_ = true;
    return true;
  }

  // Whether the name `path` reaches the held file (following links) and
  // that file still has the bytes uploaded.
  bool reachesUploadedBytes(const std::string& path, Error* err) {
    struct stat st {};
    struct stat held {};
    if ((*err = examine(files_, path, &st))) return false;
    return files_.statOf(reference_.fd, &held) == 0 && sameFile(st, held) && keepsUploadedBytes();
  }

  // Whether `path`, a fresh name this move has just renamed a file to,
  // reaches the held file (a link, where `link`, that leads to it) with its
  // planned size and modification time. The rename moved the change time;
  // on a user-space file system it may move the modification time as well
  // (fusefat writes a renamed entry anew with the time of the day), and
  // there the held file's check right before the rename stands for it.
  bool isHeldAt(const std::string& path, bool link) {
    struct stat at {};
    struct stat held {};
    if (files_.statPath(path.c_str(), &at, false) != 0) return false;
    if (link) {
      if (!S_ISLNK(at.st_mode) || files_.statPath(path.c_str(), &at, true) != 0) return false;
    } else if (!S_ISREG(at.st_mode)) {
      return false;
    }
    if (files_.statOf(reference_.fd, &held) != 0 || !sameFile(at, held) ||
        held.st_size != reference_.planned.st_size) {
      return false;
    }
    return keptSizeAndTime(held, reference_.planned) || renumbersFiles(files_, reference_.fd);
  }

  ArchiveResult changed(const std::string& setAside = std::string()) const {
    if (setAside.empty()) return {ArchiveOutcome::Changed, changedError(source_)};
    return {ArchiveOutcome::Changed,
            Error::New(assist::Sprintf(
                "Try to archive file but source file [%s] changed, the file found at its name is at [%s]",
                source_, setAside))};
  }

  // The move by renames: the file goes to a fresh name beside the target,
  // is checked there, and only then takes the target's name; anything else
  // found there goes back. nullopt: no rename here (another file system, a
  // refusal), the copy is next.
  std::optional<ArchiveResult> rename(const std::string& target) {
    // An interrupt waits until the file is in its place or back: it is
    // never left under the fresh name by a run that ends orderly. A kill
    // leaves it there, in the archive folder, whole.
    auto hold = assist::HoldOwnTemporaries();
    if (!keepsUploadedBytes()) return changed();
    int code = 0;
    auto fresh = moveToFreshName(files_, source_, assist::DirName(target), assist::BaseName(target),
                                 options_.rename, &code);
    if (!fresh.ok()) return std::nullopt;
    if (!isHeldAt(*fresh, false)) {
      const std::string at = putBack(files_, *fresh, source_);
      return changed(at == source_ ? std::string() : at);
    }
    if (files_.renamePath(fresh->c_str(), target.c_str()) != 0) {
      const Error err = assist::MakeOsError("rename", target, errno);
      const std::string at = putBack(files_, *fresh, source_);
      if (at != source_)
        return warning(Error::New(assist::Sprintf("%s, the file is at [%s]", err.Text(), at)));
      return warning(err);
    }
    syncOrLog(files_, assist::DirName(target));
    if (assist::DirName(source_) != assist::DirName(target)) syncOrLog(files_, assist::DirName(source_));
    return ArchiveResult{ArchiveOutcome::Moved, Error()};
  }

  // The move by a copy (another file system, a refused rename, a file
  // reached through a link): a copy of what the held descriptor reads, put
  // in place, then `remove` (the source, or the link that led to it; empty:
  // nothing) taken away once it is checked to reach the file read still.
  ArchiveResult copy(const std::string& target, const std::string& remove, bool removeIsLink);

  // What a copy is held to (CopyCheck): the ranges sent, where they cover
  // the file and each ETag is a plain MD5 (else none, and the copy is read
  // back), and what is known of their tags.
  CopyCheck copyCheck() const {
    CopyCheck check;
    check.etagsAreMd5 = etagsAreMd5_;
    check.planned = reference_.planned;
    check.confirmed = confirmed_;
    if (!sent_) return check;
    for (const SentRange& range : *sent_) {
      if (!etagIsPlainMd5(range.etag)) return check;
    }
    check.hashed = sent_;
    return check;
  }

 private:
  LocalFiles& files_;
  const std::string& source_;
  const ArchiveReference& reference_;
  const ArchiveOptions& options_;
  // The ranges sent in offset order, where they cover the file.
  const std::optional<std::vector<SentRange>> sent_;
  // The change time at which the bytes were last confirmed (st_ctim only).
  struct stat confirmed_ {};
  // The ETags of `sent_` are known to be the MD5s of the bytes sent: the
  // reference says so, or the file read again matched them.
  bool etagsAreMd5_ = false;
};

// Whether the copy `out` holds what the held source `in` holds now, over
// `size` bytes, both read at their own offsets. The error of a read that
// failed.
assist::Result<bool> sameAsSource(LocalFiles& files, int in, int out, int64_t size, size_t bufferSize,
                                  const std::string& source, const std::string& temp) {
  std::vector<char> mine(bufferSize);
  std::vector<char> theirs(bufferSize);
  auto readFull = [&files](int fd, char* into, size_t want, int64_t at) -> ssize_t {
    size_t got = 0;
    while (got < want) {
      const ssize_t n = files.readAt(fd, into + got, want - got, at + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  for (int64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(bufferSize)));
    const ssize_t a = readFull(out, mine.data(), want, at);
    if (a < 0) return assist::MakeOsError("read", temp, errno);
    const ssize_t b = readFull(in, theirs.data(), want, at);
    if (b < 0) return assist::MakeOsError("read", source, errno);
    if (static_cast<size_t>(a) != want || a != b || std::memcmp(mine.data(), theirs.data(), want) != 0)
      return false;
    at += a;
  }
  return true;
}

// One range of a copy, copied at its own offsets.
struct RangeCopied {
  Error err;           // a read or a write that failed
  bool ended = false;  // the source ended before the range did
  std::string md5;     // hex, of the bytes written, where hashed and copied whole
};

// Reads [offset, offset + size) of `fd` (named `path` in errors) buffer by
// buffer, handing each to `each` (which may fail the range) and hashing it
// when `hash`; gives up, unhashed, once `stop` is set.
RangeCopied readRange(LocalFiles& files, int fd, int64_t offset, int64_t size, size_t bufferSize, bool hash,
                      const std::atomic<bool>& stop, const std::string& path,
                      const std::function<assist::Error(const char* data, size_t n, int64_t at)>& each) {
  RangeCopied done;
  std::vector<char> buffer(bufferSize);
  assist::Md5Hasher hasher;
  const int64_t end = offset + size;
  for (int64_t at = offset; at < end;) {
    if (stop.load(std::memory_order_relaxed)) return done;
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - at, static_cast<int64_t>(bufferSize)));
    const ssize_t n = files.readAt(fd, buffer.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      done.err = assist::MakeOsError("read", path, errno);
      return done;
    }
    if (n == 0) {
      done.ended = true;
      return done;
    }
    if (each) {
      if (assist::Error err = each(buffer.data(), static_cast<size_t>(n), at)) {
        done.err = err;
        return done;
      }
    }
    if (hash) (void)hasher.Write(buffer.data(), static_cast<size_t>(n));
    at += n;
  }
  if (hash) done.md5 = assist::Hex(hasher.Sum());
  return done;
}

// Copies [offset, offset + size) of `in` into `out` at the same offsets,
// hashing each buffer as it is written when `hash`; gives up, unhashed,
// once `stop` is set.
RangeCopied copyRange(LocalFiles& files, int in, int out, int64_t offset, int64_t size, size_t bufferSize,
                      bool hash, const std::atomic<bool>& stop, const std::string& source,
                      const std::string& temp) {
  return readRange(
      files, in, offset, size, bufferSize, hash, stop, source, [&](const char* data, size_t n, int64_t at) {
        for (size_t put = 0; put < n;) {
          const ssize_t w = files.writeAt(out, data + put, n - put, at + static_cast<int64_t>(put));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return assist::MakeOsError("write", temp, w < 0 ? errno : EIO);
          put += static_cast<size_t>(w);
        }
        return assist::Error();
      });
}

// Reads [offset, offset + size) of the copy `out` back and hashes it (the
// copy's own bytes, as the file system keeps them); gives up, unhashed,
// once `stop` is set.
RangeCopied hashCopiedRange(LocalFiles& files, int out, int64_t offset, int64_t size, size_t bufferSize,
                            const std::atomic<bool>& stop, const std::string& temp) {
  return readRange(files, out, offset, size, bufferSize, true, stop, temp, nullptr);
}

// Copies every range of `ranges` in offset order, one stream of writes (a
// file system that fills a gap with zeros, as exFAT does, writes each byte
// once), and hashes each when `hash`: as it is written where `parallel` is
// below 2; else each range, once written, is read back from the copy and
// hashed on a worker of its own, up to `parallel` ranges at once while the
// copy goes on. A range that fails, ends early or, where `etagsAreMd5`,
// hashes otherwise than its tag stops the rest: the copy is lost anyway.
std::vector<RangeCopied> copyRanges(LocalFiles& files, int in, int out, const std::vector<SentRange>& ranges,
                                    bool hash, bool etagsAreMd5, size_t bufferSize, int parallel,
                                    const std::string& source, const std::string& temp) {
  std::vector<RangeCopied> done(ranges.size());
  std::atomic<bool> stop{false};
  const auto judge = [&](size_t i, const RangeCopied& range) {
    const bool otherBytes =
        hash && etagsAreMd5 && !range.md5.empty() && !etagMatchesMd5(ranges[i].etag, range.md5);
    if (range.err || range.ended || otherBytes) stop.store(true);
  };
  const size_t workers = std::min(ranges.size(), static_cast<size_t>(std::max(parallel, 1)));
  if (!hash || workers < 2) {
    for (size_t i = 0; i < ranges.size() && !stop.load(); ++i) {
      done[i] =
          copyRange(files, in, out, ranges[i].offset, ranges[i].size, bufferSize, hash, stop, source, temp);
      judge(i, done[i]);
    }
    return done;
  }
  std::vector<RangeCopied> hashed(ranges.size());
  auto pool = concurrent::NewRoutinePool(static_cast<int>(workers), static_cast<int>(ranges.size()));
  std::vector<std::shared_ptr<concurrent::Future<void>>> waits;
  for (size_t i = 0; i < ranges.size() && !stop.load(); ++i) {
    done[i] =
        copyRange(files, in, out, ranges[i].offset, ranges[i].size, bufferSize, false, stop, source, temp);
    judge(i, done[i]);
    if (stop.load()) break;
    auto submitted = pool->SubmitFunc([&, i] {
      hashed[i] = hashCopiedRange(files, out, ranges[i].offset, ranges[i].size, bufferSize, stop, temp);
      judge(i, hashed[i]);
    });
    if (!submitted.ok()) {
      done[i].err = submitted.error();
      stop.store(true);
      break;
    }
    waits.push_back(*submitted);
  }
  pool->ShutDown();
  for (size_t i = 0; i < waits.size(); ++i) {
    if (Error err = waits[i]->TryGet()) hashed[i].err = err;
    if (!done[i].err) done[i].err = hashed[i].err;
    done[i].ended = done[i].ended || hashed[i].ended;
    done[i].md5 = hashed[i].md5;
  }
  return done;
}

// Copies `size` bytes of the open source into a new temporary file beside
// `target`, synced, with the source's permission bits, owner (when allowed)
// and times. The copy is held to `check.hashed`: each range's MD5 of the
// bytes written against its ETag, ranges hashed at once (`options.parallel`). A
// range that differs is a copy of other bytes, whatever the source says by
// now, unless the tag is shown to say nothing of the bytes: not known to be
// their MD5 (another range that matches its tag shows the server's tags
// are), it differs from the source's range too while the source is
// untouched since its bytes were confirmed. Then, as with no `hashed` at
// all, the copy is read back and compared with the source read again.
// Gives the temporary file's path; on failure nothing of it is left, and
// `*differs` tells a copy that is not the file uploaded (other bytes, or a
// file that ended early) from a step that failed.
assist::Result<std::string> copyToTemporary(LocalFiles& files, int in, const struct stat& inSt,
                                            const CopyCheck& check, const std::string& source,
                                            const std::string& target, const ArchiveOptions& options,
                                            bool* differs) {
  *differs = false;
  const std::string temp = assist::DirName(target) + "/." + nameStart(assist::BaseName(target)) + "." +
                           assist::NewUuid().substr(0, 8) + ".zek.temp";
  if (!assist::AddOwnTemporary(temp)) return Error::New("interrupted");
  // Read and written: the copy may be read back through this descriptor,
  // never opened again by its name.
  auto out = openFile(files, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out.ok()) {
    assist::ForgetOwnTemporary(temp);
    return out.error();
  }
  auto fail = [&](Error err) -> assist::Result<std::string> {
    out->Close();
    files.unlinkPath(temp.c_str());
    assist::ForgetOwnTemporary(temp);
    return err;
  };
  auto differ = [&]() {
    *differs = true;
    return fail(Error::New(assist::Sprintf("the copy of [%s] differs from the file uploaded", source)));
  };
  const size_t bufferSize = options.bufferSize < 1 ? 65536 : static_cast<size_t>(options.bufferSize);
  const int64_t size = inSt.st_size;
  // At their own offsets: the upload's reads left the descriptor's offset
  // wherever they did.
  const bool hash = check.hashed.has_value();
  const std::vector<SentRange> ranges = hash ? *check.hashed : std::vector<SentRange>{{0, size, ""}};
  const std::vector<RangeCopied> copied = copyRanges(files, in, out->fd(), ranges, hash, check.etagsAreMd5,
                                                     bufferSize, options.parallel, source, temp);
  for (const RangeCopied& range : copied) {
    if (range.ended) return differ();  // shorter than it was uploaded
  }
  for (const RangeCopied& range : copied) {
    if (range.err) return fail(range.err);
  }
  bool readBack = !hash;
  if (hash) {
    const SentRange* other = nullptr;
    bool anyMatched = false;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (copied[i].md5.empty()) continue;  // stopped by a range that differs
      if (etagMatchesMd5(ranges[i].etag, copied[i].md5)) {
        anyMatched = true;
      } else if (!other) {
        other = &ranges[i];
      }
    }
    if (other) {
      if (check.etagsAreMd5 || anyMatched) return differ();
      // Whether the tag says anything of the bytes: the source's range
      // that hashes as its tag shows a copy of other bytes; one that
      // differs too shows a tag that is no MD5 of the bytes only while the
      // source is untouched since they were confirmed (read after the
      // question, so that the answer was read from those bytes).
      auto asked = compareSentBytes(files, in, {*other}, source);
      if (!asked.ok()) return fail(asked.error());
      if (*asked == BytesAnswer::Same) return differ();
      struct stat now {};
      if (files.statOf(in, &now) != 0 || !keptSizeAndTime(now, check.planned) ||
          !keptChangeTime(now, check.confirmed))
        return differ();
      readBack = true;
    }
  }
  step(options, "copied");
  if (readBack) {
    auto same = sameAsSource(files, in, out->fd(), size, bufferSize, source, temp);
    if (!same.ok()) return fail(same.error());
    if (!*same) return differ();
  }
  if (files.changeOwner(out->fd(), inSt.st_uid, inSt.st_gid) != 0) {
    // Only a privileged process may give a file away; the copy stays ours.
  }
  if (files.changeMode(out->fd(), inSt.st_mode & 07777) != 0)
    return fail(assist::MakeOsError("chmod", temp, errno));
  const struct timespec times[2] = {inSt.st_atim, inSt.st_mtim};
  if (files.changeTimes(out->fd(), times) != 0) return fail(assist::MakeOsError("utimes", temp, errno));
  if (files.sync(out->fd()) != 0) return fail(assist::MakeOsError("sync", temp, errno));
  if (Error err = out->Close()) return fail(err);
  step(options, "synced");
  return temp;
}

// A kill at any step leaves the file read whole: at the source until the
// copy is in place and its folder synced; then in the archive (and, until
// its removal, under a fresh name beside the source as well).
ArchiveResult FileMove::copy(const std::string& target, const std::string& remove, bool removeIsLink) {
  struct stat inSt {};
  if (files_.statOf(reference_.fd, &inSt) != 0) return warning(assist::MakeOsError("stat", source_, errno));
  if (!S_ISREG(inSt.st_mode))
    return warning(Error::New(assist::Sprintf("oldpath:%s is not a regular file", source_)));
  // The copy is as long as the file uploaded, which the ranges sent cover.
  if (!keptSizeAndTime(inSt, reference_.planned)) return changed();

  // A copy that is not the file uploaded is gone again: the source stays.
  bool differs = false;
  auto temp = copyToTemporary(files_, reference_.fd, inSt, copyCheck(), source_, target, options_, &differs);
  if (!temp.ok()) return differs ? changed() : warning(temp.error());
  auto dropTemp = [&]() {
    files_.unlinkPath(temp->c_str());
    assist::ForgetOwnTemporary(*temp);
  };
  // The file must not have changed while it was copied, and the name must
  // still reach it.
  Error err;
  if (!reachesUploadedBytes(source_, &err)) {
    dropTemp();
    return err ? warning(err) : changed();
  }
  {
    auto hold = assist::HoldOwnTemporaries();
    if (assist::OwnTemporariesRemoved() || files_.renamePath(temp->c_str(), target.c_str()) != 0) {
      const int code = errno;
      dropTemp();
      return warning(assist::MakeOsError("rename", target, code));
    }
    assist::ForgetOwnTemporary(*temp);
  }
  if (Error synced = syncFolder(files_, assist::DirName(target))) return warning(synced);
  step(options_, "placed");
  if (remove.empty()) return {ArchiveOutcome::Moved, Error()};

  // Asked again right before the name goes: a file put there meanwhile
  // stays, and the copy of the one read stays archived.
  if (!reachesUploadedBytes(remove, &err)) {
    if (err) return warning(err);
    assist::DoLog(assist::Level::WARN, "Another file is at [%s] now: it stays, the file read is at [%s]",
                  remove, target);
    return changed();
  }
  // The name goes by a rename to a fresh name beside it, checked there,
  // and only then removed: a file renamed over it in between is found
  // there and goes back, where a removal by name would take it.
  auto hold = assist::HoldOwnTemporaries();
  int code = 0;
  auto fresh =
      moveToFreshName(files_, remove, assist::DirName(remove), assist::BaseName(remove), nullptr, &code);
  if (!fresh.ok()) return warning(assist::MakeOsError("remove", remove, code));
  if (!isHeldAt(*fresh, removeIsLink)) {
    assist::DoLog(assist::Level::WARN, "Another file is at [%s] now: it stays, the file read is at [%s]",
                  remove, target);
    const std::string at = putBack(files_, *fresh, remove);
    return changed(at == remove ? std::string() : at);
  }
  if (files_.unlinkPath(fresh->c_str()) != 0) {
    Error refused = assist::MakeOsError("remove", remove, errno);
    const std::string at = putBack(files_, *fresh, remove);
    if (at != remove) refused = Error::New(assist::Sprintf("%s, the file is at [%s]", refused.Text(), at));
    return warning(refused);
  }
  syncOrLog(files_, assist::DirName(remove));
  step(options_, "removed");
  return {ArchiveOutcome::Moved, Error()};
}

// Why the link `path` at the archive path (`shown` as the caller named it)
// cannot be replaced by the archived file: it leads nowhere (dangling), in a
// loop, or to something that is no regular file. None for a link to a
// regular file, which the move replaces.
Error refusedLink(LocalFiles& files, const std::string& path, const std::string& shown) {
  struct stat to {};
  if (files.statPath(path.c_str(), &to, true) != 0) {
    const int code = errno;
    if (code == ENOENT) {
      return Error::New(assist::Sprintf("Not writing through the dangling symbolic link [%s]", shown));
    }
    return Error::New(
        assist::Sprintf("Cannot resolve the symbolic link [%s], %s", shown, std::strerror(code)));
  }
  if (S_ISREG(to.st_mode)) return Error();
  if (S_ISDIR(to.st_mode)) return Error::New(assist::Sprintf("newpath:%s is a dir", shown));
  std::string leadsTo = path;
  if (char* real = files.realPath(path.c_str())) {
    leadsTo = real;
    ::free(real);
  }
  return Error::New(
      assist::Sprintf("The symbolic link [%s] leads to [%s], which is not a regular file", shown, leadsTo));
}

}  // namespace

ArchiveResult archiveFile(const std::string& source, const std::string& archivePath,
                          const ArchiveReference& reference, const ArchiveOptions& options) {
  LocalFiles& files = options.files ? *options.files : systemFiles();
  FileMove move(files, source, reference, options);
  struct stat st {};
  struct stat held {};
  if (Error err = examine(files, source, &st)) return warning(err);
  if (files.statOf(reference.fd, &held) != 0 || !sameFile(st, held) || !move.keepsUploadedBytes())
    return move.changed();

  // Where the archived file goes: the archive path itself. A link there is
  // replaced, as mv replaces it, only where it leads to a regular file; it
  // is never written through, and one that leads nowhere a file could go is
  // refused as a download refuses it, the link kept.
  // Making the path absolute asks the process for its working folder and
  // touches no file, so it stays outside the run's files.
  auto abs = assist::AbsPath(archivePath);
  if (!abs.ok()) return warning(abs.error());
  const std::string target = *abs;
  struct stat dst {};
  if (files.statPath(target.c_str(), &dst, false) == 0) {
    if (S_ISLNK(dst.st_mode)) {
      if (Error refused = refusedLink(files, target, archivePath)) return warning(refused);
    } else if (S_ISDIR(dst.st_mode)) {
      return warning(Error::New(assist::Sprintf("newpath:%s is a dir", archivePath)));
    } else if (!S_ISREG(dst.st_mode)) {
      return warning(Error::New(assist::Sprintf("newpath:%s is not a regular file", archivePath)));
    } else if (sameFile(held, dst)) {
      return warning(
          Error::New(assist::Sprintf("oldpath:%s and newpath:%s are the same file", source, archivePath)));
    }
  }
  if (Error err = files.makeFolders(assist::DirName(target), 0777)) return warning(err);

  // A file reached through a link is copied, and only the link goes: the
  // file stays where it is, which may be outside the uploaded folder.
  if (options.throughLink) return move.copy(target, options.link, true);
  struct stat own {};
  if (files.statPath(source.c_str(), &own, false) == 0 && S_ISLNK(own.st_mode))
    return move.copy(target, source, true);
  if (auto renamed = move.rename(target)) return *renamed;
  return move.copy(target, source, false);
}

Error archiveFolder(LocalFiles& files, const std::string& source, const std::string& archivePath) {
  struct stat st {};
  if (files.statPath(source.c_str(), &st, false) != 0) return assist::MakeOsError("lstat", source, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("The source is not a folder");
  auto abs = assist::AbsPath(archivePath);
  const std::string path = abs.ok() ? *abs : archivePath;
  if (Error err = files.makeFolders(path, 0777)) return err;
  assist::DoLog(assist::Level::INFO, "Archive folder %s --> %s succeed", source, archivePath);
  return Error();
}

int64_t removeEmptiedFolders(LocalFiles& files, const std::vector<std::string>& folders,
                             const std::function<void(const std::string& path)>& onRemoved) {
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    // The walk only proposes candidates: each one is looked at again and
    // removed through the run's files below, and only an empty folder or a
    // link goes, so a walk that saw another tree than the files removes
    // nothing they would keep.
    auto found = assist::FindDirsToDelete(folder);
    if (!found.ok()) continue;
    paths.insert(paths.end(), found->begin(), found->end());
  }
  std::sort(paths.begin(), paths.end());
  int64_t removed = 0;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    const std::string& path = *it;
    struct stat st {};
    int rc;
    if (files.statPath(path.c_str(), &st, false) != 0) {
      rc = -1;
    } else if (S_ISLNK(st.st_mode)) {
      rc = files.unlinkPath(path.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      rc = files.removeFolderPath(path.c_str());  // only an empty folder goes
    } else {
      errno = ENOTDIR;
      rc = -1;
    }
    if (rc != 0) {
      assist::DoLog(assist::Level::INFO, "Delete folder [%s] failed due to %s", path,
                    assist::MakeOsError("remove", path, errno).Text());
      continue;
    }
    assist::DoLog(assist::Level::INFO, "Delete folder [%s] succeed", path);
    ++removed;
    if (onRemoved) onRemoved(path);
  }
  return removed;
}

}  // namespace engine
