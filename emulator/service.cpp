// The entry of every request: routing, authentication, errors, the journal;
// the helpers the handler files share; the service-level operations.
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

#include "control_token.h"
#include "service_internal.h"
#include "util.h"

namespace zekemu {

using nlohmann::json;

// The value is not escaped, so it must hold no quote of its own. Unquote reverses this, apart from
// letter case.
std::string Quote(const std::string& etag) {
  return "\"" + etag + "\"";
}
// Brings a client's ETag to the form used for comparing: trimmed, one pair of quotes removed,
// lower case, so that "ABC" in quotes becomes abc. A single lone quote is shorter than two
// characters and stays, and so do the quotes behind a W/ prefix, because the first character is
// then not a quote.
std::string Unquote(std::string s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return ToLower(s);
}

// Element text: quotes stay literal (ETags read better), markup is escaped,
// and so is a carriage return, which an XML reader would otherwise turn into
// a line feed.
std::string Element(const std::string& name, const std::string& value) {
  // The value is escaped in one pass into a separate string, so the ampersand of an inserted
  // entity is not escaped again: a<b becomes a&lt;b. The element name is written as given and must
  // already be a valid tag.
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

// Storage class names: the native ones map onto the S3 ones.
std::optional<std::string> NormaliseStorageClass(const std::string& value) {
  // Matching is case-sensitive after trimming. Anything unknown, the empty string included, gives
  // nullopt, which leaves the choice between refusing and a default to the caller.
  std::string v = Trim(value);
  if (v == "STANDARD" || v == "STANDARD_IA" || v == "GLACIER") return v;
  if (v == "WARM") return std::string("STANDARD_IA");
  if (v == "COLD") return std::string("GLACIER");
  if (v == "DEEP_ARCHIVE") return v;
  return std::nullopt;
}

// The way back for the two classes that have a native name. STANDARD, DEEP_ARCHIVE and unknown
// values pass through unchanged.
std::string NativeStorageClass(const std::string& s3) {
  if (s3 == "STANDARD_IA") return "WARM";
  if (s3 == "GLACIER") return "COLD";
  return s3;
}

// Exact, case-sensitive names. AclXml writes group grants only for the two public ones and
// authenticated-read; the others show just the owner's grant.
bool ValidCannedAcl(const std::string& acl) {
  static const std::set<std::string> ok = {"private",           "public-read",
                                           "public-read-write", "authenticated-read",
                                           "bucket-owner-read", "bucket-owner-full-control"};
  return ok.count(acl) > 0;
}

Err Malformed() {
  return Err::Make(
      400, "MalformedXML",
      "The XML you provided was not well-formed or did not validate against our published schema");
}

// A missing child and an empty one both give an empty string, since pugixml answers a null node
// with empty text. A caller that must tell them apart has to look at the child itself.
std::string ChildText(const pugi::xml_node& node, const char* name) {
  return node.child(name).text().get();
}

// An ACL document that a mainstream server reads: no element of the service's
// own (a grant's "Delivered" flag).
bool StandardAcl(const pugi::xml_node& root) {
  struct Finder : pugi::xml_tree_walker {
    bool found = false;
    bool for_each(pugi::xml_node& node) override {
      // Returning false from for_each stops the walk, so the search ends at the first match. The
      // name is compared whole, so a namespace prefix would make it differ.
      if (std::string_view(node.name()) == "Delivered") found = true;
      return !found;
    }
  } finder;
  // traverse is not const, hence the copy. An xml_node is only a handle, so the document itself is
  // not duplicated.
  pugi::xml_node walked = root;
  walked.traverse(finder);
  return !finder.found;
}

namespace {

// Wall-clock seconds with a fraction, for the journal's time field. Signature checks and the Date
// header use NowSeconds instead.
double NowFractional() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counted in bytes of the decoded key, not in characters: 1024 bytes pass, 1025 are refused, and a
// key of two-byte characters reaches the limit at 512 of them.
constexpr size_t kMaxKeyBytes = 1024;

// The first header whose name or value holds a byte outside printable ASCII
// (a tab is allowed in values), or nullptr.
const std::pair<std::string, std::string>* NonAsciiHeader(const Pairs& headers) {
  // Takes an unsigned char so that bytes from 0x80 up compare as large values and not as negative
  // ones on platforms where char is signed.
  auto printable = [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f; };
  for (const auto& h : headers) {
    // A space is printable but not allowed in a header name, while the loop over values below
    // accepts it. The returned pointer refers into the caller's list and lives no longer than that
    // list does.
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
      // Four bytes hold the percent sign, two hex digits and the terminating NUL. The two UTF-8
      // bytes C3 A9 come out as %C3%A9. A percent sign already in the text is copied as it is, so
      // the result is for reading and cannot be decoded back reliably.
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// The initialisers after options_ read the member and not the parameter, which has been moved from
// by then. Members are initialised in the order of their declaration, so options_ must stay
// declared ahead of those that read it.
Service::Service(Store* store, Authenticator* auth, Rules* rules, Journal* journal, ServiceOptions options)
    : store_(store),
      auth_(auth),
      rules_(rules),
      journal_(journal),
      options_(std::move(options)),
      minPartSize_(options_.minPartSize),
      allowAnonymous_(options_.allowAnonymous),
      serviceTimeUs_(options_.serviceTimeUs),
      deleteKeyTimeUs_(options_.deleteKeyTimeUs),
      bandwidth_(options_.bandwidth),
      startClockSkew_(ClockSkew()) {
  // Longest first, because Handle takes the first base that fits. With bases test and s3.test, the
  // host b.s3.test must give bucket b; trying test first would give b.s3.
  std::sort(options_.baseHosts.begin(), options_.baseHosts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// An empty access key stands for the first configured credential, or stays empty if there is none.
// The ID is an MD5 of the key with a fixed prefix, so the same account shows the same ID in each
// document; AclXml derives its grantee ID the same way and the two must change together.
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
  // The grantee text starts inside the open Grantee tag: it must supply the xsi:type attribute and
  // the closing angle bracket before its child elements.
  auto grant = [&](const std::string& grantee, const char* perm) {
    out += "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" " + grantee +
           "</Grantee><Permission>" + perm + "</Permission></Grant>";
  };
  grant("xsi:type=\"CanonicalUser\">" + Element("ID", id) + Element("DisplayName", ownerKey), "FULL_CONTROL");
  const std::string allUsers =
      "xsi:type=\"Group\"><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI>";
  // public-read-write passes both this test and the next, so it yields separate READ and WRITE
  // grants for the group beside the owner's FULL_CONTROL.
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

  // Control requests branch off before the journal, the fault rules and the bandwidth cap, so a
  // rule meant for object traffic cannot block the control path. The slash in the prefix keeps a
  // bucket whose name merely begins with these characters out of this branch.
  if (StartsWith(req.path, "/__zekemu/") || req.path == "/__zekemu") {
    // The pacer belongs to the connection and may still hold a cap from an earlier request; a rate
    // of 0 lifts it.
    conn->pacer().Start(0);
    if (ControlAllowed(c)) return HandleControl(c);
    // Refused before its body is read: a small one is dropped, a larger
    // one ends the connection.
    c.resp.headOnly = c.head;
    if (!c.body.AtEnd() && !c.body.Drain(1 << 20)) c.resp.close = true;
    Error(c, Err::Make(403, "AccessDenied",
                       "The control path answers only a request signed with one of the emulator's keys or "
                       "carrying its control token."));
    c.resp.Set("x-amz-request-id", c.requestId);
    return SendResponse(c.conn, c.resp, {}).ok && !c.body.failed();
  }
  // The cap is read once for each request, so a change applies from the next one on. Start also
  // clears the time waited, which makes the figure Finish records cover this request alone.
  conn->pacer().Start(bandwidth_.load());
  // From here on, each return goes through Finish, which adds the entry to the journal. A new
  // early exit must do the same.
  c.entry.seq = journal_->Begin();

  // Addressing: virtual host "<bucket>.<base>[:port]" or path style.
  std::string host = ToLower(req.Header("host"));
  // Cuts the port: b.s3.test:9000 becomes b.s3.test. A host that begins with a bracket is an IPv6
  // literal whose colons belong to the address, so it is left whole.
  if (!host.empty() && host.front() != '[')
    host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  for (const auto& base : options_.baseHosts) {
    // The size test demands at least one character before the dot, so a host equal to the base
    // falls back to path style. For base s3.test, the host my.logs.s3.test has 15 characters and
    // 15 - 7 - 1 = 7 of them form the bucket, my.logs.
    if (host.size() > base.size() + 1 && EndsWith(host, "." + base)) {
      c.bucket = host.substr(0, host.size() - base.size() - 1);
      c.virtualHost = true;
      break;
    }
  }
  // Kept in its raw, percent-encoded form for the signature check, while bucket and key are
  // decoded. In virtual-host style the bucket is put in front: path /a%20b on bucket b gives key
  // "a b" and canonical path /b/a%20b.
  std::string canonicalPath = req.path;
  if (c.virtualHost) {
    c.key = UrlDecodeLoose(req.path.size() > 1 ? req.path.substr(1) : "", false);
    canonicalPath = "/" + c.bucket + (req.path.empty() ? "/" : req.path);
  } else {
    std::string p = req.path.size() > 1 ? req.path.substr(1) : "";
    // The split comes before decoding, so an encoded slash in the first segment does not end the
    // bucket name. /b/dir/f gives bucket b and key dir/f; /b and /b/ both give an empty key, which
    // Dispatch treats as a bucket operation, and / leaves both empty.
    size_t slash = p.find('/');
    c.bucket = UrlDecodeLoose(p.substr(0, slash), false);
    c.key = slash == std::string::npos ? "" : UrlDecodeLoose(p.substr(slash + 1), false);
  }

  // The entry is filled before rules and authentication run, so a refused or faulted request is
  // recorded with the same fields as a served one.
  c.entry.time = NowFractional();
  c.entry.method = req.method;
  c.entry.target = req.target;
  c.entry.host = req.Header("host");
  c.entry.bucket = c.bucket;
  c.entry.key = c.key;
  // A client that sends its control token along with an object request
  // must not find it in the journal.
  for (const auto& h : req.headers)
    if (!IEquals(h.first, kControlTokenHeader)) c.entry.headers.push_back(h);
  c.entry.chunked = req.chunked;
  c.entry.expect = req.expectContinue;
  c.resp.headOnly = c.head;

  // Fault rules.
  c.rule = rules_->Match({req.method, c.bucket, c.key, req});
  // Rules come ahead of the header, text and signature checks, so a rule can also answer a request
  // that those checks would refuse.
  if (c.rule) {
    const Rule& r = *c.rule;
    c.entry.rule = r.id;
    // Holds the request at the named gate for two minutes at most. A failed wait is only noted and
    // the request goes on; a later fault of the same rule replaces the note.
    if (!r.hold.empty() && !gates_.Wait(r.hold, std::chrono::minutes(2))) c.entry.fault = "hold";
    c.rfaults.delayMs = r.delayMs;
    c.rfaults.shortBody = r.shortBody;
    bool hasBody = req.contentLength > 0 || req.chunked;
    // An explicit direction wins. Without one the fault goes to the side that carries the data: a
    // PUT with a body is disturbed while being read, a plain GET while being answered.
    bool onRequest = r.flowOn == "request" || (r.flowOn.empty() && hasBody);
    FlowFaults flow{r.stallAfter, r.stallMs, r.resetAfter};
    if (onRequest)
      body.SetFaults(flow);
    else
      c.rfaults.flow = flow;
    // The branches are tried in a fixed order: reply body, redirect, error in 200, bare status. A
    // rule with both a status of 503 and a reply body sends that body with 503 and is journalled
    // as reply_body.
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
        // The target is appended as received, query included. It normally starts with a slash, so
        // the configured redirect needs none at its end.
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
        // Without a code of its own, a rule with status 503 reports InternalError and one with 404
        // reports InvalidRequest.
        std::string code = r.code.empty() ? (r.status >= 500 ? "InternalError" : "InvalidRequest") : r.code;
        std::string message =
            r.message.empty() ? std::string("Injected fault: ") + ReasonPhrase(r.status) : r.message;
        if (r.jsonError) {
          c.resp.status = r.status;
          if (!c.head) {
            c.resp.Set("Content-Type", "application/json");
            c.resp.body = json{{"code", code}, {"message", message}, {"request_id", c.requestId}}.dump();
          }
          // This branch does not go through Error, which would otherwise record the code, so it is
          // set here.
          c.entry.code = code;
        } else {
          Error(c, Err::Make(r.status, code, message));
        }
      }
      // The request never reaches Dispatch, so a fault that answers by itself leaves the store
      // untouched.
      return Finish(c);
    }
    // Here the request is still served normally and only its timing or transfer is disturbed. Zero
    // is a valid byte position, so these offsets count as set from 0 up, and a negative value
    // means off.
    if (r.delayMs || r.stallAfter >= 0 || r.resetAfter >= 0 || r.shortBody >= 0) c.entry.fault = "flow";
  }

  // Header names and values are printable ASCII; anything else is refused
  // before it could be stored or signed.
  if (const auto* bad = NonAsciiHeader(req.headers)) {
    Err e = Err::Make(400, "InvalidArgument", "Header names and values must be printable ASCII.");
    // The offending name may itself hold control bytes or broken UTF-8, so it is made printable
    // before it goes into the error document.
    e.details = {{"ArgumentName", Printable(bad->first)}};
    Error(c, e);
    return Finish(c);
  }

  // Bucket, key and query are UTF-8, as every S3-style server wants them;
  // a NUL could not be listed in an XML document either.
  bool textOk = ValidUtf8(c.bucket) && ValidUtf8(c.key) && c.key.find('\0') == std::string::npos;
  // Checked after percent-decoding, so a key sent as %FF is caught as well.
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
  // A request without a signature family, such as an anonymous one, counts as native if it carries
  // the native date header. This is settled before the failure branch below, so that Finish gives
  // refused native requests their own request-id header too.
  c.native = !c.plain &&
             (c.auth.family == &NativeFamily() || (c.auth.family == nullptr && req.HasHeader("x-zek-date")));
  c.pfx = c.native ? "x-zek-" : "x-amz-";
  if (!c.auth.ok) {
    Err e{c.auth.status, c.auth.code, c.auth.message, c.auth.details};
    Error(c, e);
    // Error has already set the status and the journal's code. A HEAD answer has no body to show
    // the string in.
    if (c.auth.code == "SignatureDoesNotMatch" && !c.head) {
      // As the service does: show the string we expected.
      std::string sts = c.auth.stringToSign;
      std::string bytes;
      for (unsigned char ch : sts) {
        // Two hex digits, a space and the NUL. The text GET becomes 47 45 54 once Trim has removed
        // the last space.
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
  // The ACL lookup comes last because it reads the store; signed requests and a general permission
  // skip it.
  if (c.auth.kind == AuthKind::kAnonymous && !allowAnonymous_ && !AnonymousAllowed(c)) {
    Error(c, Err::Make(403, "AccessDenied", "Access Denied"));
    return Finish(c);
  }
  // Whatever a request holds, the emulator answers it and goes on serving.
  try {
    Dispatch(c);
  } catch (const std::exception& e) {
    // Drops whatever the handler had built before it threw. The new Response has lost the HEAD
    // flag, which must be set again before Error runs. Finish still follows, so the failure is
    // journalled.
    c.resp = Response();
    c.resp.headOnly = c.head;
    Error(c, Err::Make(500, "InternalError", std::string("We encountered an internal error: ") + e.what()));
  }
  return Finish(c);
}

bool Service::ControlAllowed(const Ctx& c) const {
  // A wrong token is not final: the request may still qualify by its signature below.
  if (c.req.HasHeader(kControlTokenHeader) &&
      ControlTokenMatches(c.req.Header(kControlTokenHeader), options_.controlToken))
    return true;
  // A policy URL signs no path: a share code must not reach the control path.
  if (c.req.HasQuery("Policy")) return false;
  // Signed as objects are, path style: the raw path is the canonical one.
  const std::string rest = c.req.path.substr(std::min<size_t>(c.req.path.size(), 10));
  // The prefix /__zekemu/ is 10 characters long, so the rest is what follows it. The bare path has
  // only 9, and the min keeps substr from throwing and yields an empty rest.
  SignedRequest sreq{c.req.method, c.req.path, c.req.query, c.req.headers, "__zekemu", rest};
  const AuthResult a = auth_->Check(sreq, NowSeconds());
  // Check can report ok for a request without any signature, so the kind must be tested as well.
  return a.ok && a.kind != AuthKind::kAnonymous;
}

bool Service::AnonymousAllowed(Ctx& c) {
  // The instance-metadata resource.
  if (options_.instanceMetadata && !c.virtualHost && c.bucket == "openstack") return true;
  if (c.bucket.empty()) return false;
  BucketInfo b;
  if (!store_->GetBucket(c.bucket, &b).ok()) return true;  // let the operation answer NoSuchBucket
  bool read = c.req.method == "GET" || c.req.method == "HEAD";
  if (b.acl == "public-read-write") return true;
  // The query must be empty, so a public-read bucket can be listed plainly, while sub-resources
  // such as acl or policy, and listings with parameters, still need a signature.
  if (read && b.acl == "public-read" && c.req.query.empty()) return true;
  // An object's own ACL can open it for reading even when its bucket is private.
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
  // A handler may have attached file spans before it failed; they are released here because the
  // error takes their place.
  CloseSpans(c.resp.files);
  c.entry.code = e.code;
  std::string resource = c.req.path;
  // Only the status tells a HEAD client what happened; the error code has already gone into the
  // journal entry.
  if (c.head) {
    c.resp.body.clear();
    c.resp.Set("Content-Length", "0");
    return;
  }
  std::string details;
  // Details supplied with the error win over the defaults. The conditional yields a temporary
  // list, which the range-for keeps alive for the whole loop.
  for (const auto& [name, value] : e.details.empty() ? DefaultDetails(c, e.code) : e.details)
    details += Element(name, value);
  // HostId is computed as Finish computes x-amz-id-2, so body and header agree; a change to one
  // must be made to both.
  c.Xml("<Error>" + Element("Code", e.code) + Element("Message", e.message) + details +
        Element("Resource", resource) + Element("RequestId", c.requestId) +
        Element("HostId", Base64(Md5Raw(c.requestId))) + "</Error>");
}

// Names the resource an error is about when the handler gave no details. Codes not listed get
// none, and Error then writes only the common elements.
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
  // Simulated processing time: a base for each request plus a share for each deleted key. With a
  // base of 5000 and 200 per key, deleting 3 keys gives 5600 microseconds, slept before the first
  // response byte goes out.
  c.entry.serviceUs = serviceTimeUs_.load() + c.deletedKeys * deleteKeyTimeUs_.load();
  if (c.entry.serviceUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.entry.serviceUs));
  SendResult sent = SendResponse(c.conn, r, c.rfaults);
  // Read only after sending, so that it includes waits made during the response.
  c.entry.pacedUs = c.conn->pacer().waited();
  c.entry.status = r.status;
  c.entry.bytesIn = c.body.bytes();
  c.entry.bytesOut = sent.bytes;
  // The entry is moved away and must not be used after this. It is added once the response has
  // been sent, so a client that looks at the journal at once may not find its request yet.
  journal_->Add(std::move(c.entry));
  return sent.ok && !c.body.failed();
}

// ---------------------------------------------------------------- dispatch

void Service::Dispatch(Ctx& c) {
  const std::string& m = c.req.method;
  auto has = [&](const char* q) { return c.req.HasQuery(q); };
  // Tested before the general bucket routing, which would otherwise look for a bucket of this
  // name. In virtual-host style the name stays an ordinary bucket.
  if (options_.instanceMetadata && !c.virtualHost && c.bucket == "openstack" &&
      c.key == "latest/securitykey" && m == "GET")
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
    // If a query names several sub-resources, the first in table order wins. The method is not
    // tested here, so BucketSubresource receives them all.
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
    // In plain mode the parameter is ignored and the request continues as an ordinary PUT.
    if (has("metadata") && !c.plain) return SetMetadata(c);
    // Either parameter alone is enough, so an incomplete part upload goes to the part handlers and
    // does not overwrite the whole object.
    if (has("uploadId") || has("partNumber"))
      return c.HasH("copy-source") ? UploadPartCopy(c) : UploadPart(c);
    if (c.HasH("copy-source")) return CopyObject(c);
    return PutObject(c);
  }
  if (m == "GET" && has("uploadId")) return ListParts(c);
  if (m == "GET" || m == "HEAD") return GetObject(c, m == "HEAD");
  if (m == "DELETE") return has("uploadId") ? Abort(c) : DeleteObject(c);
  if (m == "POST") {
    // uploads starts a multipart upload and uploadId completes one; they are separate parameter
    // names, not prefixes of each other.
    if (has("uploads")) return Initiate(c);
    if (has("uploadId")) return Complete(c);
    if (has("restore") && c.plain)
      return Error(c, Err::Make(501, "NotImplemented",
                                "A header you provided implies functionality that is not implemented"));
    if (has("restore")) return Restore(c);
    // A plain-mode rename matches nothing and ends in the 405 below.
    if (has("rename") && !c.plain) return Rename(c);
  }
  Error(c, Err::Make(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
}

// ---------------------------------------------------------------- service level

void Service::SecurityKey(Ctx& c) {
  const auto& creds = auth_->credentials();
  // Starts as an object so that without any configured key the reply holds an empty credential
  // object and not null. Otherwise the first key is handed out, with an expiry one hour (3600 s)
  // from now, computed anew for each request.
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
  // The two extra elements appear only when the client asks for them by header, and not in plain
  // mode.
  bool withLocation = !c.plain && IEquals(c.H("location"), "true");
  std::string out = std::string("<ListAllMyBucketsResult") + kXmlns + ">" +
                    OwnerXml("Owner", c.auth.accessKey) + "<Buckets>";
  // The list is not filtered by caller: whoever is named as Owner above sees each bucket in the
  // store.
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

}  // namespace zekemu
