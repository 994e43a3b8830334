// Pieces shared by the files that implement Service: the per-request context
// and the helpers more than one group of handlers uses.
#pragma once

#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <string>

#include "service.h"

namespace zekemu {

inline constexpr int64_t kMaxXmlBody = 8 << 20;
inline constexpr const char* kXmlns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
inline constexpr const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Quote(const std::string& etag);
std::string Unquote(std::string s);
// Element text: quotes stay literal, markup and carriage returns escaped.
std::string Element(const std::string& name, const std::string& value);
// Storage class names: the native ones map onto the S3 ones.
std::optional<std::string> NormaliseStorageClass(const std::string& value);
std::string NativeStorageClass(const std::string& s3);
bool ValidCannedAcl(const std::string& acl);
Err Malformed();
std::string ChildText(const pugi::xml_node& node, const char* name);
// An ACL document without an element of the service's own.
bool StandardAcl(const pugi::xml_node& root);

// Listings (service_bucket.cpp).
bool ReadMaxKeys(const std::string* v, int* out);
std::string KeyText(const std::string& key, bool url);

// Copy sources (service_object.cpp).
struct CopySource {
  std::string bucket, key, versionId;
};
bool ParseCopySource(const std::string& raw, CopySource* out);
Err AboutSource(Err e, const CopySource& src);
// The object's bytes [offset, offset + length) as ranges of its data files,
// opened (the object may be made of several); false, with nothing left open,
// when a file is missing.
bool OpenData(const Store& store, const ObjectMeta& m, int64_t offset, int64_t length,
              std::vector<FileSpan>* spans);
// Copies the bytes of `spans` into the new file `to`, with their MD5.
bool CopyData(const std::vector<FileSpan>& spans, const std::string& to, std::string* md5Raw);
// Gives each file of `sources` the name of its place in `dests`: a second
// name (data and part files never change, so that is a copy), or a copy of
// the file where the file system has no second names. False, with none of
// `dests` left, when one fails.
bool SecondNames(const std::vector<std::string>& sources, const std::vector<std::string>& dests);
void RemoveFiles(const std::vector<std::string>& paths);
Err CopyConditions(const std::function<std::string(const std::string&)>& header, const ObjectMeta& src);

struct Service::Ctx {
  Ctx(Conn* c, Request& r, BodyReader& b) : conn(c), req(r), body(b) {}
  Conn* conn;
  Request& req;
  BodyReader& body;
  Response resp;
  ResponseFaults rfaults;
  std::optional<Rule> rule;
  std::string bucket, key;
  bool virtualHost = false;
  std::string pfx = "x-amz-";  // the family of the reply headers
  bool native = false;
  bool plain = false;  // a mainstream S3-style server: no x-zek- headers are known
  AuthResult auth;
  std::string requestId;
  JournalEntry entry;
  bool head = false;
  int64_t deletedKeys = 0;  // keys of a batch delete, each held for the per-key service time

  // A request header under either family prefix (the request's own first).
  std::string H(const std::string& name) const {
    std::string v = req.Header((native ? "x-zek-" : "x-amz-") + name);
    if (v.empty() && !plain) v = req.Header((native ? "x-amz-" : "x-zek-") + name);
    return v;
  }
  bool HasH(const std::string& name) const {
    return req.HasHeader("x-amz-" + name) || (!plain && req.HasHeader("x-zek-" + name));
  }
  const std::string* Q(std::string_view name) const { return req.Query(name); }
  std::string QV(std::string_view name) const {
    const std::string* v = req.Query(name);
    return v ? *v : "";
  }
  void Xml(std::string body) {
    resp.Set("Content-Type", "application/xml");
    resp.body = kXmlDecl + body;
  }
};

}  // namespace zekemu
