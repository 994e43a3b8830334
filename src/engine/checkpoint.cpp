#include "engine/checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/text.h"
#include "assist/timeutil.h"

namespace command {

using assist::Error;

namespace {

// A checkpoint of 50000 parts is a few megabytes; anything far larger is not
// one of ours and is not read whole into memory.
constexpr int64_t kMaxCheckpointBytes = 64 << 20;

// The ending of the temporary files of ranged downloads.
constexpr std::string_view kTempSuffix = ".zek.temp";

// ---- Writing --------------------------------------------------------------

// Character data with the standard escapes; quotes and the white space that
// a parser would fold become references, other control bytes too, so every
// byte comes back as it was written.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char ref[8];
          std::snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += ref;
        } else {
          out += c;
        }
    }
  }
}

class XmlOut {
 public:
  void openTag(std::string_view name) { ((text_ += '<') += name) += '>'; }
  void closeTag(std::string_view name) { ((text_ += "</") += name) += '>'; }
  void text(std::string_view name, std::string_view value) {
    openTag(name);
    appendEscaped(text_, value);
    closeTag(name);
  }
  void number(std::string_view name, int64_t value) { text(name, std::to_string(value)); }
  void boolean(std::string_view name, bool value) { text(name, value ? "true" : "false"); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

void writeKnownUploads(XmlOut& x, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  x.openTag("KnownUploads");
  for (const std::string& id : ids) x.text("KnownUpload", id);
  x.closeTag("KnownUploads");
}

void writeObjectInfo(XmlOut& x, const ObjectInfo& info) {
  x.openTag("ObjectInfo");
  x.number("LastModified", info.LastModified);
  x.number("Size", info.Size);
  x.text("ETag", info.ETag);
  x.closeTag("ObjectInfo");
}

// ---- Reading --------------------------------------------------------------

Error decodeError(const std::string& what) {
  return Error::New("checkpoint file is damaged: " + what);
}

std::string_view trimSpace(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The text of an element: only character data, no child elements.
Error textOf(const pugi::xml_node& node, std::string& out) {
  out.clear();
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      return decodeError(std::string("element ") + node.name() + " holds an element");
    }
  }
  return {};
}

Error parseInt(const pugi::xml_node& node, int64_t& out) {
  std::string raw;
  if (Error err = textOf(node, raw)) return err;
  const std::string_view s = trimSpace(raw);
  int64_t value = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (!s.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (s.empty() || ec != std::errc() || ptr != end) {
    return decodeError(assist::Sprintf("%s is not a 64-bit number: %q", node.name(), raw));
  }
  out = value;
  return {};
}

Error parseUint(const pugi::xml_node& node, uint64_t& out) {
  std::string raw;
  if (Error err = textOf(node, raw)) return err;
  const std::string_view s = trimSpace(raw);
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return decodeError(assist::Sprintf("%s is not an unsigned 64-bit number: %q", node.name(), raw));
  }
  out = value;
  return {};
}

Error parseBool(const pugi::xml_node& node, bool& out) {
  std::string raw;
  if (Error err = textOf(node, raw)) return err;
  const std::string_view s = trimSpace(raw);
  static const std::set<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(s)) {
    out = true;
  } else if (no.count(s)) {
    out = false;
  } else {
    return decodeError(assist::Sprintf("%s is not a boolean: %q", node.name(), raw));
  }
  return {};
}

// Walks the children of an element once, refusing a known element that
// appears twice; unknown elements are ignored.
class Fields {
 public:
  explicit Fields(const pugi::xml_node& parent) : parent_(parent) {}

  // The only child named `name`, or an empty node when there is none.
  Error one(const char* name, pugi::xml_node& out) const {
    out = pugi::xml_node();
    for (const auto& child : parent_.children(name)) {
      if (out) return decodeError(assist::Sprintf("%s appears twice in %s", name, parent_.name()));
      out = child;
    }
    return {};
  }
  Error text(const char* name, std::string& out) const {
    pugi::xml_node node;
    if (Error err = one(name, node)) return err;
    return node ? textOf(node, out) : Error();
  }
  Error number(const char* name, int64_t& out) const {
    pugi::xml_node node;
    if (Error err = one(name, node)) return err;
    return node ? parseInt(node, out) : Error();
  }
  Error unsignedNumber(const char* name, uint64_t& out) const {
    pugi::xml_node node;
    if (Error err = one(name, node)) return err;
    return node ? parseUint(node, out) : Error();
  }
  bool has(const char* name) const { return static_cast<bool>(parent_.child(name)); }
  Error boolean(const char* name, bool& out) const {
    pugi::xml_node node;
    if (Error err = one(name, node)) return err;
    return node ? parseBool(node, out) : Error();
  }

