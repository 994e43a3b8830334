// The XML codec of checkpoint records: encoding, the strict decoder and
// the salvage of a damaged text.
#include "engine/checkpoint_codec.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <pugixml.hpp>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "assist/gofmt.h"
#include "assist/text.h"

namespace engine {

using assist::Error;

namespace {

// The ending of the temporary files of ranged downloads.
constexpr std::string_view kTempSuffix = ".zek.temp";

// ---- Writing --------------------------------------------------------------

// Character data with the standard escapes; quotes and the white space that
// a parser would fold become references, other control bytes too, so every
// byte comes back as it was written.
void appendEscaped(std::string& out, std::string_view text) {
  // The value `a"b` followed by a newline comes out as `a&#34;b&#xA;`.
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
        // Where char is signed, the bytes of UTF-8 text above 0x7f are negative and would compare
        // as less than 0x20; the cast lets them pass unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // The longest reference is "&#x7F;", six characters and the terminator, so eight bytes
          // are enough.
          char ref[8];
          std::snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += ref;
        } else {
          out += c;
        }
    }
  }
}

// Keeps no stack of open elements: callers must close each tag themselves, in reverse order. Only
// values are escaped, so element names must be plain literals.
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
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

void writeKnownUploads(XmlOut& x, const std::vector<std::string>& ids) {
  // No wrapper is written for an empty list; listItems reads a missing one as empty.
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

// Strips the four white space characters of XML and returns a view into the argument, so the
// string behind it must stay alive while the result is used.
std::string_view trimSpace(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The text of an element: only character data, no child elements.
Error textOf(const pugi::xml_node& node, std::string& out) {
  out.clear();
  // Text may come in several nodes: "a<![CDATA[b]]>c" has three, joined here to "abc". A child
  // element is refused, as its content would otherwise be lost without notice.
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      return decodeError(std::string("element ") + node.name() + " holds an element");
    }
  }
  return {};
}

// `out` is set only on success. "12x" fails because parsing stops before the end, and
// 9223372036854775808 because it does not fit in 64 bits.
Error parseInt(const pugi::xml_node& node, int64_t& out) {
  std::string raw;
  if (Error err = textOf(node, raw)) return err;
  const std::string_view s = trimSpace(raw);
  int64_t value = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is skipped by hand:
  // "+5" reads as 5.
  if (!s.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (s.empty() || ec != std::errc() || ptr != end) {
    return decodeError(assist::Sprintf("%s is not a 64-bit number: %q", node.name(), raw));
  }
  out = value;
  return {};
}

// Unlike parseInt this takes no sign at all: std::from_chars refuses both "-1" and "+1" for an
// unsigned type.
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

// The encoder writes only "true" and "false"; the other listed spellings are accepted too.
// Anything else, such as "yes" or an empty element, is an error.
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
  // A pugi node is only a handle into its document, so the document must outlive this object;
  // decodeAny holds it for the whole decoding.
  explicit Fields(const pugi::xml_node& parent) : parent_(parent) {}

  // The only child named `name`, or an empty node when there is none.
  Error one(const char* name, pugi::xml_node& out) const {
    // Emptied first, because the loop takes a filled `out` as the sign that the name was already
    // seen. The loop goes on after a match just to find a second one.
    out = pugi::xml_node();
    for (const auto& child : parent_.children(name)) {
      if (out) return decodeError(assist::Sprintf("%s appears twice in %s", name, parent_.name()));
      out = child;
    }
    return {};
  }
  // A missing element is no error here and leaves `out` as it was; the other typed readers do the
  // same. A caller that needs the element must start from a value that its later check refuses, as
  // readPartNumber does with 0.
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
  // Tells presence only; a repeated element is caught when the value is read through one().
  bool has(const char* name) const { return static_cast<bool>(parent_.child(name)); }
  Error boolean(const char* name, bool& out) const {
    pugi::xml_node node;
    if (Error err = one(name, node)) return err;
    return node ? parseBool(node, out) : Error();
  }

 private:
  pugi::xml_node parent_;
};

// Returns from the enclosing function at the first error. The do-while makes it a single
// statement, so it also works as the body of an unbraced `if` or `for`.
#define ZEK_TRY(expr)                     \
  do {                                    \
    if (Error err_ = (expr)) return err_; \
  } while (0)

Error readPartNumber(const Fields& f, int& out) {
  // Starting at 0 makes a part without a PartNumber fail the range test.
  int64_t number = 0;
  ZEK_TRY(f.number("PartNumber", number));
  // Tested in 64 bits before the cast, so a number too large for int is refused, not wrapped into
  // some valid-looking part.
  if (number < 1 || number > std::numeric_limits<int>::max()) {
    return decodeError(assist::Sprintf("part number %d out of range", number));
  }
  out = static_cast<int>(number);
  return {};
}

