/*
 * Decides whether an open file is still the one examined and still holds the bytes sent, going
 * from cheap checks to costly ones. Status fields are compared first; confirmSentBytes turns to
 * compareSentBytes only when the change time moved or a digest is wanted. That function reads the
 * sent ranges and compares each MD5 with its ETag. A Same reached by reading needs a status before
 * and after the read that agree, and its change time goes into the caller's baseline, where the
 * next call starts.
 */
#include "engine/file_identity.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "assist/files.h"

namespace engine {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

namespace {

// The read-back buffer: large enough that a gigabyte is a few thousand
// calls, small enough for every worker of a run to hold one.
constexpr size_t kReadBackBuffer = 256 * 1024;

}  // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool keptSizeAndTime(const struct stat& st, const struct stat& planned) {
  return st.st_size == planned.st_size && sameTime(st.st_mtim, planned.st_mtim);
}

bool keptChangeTime(const struct stat& now, const struct stat& baseline) {
  return sameTime(now.st_ctim, baseline.st_ctim);
}

bool renumbersFiles(LocalFiles& files, int fd) {
  struct statfs fs {};
  if (files.fileSystemKindOf(fd, &fs) != 0) return false;
  // The CIFS and SMB2 numbers have their top bit set, so a signed f_type could hold them as
  // negative; cut to 32 unsigned bits, they compare equal.
  const auto kind = static_cast<uint32_t>(fs.f_type);
  return kind == FUSE_SUPER_MAGIC || kind == CIFS_SUPER_MAGIC || kind == SMB2_SUPER_MAGIC;
}

bool isPlannedFile(LocalFiles& files, int fd, const struct stat& planned, const struct stat& opened) {
  if (opened.st_dev != planned.st_dev || !keptSizeAndTime(opened, planned)) return false;
  if (opened.st_ino == planned.st_ino) return true;
  return renumbersFiles(files, fd) && keptChangeTime(opened, planned);
}

namespace {

// The ETag without its quotes.
std::string_view unquoted(const std::string& etag) {
  std::string_view plain = etag;
  // A lone quote is both front and back, so the size check keeps it from being taken for a pair.
  if (plain.size() >= 2 && plain.front() == '"' && plain.back() == '"')
    plain = plain.substr(1, plain.size() - 2);
  return plain;
}

}  // namespace

bool etagIsPlainMd5(const std::string& etag) {
  const std::string_view plain = unquoted(etag);
  // A tag of 32 digits followed by "-3" has 35 - 1 = 34 characters and fails on length alone.
  return plain.size() == 32 && std::all_of(plain.begin(), plain.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

bool etagMatchesMd5(const std::string& etag, const std::string& md5Hex) {
  if (!etagIsPlainMd5(etag) || md5Hex.size() != 32) return false;
  const std::string_view plain = unquoted(etag);
  for (size_t i = 0; i < 32; ++i) {
    if (std::tolower(static_cast<unsigned char>(plain[i])) !=
        std::tolower(static_cast<unsigned char>(md5Hex[i])))
      return false;
  }
  return true;
}

assist::Result<BytesAnswer> compareSentBytes(LocalFiles& files, int fd, const std::vector<SentRange>& sent,
                                             const std::string& name, assist::HashWriter* whole,
                                             std::vector<std::string>* md5s) {
  // Sorting indexes instead of the ranges keeps each digest in its caller's slot: offsets 8, 0, 4
  // give the order 1, 2, 0, and the first digest read lands in md5s[1].
  std::vector<size_t> order(sent.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&sent](size_t a, size_t b) { return sent[a].offset < sent[b].offset; });
  // Both outputs start afresh, so a repeated read by confirmSentBytes does not feed the file into
  // the digest twice.
  if (whole) whole->Reset();
  if (md5s) md5s->assign(sent.size(), std::string());
  const bool readAll = whole || md5s;
  std::vector<char> buffer(kReadBackBuffer);
  bool same = true;
  for (const size_t i : order) {
    const SentRange& range = sent[i];
    assist::Md5Hasher hasher;
    int64_t at = range.offset;
    const int64_t end = range.offset + range.size;
    while (at < end) {
      // A range of 600 KiB is asked for as 256, 256 and 88 KiB; a short read just moves `at` by
      // what came.
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(end - at, static_cast<int64_t>(buffer.size())));
      const ssize_t n = files.readAt(fd, buffer.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return assist::MakeOsError("read", name, errno);
      // The file ends before the range did: it is not what was sent.
      if (n == 0) {
        if (!readAll) return BytesAnswer::Differ;
        same = false;
        break;
      }
      (void)hasher.Write(buffer.data(), static_cast<size_t>(n));
      if (whole) (void)whole->Write(buffer.data(), static_cast<size_t>(n));
      at += n;
    }
    // A range of size 0 never enters the loop and has at == end, so it is still compared, by the
    // MD5 of no bytes.
    if (at < end) continue;  // ended early: no digest of this range
    const std::string md5 = assist::Hex(hasher.Sum());
    if (md5s) (*md5s)[i] = md5;
    // Every range is read even after one differs when the whole file's
    // digest or each range's is asked for; else the first difference answers.
    if (!etagMatchesMd5(range.etag, md5)) {
      same = false;
      if (!readAll) return BytesAnswer::Differ;
    }
  }
  return same ? BytesAnswer::Same : BytesAnswer::Differ;
}

assist::Result<BytesAnswer> confirmSentBytes(LocalFiles& files, int fd, const std::string& name,
                                             const struct stat& planned, struct stat* baseline,
                                             const std::vector<SentRange>& sent, assist::HashWriter* whole,
                                             int tries, ReadBack* seen) {
  ReadBack local;
  ReadBack& back = seen ? *seen : local;
  back = ReadBack();
  // A `tries` of zero or less still makes one attempt.
  for (int attempt = 0; attempt < std::max(tries, 1); ++attempt) {
    struct stat before {};
    if (files.statOf(fd, &before) != 0) return assist::MakeOsError("stat", name, errno);
    if (!keptSizeAndTime(before, planned)) {
      back.touched = true;
      return BytesAnswer::Differ;
    }
    // Once set, `touched` stays set for the later attempts, which closes the shortcut below and
    // makes them read the bytes.
    if (!keptChangeTime(before, *baseline)) back.touched = true;
    if (!whole && !back.touched) return BytesAnswer::Same;
    auto answer = compareSentBytes(files, fd, sent, name, whole, seen ? &back.md5s : nullptr);
    if (!answer.ok() || *answer == BytesAnswer::Differ) return answer;
    // The answer holds for the file as it was while it was read: touched
    // again meanwhile (a rewrite under way), it is asked again.
    struct stat after {};
    if (files.statOf(fd, &after) != 0) return assist::MakeOsError("stat", name, errno);
    if (!keptSizeAndTime(after, planned)) {
      back.touched = true;
      return BytesAnswer::Differ;
    }
    // Compared with `before`, not the baseline, because only a touch during the read spoils the
    // answer. With a baseline of 10, 12 before and 12 after give Same and move the baseline to 12;
    // 12 before and 13 after ask again.
    if (keptChangeTime(after, before)) {
      baseline->st_ctim = after.st_ctim;
      return BytesAnswer::Same;
    }
    back.touched = true;
  }
  return BytesAnswer::Differ;
}

}  // namespace engine