 private:
  pugi::xml_node parent_;
};

#define ZEK_TRY(expr)                     \
  do {                                    \
    if (Error err_ = (expr)) return err_; \
  } while (0)

Error readPartNumber(const Fields& f, int& out) {
  int64_t number = 0;
  ZEK_TRY(f.number("PartNumber", number));
  if (number < 1 || number > std::numeric_limits<int>::max()) {
    return decodeError(assist::Sprintf("part number %d out of range", number));
  }
  out = static_cast<int>(number);
  return {};
}

Error readObjectInfo(const Fields& root, ObjectInfo& info) {
  pugi::xml_node node;
  ZEK_TRY(root.one("ObjectInfo", node));
  if (!node) return {};
  const Fields f(node);
  ZEK_TRY(f.number("LastModified", info.LastModified));
  ZEK_TRY(f.number("Size", info.Size));
  ZEK_TRY(f.text("ETag", info.ETag));
  return {};
}

// The names of the file's state past size and seconds; a file of ours has
// all of them or (written before they were kept) none.
constexpr const char* kExactFileFields[] = {"LastModifiedNanos", "Device", "Inode", "ChangeTime",
                                            "ChangeTimeNanos"};

Error checkNanos(const char* name, int64_t value) {
  if (value < 0 || value >= 1000000000)
    return decodeError(assist::Sprintf("%s %d out of range", name, value));
  return {};
}

Error readFileInfo(const Fields& f, FileInfo& info) {
  ZEK_TRY(f.number("LastModified", info.LastModified));
  ZEK_TRY(f.number("Size", info.Size));
  int present = 0;
  for (const char* name : kExactFileFields) present += f.has(name) ? 1 : 0;
  if (present == 0) {
    info.Exact = false;
    return {};
  }
  if (present != static_cast<int>(std::size(kExactFileFields))) {
    return decodeError("file state recorded in part");
  }
  ZEK_TRY(f.number("LastModifiedNanos", info.LastModifiedNanos));
  ZEK_TRY(f.unsignedNumber("Device", info.Device));
  ZEK_TRY(f.unsignedNumber("Inode", info.Inode));
  ZEK_TRY(f.number("ChangeTime", info.ChangeTime));
  ZEK_TRY(f.number("ChangeTimeNanos", info.ChangeTimeNanos));
  ZEK_TRY(checkNanos("LastModifiedNanos", info.LastModifiedNanos));
  ZEK_TRY(checkNanos("ChangeTimeNanos", info.ChangeTimeNanos));
  info.Exact = true;
  return {};
}

// The list wrapper `listName` with its items `itemName`, in document order.
Error listItems(const Fields& root, const char* listName, const char* itemName,
                std::vector<pugi::xml_node>& out) {
  pugi::xml_node list;
  ZEK_TRY(root.one(listName, list));
  out.clear();
  if (!list) return {};
  for (const auto& item : list.children(itemName)) out.push_back(item);
  return {};
}

// The ids a record in initiation keeps; only a record without an upload id
// has them.
Error readKnownUploads(const Fields& root, const std::string& uploadId, std::vector<std::string>& out) {
  std::vector<pugi::xml_node> items;
  ZEK_TRY(listItems(root, "KnownUploads", "KnownUpload", items));
  if (!items.empty() && !uploadId.empty()) return decodeError("known uploads beside an upload id");
  out.assign(items.size(), std::string());
  for (size_t i = 0; i < items.size(); ++i) ZEK_TRY(textOf(items[i], out[i]));
  return {};
}

// Parts must be numbered 1..n in order.
Error checkNumber(int got, size_t index) {
  if (static_cast<size_t>(got) != index + 1) {
    return decodeError(
        assist::Sprintf("part %d found where part %d belongs", got, static_cast<int64_t>(index + 1)));
  }
  return {};
}

// Byte ranges [start, end] must tile [0, size) exactly.
Error checkRanges(const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t size, int64_t maxParts,
                  int64_t maxPartSize) {
  if (size < 0) return decodeError(assist::Sprintf("negative size %d", size));
  if (static_cast<int64_t>(ranges.size()) > maxParts) {
    return decodeError(
        assist::Sprintf("%d parts, more than %d", static_cast<int64_t>(ranges.size()), maxParts));
  }
  int64_t next = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    if (start != next) {
      return decodeError(
          assist::Sprintf("part %d starts at %d, expected %d", static_cast<int64_t>(i + 1), start, next));
    }
    if (end < start || end >= size) {
      return decodeError(assist::Sprintf("part %d ends at %d, outside [%d, %d)", static_cast<int64_t>(i + 1),
                                         end, start, size));
    }
    if (maxPartSize > 0 && end - start + 1 > maxPartSize) {
      return decodeError(
          assist::Sprintf("part %d is larger than %d bytes", static_cast<int64_t>(i + 1), maxPartSize));
    }
    next = end + 1;
  }
  if (next != size) return decodeError(assist::Sprintf("parts cover %d of %d bytes", next, size));
  return {};
}