Error readObjectInfo(const Fields& root, ObjectInfo& info) {
  pugi::xml_node node;
  ZEK_TRY(root.one("ObjectInfo", node));
  // Without the element, `info` keeps the values it came with; the size among them is still
  // checked against the parts by checkRanges.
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
  // A nanosecond field is the part below a full second, so 999999999 is the largest value
  // accepted.
  if (value < 0 || value >= 1000000000)
    return decodeError(assist::Sprintf("%s %d out of range", name, value));
  return {};
}

// Tells two valid forms apart by counting the exact fields: none gives Exact false, all of them
// give Exact true, and anything between is damage.
Error readFileInfo(const Fields& f, FileInfo& info) {
  ZEK_TRY(f.number("LastModified", info.LastModified));
  ZEK_TRY(f.number("Size", info.Size));
  int present = 0;
  for (const char* name : kExactFileFields) present += f.has(name) ? 1 : 0;
  if (present == 0) {
    info.Exact = false;
    return {};
  }
  // With one field lost, the state would otherwise be taken as exact while holding a leftover
  // value in its place.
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
  // Set last, after each of the exact fields was read and both nanosecond values passed their
  // check.
  info.Exact = true;
  return {};
}

// The list wrapper `listName` with its items `itemName`, in document order.
Error listItems(const Fields& root, const char* listName, const char* itemName,
                std::vector<pugi::xml_node>& out) {
  // A missing wrapper gives an empty list, not an error; for the parts, checkRanges then accepts
  // it only with size 0. Children with other names are skipped.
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
  // Compares with the upload id, so it must run after the caller has decoded UploadId.
  std::vector<pugi::xml_node> items;
  ZEK_TRY(listItems(root, "KnownUploads", "KnownUpload", items));
  if (!items.empty() && !uploadId.empty()) return decodeError("known uploads beside an upload id");
  out.assign(items.size(), std::string());
  for (size_t i = 0; i < items.size(); ++i) ZEK_TRY(textOf(items[i], out[i]));
  return {};
}

// Parts must be numbered 1..n in order.
Error checkNumber(int got, size_t index) {
  // The index counts from 0, so the first item must carry number 1. Swapped, missing and repeated
  // parts all fail here, and markPart relies on this order to find a part by its number.
  if (static_cast<size_t>(got) != index + 1) {
    return decodeError(
        assist::Sprintf("part %d found where part %d belongs", got, static_cast<int64_t>(index + 1)));
  }
  return {};
}

// Byte ranges [start, end] must tile [0, size) exactly.
Error checkRanges(const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t size, int64_t maxParts,
                  int64_t maxPartSize) {
  // With size 10 the ranges [0, 3] and [4, 9] move `next` from 0 to 4 to 10 and pass. With [0, 3]
  // and [5, 9] the second part fails, as it does not start at 4. An empty list passes only for
  // size 0.
  if (size < 0) return decodeError(assist::Sprintf("negative size %d", size));
  if (static_cast<int64_t>(ranges.size()) > maxParts) {
    return decodeError(
        assist::Sprintf("%d parts, more than %d", static_cast<int64_t>(ranges.size()), maxParts));
  }
  int64_t next = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    // One comparison refuses gaps, overlaps and negative starts, since the first part must start
    // at 0 and each other one right after its predecessor.
    if (start != next) {
      return decodeError(
          assist::Sprintf("part %d starts at %d, expected %d", static_cast<int64_t>(i + 1), start, next));
    }
    // Keeping `end` below `size` also keeps the additions below from overflowing.
    if (end < start || end >= size) {
      return decodeError(assist::Sprintf("part %d ends at %d, outside [%d, %d)", static_cast<int64_t>(i + 1),
                                         end, start, size));
    }
    // A limit of 0 means none; the download decoder passes that.
    if (maxPartSize > 0 && end - start + 1 > maxPartSize) {
      return decodeError(
          assist::Sprintf("part %d is larger than %d bytes", static_cast<int64_t>(i + 1), maxPartSize));
    }
    next = end + 1;
  }
  // Catches a list cut off at its tail, which the loop alone would accept.
  if (next != size) return decodeError(assist::Sprintf("parts cover %d of %d bytes", next, size));
  return {};
}

// Shared by upload and copy parts. The number is checked before the ETag is read, so later
// messages can name the part by it.
Error decodePartEtag(const Fields& f, size_t index, PartEtag& part) {
  ZEK_TRY(readPartNumber(f, part.PartNumber));
  ZEK_TRY(checkNumber(part.PartNumber, index));
  ZEK_TRY(f.text("ETag", part.ETag));
  return {};
}

Error checkCompletedEtag(const PartEtag& part, bool completed) {
  // The same rule that MarkPartDone keeps when it marks a part. An unfinished part may have an
  // empty ETag.
  if (completed && part.ETag.empty()) {
    return decodeError(assist::Sprintf("part %d is completed without an ETag", part.PartNumber));
  }
  return {};
}

