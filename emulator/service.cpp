#include "service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <thread>
#include <vector>

#include "util.h"

namespace zekemu {

using nlohmann::json;

namespace {

constexpr size_t kIoBuffer = 1 << 20;
constexpr int64_t kMaxXmlBody = 8 << 20;
const char* kXmlns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

char* IoBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kIoBuffer]);
  return buf.get();
}

// Copies every part whole to its offset in `out`, several parts at a time,
// each read straight into a shared mapping of a window of `out` (the copy of
// a large object is then bound neither to one core nor to the file's write
// lock, and what is mapped at once stays small); false when a part cannot be
// opened, ends early, or finds no room.
bool JoinParts(const std::vector<Part>& parts, const std::vector<int64_t>& offsets, int64_t total, int out) {
  constexpr int64_t kWindow = 4 << 20;
  if (total == 0) return true;
  if (::ftruncate(out, total) != 0) return false;
  const int64_t page = std::max<int64_t>(::sysconf(_SC_PAGESIZE), 1);
  // Reads part bytes [from, to) of `in` into the object at `at`.
  auto copyWindow = [&](int in, int64_t from, int64_t to, int64_t at) {
    const int64_t mapAt = at - at % page;
    const size_t mapLen = static_cast<size_t>(at + (to - from) - mapAt);
    void* mapped = ::mmap(nullptr, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, out, mapAt);
    if (mapped == MAP_FAILED) return false;
    char* dst = static_cast<char*>(mapped) + (at - mapAt);
    bool ok = true;
    while (from < to) {
      ssize_t n = ::pread(in, dst, static_cast<size_t>(to - from), from);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      from += n;
      dst += n;
    }
    ::munmap(mapped, mapLen);
    return ok;
  };
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    for (size_t i = next++; i < parts.size() && ok.load(); i = next++) {
      const Part& p = parts[i];
      int in = ::open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) {
        ok = false;
        return;
      }
      // The part's room is reserved first: a full disk is then a refusal
      // here, not a fault on a mapped page.
      if (p.size > 0 && ::posix_fallocate(out, offsets[i], p.size) != 0) {
        ::close(in);
        ok = false;
        return;
      }
      for (int64_t from = 0; from < p.size;) {
        const int64_t to = std::min(p.size, from + kWindow);
        if (!copyWindow(in, from, to, offsets[i] + from)) {
          ok = false;
          break;
        }
        from = to;
      }
      ::close(in);
    }
  };
  const size_t threads =
      std::min<size_t>({parts.size(), 8, std::max<size_t>(std::thread::hardware_concurrency(), 1)});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return ok.load();
}

double NowFractional() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Quote(const std::string& etag) {
  return "\"" + etag + "\"";
}
std::string Unquote(std::string s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return ToLower(s);
}

// Element text: quotes stay literal (ETags read better), markup is escaped,
// and so is a carriage return, which an XML reader would otherwise turn into
// a line feed.
std::string Element(const std::string& name, const std::string& value) {
  std::string text;
  text.reserve(value.size());
  // Whatever a key holds, the document stays well-formed UTF-8.
  for (char ch : Utf8Text(value)) {
    if (ch == '&')
      text += "&amp;";
    else if (ch == '<')
      text += "&lt;";
    else if (ch == '>')
      text += "&gt;";
    else if (ch == '\r')
      text += "&#13;";
    else
      text.push_back(ch);
  }
  return "<" + name + ">" + text + "</" + name + ">";
}

bool ValidBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '.' || c == '-'))
      return false;
  auto alnum = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
  };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  if (name.find("..") != std::string::npos) return false;
  return true;
}

// Storage class names: the native ones map onto the S3 ones.
std::optional<std::string> NormaliseStorageClass(const std::string& value) {
  std::string v = Trim(value);
  if (v == "STANDARD" || v == "STANDARD_IA" || v == "GLACIER") return v;
  if (v == "WARM") return std::string("STANDARD_IA");
  if (v == "COLD") return std::string("GLACIER");
  if (v == "DEEP_ARCHIVE") return v;
  return std::nullopt;
}

std::string NativeStorageClass(const std::string& s3) {
  if (s3 == "STANDARD_IA") return "WARM";
  if (s3 == "GLACIER") return "COLD";
  return s3;
}

bool ValidCannedAcl(const std::string& acl) {
  static const std::set<std::string> ok = {"private",           "public-read",
                                           "public-read-write", "authenticated-read",
                                           "bucket-owner-read", "bucket-owner-full-control"};
  return ok.count(acl) > 0;
}

const std::vector<std::string> kContentHeaders = {"cache-control", "content-disposition", "content-encoding",
                                                  "content-language", "expires"};

Err Malformed() {
  return Err::Make(
      400, "MalformedXML",
      "The XML you provided was not well-formed or did not validate against our published schema");
}

std::string ChildText(const pugi::xml_node& node, const char* name) {
  return node.child(name).text().get();
}

constexpr size_t kMaxKeyBytes = 1024;

// An ACL document that a mainstream server reads: no element of the service's
// own (a grant's "Delivered" flag).
bool StandardAcl(const pugi::xml_node& root) {
  struct Finder : pugi::xml_tree_walker {
    bool found = false;
    bool for_each(pugi::xml_node& node) override {
      if (std::string_view(node.name()) == "Delivered") found = true;
      return !found;
    }
  } finder;
  pugi::xml_node walked = root;
  walked.traverse(finder);
  return !finder.found;
}

// The first header whose name or value holds a byte outside printable ASCII
// (a tab is allowed in values), or nullptr.
const std::pair<std::string, std::string>* NonAsciiHeader(const Pairs& headers) {
  auto printable = [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f; };
  for (const auto& h : headers) {
    for (unsigned char ch : h.first)
      if (!printable(ch) || ch == ' ') return &h;
    for (unsigned char ch : h.second)
      if (!printable(ch) && ch != '\t') return &h;
  }
  return nullptr;
}

// Text for an error document: bytes outside printable ASCII as %XX.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch >= 0x20 && ch < 0x7f) {
      out.push_back(static_cast<char>(ch));
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

}  // namespace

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