Error decodePartEtag(const Fields& f, size_t index, PartEtag& part) {
  ZEK_TRY(readPartNumber(f, part.PartNumber));
  ZEK_TRY(checkNumber(part.PartNumber, index));
  ZEK_TRY(f.text("ETag", part.ETag));
  return {};
}

Error checkCompletedEtag(const PartEtag& part, bool completed) {
  if (completed && part.ETag.empty()) {
    return decodeError(assist::Sprintf("part %d is completed without an ETag", part.PartNumber));
  }
  return {};
}

Error decode(const pugi::xml_node& node, UploadFileCheckpoint& r) {
  const Fields root(node);
  ZEK_TRY(root.text("Bucket", r.Bucket));
  ZEK_TRY(root.text("Key", r.Key));
  ZEK_TRY(root.text("FileUrl", r.FileUrl));
  ZEK_TRY(root.text("UploadId", r.UploadId));
  pugi::xml_node info;
  ZEK_TRY(root.one("FileInfo", info));
  if (info) ZEK_TRY(readFileInfo(Fields(info), r.FileInfo));
  std::vector<pugi::xml_node> items;
  ZEK_TRY(listItems(root, "UploadParts", "UploadPart", items));
  r.UploadParts.assign(items.size(), UploadPart{});
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t i = 0; i < items.size(); ++i) {
    const Fields f(items[i]);
    UploadPart& part = r.UploadParts[i];
    ZEK_TRY(decodePartEtag(f, i, part));
    ZEK_TRY(f.number("Offset", part.Offset));
    ZEK_TRY(f.number("PartSize", part.PartSize));
    ZEK_TRY(f.boolean("IsCompleted", part.IsCompleted));
    ZEK_TRY(checkCompletedEtag(part, part.IsCompleted));
    if (part.PartSize <= 0 || part.Offset < 0 ||
        part.Offset > std::numeric_limits<int64_t>::max() - part.PartSize) {
      return decodeError(
          assist::Sprintf("part %d has offset %d and size %d", part.PartNumber, part.Offset, part.PartSize));
    }
    ranges.emplace_back(part.Offset, part.Offset + part.PartSize - 1);
  }
  ZEK_TRY(readKnownUploads(root, r.UploadId, r.KnownUploadIds));
  return checkRanges(ranges, r.FileInfo.Size, kMaxUploadParts, kMaxPartSize);
}

Error decode(const pugi::xml_node& node, DownloadFileCheckpoint& r) {
  const Fields root(node);
  ZEK_TRY(root.text("Bucket", r.Bucket));
  ZEK_TRY(root.text("Key", r.Key));
  ZEK_TRY(root.text("VersionId", r.VersionId));
  ZEK_TRY(root.text("FileUrl", r.FileUrl));
  ZEK_TRY(readObjectInfo(root, r.ObjectInfo));
  pugi::xml_node temp;
  ZEK_TRY(root.one("TempFileInfo", temp));
  if (temp) {
    const Fields f(temp);
    ZEK_TRY(f.text("TempFileUrl", r.TempFileInfo.TempFileUrl));
    ZEK_TRY(f.number("Size", r.TempFileInfo.Size));
  }
  std::vector<pugi::xml_node> items;
  ZEK_TRY(listItems(root, "DownloadParts", "DownloadPart", items));
  r.DownloadParts.assign(items.size(), DownloadPart{});
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t i = 0; i < items.size(); ++i) {
    const Fields f(items[i]);
    DownloadPart& part = r.DownloadParts[i];
    ZEK_TRY(readPartNumber(f, part.PartNumber));
    ZEK_TRY(checkNumber(part.PartNumber, i));
    ZEK_TRY(f.number("RangeStart", part.RangeStart));
    ZEK_TRY(f.number("RangeEnd", part.RangeEnd));
    ZEK_TRY(f.boolean("IsCompleted", part.IsCompleted));
    ranges.emplace_back(part.RangeStart, part.RangeEnd);
  }
  if (r.TempFileInfo.Size != r.ObjectInfo.Size) {
    return decodeError(assist::Sprintf("temporary file size %d differs from object size %d",
                                       r.TempFileInfo.Size, r.ObjectInfo.Size));
  }
  return checkRanges(ranges, r.ObjectInfo.Size, kMaxDownloadParts, 0);
}