// Decodes field by field and may leave `r` half filled on an error; decodeAny therefore passes a
// copy. Upload parts are stored as offset and size and turned into inclusive ranges for the common
// check.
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
  // The part list starts fresh, while other missing elements keep the caller's values, so no part
  // of an earlier record can show through.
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
    // The size is tested first, so the subtraction cannot overflow, and the subtraction in turn
    // shows whether offset plus size would.
    if (part.PartSize <= 0 || part.Offset < 0 ||
        part.Offset > std::numeric_limits<int64_t>::max() - part.PartSize) {
      return decodeError(
          assist::Sprintf("part %d has offset %d and size %d", part.PartNumber, part.Offset, part.PartSize));
    }
    // Offset 100 with size 50 becomes the inclusive range [100, 149].
    ranges.emplace_back(part.Offset, part.Offset + part.PartSize - 1);
  }
  ZEK_TRY(readKnownUploads(root, r.UploadId, r.KnownUploadIds));
  // Comes after all parts are read, because the tiling can only be judged against the whole list
  // and the recorded file size.
  return checkRanges(ranges, r.FileInfo.Size, kMaxUploadParts, kMaxPartSize);
}

// Download parts carry no ETag and no upload id, so only numbering, ranges and the two recorded
// sizes are checked.
Error decode(const pugi::xml_node& node, DownloadFileCheckpoint& r) {
  const Fields root(node);
  ZEK_TRY(root.text("Bucket", r.Bucket));
  ZEK_TRY(root.text("Key", r.Key));
  ZEK_TRY(root.text("VersionId", r.VersionId));
  ZEK_TRY(root.text("FileUrl", r.FileUrl));
  ZEK_TRY(readObjectInfo(root, r.ObjectInfo));
  pugi::xml_node replied;
  ZEK_TRY(root.one("RepliedInfo", replied));
  // The encoder leaves this element out when it is empty, so its absence is normal.
  if (replied) {
    const Fields f(replied);
    ZEK_TRY(f.number("LastModified", r.RepliedInfo.LastModified));
    ZEK_TRY(f.text("ETag", r.RepliedInfo.ETag));
  }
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
    // Stored unchecked; checkRanges refuses negative, reversed or overlapping values afterwards.
    ranges.emplace_back(part.RangeStart, part.RangeEnd);
  }
  // The object size is what the parts are checked against, so a different temporary file size
  // would contradict the same plan.
  if (r.TempFileInfo.Size != r.ObjectInfo.Size) {
    return decodeError(assist::Sprintf("temporary file size %d differs from object size %d",
                                       r.TempFileInfo.Size, r.ObjectInfo.Size));
  }
  return checkRanges(ranges, r.ObjectInfo.Size, kMaxDownloadParts, 0);
}

// Mixes the other two forms: ranges with inclusive ends as in a download, and ETags, an upload id
// and known uploads as in an upload.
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

// Declared without a general body, so a record type that lacks its own specialization does not
// build.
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

template <class Record>
Error decodeAny(const std::string& raw, Record& record) {
  // Owns every node used below. The white space flag keeps blank text when it is the sole child of
  // its element, so a key of a single space survives, while line breaks between elements make no
  // nodes.
  pugi::xml_document doc;
  // Entity and character references are expanded; no DTD is ever read.
  const pugi::xml_parse_result parsed = doc.load_buffer(
      raw.data(), raw.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!parsed) return decodeError(parsed.description());
  pugi::xml_node root;
  int elements = 0;
  // Counts all top-level elements, so a file with a second record behind the first is refused
  // instead of one of them being picked.
  for (const auto& child : doc.children()) {
    if (child.type() == pugi::node_element) {
      root = child;
      ++elements;
    }
  }
  if (elements != 1) return decodeError("not one root element");
  // Keeps a valid checkpoint of another kind from being read as this one, with most of its
  // elements ignored as unknown.
  if (std::string_view(root.name()) != rootName<Record>()) {
    return decodeError(assist::Sprintf("root element %s, expected %s", root.name(), rootName<Record>()));
  }
  Record decoded = record;  // missing elements keep the record's values
  if (Error err = decode(root, decoded)) return err;
  // The caller's record is replaced only after every check has passed.
  record = std::move(decoded);
  return {};
}

