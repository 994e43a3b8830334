#include "zek/pager.h"

#include "assist/gofmt.h"

namespace zek {

using assist::Error;
using assist::Result;

namespace {

// Whether the pair marker `next` lies past `sent`: a later key, or the same
// key with another second half. A key alone already stands after every
// entry of that key, so nothing of the same key follows it. Of one key the
// service orders versions and uploads in its own way: only "not the same"
// can be checked there.
bool advances(const KeyPairMarker& next, const KeyPairMarker& sent) {
  if (next.key.empty()) return false;
  if (next.key != sent.key) return next.key > sent.key;
  return !sent.second.empty() && next.second != sent.second;
}

// The later of a last entry and a last common prefix; a prefix carries no
// second half.
KeyPairMarker laterOf(KeyPairMarker entry, const std::vector<std::string>& prefixes) {
  if (!prefixes.empty() && prefixes.back() > entry.key) return {prefixes.back(), ""};
  return entry;
}

Error stuck(const std::string& what, const std::string& bucket, const KeyPairMarker& next,
            const KeyPairMarker& sent) {
  return Error::New(assist::Sprintf(
      "List %s in the bucket [%s] returned a truncated page whose next markers [%s] [%s] do not advance past "
      "markers [%s] [%s]",
      what, bucket, next.key, next.second, sent.key, sent.second));
}

Error notUnder(const std::string& key, const std::string& prefix) {
  return Error::New(
      assist::Sprintf("The key [%s] is not under the prefix [%s] that was listed, refused", key, prefix));
}

}  // namespace

Error CheckListedKey(const std::string& key, const std::string& prefix) {
  if (key.starts_with(prefix)) return Error();
  return notUnder(key, prefix);
}

Error CheckListedFolder(const std::string& folder, const std::string& prefix) {
  if (folder.size() > prefix.size() && folder.starts_with(prefix)) return Error();
  return notUnder(folder, prefix);
}

Result<std::string> NextObjectsMarker(const ListObjectsOutput& page, const std::string& sentMarker) {
  std::string next = page.NextMarker;
  if (next.empty()) {
    if (!page.Contents.empty()) next = page.Contents.back().Key;
    if (!page.CommonPrefixes.empty() && page.CommonPrefixes.back() > next) next = page.CommonPrefixes.back();
  }
  if (next.empty() || next <= sentMarker) {
    return Error::New(
        assist::Sprintf("List objects in the bucket [%s] returned a truncated page whose next marker [%s] "
                        "does not advance past marker [%s]",
                        page.Name, next, sentMarker));
  }
  return next;
}

Result<KeyPairMarker> NextVersionsMarker(const ListVersionsOutput& page, const KeyPairMarker& sent) {
  KeyPairMarker next{page.NextKeyMarker, page.NextVersionIdMarker};
  if (next.key.empty()) {
    // The versions and delete markers of a page come in key order, the
    // versions of one key newest first; the document's last entry is the
    // later key, or of one key the older entry.
    KeyPairMarker last;
    assist::TimePoint lastTime{};
    auto consider = [&](const std::string& key, const std::string& versionId, assist::TimePoint modified) {
      if (key > last.key || (key == last.key && modified < lastTime)) {
        last = {key, versionId};
        lastTime = modified;
      }
    };
    for (const auto& v : page.Versions) consider(v.Key, v.VersionId, v.LastModified);
    for (const auto& m : page.DeleteMarkers) consider(m.Key, m.VersionId, m.LastModified);
    next = laterOf(last, page.CommonPrefixes);
  }
  if (!advances(next, sent)) return stuck("versioning objects", page.Name, next, sent);
  return next;
}

Result<KeyPairMarker> NextUploadsMarker(const ListMultipartUploadsOutput& page, const KeyPairMarker& sent) {
  KeyPairMarker next{page.NextKeyMarker, page.NextUploadIdMarker};
  if (next.key.empty()) {
    KeyPairMarker last;
    if (!page.Uploads.empty()) last = {page.Uploads.back().Key, page.Uploads.back().UploadId};
    next = laterOf(last, page.CommonPrefixes);
  }
  if (!advances(next, sent)) return stuck("multipart uploads", page.Bucket, next, sent);
  return next;
}

}  // namespace zek