Error decode(const pugi::xml_node& node, CopyObjectCheckpoint& r) {
  const Fields root(node);
  ZEK_TRY(root.text("SourceBucket", r.SourceBucket));
  ZEK_TRY(root.text("SourceKey", r.SourceKey));
  ZEK_TRY(root.text("SourceVersionId", r.SourceVersionId));
  ZEK_TRY(root.text("DestinationBucket", r.DestinationBucket));
  ZEK_TRY(root.text("DestinationKey", r.DestinationKey));
  ZEK_TRY(root.text("UploadId", r.UploadId));
  ZEK_TRY(readObjectInfo(root, r.ObjectInfo));
  std::vector<pugi::xml_node> items;
  ZEK_TRY(listItems(root, "CopyParts", "CopyPart", items));
  r.CopyParts.assign(items.size(), CopyPart{});
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t i = 0; i < items.size(); ++i) {
    const Fields f(items[i]);
    CopyPart& part = r.CopyParts[i];
    ZEK_TRY(decodePartEtag(f, i, part));
    ZEK_TRY(f.number("RangeStart", part.RangeStart));
    ZEK_TRY(f.number("RangeEnd", part.RangeEnd));
    ZEK_TRY(f.boolean("IsCompleted", part.IsCompleted));
    ZEK_TRY(checkCompletedEtag(part, part.IsCompleted));
    ranges.emplace_back(part.RangeStart, part.RangeEnd);
  }
  ZEK_TRY(readKnownUploads(root, r.UploadId, r.KnownUploadIds));
  return checkRanges(ranges, r.ObjectInfo.Size, kMaxUploadParts, kMaxPartSize);
}

#undef ZEK_TRY

template <class Record>
const char* rootName();
template <>
const char* rootName<UploadFileCheckpoint>() {
  return "UploadFileCheckpoint";
}
template <>
const char* rootName<DownloadFileCheckpoint>() {
  return "DownloadFileCheckpoint";
}
template <>
const char* rootName<CopyObjectCheckpoint>() {
  return "CopyObjectCheckpoint";
}

Error readWhole(const std::string& path, std::string& out) {
  // Non-blocking, so that a pipe at the path cannot hang the transfer.
  auto opened = assist::OpenFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (!opened.ok()) return opened.error();
  const assist::File file = std::move(opened).value();
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return assist::MakeOsError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return assist::MakeOsError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return assist::MakeOsError("read", path, EINVAL);
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return assist::MakeOsError("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > kMaxCheckpointBytes) {
      return decodeError(assist::Sprintf("larger than %d bytes", kMaxCheckpointBytes));
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return {};
}

// The text of the first element `name` in a possibly torn or damaged
// document, unescaped; empty when there is none.
std::string salvageText(const std::string& raw, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const size_t start = raw.find(open);
  if (start == std::string::npos) return {};
  const size_t from = start + open.size();
  const size_t end = raw.find(close, from);
  if (end == std::string::npos) return {};
  const std::string fragment = raw.substr(from, end - from);
  if (fragment.find('<') != std::string::npos) return {};
  pugi::xml_document doc;
  const std::string wrapped = "<v>" + fragment + "</v>";
  if (!doc.load_buffer(wrapped.data(), wrapped.size(), pugi::parse_default)) return {};
  return doc.child("v").text().get();
}

CheckpointSalvage salvage(const std::string& raw) {
  CheckpointSalvage s;
  s.Bucket = salvageText(raw, "DestinationBucket");
  if (s.Bucket.empty()) s.Bucket = salvageText(raw, "Bucket");
  s.Key = salvageText(raw, "DestinationKey");
  if (s.Key.empty()) s.Key = salvageText(raw, "Key");
  s.UploadId = salvageText(raw, "UploadId");
  // Only a name of our own temporary files: a damaged file must not lead
  // the caller to delete anything else.
  s.TempFileUrl = salvageText(raw, "TempFileUrl");
  if (s.TempFileUrl.size() <= kTempSuffix.size() || !s.TempFileUrl.ends_with(kTempSuffix) ||
      s.TempFileUrl.ends_with("/" + std::string(kTempSuffix))) {
    s.TempFileUrl.clear();
  }
  return s;
}

template <class Record>
CheckpointLoad loadAny(const std::string& path, Record& record) {
  CheckpointLoad load;
  std::string raw;
  if (Error err = readWhole(path, raw)) {
    load.status =
        assist::ErrnoOf(err) != 0 ? CheckpointLoad::Status::ReadFailed : CheckpointLoad::Status::Unreadable;
    load.err = err;
    return load;
  }
  if (raw.empty()) {
    load.status = CheckpointLoad::Status::Empty;
    return load;
  }
  const auto fail = [&](Error err) {
    load.status = CheckpointLoad::Status::Unreadable;
    load.err = std::move(err);
    load.salvage = salvage(raw);
    return load;
  };
  pugi::xml_document doc;
  // Entity and character references are expanded; no DTD is ever read.
  const pugi::xml_parse_result parsed = doc.load_buffer(
      raw.data(), raw.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!parsed) return fail(decodeError(parsed.description()));
  pugi::xml_node root;
  int elements = 0;
  for (const auto& child : doc.children()) {
    if (child.type() == pugi::node_element) {
      root = child;
      ++elements;
    }
  }
  if (elements != 1) return fail(decodeError("not one root element"));
  if (std::string_view(root.name()) != rootName<Record>()) {
    return fail(
        decodeError(assist::Sprintf("root element %s, expected %s", root.name(), rootName<Record>())));
  }
  Record decoded = record;  // missing elements keep the record's values
  if (Error err = decode(root, decoded)) return fail(err);
  record = std::move(decoded);
  return load;
}

Error writeCheckpoint(const std::string& path, const std::string& text) {
  assist::WriteOptions options;
  options.mode = 0666;
  options.followLinks = true;
  return assist::WriteFileAtomic(path, text, options);
}

}  // namespace