// The text of the first element `name` in a possibly torn or damaged
// document, unescaped; empty when there is none.
std::string salvageText(const std::string& raw, const std::string& name) {
  // From the torn text "<Bucket>b1</Bucket><Key>a" this gives "b1" for Bucket and nothing for Key,
  // whose end tag is missing. The brackets in the search keep "Bucket" from matching inside
  // "SourceBucket".
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const size_t start = raw.find(open);
  if (start == std::string::npos) return {};
  const size_t from = start + open.size();
  const size_t end = raw.find(close, from);
  if (end == std::string::npos) return {};
  const std::string fragment = raw.substr(from, end - from);
  // Values are written with "<" escaped, so a bare one means that another tag lies between and the
  // end tag found may belong to a later element.
  if (fragment.find('<') != std::string::npos) return {};
  pugi::xml_document doc;
  // The small wrapper document lets the parser expand the references: "a&amp;b" comes back as
  // "a&b".
  const std::string wrapped = "<v>" + fragment + "</v>";
  if (!doc.load_buffer(wrapped.data(), wrapped.size(), pugi::parse_default)) return {};
  return doc.child("v").text().get();
}

}  // namespace

// The element names must match those that the decoder asks for: a misspelt one would be ignored as
// unknown on reading, and its field would keep the old value.
std::string encodeCheckpoint(const UploadFileCheckpoint& r) {
  XmlOut x;
  x.openTag("UploadFileCheckpoint");
  x.text("Bucket", r.Bucket);
  x.text("Key", r.Key);
  x.text("FileUrl", r.FileUrl);
  // Left out when empty, the state in which the record may carry known uploads instead; the
  // decoder refuses the two together.
  if (!r.UploadId.empty()) x.text("UploadId", r.UploadId);
  x.openTag("FileInfo");
  x.number("LastModified", r.FileInfo.LastModified);
  x.number("Size", r.FileInfo.Size);
  // Written all together or not at all, as readFileInfo demands.
  if (r.FileInfo.Exact) {
    x.number("LastModifiedNanos", r.FileInfo.LastModifiedNanos);
    // Device and inode are unsigned 64-bit values. Passed through number(), which takes int64_t, a
    // large one would come out negative and parseUint would refuse it.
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
    // Written even when empty, which the decoder accepts as long as the part is not completed.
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
  // Each half is written only when it is known, so a reply with an ETag but no time gives an
  // element with the ETag alone.
  if (!r.RepliedInfo.empty()) {
    x.openTag("RepliedInfo");
    if (r.RepliedInfo.LastModified != 0) x.number("LastModified", r.RepliedInfo.LastModified);
    if (!r.RepliedInfo.ETag.empty()) x.text("ETag", r.RepliedInfo.ETag);
    x.closeTag("RepliedInfo");
  }
  x.openTag("TempFileInfo");
  x.text("TempFileUrl", r.TempFileInfo.TempFileUrl);
  // Must equal the object size written above, or the decoder refuses the file.
  x.number("Size", r.TempFileInfo.Size);
  x.closeTag("TempFileInfo");
  x.openTag("DownloadParts");
  for (const DownloadPart& part : r.DownloadParts) {
    x.openTag("DownloadPart");
    x.number("PartNumber", part.PartNumber);
    x.number("RangeStart", part.RangeStart);
    // The end is inclusive: a first part of 100 bytes has the range 0 to 99.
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
  // The size in here is the one that the copy ranges must tile when the file is loaded again.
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

Error decodeCheckpoint(const std::string& text, UploadFileCheckpoint& record) {
  return decodeAny(text, record);
}
Error decodeCheckpoint(const std::string& text, DownloadFileCheckpoint& record) {
  return decodeAny(text, record);
}
Error decodeCheckpoint(const std::string& text, CopyObjectCheckpoint& record) {
  return decodeAny(text, record);
}

CheckpointSalvage salvageCheckpoint(const std::string& raw) {
  CheckpointSalvage s;
  // A copy's multipart upload belongs to the destination, so those names are tried first; upload
  // and download records have only the plain ones. The source names of a copy are not consulted.
  s.Bucket = salvageText(raw, "DestinationBucket");
  if (s.Bucket.empty()) s.Bucket = salvageText(raw, "Bucket");
  s.Key = salvageText(raw, "DestinationKey");
  if (s.Key.empty()) s.Key = salvageText(raw, "Key");
  s.UploadId = salvageText(raw, "UploadId");
  // Only a name of our own temporary files: a damaged file must not lead
  // the caller to delete anything else.
  s.TempFileUrl = salvageText(raw, "TempFileUrl");
  const std::string suffix(kTempSuffix);
  // "/d/a.zek.temp" is kept. "/d/a.txt", a bare ".zek.temp" and "/d/.zek.temp" are cleared, the
  // last two because no file name stands before the ending.
  if (s.TempFileUrl.size() <= suffix.size() || !s.TempFileUrl.ends_with(suffix) ||
      s.TempFileUrl.ends_with("/" + suffix)) {
    s.TempFileUrl.clear();
  }
  return s;
}

// Lets the reader of the file report its size limit with the same "damaged" wording as the
// decoder.
Error checkpointDecodeError(const std::string& what) {
  return decodeError(what);
}

}  // namespace engine