Service::Service(Store* store, Authenticator* auth, Rules* rules, Journal* journal, ServiceOptions options)
    : store_(store),
      auth_(auth),
      rules_(rules),
      journal_(journal),
      options_(std::move(options)),
      minPartSize_(options_.minPartSize),
      allowAnonymous_(options_.allowAnonymous),
      startClockSkew_(ClockSkew()) {
  std::sort(options_.baseHosts.begin(), options_.baseHosts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Service::OwnerXml(const std::string& tag, const std::string& accessKey) const {
  std::string ak =
      accessKey.empty() && !auth_->credentials().empty() ? auth_->credentials().front().accessKey : accessKey;
  return "<" + tag + ">" + Element("ID", Hex(Md5Raw("owner:" + ak))) + Element("DisplayName", ak) + "</" +
         tag + ">";
}

std::string Service::AclXml(const std::string& canned, const std::string& owner) const {
  // The owner's grant names the same account as the Owner element (an
  // anonymous request acts as the first key).
  const std::string ownerKey =
      owner.empty() && !auth_->credentials().empty() ? auth_->credentials().front().accessKey : owner;
  std::string id = Hex(Md5Raw("owner:" + ownerKey));
  std::string out =
      std::string("<AccessControlPolicy") + kXmlns + ">" + OwnerXml("Owner", owner) + "<AccessControlList>";
  auto grant = [&](const std::string& grantee, const char* perm) {
    out += "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" " + grantee +
           "</Grantee><Permission>" + perm + "</Permission></Grant>";
  };
  grant("xsi:type=\"CanonicalUser\">" + Element("ID", id) + Element("DisplayName", ownerKey), "FULL_CONTROL");
  const std::string allUsers =
      "xsi:type=\"Group\"><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI>";
  if (canned == "public-read" || canned == "public-read-write") grant(allUsers, "READ");
  if (canned == "public-read-write") grant(allUsers, "WRITE");
  if (canned == "authenticated-read")
    grant("xsi:type=\"Group\"><URI>http://acs.amazonaws.com/groups/global/AuthenticatedUsers</URI>", "READ");
  out += "</AccessControlList></AccessControlPolicy>";
  return out;
}

// ---------------------------------------------------------------- entry

bool Service::Handle(Conn* conn, Request& req, BodyReader& body) {
  Ctx c(conn, req, body);
  c.head = req.method == "HEAD";
  c.plain = options_.plainS3;
  c.requestId = RandomHex(8);
  std::transform(c.requestId.begin(), c.requestId.end(), c.requestId.begin(), ::toupper);

  if (StartsWith(req.path, "/__zekemu/") || req.path == "/__zekemu") return HandleControl(c);
  c.entry.seq = journal_->Begin();

  // Addressing: virtual host "<bucket>.<base>[:port]" or path style.
  std::string host = ToLower(req.Header("host"));
  if (!host.empty() && host.front() != '[')
    host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  for (const auto& base : options_.baseHosts) {
    if (host.size() > base.size() + 1 && EndsWith(host, "." + base)) {
      c.bucket = host.substr(0, host.size() - base.size() - 1);
      c.virtualHost = true;
      break;
    }
  }
  std::string canonicalPath = req.path;
  if (c.virtualHost) {
    c.key = UrlDecodeLoose(req.path.size() > 1 ? req.path.substr(1) : "", false);
    canonicalPath = "/" + c.bucket + (req.path.empty() ? "/" : req.path);
  } else {
    std::string p = req.path.size() > 1 ? req.path.substr(1) : "";
    size_t slash = p.find('/');
    c.bucket = UrlDecodeLoose(p.substr(0, slash), false);
    c.key = slash == std::string::npos ? "" : UrlDecodeLoose(p.substr(slash + 1), false);
  }

  c.entry.time = NowFractional();
  c.entry.method = req.method;
  c.entry.target = req.target;
  c.entry.host = req.Header("host");
  c.entry.bucket = c.bucket;
  c.entry.key = c.key;
  c.entry.headers = req.headers;
  c.entry.chunked = req.chunked;
  c.entry.expect = req.expectContinue;
  c.resp.headOnly = c.head;

  // Fault rules.
  c.rule = rules_->Match({req.method, c.bucket, c.key, req});
  if (c.rule) {
    const Rule& r = *c.rule;
    c.entry.rule = r.id;
    c.rfaults.delayMs = r.delayMs;
    c.rfaults.shortBody = r.shortBody;
    bool hasBody = req.contentLength > 0 || req.chunked;
    bool onRequest = r.flowOn == "request" || (r.flowOn.empty() && hasBody);
    FlowFaults flow{r.stallAfter, r.stallMs, r.resetAfter};
    if (onRequest)
      body.SetFaults(flow);
    else
      c.rfaults.flow = flow;
    if (r.status || !r.redirect.empty() || !r.errorIn200.empty() || r.replyBody) {
      // The rule answers in place of the service.
      if (r.replyBody) {
        c.entry.fault = "reply_body";
        c.resp.status = r.status ? r.status : 200;
        c.resp.Set("Content-Type", r.contentType.empty() ? "application/xml" : r.contentType);
        if (!c.head) c.resp.body = *r.replyBody;
      } else if (!r.redirect.empty()) {
        c.entry.fault = "redirect";
        c.resp.status = r.redirectStatus;
        c.resp.Set("Location", r.redirectKeepTarget ? r.redirect + req.target : r.redirect);
        if (!c.head)
          c.Xml("<Error>" + Element("Code", r.code.empty() ? "TemporaryRedirect" : r.code) +
                Element("Message", "Please re-send this request to the specified temporary endpoint.") +
                Element("Endpoint", r.redirect) + Element("RequestId", c.requestId) +
                Element("HostId", c.requestId) + "</Error>");
      } else if (!r.errorIn200.empty()) {
        c.entry.fault = "error_in_200";
        c.resp.status = 200;
        c.Xml("<Error>" + Element("Code", r.errorIn200) +
              Element("Message",
                      r.message.empty() ? "We encountered an internal error. Please try again." : r.message) +
              Element("RequestId", c.requestId) + Element("HostId", c.requestId) + "</Error>");
      } else {
        c.entry.fault = "status";
        std::string code = r.code.empty() ? (r.status >= 500 ? "InternalError" : "InvalidRequest") : r.code;
        std::string message =
            r.message.empty() ? std::string("Injected fault: ") + ReasonPhrase(r.status) : r.message;
        if (r.jsonError) {
          c.resp.status = r.status;
          if (!c.head) {
            c.resp.Set("Content-Type", "application/json");
            c.resp.body = json{{"code", code}, {"message", message}, {"request_id", c.requestId}}.dump();
          }
          c.entry.code = code;
        } else {
          Error(c, Err::Make(r.status, code, message));
        }
      }
      return Finish(c);
    }
    if (r.delayMs || r.stallAfter >= 0 || r.resetAfter >= 0 || r.shortBody >= 0) c.entry.fault = "flow";
  }

  // Header names and values are printable ASCII; anything else is refused
  // before it could be stored or signed.
  if (const auto* bad = NonAsciiHeader(req.headers)) {
    Err e = Err::Make(400, "InvalidArgument", "Header names and values must be printable ASCII.");
    e.details = {{"ArgumentName", Printable(bad->first)}};
    Error(c, e);
    return Finish(c);
  }

  // Bucket, key and query are UTF-8, as every S3-style server wants them;
  // a NUL could not be listed in an XML document either.
  bool textOk = ValidUtf8(c.bucket) && ValidUtf8(c.key) && c.key.find('\0') == std::string::npos;
  for (const auto& [name, value] : req.query) textOk = textOk && ValidUtf8(name) && ValidUtf8(value);
  if (!textOk) {
    Error(c, Err::Make(400, "InvalidURI", "Couldn't parse the specified URI."));
    return Finish(c);
  }

  // Authentication.
  SignedRequest sreq{req.method, canonicalPath, req.query, req.headers, c.bucket, c.key};
  c.auth = auth_->Check(sreq, NowSeconds());
  c.entry.auth = c.auth.kind == AuthKind::kHeader      ? "header"
                 : c.auth.kind == AuthKind::kPresigned ? "presigned"
                                                       : "anonymous";
  c.entry.accessKey = c.auth.accessKey;
  c.native = !c.plain &&
             (c.auth.family == &NativeFamily() || (c.auth.family == nullptr && req.HasHeader("x-zek-date")));
  c.pfx = c.native ? "x-zek-" : "x-amz-";
  if (!c.auth.ok) {
    Err e{c.auth.status, c.auth.code, c.auth.message, c.auth.details};
    Error(c, e);
    if (c.auth.code == "SignatureDoesNotMatch" && !c.head) {
      // As the service does: show the string we expected.
      std::string sts = c.auth.stringToSign;
      std::string bytes;
      for (unsigned char ch : sts) {
        char b[4];
        snprintf(b, sizeof b, "%02x ", ch);
        bytes += b;
      }
      c.Xml("<Error>" + Element("Code", e.code) + Element("Message", e.message) +
            Element("StringToSign", sts) + Element("StringToSignBytes", Trim(bytes)) +
            Element("RequestId", c.requestId) + Element("HostId", c.requestId) + "</Error>");
    }
    return Finish(c);
  }
  if (c.auth.kind == AuthKind::kAnonymous && !allowAnonymous_ && !AnonymousAllowed(c)) {
    Error(c, Err::Make(403, "AccessDenied", "Access Denied"));
    return Finish(c);
  }
  // Whatever a request holds, the emulator answers it and goes on serving.
  try {
    Dispatch(c);
  } catch (const std::exception& e) {
    c.resp = Response();
    c.resp.headOnly = c.head;
    Error(c, Err::Make(500, "InternalError", std::string("We encountered an internal error: ") + e.what()));
  }
  return Finish(c);
}

bool Service::AnonymousAllowed(Ctx& c) {
  if (!c.virtualHost && c.bucket == "openstack") return true;  // instance metadata
  if (c.bucket.empty()) return false;
  BucketInfo b;
  if (!store_->GetBucket(c.bucket, &b).ok()) return true;  // let the operation answer NoSuchBucket
  bool read = c.req.method == "GET" || c.req.method == "HEAD";
  if (b.acl == "public-read-write") return true;
  if (read && b.acl == "public-read" && c.req.query.empty()) return true;
  if (read && !c.key.empty() && c.req.query.empty()) {
    ObjectPtr o;
    if (store_->GetObject(c.bucket, c.key, c.QV("versionId"), &o).ok() &&
        (o->acl == "public-read" || o->acl == "public-read-write"))
      return true;
  }
  return false;
}

void Service::Error(Ctx& c, const Err& e) {
  c.resp.status = e.status;
  c.resp.fileFd = -1;
  c.entry.code = e.code;
  std::string resource = c.req.path;
  if (c.head) {
    c.resp.body.clear();
    c.resp.Set("Content-Length", "0");
    return;
  }
  std::string details;
  for (const auto& [name, value] : e.details.empty() ? DefaultDetails(c, e.code) : e.details)
    details += Element(name, value);
  c.Xml("<Error>" + Element("Code", e.code) + Element("Message", e.message) + details +
        Element("Resource", resource) + Element("RequestId", c.requestId) +
        Element("HostId", Base64(Md5Raw(c.requestId))) + "</Error>");
}

Pairs Service::DefaultDetails(Ctx& c, const std::string& code) const {
  static const std::set<std::string> aboutBucket = {"NoSuchBucket",
                                                    "BucketNotEmpty",
                                                    "BucketAlreadyExists",
                                                    "BucketAlreadyOwnedByYou",
                                                    "InvalidBucketName",
                                                    "NoSuchBucketPolicy",
                                                    "NoSuchCORSConfiguration",
                                                    "NoSuchLifecycleConfiguration",
                                                    "NoSuchTagSet",
                                                    "NoSuchWebsiteConfiguration",
                                                    "ServerSideEncryptionConfigurationNotFoundError",
                                                    "ReplicationConfigurationNotFoundError"};
  if (aboutBucket.count(code)) return {{"BucketName", c.bucket}};
  if (code == "NoSuchKey") return {{"Key", c.key}};
  if (code == "NoSuchVersion") return {{"Key", c.key}, {"VersionId", c.QV("versionId")}};
  if (code == "NoSuchUpload") return {{"UploadId", c.QV("uploadId")}};
  return {};
}

bool Service::Finish(Ctx& c) {
  Response& r = c.resp;
  r.Set("x-amz-request-id", c.requestId);
  r.Set("x-amz-id-2", Base64(Md5Raw(c.requestId)));
  if (c.native) r.Set("x-zek-request-id", c.requestId);
  r.Set("Date", HttpDate(NowSeconds()));
  r.Set("Server", "zekemu");
  if (c.rule)
    for (const auto& [n, v] : c.rule->headers) r.Set(n, v);
  // The rest of the request body: read it when small, else close afterwards.
  if (!c.body.AtEnd() && !c.body.Drain(1 << 20)) r.close = true;
  SendResult sent = SendResponse(c.conn, r, c.rfaults);
  c.entry.status = r.status;
  c.entry.bytesIn = c.body.bytes();
  c.entry.bytesOut = sent.bytes;
  journal_->Add(std::move(c.entry));
  return sent.ok && !c.body.failed();
}

// ---------------------------------------------------------------- control

bool Service::HandleControl(Ctx& c) {
  std::string what = c.req.path.substr(std::min<size_t>(c.req.path.size(), 10));
  const std::string& m = c.req.method;
  std::string body;
  if (!c.body.ReadAll(&body, 16 << 20)) return false;
  auto reply = [&](int status, const std::string& type, std::string text) {
    c.resp.status = status;
    c.resp.Set("Content-Type", type);
    c.resp.body = std::move(text);
  };
  if (what == "health") {
    reply(200, "text/plain", "ok\n");
  } else if (what == "rules" && m == "POST") {
    json j = json::parse(body, nullptr, false);
    std::vector<int64_t> ids;
    std::string error;
    if (j.is_discarded())
      reply(400, "text/plain", "bad JSON\n");
    else if (!rules_->Add(j, &ids, &error))
      reply(400, "text/plain", error + "\n");
    else
      reply(200, "application/json", json{{"ids", ids}}.dump());
  } else if (what == "rules" && m == "GET") {
    reply(200, "application/json", rules_->List().dump());
  } else if (what == "rules" && m == "DELETE") {
    rules_->Clear();
    reply(204, "text/plain", "");
  } else if (what == "journal" && m == "GET") {
    reply(200, "application/x-ndjson", journal_->Lines());
  } else if (what == "journal" && m == "DELETE") {
    journal_->Clear();
    reply(204, "text/plain", "");
  } else if (what == "reset" && m == "POST") {
    rules_->Clear();
    journal_->Clear();
    SetClockSkew(startClockSkew_);
    if (c.QV("data") == "1" || c.QV("data") == "true") store_->Wipe();
    reply(204, "text/plain", "");
  } else if (what == "config" && m == "POST") {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      reply(400, "text/plain", "bad JSON\n");
    } else {
      try {
        if (j.contains("min_part_size")) minPartSize_ = j["min_part_size"].get<int64_t>();
        if (j.contains("allow_anonymous")) allowAnonymous_ = j["allow_anonymous"].get<bool>();
        if (j.contains("clock_skew")) SetClockSkew(j["clock_skew"].get<int64_t>());
      } catch (const json::exception& e) {
        reply(400, "text/plain", std::string("bad config: ") + e.what() + "\n");
        return SendResponse(c.conn, c.resp, {}).ok;
      }
      reply(200, "application/json",
            json{{"min_part_size", minPartSize_.load()},
                 {"allow_anonymous", allowAnonymous_.load()},
                 {"clock_skew", ClockSkew()}}
                .dump());
    }
  } else if (what == "uploads" && m == "GET") {
    json out = json::array();
    for (const auto& u : store_->AllUploads()) {
      json parts = json::array();
      for (const auto& [n, p] : u.parts) parts.push_back({{"part", n}, {"etag", p.etag}, {"size", p.size}});
      out.push_back({{"bucket", u.bucket}, {"key", u.key}, {"upload_id", u.id}, {"parts", parts}});
    }
    reply(200, "application/json", out.dump());
  } else {
    reply(404, "text/plain", "unknown control path\n");
  }
  return SendResponse(c.conn, c.resp, {}).ok;
}

// ---------------------------------------------------------------- dispatch

void Service::Dispatch(Ctx& c) {
  const std::string& m = c.req.method;
  auto has = [&](const char* q) { return c.req.HasQuery(q); };
  if (!c.virtualHost && c.bucket == "openstack" && c.key == "latest/securitykey" && m == "GET")
    return SecurityKey(c);
  if (c.bucket.empty()) {
    if (m == "GET") return ListBuckets(c);
    return Error(
        c, Err::Make(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
  }
  static const char* kBucketSubs[] = {"acl",        "policy",       "versioning",  "storagePolicy",
                                      "quota",      "storageinfo",  "location",    "cors",
                                      "encryption", "lifecycle",    "tagging",     "website",
                                      "logging",    "notification", "replication", "requestPayment"};
  // Sub-resources only the service has; a mainstream server reads them as
  // unknown parameters of the plain operation.
  auto serviceOnly = [&](std::string_view s) {
    return c.plain && (s == "storagePolicy" || s == "quota" || s == "storageinfo");
  };
  if (c.key.empty()) {
    if (m == "POST" && has("delete")) return DeleteObjects(c);
    if (m == "GET" && has("versions")) return ListVersions(c);
    if (m == "GET" && has("uploads")) return ListUploads(c);
    for (const char* s : kBucketSubs)
      if (has(s) && !serviceOnly(s)) return BucketSubresource(c, s);
    if (m == "PUT") return CreateBucket(c);
    if (m == "DELETE") return DeleteBucket(c);
    if (m == "HEAD") return HeadBucket(c);
    if (m == "GET") return ListObjects(c);
    return Error(
        c, Err::Make(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
  }
  if (c.key.size() > kMaxKeyBytes) {
    Err e = Err::Make(400, "KeyTooLongError", "Your key is too long");
    e.details = {{"Size", std::to_string(c.key.size())}, {"MaxSizeAllowed", std::to_string(kMaxKeyBytes)}};
    return Error(c, e);
  }
  if (has("acl") && (m == "GET" || m == "PUT")) return ObjectAcl(c);
  if (m == "PUT") {
    if (has("metadata") && !c.plain) return SetMetadata(c);
    if (has("uploadId") || has("partNumber"))
      return c.HasH("copy-source") ? UploadPartCopy(c) : UploadPart(c);
    if (c.HasH("copy-source")) return CopyObject(c);
    return PutObject(c);
  }
  if (m == "GET" && has("uploadId")) return ListParts(c);
  if (m == "GET" || m == "HEAD") return GetObject(c, m == "HEAD");
  if (m == "DELETE") return has("uploadId") ? Abort(c) : DeleteObject(c);
  if (m == "POST") {
    if (has("uploads")) return Initiate(c);
    if (has("uploadId")) return Complete(c);
    if (has("restore") && c.plain)
      return Error(c, Err::Make(501, "NotImplemented",
                                "A header you provided implies functionality that is not implemented"));
    if (has("restore")) return Restore(c);
    if (has("rename") && !c.plain) return Rename(c);
  }
  Error(c, Err::Make(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
}

// ---------------------------------------------------------------- service level

void Service::SecurityKey(Ctx& c) {
  const auto& creds = auth_->credentials();
  json cred = json::object();
  if (!creds.empty())
    cred = {{"access", creds.front().accessKey},
            {"secret", creds.front().secretKey},
            {"securitytoken", creds.front().token},
            {"expires_at", IsoDate(NowSeconds() + 3600)}};
  c.resp.Set("Content-Type", "application/json");
  c.resp.body = json{{"credential", cred}}.dump();
}

void Service::ListBuckets(Ctx& c) {
  bool withLocation = !c.plain && IEquals(c.H("location"), "true");
  std::string out = std::string("<ListAllMyBucketsResult") + kXmlns + ">" +
                    OwnerXml("Owner", c.auth.accessKey) + "<Buckets>";
  for (const auto& b : store_->ListBuckets()) {
    out += "<Bucket>" + Element("Name", b.name) + Element("CreationDate", IsoDate(b.created));
    if (withLocation) {
      out += Element("Location", b.location);
      out += Element("BucketType", b.fileInterface ? "POSIX" : "OBJECT");
    }
    out += "</Bucket>";
  }
  out += "</Buckets></ListAllMyBucketsResult>";
  c.Xml(out);
}

// ---------------------------------------------------------------- buckets

void Service::CreateBucket(Ctx& c) {
  if (!ValidBucketName(c.bucket))
    return Error(c, Err::Make(400, "InvalidBucketName", "The specified bucket is not valid."));
  BucketInfo info;
  info.name = c.bucket;
  info.owner = c.auth.accessKey;
  info.created = NowSeconds();
  info.location = options_.region;
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  if (!Trim(body).empty()) {
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str())) return Error(c, Malformed());
    pugi::xml_node root = doc.child("CreateBucketConfiguration");
    if (!root) return Error(c, Malformed());
    std::string loc = Trim(ChildText(root, "LocationConstraint"));
    if (loc.empty()) loc = Trim(ChildText(root, "Location"));
    if (!loc.empty()) info.location = loc;
  }
  std::string acl = c.H("acl");
  if (!acl.empty()) {
    if (!ValidCannedAcl(acl))
      return Error(c, Err::Make(400, "InvalidArgument", "Invalid canned ACL: " + acl));
    info.acl = acl;
  }
  std::string sc = c.plain ? "" : c.req.Header("x-default-storage-class");
  if (sc.empty() && !c.plain) sc = c.H("storage-class");
  if (!sc.empty()) {
    auto n = NormaliseStorageClass(sc);
    if (!n)
      return Error(c, Err::Make(400, "InvalidStorageClass", "The storage class you specified is not valid"));
    info.storageClass = *n;
  }
  if (!c.plain) {
    info.az = c.H("az-redundancy");
    info.fileInterface = IEquals(c.req.Header("x-zek-fs-file-interface"), "Enabled");
  }
  if (Err e = store_->CreateBucket(info); !e.ok()) return Error(c, e);
  c.resp.Set("Location", "/" + c.bucket);
}

void Service::DeleteBucket(Ctx& c) {
  if (Err e = store_->DeleteBucket(c.bucket); !e.ok()) return Error(c, e);
  c.resp.status = 204;
}

void Service::HeadBucket(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  std::string sc = b.storageClass.empty() ? "STANDARD" : b.storageClass;
  if (c.plain) {
    // No service version, file-system status or default storage class.
    c.resp.Set("x-amz-bucket-region", b.location);
    c.resp.Set("Content-Length", "0");
    return;
  }
  if (c.native) {
    c.resp.Set("x-zek-storage-class", NativeStorageClass(sc));
    c.resp.Set("x-zek-bucket-location", b.location);
    c.resp.Set("x-zek-bucket-region", b.location);
  } else {
    c.resp.Set("x-default-storage-class", sc);
    c.resp.Set("x-amz-bucket-region", b.location);
  }
  c.resp.Set("x-zek-version", options_.bucketVersion);
  if (!b.az.empty()) c.resp.Set("x-zek-az-redundancy", b.az);
  c.resp.Set("x-zek-fs-file-interface", b.fileInterface ? "Enabled" : "Disabled");
  c.resp.Set("Content-Length", "0");
}

void Service::BucketSubresource(Ctx& c, const std::string& name) {
  const std::string& m = c.req.method;
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  std::string body;
  if (m == "PUT" && !c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  auto update = [&](const std::function<void(BucketInfo&)>& f) {
    if (Err e = store_->UpdateBucket(c.bucket, f); !e.ok()) Error(c, e);
  };
  auto parse = [&](pugi::xml_document& doc, const char* root) -> pugi::xml_node {
    if (!doc.load_string(body.c_str())) return {};
    return doc.child(root);
  };
  if (name == "acl") {
    if (m == "GET") return c.Xml(b.aclXml.empty() ? AclXml(b.acl, b.owner) : b.aclXml);
    if (m != "PUT")
      return Error(c, Err::Make(405, "MethodNotAllowed",
                                "The specified method is not allowed against this resource."));
    std::string acl = c.H("acl");
    if (!acl.empty()) {
      if (!ValidCannedAcl(acl))
        return Error(c, Err::Make(400, "InvalidArgument", "Invalid canned ACL: " + acl));
      return update([&](BucketInfo& i) {
        i.acl = acl;
        i.aclXml.clear();
      });
    }
    pugi::xml_document doc;
    pugi::xml_node root = parse(doc, "AccessControlPolicy");
    if (!root || (c.plain && !StandardAcl(root)))
      return Error(
          c,
          Err::Make(
              400, "MalformedACLError",
              "The XML you provided was not well-formed or did not validate against our published schema"));
    return update([&](BucketInfo& i) { i.aclXml = body; });
  }
  if (name == "policy") {
    if (m == "GET") {
      if (!b.policy)
        return Error(c, Err::Make(404, "NoSuchBucketPolicy", "The bucket policy does not exist"));
      c.resp.Set("Content-Type", "application/json");
      c.resp.body = *b.policy;
      return;
    }
    if (m == "PUT") {
      if (Trim(body).empty())
        return Error(c, Err::Make(400, "MalformedPolicy",
                                  "Policies must be valid JSON and the first byte must be '{'"));
      return update([&](BucketInfo& i) {
        i.policy = body;
        c.resp.status = 204;
      });
    }
    if (m == "DELETE")
      return update([&](BucketInfo& i) {
        i.policy.reset();
        c.resp.status = 204;
      });
  }
  if (name == "versioning") {
    if (m == "GET")
      return c.Xml(std::string("<VersioningConfiguration") + kXmlns + ">" +
                   (b.versioning.empty() ? "" : Element("Status", b.versioning)) +
                   "</VersioningConfiguration>");
    if (m == "PUT") {
      pugi::xml_document doc;
      pugi::xml_node root = parse(doc, "VersioningConfiguration");
      std::string status = root ? ChildText(root, "Status") : "";
      if (status != "Enabled" && status != "Suspended") return Error(c, Malformed());
      return update([&](BucketInfo& i) { i.versioning = status; });
    }
  }
  if (name == "storagePolicy") {
    if (m == "GET")
      return c.Xml(std::string("<StoragePolicy") + kXmlns + ">" +
                   Element("DefaultStorageClass", b.storageClass.empty() ? "STANDARD" : b.storageClass) +
                   "</StoragePolicy>");
    if (m == "PUT") {
      pugi::xml_document doc;
      pugi::xml_node root = parse(doc, "StoragePolicy");
      if (!root) return Error(c, Malformed());
      auto sc = NormaliseStorageClass(ChildText(root, "DefaultStorageClass"));
      if (!sc)
        return Error(c,
                     Err::Make(400, "InvalidStorageClass", "The storage class you specified is not valid"));
      return update([&](BucketInfo& i) { i.storageClass = *sc; });
    }
  }
  if (name == "quota") {
    if (m == "GET")
      return c.Xml(std::string("<Quota") + kXmlns + ">" + Element("StorageQuota", std::to_string(b.quota)) +
                   "</Quota>");
    if (m == "PUT") {
      pugi::xml_document doc;
      pugi::xml_node root = parse(doc, "Quota");
      int64_t q = 0;
      if (!root || !ParseInt(Trim(ChildText(root, "StorageQuota")), &q)) return Error(c, Malformed());
      return update([&](BucketInfo& i) { i.quota = q; });
    }
  }
  if (name == "storageinfo" && m == "GET") {
    int64_t bytes = 0, objects = 0;
    store_->BucketStats(c.bucket, &bytes, &objects);
    return c.Xml(std::string("<GetBucketStorageInfoResult") + kXmlns + ">" +
                 Element("Size", std::to_string(bytes)) + Element("ObjectNumber", std::to_string(objects)) +
                 "</GetBucketStorageInfoResult>");
  }
  if (name == "location" && m == "GET") {
    // Public S3 answers with a bare <LocationConstraint> root; a rule can ask
    // for the <CreateBucketConfiguration> form that some services send.
    if (c.rule && c.rule->locationRoot == "CreateBucketConfiguration") {
      c.entry.fault = "location_root";
      return c.Xml(std::string("<CreateBucketConfiguration") + kXmlns + ">" +
                   Element("LocationConstraint", b.location) + "</CreateBucketConfiguration>");
    }
    return c.Xml(std::string("<LocationConstraint") + kXmlns + ">" + XmlEscape(b.location) +
                 "</LocationConstraint>");
  }
  // Other configurations are kept verbatim.
  static const std::map<std::string, std::string> missing = {
      {"cors", "NoSuchCORSConfiguration"},
      {"encryption", "ServerSideEncryptionConfigurationNotFoundError"},
      {"lifecycle", "NoSuchLifecycleConfiguration"},
      {"tagging", "NoSuchTagSet"},
      {"website", "NoSuchWebsiteConfiguration"},
      {"replication", "ReplicationConfigurationNotFoundError"}};
  if (m == "GET") {
    auto it = b.extra.find(name);
    if (it != b.extra.end()) return c.Xml(it->second);
    auto miss = missing.find(name);
    if (miss != missing.end())
      return Error(c, Err::Make(404, miss->second, "The " + name + " configuration does not exist"));
    return c.Xml("<" + name + "/>");
  }
  if (m == "PUT" && name == "encryption") {
    // The rule's algorithm is required, as public S3 requires it.
    pugi::xml_document doc;
    pugi::xml_node rule = parse(doc, "ServerSideEncryptionConfiguration").child("Rule");
    if (Trim(ChildText(rule.child("ApplyServerSideEncryptionByDefault"), "SSEAlgorithm")).empty())
      return Error(c, Malformed());
  }
  if (m == "PUT") return update([&](BucketInfo& i) { i.extra[name] = body; });
  if (m == "DELETE")
    return update([&](BucketInfo& i) {
      i.extra.erase(name);
      c.resp.status = 204;
    });
  Error(c, Err::Make(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
}

namespace {

bool ReadMaxKeys(const std::string* v, int* out) {
  if (!v) return true;
  int64_t n = 0;
  if (!ParseInt(*v, &n)) return false;
  *out = static_cast<int>(std::min<int64_t>(n, 1000));
  return true;
}

std::string KeyText(const std::string& key, bool url) {
  if (!url) return key;
  std::string out;
  for (char ch : key) out += ch == '/' ? std::string("/") : UrlEncode(std::string(1, ch));
  return out;
}

}  // namespace

void Service::ListObjects(Ctx& c) {
  ListParams p;
  p.prefix = c.QV("prefix");
  p.delimiter = c.QV("delimiter");
  bool v2 = c.QV("list-type") == "2";
  p.marker =
      v2 ? (c.Q("continuation-token") ? c.QV("continuation-token") : c.QV("start-after")) : c.QV("marker");
  if (!ReadMaxKeys(c.Q("max-keys"), &p.maxKeys))
    return Error(
        c, Err::Make(400, "InvalidArgument", "Provided max-keys not an integer or within integer range"));
  bool url = IEquals(c.QV("encoding-type"), "url");
  ListResult r;
  if (Err e = store_->ListObjects(c.bucket, p, &r); !e.ok()) return Error(c, e);
  BucketInfo b;
  store_->GetBucket(c.bucket, &b);
  bool dropNext = false;
  if (c.rule && c.rule->truncateListing >= 0) {
    // A listing that says "truncated" but gives no marker to go on.
    c.entry.fault = "truncate_listing";
    size_t n = static_cast<size_t>(c.rule->truncateListing);
    if (n > 0 && r.entries.size() + r.commonPrefixes.size() > n) {
      r.commonPrefixes.resize(
          std::min(r.commonPrefixes.size(), n > r.entries.size() ? n - r.entries.size() : 0));
      r.entries.resize(std::min(r.entries.size(), n));
    }
    r.truncated = true;
    dropNext = true;
  }
  std::string out = std::string("<ListBucketResult") + kXmlns + ">" + Element("Name", c.bucket) +
                    Element("Prefix", KeyText(p.prefix, url));
  if (v2) {
    if (c.Q("continuation-token")) out += Element("ContinuationToken", c.QV("continuation-token"));
    if (c.Q("start-after")) out += Element("StartAfter", KeyText(c.QV("start-after"), url));
    out += Element("KeyCount", std::to_string(r.entries.size() + r.commonPrefixes.size()));
  } else {
    out += Element("Marker", KeyText(p.marker, url));
  }
  out += Element("MaxKeys", std::to_string(p.maxKeys));
  if (!p.delimiter.empty()) out += Element("Delimiter", KeyText(p.delimiter, url));
  if (url) out += Element("EncodingType", "url");
  out += Element("IsTruncated", r.truncated ? "true" : "false");
  // Version 1 gives NextMarker only when a delimiter was given (as public S3
  // does): without one the next marker is the last key of the page.
  if (r.truncated && !dropNext && v2) out += Element("NextContinuationToken", r.nextMarker);
  if (r.truncated && !dropNext && !v2 && !p.delimiter.empty())
    out += Element("NextMarker", KeyText(r.nextMarker, url));
  for (const auto& o : r.entries) {
    out += "<Contents>" + Element("Key", KeyText(o->key, url)) + Element("LastModified", IsoDate(o->mtime)) +
           Element("ETag", Quote(o->etag)) + Element("Size", std::to_string(o->size)) +
           (v2 ? "" : OwnerXml("Owner", o->owner)) +
           Element("StorageClass", o->storageClass.empty() ? "STANDARD" : o->storageClass) + "</Contents>";
  }
  for (const auto& cp : r.commonPrefixes)
    out += "<CommonPrefixes>" + Element("Prefix", KeyText(cp, url)) + "</CommonPrefixes>";
  out += "</ListBucketResult>";
  c.resp.Set(c.pfx + "bucket-region", b.location);
  c.Xml(out);
}

void Service::ListVersions(Ctx& c) {
  ListParams p;
  p.prefix = c.QV("prefix");
  p.delimiter = c.QV("delimiter");
  p.marker = c.QV("key-marker");
  p.versionIdMarker = c.QV("version-id-marker");
  if (!ReadMaxKeys(c.Q("max-keys"), &p.maxKeys))
    return Error(
        c, Err::Make(400, "InvalidArgument", "Provided max-keys not an integer or within integer range"));
  bool url = IEquals(c.QV("encoding-type"), "url");
  ListResult r;
  if (Err e = store_->ListVersions(c.bucket, p, &r); !e.ok()) return Error(c, e);
  BucketInfo b;
  store_->GetBucket(c.bucket, &b);
  std::string out = std::string("<ListVersionsResult") + kXmlns + ">" + Element("Name", c.bucket) +
                    Element("Prefix", KeyText(p.prefix, url)) + Element("KeyMarker", KeyText(p.marker, url)) +
                    Element("VersionIdMarker", p.versionIdMarker) +
                    Element("MaxKeys", std::to_string(p.maxKeys));
  if (!p.delimiter.empty()) out += Element("Delimiter", KeyText(p.delimiter, url));
  if (url) out += Element("EncodingType", "url");
  out += Element("IsTruncated", r.truncated ? "true" : "false");
  if (r.truncated) {
    out += Element("NextKeyMarker", KeyText(r.nextMarker, url));
    out += Element("NextVersionIdMarker", r.nextVersionIdMarker);
  }
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const auto& o = r.entries[i];
    std::string common = Element("Key", KeyText(o->key, url)) + Element("VersionId", o->versionId) +
                         Element("IsLatest", r.latest[i] ? "true" : "false") +
                         Element("LastModified", IsoDate(o->mtime));
    if (o->deleteMarker) {
      out += "<DeleteMarker>" + common + OwnerXml("Owner", o->owner) + "</DeleteMarker>";
    } else {
      out += "<Version>" + common + Element("ETag", Quote(o->etag)) +
             Element("Size", std::to_string(o->size)) + OwnerXml("Owner", o->owner) +
             Element("StorageClass", o->storageClass.empty() ? "STANDARD" : o->storageClass) + "</Version>";
    }
  }
  for (const auto& cp : r.commonPrefixes)
    out += "<CommonPrefixes>" + Element("Prefix", KeyText(cp, url)) + "</CommonPrefixes>";
  out += "</ListVersionsResult>";
  c.resp.Set(c.pfx + "bucket-region", b.location);
  c.Xml(out);
}

void Service::ListUploads(Ctx& c) {
  int maxUploads = 1000;
  if (!ReadMaxKeys(c.Q("max-uploads"), &maxUploads))
    return Error(
        c, Err::Make(400, "InvalidArgument", "Provided max-uploads not an integer or within integer range"));
  bool url = IEquals(c.QV("encoding-type"), "url");
  UploadList r;
  std::string prefix = c.QV("prefix"), delimiter = c.QV("delimiter"), km = c.QV("key-marker"),
              um = c.QV("upload-id-marker");
  if (Err e = store_->ListUploads(c.bucket, prefix, delimiter, km, um, maxUploads, &r); !e.ok())
    return Error(c, e);
  std::string out = std::string("<ListMultipartUploadsResult") + kXmlns + ">" + Element("Bucket", c.bucket) +
                    Element("KeyMarker", KeyText(km, url)) + Element("UploadIdMarker", um) +
                    Element("NextKeyMarker", r.truncated ? KeyText(r.nextKeyMarker, url) : "") +
                    Element("NextUploadIdMarker", r.truncated ? r.nextUploadIdMarker : "") +
                    Element("MaxUploads", std::to_string(maxUploads)) +
                    Element("Prefix", KeyText(prefix, url));
  if (!delimiter.empty()) out += Element("Delimiter", KeyText(delimiter, url));
  if (url) out += Element("EncodingType", "url");
  out += Element("IsTruncated", r.truncated ? "true" : "false");
  for (const auto& u : r.uploads) {
    out += "<Upload>" + Element("Key", KeyText(u.key, url)) + Element("UploadId", u.id) +
           OwnerXml("Initiator", u.proto.owner) + OwnerXml("Owner", u.proto.owner) +
           Element("StorageClass", u.proto.storageClass.empty() ? "STANDARD" : u.proto.storageClass) +
           Element("Initiated", IsoDate(u.initiated)) + "</Upload>";
  }
  for (const auto& cp : r.commonPrefixes)
    out += "<CommonPrefixes>" + Element("Prefix", KeyText(cp, url)) + "</CommonPrefixes>";
  out += "</ListMultipartUploadsResult>";
  c.Xml(out);
}

void Service::DeleteObjects(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  std::string md5 = c.req.Header("content-md5");
  if (md5.empty())
    return Error(c,
                 Err::Make(400, "InvalidRequest", "Missing required header for this request: Content-MD5"));
  if (Base64(Md5Raw(body)) != Trim(md5))
    return Error(
        c, Err::Make(400, "BadDigest", "The Content-MD5 you specified did not match what we received."));
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return Error(c, Malformed());
  pugi::xml_node root = doc.child("Delete");
  if (!root) return Error(c, Malformed());
  bool quiet = std::string(root.child("Quiet").text().get()) == "true";
  bool url = IEquals(ChildText(root, "EncodingType"), "url");
  int count = 0;
  for (pugi::xml_node o = root.child("Object"); o; o = o.next_sibling("Object")) ++count;
  if (count == 0 || count > 1000) return Error(c, Malformed());
  std::string out = std::string("<DeleteResult") + kXmlns + ">";
  for (pugi::xml_node o = root.child("Object"); o; o = o.next_sibling("Object")) {
    std::string key = ChildText(o, "Key");
    if (url) key = UrlDecodeLoose(key, true);
    if (!ValidUtf8(key)) {
      out += "<Error>" + Element("Key", KeyText(key, url)) + Element("Code", "InvalidArgument") +
             Element("Message", "The key is not valid UTF-8.") + "</Error>";
      continue;
    }
    std::string vid = ChildText(o, "VersionId");
    DeleteOutcome d;
    Err e = store_->DeleteObject(c.bucket, key, vid, &d);
    if (!e.ok()) {
      out += "<Error>" + Element("Key", KeyText(key, url)) + (vid.empty() ? "" : Element("VersionId", vid)) +
             Element("Code", e.code) + Element("Message", e.message) + "</Error>";
      continue;
    }
    if (quiet) continue;
    out += "<Deleted>" + Element("Key", KeyText(key, url));
    if (!vid.empty()) out += Element("VersionId", vid);
    if (d.deleteMarker) {
      out += Element("DeleteMarker", "true");
      out += Element("DeleteMarkerVersionId", d.versionId);
    }
    out += "</Deleted>";
  }
  out += "</DeleteResult>";
  c.Xml(out);
}

// ---------------------------------------------------------------- objects

Err Service::ReceiveBody(Ctx& c, const std::string& path, std::string* md5Raw, int64_t* size) {
  if (c.req.contentLength < 0 && !c.req.chunked)
    return Err::Make(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return Err::Make(500, "InternalError", std::string("cannot create data file: ") + strerror(errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  char* buf = IoBuffer();
  bool ok = true;
  int64_t total = 0;
  while (!c.body.AtEnd()) {
    long r = c.body.Read(buf, kIoBuffer);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(r));
    for (long off = 0; off < r;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(r - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
    total += r;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return Err::Make(400, "IncompleteBody",
                     "You did not provide the number of bytes specified by the Content-Length HTTP header");
  }
  *md5Raw = std::string(reinterpret_cast<char*>(digest), len);
  *size = total;
  std::string want = c.req.Header("content-md5");
  if (!want.empty()) {
    std::string raw;
    if (!Base64Decode(Trim(want), &raw) || raw.size() != 16) {
      ::unlink(path.c_str());
      return Err::Make(400, "InvalidDigest", "The Content-MD5 you specified was invalid.");
    }
    if (raw != *md5Raw) {
      ::unlink(path.c_str());
      return Err::Make(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
    }
  }
  return {};
}

Err Service::ObjectFromHeaders(Ctx& c, ObjectMeta* m, bool forCopy) {
  (void)forCopy;
  m->contentType = c.req.Header("content-type");
  for (const auto& h : kContentHeaders) {
    std::string v = c.req.Header(h);
    if (!v.empty()) m->contentHeaders[h] = v;
  }
  m->meta.clear();
  for (const auto& [name, value] : c.req.headers) {
    std::string lower = ToLower(name);
    if (StartsWith(lower, "x-amz-meta-"))
      m->meta[lower.substr(11)] = value;
    else if (StartsWith(lower, "x-zek-meta-") && !c.plain)
      m->meta[lower.substr(11)] = value;
  }
  std::string acl = c.H("acl");
  if (!acl.empty()) {
    if (!ValidCannedAcl(acl)) return Err::Make(400, "InvalidArgument", "Invalid canned ACL: " + acl);
    m->acl = acl;
  }
  std::string sc = c.H("storage-class");
  if (!sc.empty()) {
    auto n = NormaliseStorageClass(sc);
    if (!n || (c.plain && *n != "STANDARD"))
      return Err::Make(400, "InvalidStorageClass", "The storage class you specified is not valid");
    m->storageClass = *n == "STANDARD" ? "" : *n;
  }
  std::string redirect = c.H("website-redirect-location");
  if (!redirect.empty()) m->redirect = redirect;
  m->owner = c.auth.accessKey;
  return {};
}

void Service::ObjectHeaders(Ctx& c, const ObjectMeta& m) {
  Response& r = c.resp;
  r.Set("Content-Type", m.contentType.empty() ? "binary/octet-stream" : m.contentType);
  r.Set("ETag", Quote(m.etag));
  r.Set("Last-Modified", HttpDate(m.mtime));
  r.Set("Accept-Ranges", "bytes");
  for (const auto& [n, v] : m.contentHeaders) r.Set(n == "expires" ? "Expires" : n, v);
  for (const auto& [n, v] : m.meta) r.Set(c.pfx + "meta-" + n, v);
  if (!m.storageClass.empty())
    r.Set(c.pfx + "storage-class", c.native ? NativeStorageClass(m.storageClass) : m.storageClass);
  if (m.versionId != "null") r.Set(c.pfx + "version-id", m.versionId);
  if (!m.redirect.empty()) r.Set(c.pfx + "website-redirect-location", m.redirect);
  if (!m.restore.empty()) r.Set(c.pfx + "restore", m.restore);
}

void Service::PutObject(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  ObjectMeta m;
  m.key = c.key;
  if (Err e = ObjectFromHeaders(c, &m, false); !e.ok()) return Error(c, e);
  if (m.storageClass.empty() && !b.storageClass.empty() && b.storageClass != "STANDARD")
    m.storageClass = b.storageClass;
  m.id = store_->NewId();
  std::string tmp = store_->TempPath();
  std::string md5;
  if (Err e = ReceiveBody(c, tmp, &md5, &m.size); !e.ok()) return Error(c, e);
  if (::rename(tmp.c_str(), store_->DataPath(m.id).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error(c, Err::Make(500, "InternalError", "cannot store the object"));
  }
  m.etag = Hex(md5);
  m.mtime = NowSeconds();
  ObjectPtr stored;
  if (Err e = store_->PutObject(c.bucket, m, &stored); !e.ok()) {
    ::unlink(store_->DataPath(m.id).c_str());
    return Error(c, e);
  }
  c.resp.Set("ETag", Quote(stored->etag));
  if (stored->versionId != "null") c.resp.Set(c.pfx + "version-id", stored->versionId);
  if (!stored->storageClass.empty())
    c.resp.Set(c.pfx + "storage-class",
               c.native ? NativeStorageClass(stored->storageClass) : stored->storageClass);
}

namespace {

struct CopySource {
  std::string bucket, key, versionId;
};

bool ParseCopySource(const std::string& raw, CopySource* out) {
  std::string value = Trim(raw);
  size_t q = value.find('?');
  std::string path = value.substr(0, q);
  if (q != std::string::npos)
    for (const auto& [n, v] : ParseQuery(value.substr(q + 1)))
      if (n == "versionId") out->versionId = v;
  // Percent-decoded only: a "+" is a plus sign, as servers that read it
  // literally take it (a client must send a blank as %20).
  std::string decoded = UrlDecodeLoose(path, false);
  if (StartsWith(decoded, "/")) decoded = decoded.substr(1);
  size_t slash = decoded.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == decoded.size()) return false;
  out->bucket = decoded.substr(0, slash);
  out->key = decoded.substr(slash + 1);
  return true;
}

// An error about the copy source names the source's bucket and key.
Err AboutSource(Err e, const CopySource& src) {
  if (e.code == "NoSuchBucket") e.details = {{"BucketName", src.bucket}};
  if (e.code == "NoSuchKey") e.details = {{"Key", src.key}};
  if (e.code == "NoSuchVersion") e.details = {{"Key", src.key}, {"VersionId", src.versionId}};
  return e;
}

// Copies [offset, offset+length) of `from` into the new file `to`, with its MD5.
bool CopyRange(const std::string& from, int64_t offset, int64_t length, const std::string& to,
               std::string* md5Raw) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  char* buf = IoBuffer();
  bool ok = true;
  while (length > 0 && ok) {
    ssize_t r = ::pread(in, buf, static_cast<size_t>(std::min<int64_t>(length, kIoBuffer)), offset);
    if (r <= 0) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(md, buf, static_cast<size_t>(r));
    ok = ::write(out, buf, static_cast<size_t>(r)) == r;
    offset += r;
    length -= r;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  ::close(in);
  ::close(out);
  if (md5Raw) *md5Raw = std::string(reinterpret_cast<char*>(digest), len);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Checks the copy-source conditions; an error when one fails. As S3 reads
// them: an ETag condition names one or more ETags (or "*"); when
// if-match holds, if-unmodified-since is not looked at, and when
// if-none-match fails to hold, if-modified-since is not either.
Err CopyConditions(const std::function<std::string(const std::string&)>& header, const ObjectMeta& src) {
  const Err failed =
      Err::Make(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
  auto etagIn = [&](const std::string& list) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string item =
          Unquote(Trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
      if (item == "*" || item == src.etag) return true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return false;
  };
  int64_t t = 0;
  std::string ifMatch = header("copy-source-if-match");
  if (!ifMatch.empty() && !etagIn(ifMatch)) return failed;
  std::string unmod = header("copy-source-if-unmodified-since");
  if (ifMatch.empty() && !unmod.empty() && ParseHttpDate(unmod, &t) && src.mtime > t) return failed;
  std::string ifNone = header("copy-source-if-none-match");
  if (!ifNone.empty() && etagIn(ifNone)) return failed;
  std::string mod = header("copy-source-if-modified-since");
  if (ifNone.empty() && !mod.empty() && ParseHttpDate(mod, &t) && src.mtime <= t) return failed;
  return {};
}

}  // namespace

void Service::CopyObject(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  CopySource src;
  if (!ParseCopySource(c.H("copy-source"), &src))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
  ObjectPtr from;
  if (Err e = store_->GetObject(src.bucket, src.key, src.versionId, &from); !e.ok())
    return Error(c, AboutSource(e, src));
  if (from->deleteMarker)
    return Error(c, src.versionId.empty()
                        ? AboutSource(Err::Make(404, "NoSuchKey", "The specified key does not exist."), src)
                        : Err::Make(400, "InvalidRequest",
                                    "The source of a copy request may not specifically refer to a delete "
                                    "marker by version id."));
  if (Err e = CopyConditions([&](const std::string& n) { return c.H(n); }, *from); !e.ok())
    return Error(c, e);
  std::string directive = c.H("metadata-directive");
  if (directive.empty()) directive = "COPY";
  if (directive != "COPY" && directive != "REPLACE" && directive != "REPLACE_NEW")
    return Error(c, Err::Make(400, "InvalidArgument", "Unknown metadata directive."));
  ObjectMeta m = *from;
  ObjectMeta given;
  if (Err e = ObjectFromHeaders(c, &given, true); !e.ok()) return Error(c, e);
  if (directive == "REPLACE") {
    m.contentType = given.contentType;
    m.contentHeaders = given.contentHeaders;
    m.meta = given.meta;
  } else if (directive == "REPLACE_NEW") {
    if (!given.contentType.empty()) m.contentType = given.contentType;
    for (const auto& [n, v] : given.contentHeaders) m.contentHeaders[n] = v;
    for (const auto& [n, v] : given.meta) m.meta[n] = v;
  }
  bool changed =
      directive != "COPY" || c.HasH("storage-class") || c.HasH("website-redirect-location") || c.HasH("acl");
  if (src.bucket == c.bucket && src.key == c.key && src.versionId.empty() && !changed)
    return Error(
        c, Err::Make(400, "InvalidRequest",
                     "This copy request is illegal because it is trying to copy an object to itself without "
                     "changing the object's metadata, storage class, website redirect location or "
                     "encryption attributes."));
  m.key = c.key;
  m.storageClass =
      c.HasH("storage-class") ? given.storageClass : (b.storageClass == "STANDARD" ? "" : b.storageClass);
  if (!c.HasH("storage-class") && src.bucket == c.bucket) m.storageClass = from->storageClass;
  m.acl = given.acl;
  m.aclXml.clear();
  m.redirect = given.redirect;
  m.restore.clear();
  m.owner = c.auth.accessKey;
  m.id = store_->NewId();
  m.mtime = NowSeconds();
  std::string dest = store_->DataPath(m.id);
  // Data files never change, so a second name for the same bytes is a copy.
  if (::link(store_->DataPath(from->id).c_str(), dest.c_str()) != 0 &&
      !CopyRange(store_->DataPath(from->id), 0, from->size, dest, nullptr))
    return Error(c, Err::Make(500, "InternalError", "cannot copy the object"));
  ObjectPtr stored;
  if (Err e = store_->PutObject(c.bucket, m, &stored); !e.ok()) {
    ::unlink(dest.c_str());
    return Error(c, e);
  }
  if (from->versionId != "null") c.resp.Set(c.pfx + "copy-source-version-id", from->versionId);
  if (stored->versionId != "null") c.resp.Set(c.pfx + "version-id", stored->versionId);
  c.Xml(std::string("<CopyObjectResult") + kXmlns + ">" + Element("LastModified", IsoDate(stored->mtime)) +
        Element("ETag", Quote(stored->etag)) + "</CopyObjectResult>");
}

namespace {

enum class RangeKind { kNone, kRange, kUnsatisfiable };

// A single byte range of "bytes=a-b", "bytes=a-" or "bytes=-n"; anything
// else (several ranges, bad syntax) is ignored as the service does.
RangeKind ParseRange(const std::string& header, int64_t size, int64_t* start, int64_t* end) {
  std::string h = Trim(header);
  if (!StartsWith(h, "bytes=")) return RangeKind::kNone;
  std::string rangeText = Trim(h.substr(6));
  if (rangeText.find(',') != std::string::npos) return RangeKind::kNone;
  size_t dash = rangeText.find('-');
  if (dash == std::string::npos) return RangeKind::kNone;
  std::string a = Trim(rangeText.substr(0, dash)), b = Trim(rangeText.substr(dash + 1));
  int64_t x = 0, y = 0;
  if (a.empty()) {
    if (!ParseInt(b, &y)) return RangeKind::kNone;
    if (y == 0 || size == 0) return RangeKind::kUnsatisfiable;
    *start = std::max<int64_t>(0, size - y);
    *end = size - 1;
    return RangeKind::kRange;
  }
  if (!ParseInt(a, &x)) return RangeKind::kNone;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!ParseInt(b, &y) || y < x) return RangeKind::kNone;
  }
  if (x >= size) return RangeKind::kUnsatisfiable;
  *start = x;
  *end = std::min(y, size - 1);
  return RangeKind::kRange;
}

}  // namespace

void Service::GetObject(Ctx& c, bool head) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  std::string versionId = c.QV("versionId");
  ObjectPtr m;
  if (Err e = store_->GetObject(c.bucket, c.key, versionId, &m); !e.ok()) return Error(c, e);
  if (m->deleteMarker) {
    c.resp.Set(c.pfx + "delete-marker", "true");
    if (m->versionId != "null") c.resp.Set(c.pfx + "version-id", m->versionId);
    if (versionId.empty()) return Error(c, Err::Make(404, "NoSuchKey", "The specified key does not exist."));
    return Error(
        c, Err::Make(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
  }
  // Conditions.
  int64_t t = 0;
  std::string ifMatch = c.req.Header("if-match");
  std::string ifNone = c.req.Header("if-none-match");
  auto etagIn = [&](const std::string& list) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string item =
          Unquote(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (item == "*" || item == m->etag) return true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return false;
  };
  if (!ifMatch.empty() && !etagIn(ifMatch))
    return Error(c, Err::Make(412, "PreconditionFailed",
                              "At least one of the pre-conditions you specified did not hold"));
  std::string unmod = c.req.Header("if-unmodified-since");
  if (ifMatch.empty() && !unmod.empty() && ParseHttpDate(unmod, &t) && m->mtime > t)
    return Error(c, Err::Make(412, "PreconditionFailed",
                              "At least one of the pre-conditions you specified did not hold"));
  std::string mod = c.req.Header("if-modified-since");
  if ((!ifNone.empty() && etagIn(ifNone)) ||
      (ifNone.empty() && !mod.empty() && ParseHttpDate(mod, &t) && m->mtime <= t)) {
    c.resp.status = 304;
    c.resp.Set("ETag", Quote(m->etag));
    c.resp.Set("Last-Modified", HttpDate(m->mtime));
    c.entry.code = "NotModified";
    return;
  }
  ObjectHeaders(c, *m);
  if (b.fileInterface) c.resp.Set(c.pfx + "mode", EndsWith(m->key, "/") ? "16877" : "33188");
  // Overrides of the reply headers.
  static const std::pair<const char*, const char*> overrides[] = {
      {"response-content-type", "Content-Type"},
      {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},
      {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"},
      {"response-content-encoding", "Content-Encoding"}};
  for (const auto& [q, h] : overrides)
    if (const std::string* v = c.Q(q)) c.resp.Set(h, *v);

  int64_t start = 0, end = m->size - 1;
  RangeKind kind = RangeKind::kNone;
  std::string range = c.req.Header("range");
  if (!range.empty()) {
    if (c.rule && c.rule->ignoreRange)
      c.entry.fault = "ignore_range";
    else
      kind = ParseRange(range, m->size, &start, &end);
  }
  if (kind == RangeKind::kUnsatisfiable) {
    c.resp.headers.clear();
    c.resp.Set("Content-Range", "bytes */" + std::to_string(m->size));
    return Error(c, Err::Make(416, "InvalidRange", "The requested range is not satisfiable"));
  }
  int64_t length = m->size == 0 ? 0 : end - start + 1;
  if (kind == RangeKind::kRange) {
    c.resp.status = 206;
    c.resp.Set("Content-Range",
               "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(m->size));
  }
  if (head) {
    c.resp.Set("Content-Length", std::to_string(length));
    return;
  }
  int fd = ::open(store_->DataPath(m->id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(c, Err::Make(500, "InternalError", "the object's data is missing"));
  c.resp.fileFd = fd;
  c.resp.fileOffset = start;
  c.resp.fileLength = length;
}

void Service::DeleteObject(Ctx& c) {
  DeleteOutcome d;
  if (Err e = store_->DeleteObject(c.bucket, c.key, c.QV("versionId"), &d); !e.ok()) return Error(c, e);
  c.resp.status = 204;
  if (!d.versionId.empty() && d.versionId != "null") c.resp.Set(c.pfx + "version-id", d.versionId);
  if (d.deleteMarker) c.resp.Set(c.pfx + "delete-marker", "true");
}

void Service::ObjectAcl(Ctx& c) {
  std::string vid = c.QV("versionId");
  if (c.req.method == "GET") {
    ObjectPtr m;
    if (Err e = store_->GetObject(c.bucket, c.key, vid, &m); !e.ok()) return Error(c, e);
    if (m->deleteMarker) return Error(c, Err::Make(404, "NoSuchKey", "The specified key does not exist."));
    if (m->versionId != "null") c.resp.Set(c.pfx + "version-id", m->versionId);
    return c.Xml(m->aclXml.empty() ? AclXml(m->acl.empty() ? "private" : m->acl, m->owner) : m->aclXml);
  }
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  std::string acl = c.H("acl");
  if (!acl.empty() && !ValidCannedAcl(acl))
    return Error(c, Err::Make(400, "InvalidArgument", "Invalid canned ACL: " + acl));
  if (acl.empty()) {
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str()) || !doc.child("AccessControlPolicy") ||
        (c.plain && !StandardAcl(doc.child("AccessControlPolicy"))))
      return Error(
          c,
          Err::Make(
              400, "MalformedACLError",
              "The XML you provided was not well-formed or did not validate against our published schema"));
  }
  ObjectPtr out;
  Err e = store_->ChangeObject(
      c.bucket, c.key, vid,
      [&](ObjectMeta& m) {
        m.acl = acl;
        m.aclXml = acl.empty() ? body : "";
        return Err{};
      },
      &out);
  if (!e.ok()) return Error(c, e);
  if (out->versionId != "null") c.resp.Set(c.pfx + "version-id", out->versionId);
}

void Service::SetMetadata(Ctx& c) {
  std::string directive = c.H("metadata-directive");
  if (directive.empty()) directive = "REPLACE_NEW";
  if (directive != "REPLACE" && directive != "REPLACE_NEW")
    return Error(c, Err::Make(400, "InvalidArgument", "Unknown metadata directive."));
  ObjectMeta given;
  if (Err e = ObjectFromHeaders(c, &given, false); !e.ok()) return Error(c, e);
  bool scGiven = c.HasH("storage-class");
  ObjectPtr out;
  Err e = store_->ChangeObject(
      c.bucket, c.key, c.QV("versionId"),
      [&](ObjectMeta& m) {
        if (directive == "REPLACE") {
          m.contentType = given.contentType;
          m.contentHeaders = given.contentHeaders;
          m.meta = given.meta;
          m.redirect = given.redirect;
        } else {
          if (!given.contentType.empty()) m.contentType = given.contentType;
          for (const auto& [n, v] : given.contentHeaders) m.contentHeaders[n] = v;
          for (const auto& [n, v] : given.meta) m.meta[n] = v;
          if (!given.redirect.empty()) m.redirect = given.redirect;
        }
        if (scGiven) m.storageClass = given.storageClass;
        return Err{};
      },
      &out);
  if (!e.ok()) return Error(c, e);
  Response& r = c.resp;
  r.Set(c.pfx + "metadata-directive", directive);
  if (!out->contentType.empty()) r.Set("Content-Type", out->contentType);
  for (const auto& [n, v] : out->contentHeaders) r.Set(n, v);
  for (const auto& [n, v] : out->meta) r.Set(c.pfx + "meta-" + n, v);
  if (!out->redirect.empty()) r.Set(c.pfx + "website-redirect-location", out->redirect);
  r.Set(c.pfx + "storage-class", out->storageClass.empty() ? "STANDARD"
                                 : c.native                ? NativeStorageClass(out->storageClass)
                                                           : out->storageClass);
  if (out->versionId != "null") r.Set(c.pfx + "version-id", out->versionId);
}

void Service::Restore(Ctx& c) {
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str()) || !doc.child("RestoreRequest")) return Error(c, Malformed());
  pugi::xml_node root = doc.child("RestoreRequest");
  int64_t days = 1;
  std::string d = Trim(ChildText(root, "Days"));
  if (!d.empty() && !ParseInt(d, &days)) return Error(c, Malformed());
  std::string tier = ChildText(root.child("GlacierJobParameters"), "Tier");
  if (tier.empty()) tier = ChildText(root.child("RestoreJob"), "Tier");
  if (!tier.empty() && tier != "Standard" && tier != "Expedited" && tier != "Bulk")
    return Error(c, Malformed());
  bool already = false;
  Err e = store_->ChangeObject(
      c.bucket, c.key, c.QV("versionId"),
      [&](ObjectMeta& m) {
        if (m.storageClass != "GLACIER" && m.storageClass != "DEEP_ARCHIVE")
          return Err::Make(403, "InvalidObjectState",
                           "The operation is not valid for the object's storage class");
        already = !m.restore.empty();
        m.restore = "ongoing-request=\"false\", expiry-date=\"" +
                    HttpDate(NowSeconds() + std::max<int64_t>(days, 1) * 86400) + "\"";
        return Err{};
      },
      nullptr);
  if (!e.ok()) return Error(c, e);
  c.resp.status = already ? 200 : 202;
}

void Service::Rename(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  if (!b.fileInterface)
    return Error(
        c, Err::Make(400, "InvalidRequest", "Rename is supported only by buckets with the file interface."));
  std::string name = c.QV("name");
  if (name.empty()) return Error(c, Err::Make(400, "InvalidArgument", "The new name is missing."));
  bool folder = EndsWith(c.key, "/");
  if (folder && !EndsWith(name, "/")) name += "/";
  if (Err e = store_->Rename(c.bucket, c.key, name, folder); !e.ok()) return Error(c, e);
  c.resp.status = 204;
}

// ---------------------------------------------------------------- multipart

void Service::Initiate(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  ObjectMeta m;
  m.key = c.key;
  if (Err e = ObjectFromHeaders(c, &m, false); !e.ok()) return Error(c, e);
  if (m.storageClass.empty() && !b.storageClass.empty() && b.storageClass != "STANDARD")
    m.storageClass = b.storageClass;
  std::string id;
  if (Err e = store_->CreateUpload(c.bucket, m, &id); !e.ok()) return Error(c, e);
  c.Xml(std::string("<InitiateMultipartUploadResult") + kXmlns + ">" + Element("Bucket", c.bucket) +
        Element("Key", c.key) + Element("UploadId", id) + "</InitiateMultipartUploadResult>");
}

namespace {
bool PartNumber(const std::string* v, int* out) {
  int64_t n = 0;
  if (!v || !ParseInt(*v, &n) || n < 1 || n > 10000) return false;
  *out = static_cast<int>(n);
  return true;
}
}  // namespace

void Service::UploadPart(Ctx& c) {
  int number = 0;
  if (!PartNumber(c.Q("partNumber"), &number))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Part number must be an integer between 1 and 10000, inclusive"));
  Upload u;
  if (Err e = store_->GetUpload(c.bucket, c.key, c.QV("uploadId"), &u); !e.ok()) return Error(c, e);
  Part p;
  p.number = number;
  p.file = store_->TempPath();
  std::string md5;
  if (Err e = ReceiveBody(c, p.file, &md5, &p.size); !e.ok()) return Error(c, e);
  p.etag = Hex(md5);
  p.mtime = NowSeconds();
  if (Err e = store_->PutPart(c.bucket, c.key, c.QV("uploadId"), p); !e.ok()) return Error(c, e);
  c.resp.Set("ETag", Quote(p.etag));
}

void Service::UploadPartCopy(Ctx& c) {
  int number = 0;
  if (!PartNumber(c.Q("partNumber"), &number))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Part number must be an integer between 1 and 10000, inclusive"));
  Upload u;
  if (Err e = store_->GetUpload(c.bucket, c.key, c.QV("uploadId"), &u); !e.ok()) return Error(c, e);
  CopySource src;
  if (!ParseCopySource(c.H("copy-source"), &src))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
  ObjectPtr from;
  if (Err e = store_->GetObject(src.bucket, src.key, src.versionId, &from); !e.ok())
    return Error(c, AboutSource(e, src));
  if (from->deleteMarker)
    return Error(c, AboutSource(Err::Make(404, "NoSuchKey", "The specified key does not exist."), src));
  if (Err e = CopyConditions([&](const std::string& n) { return c.H(n); }, *from); !e.ok())
    return Error(c, e);
  int64_t start = 0, length = from->size;
  std::string range = c.H("copy-source-range");
  if (!range.empty() && c.rule && c.rule->ignoreRange) {
    c.entry.fault = "ignore_range";
  } else if (!range.empty()) {
    int64_t a = 0, b = 0;
    std::string rangeText = Trim(range);
    size_t dash = rangeText.find('-');
    if (!StartsWith(rangeText, "bytes=") || dash == std::string::npos ||
        !ParseInt(rangeText.substr(6, dash - 6), &a) || !ParseInt(rangeText.substr(dash + 1), &b) || b < a)
      return Error(
          c, Err::Make(400, "InvalidArgument",
                       "The x-amz-copy-source-range value must be of the form bytes=first-last where first "
                       "and last are the zero-based offsets of the first and last bytes to copy"));
    if (b >= from->size)
      return Error(c, Err::Make(400, "InvalidRequest",
                                "The specified copy source is larger than the maximum allowable size for a "
                                "copy source: range out of the object"));
    start = a;
    length = b - a + 1;
  }
  Part p;
  p.number = number;
  p.file = store_->TempPath();
  std::string md5;
  if (!CopyRange(store_->DataPath(from->id), start, length, p.file, &md5))
    return Error(c, Err::Make(500, "InternalError", "cannot copy the part"));
  p.etag = Hex(md5);
  p.size = length;
  p.mtime = NowSeconds();
  if (Err e = store_->PutPart(c.bucket, c.key, c.QV("uploadId"), p); !e.ok()) return Error(c, e);
  if (from->versionId != "null") c.resp.Set(c.pfx + "copy-source-version-id", from->versionId);
  c.Xml(std::string("<CopyPartResult") + kXmlns + ">" + Element("LastModified", IsoDate(p.mtime)) +
        Element("ETag", Quote(p.etag)) + "</CopyPartResult>");
}

void Service::Complete(Ctx& c) {
  std::string uploadId = c.QV("uploadId");
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  Upload u;
  if (Err e = store_->GetUpload(c.bucket, c.key, uploadId, &u); !e.ok()) return Error(c, e);
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return Error(c, Malformed());
  pugi::xml_node root = doc.child("CompleteMultipartUpload");
  if (!root || !root.child("Part")) return Error(c, Malformed());
  std::vector<Part> chosen;
  int last = 0;
  for (pugi::xml_node p = root.child("Part"); p; p = p.next_sibling("Part")) {
    int64_t n = 0;
    if (!ParseInt(Trim(ChildText(p, "PartNumber")), &n)) return Error(c, Malformed());
    if (n <= last)
      return Error(c, Err::Make(400, "InvalidPartOrder",
                                "The list of parts was not in ascending order. The parts list must be "
                                "specified in order by part number."));
    last = static_cast<int>(n);
    auto it = u.parts.find(static_cast<int>(n));
    if (it == u.parts.end() || Unquote(ChildText(p, "ETag")) != it->second.etag)
      return Error(
          c, Err::Make(400, "InvalidPart",
                       "One or more of the specified parts could not be found. The part may not have been "
                       "uploaded, or the specified entity tag may not match the part's entity tag."));
    chosen.push_back(it->second);
  }
  int64_t minSize = minPartSize_;
  for (size_t i = 0; i + 1 < chosen.size(); ++i)
    if (chosen[i].size < minSize)
      return Error(c, Err::Make(400, "EntityTooSmall",
                                "Your proposed upload is smaller than the minimum allowed object size."));
  // Join the parts into the object's data file.
  ObjectMeta m = u.proto;
  m.id = store_->NewId();
  std::string tmp = store_->TempPath();
  int out = ::open(tmp.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Error(c, Err::Make(500, "InternalError", "cannot create the object"));
  std::string md5s;
  int64_t total = 0;
  std::vector<int64_t> offsets;
  offsets.reserve(chosen.size());
  for (const auto& p : chosen) {
    offsets.push_back(total);
    std::string raw;
    for (size_t i = 0; i + 1 < p.etag.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(p.etag.substr(i, 2), nullptr, 16)));
    md5s += raw;
    total += p.size;
  }
  const bool ok = JoinParts(chosen, offsets, total, out);
  ::close(out);
  if (!ok || ::rename(tmp.c_str(), store_->DataPath(m.id).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error(c, Err::Make(500, "InternalError", "cannot assemble the object"));
  }
  m.size = total;
  m.etag = Hex(Md5Raw(md5s)) + "-" + std::to_string(chosen.size());
  m.mtime = NowSeconds();
  ObjectPtr stored;
  if (Err e = store_->PutObject(c.bucket, m, &stored); !e.ok()) {
    ::unlink(store_->DataPath(m.id).c_str());
    return Error(c, e);
  }
  store_->FinishUpload(uploadId);
  if (stored->versionId != "null") c.resp.Set(c.pfx + "version-id", stored->versionId);
  std::string host = c.req.Header("host");
  c.Xml(std::string("<CompleteMultipartUploadResult") + kXmlns + ">" +
        Element("Location", std::string(c.conn->tls() ? "https://" : "http://") + host + c.req.path) +
        Element("Bucket", c.bucket) + Element("Key", c.key) + Element("ETag", Quote(stored->etag)) +
        "</CompleteMultipartUploadResult>");
}

void Service::ListParts(Ctx& c) {
  int maxParts = 1000;
  if (!ReadMaxKeys(c.Q("max-parts"), &maxParts))
    return Error(
        c, Err::Make(400, "InvalidArgument", "Provided max-parts not an integer or within integer range"));
  int64_t marker = 0;
  if (const std::string* m = c.Q("part-number-marker"); m && !m->empty() && !ParseInt(*m, &marker))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Provided part-number-marker not an integer or within integer range"));
  bool url = IEquals(c.QV("encoding-type"), "url");
  Upload u;
  if (Err e = store_->GetUpload(c.bucket, c.key, c.QV("uploadId"), &u); !e.ok()) return Error(c, e);
  std::string parts;
  int64_t next = marker;
  int count = 0;
  bool truncated = false;
  for (auto it = u.parts.upper_bound(static_cast<int>(std::min<int64_t>(marker, 10000))); it != u.parts.end();
       ++it) {
    if (count >= maxParts) {
      truncated = true;
      break;
    }
    const Part& p = it->second;
    parts += "<Part>" + Element("PartNumber", std::to_string(p.number)) +
             Element("LastModified", IsoDate(p.mtime)) + Element("ETag", Quote(p.etag)) +
             Element("Size", std::to_string(p.size)) + "</Part>";
    next = p.number;
    ++count;
  }
  std::string out =
      std::string("<ListPartsResult") + kXmlns + ">" + Element("Bucket", c.bucket) +
      Element("Key", KeyText(c.key, url)) + Element("UploadId", u.id) + OwnerXml("Initiator", u.proto.owner) +
      OwnerXml("Owner", u.proto.owner) +
      Element("StorageClass", u.proto.storageClass.empty() ? "STANDARD" : u.proto.storageClass) +
      Element("PartNumberMarker", std::to_string(marker)) +
      Element("NextPartNumberMarker", std::to_string(next)) + Element("MaxParts", std::to_string(maxParts)) +
      Element("IsTruncated", truncated ? "true" : "false");
  if (url) out += Element("EncodingType", "url");
  c.Xml(out + parts + "</ListPartsResult>");
}

void Service::Abort(Ctx& c) {
  if (Err e = store_->AbortUpload(c.bucket, c.key, c.QV("uploadId")); !e.ok()) return Error(c, e);
  c.resp.status = 204;
}

}  // namespace zekemu