// ---- Records --------------------------------------------------------------

FileInfo FileInfo::Of(const struct stat& info) {
  FileInfo out;
  out.LastModified = static_cast<int64_t>(info.st_mtim.tv_sec);
  out.LastModifiedNanos = static_cast<int64_t>(info.st_mtim.tv_nsec);
  out.Size = static_cast<int64_t>(info.st_size);
  out.Device = static_cast<uint64_t>(info.st_dev);
  out.Inode = static_cast<uint64_t>(info.st_ino);
  out.ChangeTime = static_cast<int64_t>(info.st_ctim.tv_sec);
  out.ChangeTimeNanos = static_cast<int64_t>(info.st_ctim.tv_nsec);
  out.Exact = true;
  return out;
}

bool FileInfo::matches(const struct stat& info) const {
  const FileInfo now = Of(info);
  return Exact && Size == now.Size && LastModified == now.LastModified &&
         LastModifiedNanos == now.LastModifiedNanos && Inode == now.Inode && ChangeTime == now.ChangeTime &&
         ChangeTimeNanos == now.ChangeTimeNanos;
}

bool UploadFileCheckpoint::isValid(const std::string& bucket, const std::string& key,
                                   const std::string& fileUrl, const struct stat& info) const {
  if (Bucket != bucket || Key != key) return false;
  if (FileUrl != fileUrl) return false;
  if (!FileInfo.matches(info)) return false;
  return !UploadId.empty();
}

