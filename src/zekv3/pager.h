// Paging through the listings of the v3 line: objects, object versions and
// multipart uploads, through the one pager of the client lines (zek/pager.h)
// and its rule for a truncated page that names no next marker.
//
//   zekv3::ObjectPager pager({client, {zekv3::WithReqPaymentHeader(payer)}}, input);
//   while (!pager.done()) {
//     auto page = pager.Next();
//     if (!page.ok()) return page.error();
//     ...
//   }
#pragma once

#include <string>
#include <vector>

#include "zek/pager.h"
#include "zekv3/client.h"
#include "zekv3/model.h"

namespace zekv3 {

// A v3 client with the header options that go with every page request (the
// requester-pays header).
struct ListingClient {
  ZekClient client;
  std::vector<extensionHeaders> extensions;
};

struct ObjectsPaging {
  using Client = ListingClient;
  using Input = ListObjectsInput;
  using Output = ListObjectsOutput;
  using Marker = std::string;
  static assist::Result<Output> List(const Client& c, const Input& input) {
    return c.client.ListObjects(input, c.extensions);
  }
  static Marker Get(const Input& input) { return input.Marker; }
  static void Set(Input& input, const Marker& marker) { input.Marker = marker; }
  static assist::Result<Marker> Next(const Output& page, const Marker& sent) {
    return zek::NextObjectsMarker(page, sent);
  }
};

struct VersionsPaging {
  using Client = ListingClient;
  using Input = ListVersionsInput;
  using Output = ListVersionsOutput;
  using Marker = zek::KeyPairMarker;
  static assist::Result<Output> List(const Client& c, const Input& input) {
    return c.client.ListVersions(input, c.extensions);
  }
  static Marker Get(const Input& input) { return {input.KeyMarker, input.VersionIdMarker}; }
  static void Set(Input& input, const Marker& marker) {
    input.KeyMarker = marker.key;
    input.VersionIdMarker = marker.second;
  }
  static assist::Result<Marker> Next(const Output& page, const Marker& sent) {
    return zek::NextVersionsMarker(page, sent);
  }
};

struct UploadsPaging {
  using Client = ListingClient;
  using Input = ListMultipartUploadsInput;
  using Output = ListMultipartUploadsOutput;
  using Marker = zek::KeyPairMarker;
  static assist::Result<Output> List(const Client& c, const Input& input) {
    return c.client.ListMultipartUploads(input, c.extensions);
  }
  static Marker Get(const Input& input) { return {input.KeyMarker, input.UploadIdMarker}; }
  static void Set(Input& input, const Marker& marker) {
    input.KeyMarker = marker.key;
    input.UploadIdMarker = marker.second;
  }
  static assist::Result<Marker> Next(const Output& page, const Marker& sent) {
    return zek::NextUploadsMarker(page, sent);
  }
};

using ObjectPager = zek::Pager<ObjectsPaging>;
using VersionPager = zek::Pager<VersionsPaging>;
using UploadPager = zek::Pager<UploadsPaging>;

}  // namespace zekv3
