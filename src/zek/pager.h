// Paging through the listings of the v2 line: objects, object versions and
// multipart uploads.
//
// A truncated page names where the next one starts (NextMarker, or the
// NextKeyMarker / NextVersionIdMarker and NextKeyMarker / NextUploadIdMarker
// pairs). Public servers send NextMarker only when a delimiter was given, so
// a page without it continues from the later of its last entry and its last
// common prefix. A marker that would not move past the one just sent is an
// error: the walk would otherwise start over or repeat a page forever.
//
//   zek::ObjectPager pager(client, input);  // input.Marker: where to start
//   while (!pager.done()) {
//     auto page = pager.Next();
//     if (!page.ok()) return page.error();
//     for (const auto& content : page->Contents) ...
//   }
#pragma once

#include <string>

#include "zek/client.h"
#include "zek/model.h"

namespace zek {

// A listing names what lies under the prefix it was asked for. A walk that
// acts on listed entries refuses any other entry as a failed item of its
// run and sends nothing for it: a server or another writer could otherwise
// steer a download, copy, move or deletion to any key.
//
// Empty when `key` begins with `prefix`; else the refusal to book.
assist::Error CheckListedKey(const std::string& key, const std::string& prefix);
// The same for a common prefix, which must lie strictly under `prefix`: a
// folder walk that listed it again would never end.
assist::Error CheckListedFolder(const std::string& folder, const std::string& prefix);

// The marker of the object page after `page`, which was asked for with
// `sentMarker`.
assist::Result<std::string> NextObjectsMarker(const ListObjectsOutput& page, const std::string& sentMarker);

// A key marker with its second half (a version id or an upload id).
struct KeyPairMarker {
  std::string key;
  std::string second;
  bool operator==(const KeyPairMarker&) const = default;
};

// The markers of the versions page after `page`. Without NextKeyMarker the
// walk goes on after the page's last version or delete marker, or after its
// last common prefix when that is later.
assist::Result<KeyPairMarker> NextVersionsMarker(const ListVersionsOutput& page, const KeyPairMarker& sent);

// The markers of the uploads page after `page`, alike.
assist::Result<KeyPairMarker> NextUploadsMarker(const ListMultipartUploadsOutput& page,
                                                const KeyPairMarker& sent);

// What a pager needs of one listing: its operation and its markers.
struct ObjectsPaging {
  using Client = ZekClient;
  using Input = ListObjectsInput;
  using Output = ListObjectsOutput;
  using Marker = std::string;
  static assist::Result<Output> List(const ZekClient& client, const Input& input) {
    return client.ListObjects(input);
  }
  static Marker Get(const Input& input) { return input.Marker; }
  static void Set(Input& input, const Marker& marker) { input.Marker = marker; }
  static assist::Result<Marker> Next(const Output& page, const Marker& sent) {
    return NextObjectsMarker(page, sent);
  }
};

// A listing whose marker is a key with a second half (a version id, an
// upload id).
template <class In, class Out, std::string In::*Second,
          assist::Result<Out> (ZekClient::*ListFn)(const In&) const,
          assist::Result<KeyPairMarker> (*NextFn)(const Out&, const KeyPairMarker&)>
struct KeyPairPaging {
  using Client = ZekClient;
  using Input = In;
  using Output = Out;
  using Marker = KeyPairMarker;
  static assist::Result<Output> List(const ZekClient& client, const Input& input) {
    return (client.*ListFn)(input);
  }
  static Marker Get(const Input& input) { return {input.KeyMarker, input.*Second}; }
  static void Set(Input& input, const Marker& marker) {
    input.KeyMarker = marker.key;
    input.*Second = marker.second;
  }
  static assist::Result<Marker> Next(const Output& page, const Marker& sent) { return NextFn(page, sent); }
};

using VersionsPaging =
    KeyPairPaging<ListVersionsInput, ListVersionsOutput, &ListVersionsInput::VersionIdMarker,
                  &ZekClient::ListVersions, NextVersionsMarker>;
using UploadsPaging = KeyPairPaging<ListMultipartUploadsInput, ListMultipartUploadsOutput,
                                    &ListMultipartUploadsInput::UploadIdMarker,
                                    &ZekClient::ListMultipartUploads, NextUploadsMarker>;

// Walks one listing page by page. Not for use by two threads at once.
// `Paging::Client` is what its List is called with (a client, or a client
// with per-call options), so that every line walks its listings through
// this one pager.
template <class Paging>
class Pager {
 public:
  Pager(const typename Paging::Client& client, typename Paging::Input input)
      : client_(client), input_(std::move(input)) {}

  // True once the last page was handed out or the walk failed.
  bool done() const { return done_; }
  // The markers the next page will be asked for with.
  typename Paging::Marker marker() const { return Paging::Get(input_); }
  // The request of the next page; a caller may change its page size
  // between pages (never its markers).
  typename Paging::Input& input() { return input_; }
  // The prefix the walk asked for.
  const std::string& prefix() const { return input_.Prefix; }
  // Empty when a listed key lies under that prefix; else its refusal
  // (CheckListedKey).
  assist::Error check(const std::string& key) const { return CheckListedKey(key, input_.Prefix); }
  // True when the last page handed out was truncated but named no marker
  // past the one it was asked with: Next() will return that error.
  bool stuck() const { return static_cast<bool>(pending_); }

  // The next page. A truncated page whose markers do not advance is still
  // handed out; the call after it returns the error. After an error the
  // walk is over.
  assist::Result<typename Paging::Output> Next() {
    if (done_) return assist::Error::New("the listing has no more pages");
    if (pending_) {
      done_ = true;
      return pending_;
    }
    auto page = Paging::List(client_, input_);
    if (!page.ok()) {
      done_ = true;
      return page.error();
    }
    if (!page->IsTruncated) {
      done_ = true;
      return page;
    }
    auto next = Paging::Next(*page, Paging::Get(input_));
    if (next.ok()) {
      Paging::Set(input_, *next);
    } else {
      pending_ = next.error();
    }
    return page;
  }

 private:
  typename Paging::Client client_;
  typename Paging::Input input_;
  bool done_ = false;
  assist::Error pending_;
};

using ObjectPager = Pager<ObjectsPaging>;
using VersionPager = Pager<VersionsPaging>;
using UploadPager = Pager<UploadsPaging>;

}  // namespace zek