bool DownloadFileCheckpoint::isValid(const std::string& bucket, const std::string& key,
                                     const std::string& versionId, const std::string& fileUrl,
                                     const MetaContext& meta) const {
  if (Bucket != bucket || Key != key || VersionId != versionId) return false;
  if (FileUrl != fileUrl) return false;
  if (ObjectInfo.Size != meta.Size || ObjectInfo.ETag != meta.ETag) return false;
  if (ObjectInfo.LastModified != assist::ToUnixSeconds(meta.LastModified)) return false;
  if (ObjectInfo.Size != TempFileInfo.Size) return false;
  struct stat st {};
  if (TempFileInfo.TempFileUrl.empty() || ::stat(TempFileInfo.TempFileUrl.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) == ObjectInfo.Size;
}

bool CopyObjectCheckpoint::isValid(const std::string& srcBucket, const std::string& srcKey,
                                   const std::string& srcVersionId, const std::string& dstBucket,
                                   const std::string& dstKey, const MetaContext& srcMeta) const {
  if (SourceBucket != srcBucket || SourceKey != srcKey || SourceVersionId != srcVersionId ||
      DestinationBucket != dstBucket) {
    return false;
  }
  if (DestinationKey != dstKey) return false;
  if (ObjectInfo.Size != srcMeta.Size || ObjectInfo.ETag != srcMeta.ETag) return false;
  if (ObjectInfo.LastModified != assist::ToUnixSeconds(srcMeta.LastModified)) return false;
  return !UploadId.empty();
}

// ---- Paths ----------------------------------------------------------------

std::string checkpointObjectText(const std::string& bucket, const std::string& key,
                                 const std::string& versionId) {
  return versionId.empty() ? assist::Sprintf("%s_%s", bucket, key)
                           : assist::Sprintf("%s_%s_%s", bucket, key, versionId);
}

std::string getCheckpointFile(const std::string& checkpointDir, const std::string& bucket,
                              const std::string& key, const std::string& versionId, CheckpointKind kind) {
  const std::string text = checkpointObjectText(bucket, key, versionId);
  const char* sub = kind == CheckpointKind::Upload     ? "upload"
                    : kind == CheckpointKind::Download ? "download"
                                                       : "copy";
  return assist::Sprintf("%s/%s/%s.txt", checkpointDir, sub, assist::HexMd5(text));
}

// ---- Encoding -------------------------------------------------------------

std::string encodeCheckpoint(const UploadFileCheckpoint& r) {
  XmlOut x;
  x.openTag("UploadFileCheckpoint");
  x.text("Bucket", r.Bucket);
  x.text("Key", r.Key);
  x.text("FileUrl", r.FileUrl);
  if (!r.UploadId.empty()) x.text("UploadId", r.UploadId);
  x.openTag("FileInfo");
  x.number("LastModified", r.FileInfo.LastModified);
  x.number("Size", r.FileInfo.Size);
  if (r.FileInfo.Exact) {
    x.number("LastModifiedNanos", r.FileInfo.LastModifiedNanos);
    x.text("Device", std::to_string(r.FileInfo.Device));
    x.text("Inode", std::to_string(r.FileInfo.Inode));
    x.number("ChangeTime", r.FileInfo.ChangeTime);
    x.number("ChangeTimeNanos", r.FileInfo.ChangeTimeNanos);
  }
  x.closeTag("FileInfo");
  x.openTag("UploadParts");
  for (const UploadPart& part : r.UploadParts) {
    x.openTag("UploadPart");
    x.number("PartNumber", part.PartNumber);
    x.text("ETag", part.ETag);
    x.number("Offset", part.Offset);
    x.number("PartSize", part.PartSize);
    x.boolean("IsCompleted", part.IsCompleted);
    x.closeTag("UploadPart");
  }
  x.closeTag("UploadParts");
  writeKnownUploads(x, r.KnownUploadIds);
  x.closeTag("UploadFileCheckpoint");
  return x.take();
}

std::string encodeCheckpoint(const DownloadFileCheckpoint& r) {
  XmlOut x;
  x.openTag("DownloadFileCheckpoint");
  x.text("Bucket", r.Bucket);
  x.text("Key", r.Key);
  x.text("VersionId", r.VersionId);
  x.text("FileUrl", r.FileUrl);
  writeObjectInfo(x, r.ObjectInfo);
  x.openTag("TempFileInfo");
  x.text("TempFileUrl", r.TempFileInfo.TempFileUrl);
  x.number("Size", r.TempFileInfo.Size);
  x.closeTag("TempFileInfo");
  x.openTag("DownloadParts");
  for (const DownloadPart& part : r.DownloadParts) {
    x.openTag("DownloadPart");
    x.number("PartNumber", part.PartNumber);
    x.number("RangeStart", part.RangeStart);
    x.number("RangeEnd", part.RangeEnd);
    x.boolean("IsCompleted", part.IsCompleted);
    x.closeTag("DownloadPart");
  }
  x.closeTag("DownloadParts");
  x.closeTag("DownloadFileCheckpoint");
  return x.take();
}

std::string encodeCheckpoint(const CopyObjectCheckpoint& r) {
  XmlOut x;
  x.openTag("CopyObjectCheckpoint");
  x.text("SourceBucket", r.SourceBucket);
  x.text("SourceKey", r.SourceKey);
  x.text("SourceVersionId", r.SourceVersionId);
  x.text("DestinationBucket", r.DestinationBucket);
  x.text("DestinationKey", r.DestinationKey);
  if (!r.UploadId.empty()) x.text("UploadId", r.UploadId);
  writeObjectInfo(x, r.ObjectInfo);
  x.openTag("CopyParts");
  for (const CopyPart& part : r.CopyParts) {
    x.openTag("CopyPart");
    x.number("PartNumber", part.PartNumber);
    x.text("ETag", part.ETag);
    x.number("RangeStart", part.RangeStart);
    x.number("RangeEnd", part.RangeEnd);
    x.boolean("IsCompleted", part.IsCompleted);
    x.closeTag("CopyPart");
  }
  x.closeTag("CopyParts");
  writeKnownUploads(x, r.KnownUploadIds);
  x.closeTag("CopyObjectCheckpoint");
  return x.take();
}

// ---- Files ----------------------------------------------------------------

Error recordCheckpointFile(const std::string& path, const UploadFileCheckpoint& record) {
  return writeCheckpoint(path, encodeCheckpoint(record));
}
Error recordCheckpointFile(const std::string& path, const DownloadFileCheckpoint& record) {
  return writeCheckpoint(path, encodeCheckpoint(record));
}
Error recordCheckpointFile(const std::string& path, const CopyObjectCheckpoint& record) {
  return writeCheckpoint(path, encodeCheckpoint(record));
}

CheckpointLoad loadCheckpoint(const std::string& path, UploadFileCheckpoint& record) {
  return loadAny(path, record);
}
CheckpointLoad loadCheckpoint(const std::string& path, DownloadFileCheckpoint& record) {
  return loadAny(path, record);
}
CheckpointLoad loadCheckpoint(const std::string& path, CopyObjectCheckpoint& record) {
  return loadAny(path, record);
}

void removeStaleCheckpointCopies(const std::string& path) {
  const std::string folder = assist::DirName(path);
  const std::string prefix = "." + assist::BaseName(path) + ".tmp-";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    const assist::ParsedInt64 pid =
        assist::ParseInt64InRange(std::string(rest.substr(0, dash)), 1, INT32_MAX);
    if (!pid.ok()) continue;
    if (::kill(static_cast<pid_t>(pid.value), 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    const std::string stalePath = assist::JoinPath(folder, name);
    if (::unlink(stalePath.c_str()) != 0 && errno != ENOENT) {
      assist::doLog(assist::Level::WARN, "Failed to remove the stale checkpoint copy [%s]", stalePath);
    }
  }
}

Error removeCheckpointFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return assist::MakeOsError("remove", path, errno);
  return {};
}

namespace {

// Renames `from` to the first free "<from>.unreadable.<n>", never over an
// existing file.
Error setAside(const std::string& from, std::string& to) {
  for (int n = 1; n <= 1000; ++n) {
    to = assist::Sprintf("%s.unreadable.%d", from, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return assist::MakeOsError("rename", from, errno);
    // A file system without the no-replace rename: a new link fails when the
    // name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return assist::MakeOsError("link", from, errno);
    }
    if (::unlink(from.c_str()) != 0) return assist::MakeOsError("remove", from, errno);
    return {};
  }
  return assist::MakeOsError("rename", from, EEXIST);
}

}  // namespace

UnreadableDisposal disposeUnreadableCheckpoint(const std::string& path, const CheckpointLoad& load,
                                               const AbortUploadFn& abortUpload) {
  UnreadableDisposal out;
  const CheckpointSalvage& salvage = load.salvage;
  if (!salvage.TempFileUrl.empty() && ::unlink(salvage.TempFileUrl.c_str()) != 0 && errno != ENOENT) {
    assist::doLog(assist::Level::WARN, "Failed to remove file [%s] with error[%v].", salvage.TempFileUrl,
                  assist::MakeOsError("remove", salvage.TempFileUrl, errno));
  }
  const bool gone =
      !salvage.namesUpload() || (abortUpload && abortUpload(salvage.Bucket, salvage.Key, salvage.UploadId));
  const std::string why = load.status == CheckpointLoad::Status::Empty ? "it is empty" : load.err.Text();
  out.err = setAside(path, out.setAsidePath);
  if (out.err.ok()) {
    out.setAside = true;
    assist::doLog(assist::Level::WARN,
                  "Checkpoint file [%s] cannot be loaded (%s), moved it to [%s] and start the transfer anew",
                  path, why, out.setAsidePath);
    return out;
  }
  out.setAsidePath.clear();
  // No free name: with nothing named left, the file itself can go.
  if (gone && assist::ErrnoOf(out.err) == EEXIST) {
    out.err = removeCheckpointFile(path);
    if (out.err.ok()) {
      assist::doLog(assist::Level::WARN,
                    "Checkpoint file [%s] cannot be loaded (%s), removed it and start the transfer anew",
                    path, why);
    }
  }
  return out;
}

AbortUploadFn abortOnlyUploadOf(const std::string& bucket, const std::string& key, AbortUploadFn abort) {
  return [bucket, key, abort = std::move(abort)](const std::string& b, const std::string& k,
                                                 const std::string& id) {
    if (b != bucket || k != key) {
      assist::doLog(assist::Level::WARN,
                    "A damaged checkpoint of [%s]-[%s] names the upload [%s] of [%s]-[%s], left for clear",
                    bucket, key, id, b, k);
      return false;
    }
    return abort ? abort(b, k, id) : false;
  };
}

std::string setAsideFrom(const std::string& name) {
  constexpr std::string_view kMark = ".unreadable.";
  const size_t at = name.rfind(kMark);
  if (at == std::string::npos || at == 0) return {};
  const std::string_view number = std::string_view(name).substr(at + kMark.size());
  if (number.empty() || number.size() > 9 || number.front() == '0') return {};
  for (const char c : number) {
    if (c < '0' || c > '9') return {};
  }
  return name.substr(0, at);
}

// ---- Batched writer -------------------------------------------------------

namespace {

bool markPart(UploadFileCheckpoint& r, int number, const std::string& etag) {
  if (number < 1 || static_cast<size_t>(number) > r.UploadParts.size()) return false;
  UploadPart& part = r.UploadParts[number - 1];
  part.IsCompleted = true;
  part.ETag = etag;
  return true;
}
bool markPart(CopyObjectCheckpoint& r, int number, const std::string& etag) {
  if (number < 1 || static_cast<size_t>(number) > r.CopyParts.size()) return false;
  CopyPart& part = r.CopyParts[number - 1];
  part.IsCompleted = true;
  part.ETag = etag;
  return true;
}
bool markPart(DownloadFileCheckpoint& r, int number, const std::string&) {
  if (number < 1 || static_cast<size_t>(number) > r.DownloadParts.size()) return false;
  r.DownloadParts[number - 1].IsCompleted = true;
  return true;
}

}  // namespace

template <class Record>
CheckpointWriter<Record>::CheckpointWriter(std::string path, Record record, CheckpointFlushPolicy policy)
    : path_(std::move(path)),
      policy_(policy),
      record_(std::move(record)),
      lastWrite_(std::chrono::steady_clock::now()) {}

template <class Record>
Error CheckpointWriter<Record>::MarkPartDone(int partNumber, const std::string& etag) {
  // A done part of an upload or copy is completed by its ETag; without one
  // the file would not load again.
  if (!std::is_same_v<Record, DownloadFileCheckpoint> && etag.empty()) {
    return Error::New(assist::Sprintf("part %d of %s is done without an ETag", partNumber, path_));
  }
  uint64_t version = 0;
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!markPart(record_, partNumber, etag)) {
      return Error::New(assist::Sprintf("part %d is not in the checkpoint of %s", partNumber, path_));
    }
    ++version_;
    ++pending_;
    const auto now = std::chrono::steady_clock::now();
    if (pending_ < policy_.everyParts && now - lastWrite_ < policy_.everyMillis) {
      if (!timer_.joinable()) {
        try {
          timer_ = std::thread([this] { timedWrites(); });
        } catch (const std::system_error& e) {
          // Without the thread the marks still go with the next batch.
          assist::doLog(assist::Level::WARN, "Start the checkpoint timer of [%s] failed, %s", path_,
                        e.what());
        }
      } else if (pending_ == 1) {
        wake_.notify_one();
      }
      return {};
    }
    pending_ = 0;
    lastWrite_ = now;
    version = version_;
    text = encodeCheckpoint(record_);
  }
  return writeIfNewer(version, text);
}

template <class Record>
CheckpointWriter<Record>::~CheckpointWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (timer_.joinable()) timer_.join();
}

template <class Record>
void CheckpointWriter<Record>::timedWrites() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (pending_ == 0) {
      wake_.wait(lock);
      continue;
    }
    const auto due = lastWrite_ + policy_.everyMillis;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    pending_ = 0;
    lastWrite_ = std::chrono::steady_clock::now();
    const uint64_t version = version_;
    const std::string text = encodeCheckpoint(record_);
    lock.unlock();
    // A failure is retried by the next write, and the final Flush reports it.
    if (Error err = writeIfNewer(version, text)) {
      assist::doLog(assist::Level::WARN, "Write checkpoint file [%s] failed, %s", path_, err.Text());
    }
    lock.lock();
  }
}

template <class Record>
Error CheckpointWriter<Record>::Flush() {
  uint64_t version = 0;
  std::string text;
  {
    std::lock_guard lock(mu_);
    pending_ = 0;
    lastWrite_ = std::chrono::steady_clock::now();
    version = version_;
    text = encodeCheckpoint(record_);
  }
  return writeIfNewer(version, text);
}

template <class Record>
Error CheckpointWriter<Record>::writeIfNewer(uint64_t version, const std::string& text) {
  std::lock_guard lock(writeMu_);
  // A later version already on disk holds every mark of this one.
  if (version <= writtenVersion_ && writes_ > 0) return {};
  if (Error err = writeCheckpoint(path_, text)) return err;
  writtenVersion_ = version;
  ++writes_;
  return {};
}

template <class Record>
Record CheckpointWriter<Record>::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

template <class Record>
int64_t CheckpointWriter<Record>::writes() const {
  return writes_.load();
}

template class CheckpointWriter<UploadFileCheckpoint>;
template class CheckpointWriter<DownloadFileCheckpoint>;
template class CheckpointWriter<CopyObjectCheckpoint>;

}  // namespace command
