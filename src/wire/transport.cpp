/*
 * Runs HTTP exchanges over libcurl by driving one multi handle by hand on the caller's thread. Do
 * takes a Slot from the Pool, sets up its easy handle and pumps it until the final reply headers
 * are in. The Slot then moves into a CurlBody, whose Read pumps the same transfer further and
 * whose Close gives the Slot back. The libcurl callbacks run inside those pump calls and leave
 * bytes, headers and error causes in the Slot. An exchange has its Slot to itself, so the mutex
 * guards just the Pool's idle list.
 */
#include "wire/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "wire/consts.h"
#include "wire/curl_setup.h"

namespace wire {

using assist::Error;
using assist::Result;

namespace {

// Reply bytes held ahead of the reader before the transfer is paused.
constexpr size_t kMaxBuffered = 1 << 20;
// A long, because curl_easy_setopt reads numeric options as long from its variable arguments.
constexpr long kIoBufferSize = 512 * 1024;
// The most held at once: libcurl hands over up to its buffer past the bound.
constexpr size_t kMostHeld = kMaxBuffered + kIoBufferSize;
// Above this many held bytes onWrite reserves the full buffer in one step.
constexpr size_t kSmallBody = 64 * 1024;

// The header and idle time-outs are not passed on here: onProgress enforces the first, and Do sets
// the second on the handle.
CurlLinkOptions linkOptions(const TransportOptions& options) {
  CurlLinkOptions link;
  link.connectSeconds = options.connectTimeout;
  link.stallSeconds = options.socketTimeout;
  link.proxyUrl = options.proxyUrl;
  link.sslVerify = options.sslVerify;
  link.pemCerts = options.pemCerts;
  link.caFile = options.caFile;
  return link;
}

}  // namespace

// Also true when the reply headers were late, since transferError gives that case the same curl
// code.
bool NetworkError::timeout() const {
  return curlCode_ == CURLE_OPERATION_TIMEDOUT;
}

std::string ShortRequestBodyError::Text() const {
  return assist::Sprintf("the request body ended after %d of %d bytes", sent_, length_);
}

std::string QueryEscape(const std::string& text) {
  return UrlEncode(text, false);
}

Result<ParsedUrl> ParseUrl(const std::string& url) {
  EnsureCurl();
  CURLU* u = curl_url();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Error::New(assist::Sprintf("parse %q: %s", url, curl_url_strerror(rc)));
  }
  // An absent component makes curl_url_get fail and becomes an empty string here, so a URL without
  // port or query is no error.
  auto part = [u](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  ParsedUrl parsed;
  parsed.scheme = assist::ToLower(part(CURLUPART_SCHEME));
  parsed.host = part(CURLUPART_HOST);
  const std::string port = part(CURLUPART_PORT);
  if (!port.empty()) parsed.host += ":" + port;
  parsed.query = part(CURLUPART_QUERY);
  curl_url_cleanup(u);
  if (parsed.host.empty()) return Error::New(assist::Sprintf("parse %q: no host", url));
  return parsed;
}

// The connection cache belongs to the multi handle, so keeping a Slot keeps its connection. The
// callbacks hold a raw pointer to the Slot, which therefore stays at one heap address while
// unique_ptrs pass it around.
struct HttpTransport::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The exchange in progress.
  curl_slist* headerList = nullptr;
  int statusCode = 0;
  std::string status;
  HeaderMap headers;
  bool headersDone = false;
  // Bytes from bufPos to the end are unread; those before it have been handed out already.
  std::string buf;
  size_t bufPos = 0;
  // The reader's own buffer while it waits for bytes: body bytes go there
  // straight from libcurl, one copy less than through `buf`.
  char* direct = nullptr;
  size_t directCap = 0;
  size_t directLen = 0;
  // Set when onWrite refused a chunk. libcurl keeps that chunk and delivers it again once Read
  // resumes the transfer.
  bool paused = false;
  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::shared_ptr<assist::ByteReader> body;
  int64_t contentLength = -1;
  int64_t sent = 0;
  std::function<Error()> rewind;
  std::string inlineBody;  // a small body, sent with the request head
  // The cause noted by onRead or onSeek before it stops the transfer; libcurl's own result would
  // merely say that a callback failed.
  Error readError;
  int headerTimeout = 60;
  bool uploadFinishedSeen = false;
  std::chrono::steady_clock::time_point uploadFinishedAt;
  bool headerTimedOut = false;
  bool dialed = false;  // a new connection was started for this exchange

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // One connection for each Slot, so the Pool's count of idle Slots also bounds the idle
    // connections.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  // The easy handle must leave the multi handle before either is cleaned up; finish sees to that.
  ~Slot() {
    finish();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  // Ends the exchange; an unfinished transfer loses its connection.
  void finish() {
    // Detaching comes first: libcurl holds plain pointers to the header list and to the inline
    // body, both freed below.
    if (added) {
      curl_multi_remove_handle(multi, easy);
      added = false;
    }
    if (headerList) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
    body.reset();
    rewind = nullptr;
    std::string().swap(inlineBody);
    // Swapping gives the memory back, where clear would keep the capacity: an idle Slot could
    // otherwise sit on 1.5 MiB.
    std::string().swap(buf);
    bufPos = 0;
    headers.clear();
  }

  // Clears what the previous exchange left behind. The body, its length, rewind and the header
  // time-out are not reset here; Do assigns them before the transfer starts.
  void begin() {
    statusCode = 0;
    status.clear();
    headers.clear();
    headersDone = false;
    buf.clear();
    bufPos = 0;
    paused = false;
    done = false;
    result = CURLE_OK;
    sent = 0;
    readError = Error();
    uploadFinishedSeen = false;
    headerTimedOut = false;
    dialed = false;
    errbuf[0] = 0;
  }

  // One round of the transfer; waits for activity when `wait` is set.
  void pump(bool wait) {
    // Lets the round end without waiting when the headers arrive in it, so Do can return at once.
    const bool headersBefore = headersDone;
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
    // Waiting now would hold back bytes or headers that the caller can already use.
    if (done || !wait || buf.size() > bufPos || directLen > 0 || headersDone != headersBefore) return;
    // Nothing new: wait for the socket or for libcurl's next timer (which is
    // due at once after an unpause).
    long timeoutMs = -1;
    // The value is -1 when libcurl has no timer set. The wait is capped at 1000 ms either way, so
    // the transfer is driven regularly and onProgress can notice a late reply: a timer of 5000 ms
    // waits 1000, one of 200 ms waits 200.
    curl_multi_timeout(multi, &timeoutMs);
    if (timeoutMs == 0) return;
    curl_multi_poll(multi, nullptr, 0, timeoutMs < 0 || timeoutMs > 1000 ? 1000 : static_cast<int>(timeoutMs),
                    nullptr);
  }

  // The order matters: a stop requested by a callback reaches `result` as a generic code, so the
  // recorded causes are looked at first. libcurl's detailed message is preferred to the general
  // text for the code.
  Error transferError() const {
    if (readError) return readError;
    if (headerTimedOut) {
      return Error(
          std::make_shared<NetworkError>(CURLE_OPERATION_TIMEDOUT, "timeout awaiting response headers"));
    }
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Error(std::make_shared<NetworkError>(result, text));
  }

  // Must return the full chunk size, as libcurl takes any other count except the pause value for a
  // write error. With 100 bytes of room in the reader's buffer and a chunk of 150, 100 go there,
  // 50 go to `buf`, and 150 is returned.
  static size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    size_t len = size * n;
    const size_t whole = len;
    // The direct path is open only while `buf` has nothing unread; otherwise newer bytes would
    // overtake older ones.
    if (s->direct && s->bufPos == s->buf.size() && s->directLen < s->directCap) {
      const size_t take = std::min(len, s->directCap - s->directLen);
      std::memcpy(s->direct + s->directLen, data, take);
      s->directLen += take;
      if (take == len) return whole;
      data += take;
      len -= take;
    } else if (s->buf.size() - s->bufPos >= kMaxBuffered) {
      // Pausing happens before any byte of the chunk is taken. libcurl redelivers the whole chunk,
      // so a partly copied one would show up twice.
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->bufPos > 0 && s->bufPos == s->buf.size()) {
      s->buf.clear();
      s->bufPos = 0;
    }
    // Held bytes past a small body's size are those of a large one: the
    // buffer takes at once the most it will hold, instead of copying what it
    // holds each time it grows.
    const size_t held = s->buf.size() + len;
    // For example, 70,000 held bytes exceed 65,536 and reserve 1,572,864 at once, while a
    // 10,000-byte reply grows the string as usual.
    if (held > s->buf.capacity() && held > kSmallBody) s->buf.reserve(std::max(held, kMostHeld));
    s->buf.append(data, len);
    return whole;
  }

  // Called for each socket of a new connection before it connects; a
  // reused connection never comes here.
  static int onSocket(void* user, curl_socket_t, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Slot*>(user)->dialed = true;
    return CURL_SOCKOPT_OK;
  }

  // Reports the dial of a new connection, if this exchange made one: the
  // connect time when it connected, else the time until it failed (a name
  // that does not resolve fails before any socket is made).
  void reportDial(const std::function<void(int64_t)>& onDial) {
    // Must run while the handle still carries this transfer's figures, before the Slot is
    // released. Times come in microseconds and are cut to whole milliseconds: 12,900 becomes 12.
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    const bool unresolved =
        !headersDone && (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY);
    if (connects == 0 && !dialed && !unresolved) return;
    curl_off_t us = 0;
    curl_easy_getinfo(easy, connects > 0 ? CURLINFO_CONNECT_TIME_T : CURLINFO_TOTAL_TIME_T, &us);
    onDial(static_cast<int64_t>(us / 1000));
  }

  // Receives one header line per call, the closing blank line included. A status line starts the
  // collection afresh, so the headers of an interim reply such as 100 do not mix with the final
  // ones.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (assist::HasPrefix(line, "HTTP/")) {
      s->headers.clear();
      s->headersDone = false;
      const size_t sp = line.find(' ');
      // "HTTP/1.1 404 Not Found" gives the status "404 Not Found"; atoi stops at the space and
      // yields 404.
      s->status = sp == std::string_view::npos ? "" : assist::TrimSpace(line.substr(sp + 1));
      s->statusCode = std::atoi(s->status.c_str());
    } else if (line.empty()) {
      // The blank line after an interim 1xx reply does not count as the end, so Do goes on waiting
      // for the real status.
      if (s->statusCode >= 200) s->headersDone = true;
    } else {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        // A repeated header adds a further value under its name instead of replacing the earlier
        // one.
        s->headers[std::string(line.substr(0, colon))].push_back(assist::TrimSpace(line.substr(colon + 1)));
      }
    }
    return len;
  }

  // Returning 0 tells libcurl that the upload is complete. The request is capped at what is left
  // of the declared length, so a source that has grown sends no extra bytes: with 90 of 100 sent,
  // at most 10 are read.
  static size_t onRead(char* buffer, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    if (!s->body) return 0;
    size_t want = size * n;
    if (s->contentLength >= 0)
      want = static_cast<size_t>(std::min<int64_t>(want, s->contentLength - s->sent));
    // Leaves before Read is called, so a body sent in full is not mistaken below for one that
    // ended early.
    if (want == 0) return 0;
    auto r = s->body->Read(buffer, want);
    if (!r.ok()) {
      s->readError = r.error();
      return CURL_READFUNC_ABORT;
    }
    // An early end would leave the server waiting for the rest until the
    // stall time-out: end the exchange now.
    if (*r == 0) {
      s->readError = Error(std::make_shared<ShortRequestBodyError>(s->sent, s->contentLength));
      return CURL_READFUNC_ABORT;
    }
    s->sent += static_cast<int64_t>(*r);
    return *r;
  }

  // Only a restart from the first byte is supported, and only when the request came with a rewind
  // function.
  static int onSeek(void* user, curl_off_t offset, int origin) {
    auto* s = static_cast<Slot*>(user);
    if (offset != 0 || origin != SEEK_SET || !s->rewind) return CURL_SEEKFUNC_CANTSEEK;
    if (Error err = s->rewind()) {
      s->readError = err;
      return CURL_SEEKFUNC_FAIL;
    }
    // Without this the cap in onRead would still count the first attempt, and the resend would
    // stop too soon or send nothing.
    s->sent = 0;
    return CURL_SEEKFUNC_OK;
  }

  // Enforces the header time-out. The clock starts at the first call that sees the whole body
  // uploaded, so a long upload does not use it up; without a body it starts at the first call. A
  // nonzero return makes libcurl abort, and headerTimedOut lets transferError report a time-out.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* s = static_cast<Slot*>(user);
    if (s->headersDone) return 0;
    const bool uploaded = !s->body || s->contentLength <= 0 || ulnow >= s->contentLength;
    if (!uploaded) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (!s->uploadFinishedSeen) {
      s->uploadFinishedSeen = true;
      s->uploadFinishedAt = now;
      return 0;
    }
    if (now - s->uploadFinishedAt > std::chrono::seconds(s->headerTimeout)) {
      s->headerTimedOut = true;
      return 1;
    }
    return 0;
  }
};

// Held through shared_ptr by the transport and by each CurlBody, so a reply body may outlive the
// transport and still have a place to return its Slot.
struct HttpTransport::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  size_t maxIdle = 1000;

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        // Takes the Slot released last, whose connection has been idle for the shortest time.
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    // Built outside the lock. Slots in use are not limited; maxIdle bounds only those kept for
    // later.
    return std::make_unique<Slot>();
  }

  void release(std::unique_ptr<Slot> s) {
    // Done before locking, since dropping an unfinished transfer closes its connection. A Slot
    // beyond maxIdle is destroyed instead of kept.
    s->finish();
    std::lock_guard g(mu);
    if (idle.size() < maxIdle) idle.push_back(std::move(s));
  }
};

namespace {

// The reply body: pulls the transfer forward as the reader asks for bytes.
class CurlBody : public ResponseBody {
 public:
  CurlBody(std::unique_ptr<HttpTransport::Slot> slot, std::shared_ptr<HttpTransport::Pool> pool)
      : slot_(std::move(slot)), pool_(std::move(pool)) {}
  ~CurlBody() override { Close(); }

  // Returns at least one byte for a nonempty buffer, 0 at the end of the reply, or an error. Held
  // bytes are served before `done` is looked at, so data that came ahead of a failure still
  // reaches the caller.
  Result<size_t> Read(char* buffer, size_t size) override {
    if (!slot_) return Error::New("read on closed response body");
    HttpTransport::Slot& s = *slot_;
    while (true) {
      if (s.bufPos < s.buf.size()) {
        const size_t n = std::min(size, s.buf.size() - s.bufPos);
        std::memcpy(buffer, s.buf.data() + s.bufPos, n);
        s.bufPos += n;
        if (s.bufPos == s.buf.size()) {
          s.buf.clear();
          s.bufPos = 0;
          if (s.paused) {
            // The buffer and this flag are reset first because curl_easy_pause may call onWrite
            // before it returns, which can fill `buf` or pause again.
            s.paused = false;
            curl_easy_pause(s.easy, CURLPAUSE_CONT);
          }
        }
        return n;
      }
      if (s.done) {
        if (s.result != CURLE_OK) return s.transferError();
        return size_t{0};
      }
      // The caller's buffer is lent to onWrite for this one pump and withdrawn right after, as it
      // is not ours once Read returns. Bytes that overflowed into `buf` follow on the next Read.
      s.direct = buffer;
      s.directCap = size;
      s.directLen = 0;
      s.pump(true);
      const size_t got = s.directLen;
      s.direct = nullptr;
      s.directCap = 0;
      s.directLen = 0;
      if (got > 0) return got;
    }
  }

  void Close() override {
    // The move below leaves slot_ null, so a second Close, or the destructor after a Close, does
    // nothing.
    if (!slot_) return;
    pool_->release(std::move(slot_));
  }

 private:
  std::unique_ptr<HttpTransport::Slot> slot_;
  std::shared_ptr<HttpTransport::Pool> pool_;
};

}  // namespace

HttpTransport::HttpTransport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  // Zero or a negative setting keeps no idle Slot, so each request then opens a new connection.
  pool_->maxIdle = options_.maxIdleConns > 0 ? static_cast<size_t>(options_.maxIdleConns) : 0;
}

HttpTransport::~HttpTransport() = default;

Result<std::shared_ptr<HttpTransport>> HttpTransport::Make(TransportOptions options) {
  EnsureCurl();
  // Checking the proxy here reports a malformed one once, at creation, rather than on each
  // request.
  if (!options.proxyUrl.empty()) {
    CURLU* u = curl_url();
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, options.proxyUrl.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      return Error::New(assist::Sprintf("parse %q: %s", options.proxyUrl, curl_url_strerror(rc)));
    }
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(options)));
}

void HttpTransport::CloseIdleConnections() {
  // Declared outside the locked block so that the connections close after the mutex is free and
  // other requests are not held up.
  std::vector<std::unique_ptr<Slot>> drop;
  {
    std::lock_guard g(pool_->mu);
    drop.swap(pool_->idle);
  }
}

size_t HttpTransport::idleCount() const {
  std::lock_guard g(pool_->mu);
  return pool_->idle.size();
}

// Refuses or reads the body before it takes a Slot, so those early errors have nothing to give
// back. Once a Slot is taken, it ends up either in release or in the returned CurlBody.
Result<HttpResponse> HttpTransport::Do(HttpRequest request) {
  const bool hasBody = request.body != nullptr;
  if (hasBody && request.contentLength < 0) {
    return Error::New("request body of unknown length: the length must be given");
  }
  // A small body is read whole first (through its reader, so limits and
  // counts apply as ever) and leaves with the request head in one write:
  // the service gets the request in one piece instead of waiting for the rest.
  constexpr int64_t kInlineBody = 64 * 1024;
  std::string inlineBody;
  if (hasBody && request.contentLength > 0 && request.contentLength <= kInlineBody) {
    inlineBody.resize(static_cast<size_t>(request.contentLength));
    size_t got = 0;
    while (got < inlineBody.size()) {
      auto r = request.body->Read(inlineBody.data() + got, inlineBody.size() - got);
      if (!r.ok()) return r.error();
      // A source that ends early is caught before anything is sent: 7 bytes of a declared 10 give
      // a ShortRequestBodyError with 7 and 10.
      if (*r == 0) break;
      got += *r;
    }
    if (got != inlineBody.size()) {
      return Error(std::make_shared<ShortRequestBodyError>(static_cast<int64_t>(got), request.contentLength));
    }
  }
  // Recorded now because inlineBody is moved into the Slot further down.
  const bool inlined = !inlineBody.empty();
  auto slot = pool_->acquire();
  Slot& s = *slot;
  s.begin();
  CURL* e = s.easy;
  // Drops the options of the previous request but leaves the live connection alone. Each option
  // therefore has to be set again below.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  ApplyCurlLinkOptions(e, linkOptions(options_));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // No idle limit is expressed as one year, 31,536,000 seconds.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   options_.idleConnTimeout > 0 ? static_cast<long>(options_.idleConnTimeout) : 365L * 86400);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kIoBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kIoBufferSize);
  if (request.compression) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  } else {
    // Without compression the bytes are passed through as sent, so they still match the reply's
    // Content-Encoding and Content-Length.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (!request.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, request.userAgent.c_str());

  const std::string method = assist::ToUpper(request.method);
  // PUT and POST without a body still take the upload path with size 0, so that "Content-Length:
  // 0" is sent.
  const bool sendsBody = hasBody || method == "PUT" || method == "POST";
  if (method == "HEAD") {
    // Tells libcurl that no reply body follows; setting only the method name would leave it
    // waiting for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (inlined) {
    // libcurl does not copy POSTFIELDS, so the pointer must be taken after the move, from the
    // string that lives as long as the transfer. The explicit size lets the body contain zero
    // bytes.
    s.inlineBody = std::move(inlineBody);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.inlineBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.inlineBody.data());
    // POSTFIELDS alone would turn the request into a POST; this puts the real method back.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(hasBody ? request.contentLength : 0));
    // An upload is a PUT by default, so other methods need their name set.
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Slot::onRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &s);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Slot::onSeek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Slot::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Slot::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Slot::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Slot::onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &s);

  s.body = request.body;
  s.contentLength = hasBody ? request.contentLength : 0;
  s.rewind = request.rewind;
  s.headerTimeout = options_.headerTimeout > 0 ? options_.headerTimeout : 60;

  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  if (!request.host.empty()) list = curl_slist_append(list, ("Host: " + request.host).c_str());
  bool contentType = false;
  for (const auto& [name, value] : request.headers) {
    // In libcurl's header list "name:" with nothing after it removes a header, while "name;" sends
    // it with an empty value. An empty value for "x-a" thus becomes "x-a;".
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
    contentType = contentType || assist::ToLower(name) == "content-type";
  }
  // An inline body is sent as a form would be: no content type is made up
  // for it (the signature covers what is sent).
  if (inlined && !contentType) list = curl_slist_append(list, "Content-Type:");
  // libcurl does not copy the list, so the Slot keeps it until finish has detached the handle.
  s.headerList = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  curl_multi_add_handle(s.multi, e);
  // Tells finish that the handle must be removed from the multi handle.
  s.added = true;
  while (!s.headersDone && !s.done) s.pump(true);
  if (request.onDial) s.reportDial(request.onDial);
  if (!s.headersDone) {
    // A result of CURLE_OK has no useful error text of its own, hence the separate message. The
    // error is built before release, which may destroy the Slot that `s` refers to.
    Error err =
        s.result == CURLE_OK ? Error::New("connection closed before the reply headers") : s.transferError();
    pool_->release(std::move(slot));
    return err;
  }
  HttpResponse resp;
  resp.StatusCode = s.statusCode;
  resp.Status = s.status;
  resp.Header = s.headers;
  // libcurl inflates the body, so both headers would describe bytes the caller never sees: a
  // Content-Length of 120 may belong to 900 inflated bytes. The break must follow directly, since
  // the erase has made `it` invalid.
  if (request.compression) {
    for (auto it = resp.Header.begin(); it != resp.Header.end();) {
      const std::string lower = assist::ToLower(it->first);
      if (lower == "content-encoding" && !it->second.empty() && assist::ToLower(it->second[0]) == "gzip") {
        resp.Header.erase(it);
        for (auto jt = resp.Header.begin(); jt != resp.Header.end();) {
          jt = assist::ToLower(jt->first) == "content-length" ? resp.Header.erase(jt) : std::next(jt);
        }
        break;
      }
      ++it;
    }
  }
  // Body bytes that arrived together with the headers are already in the Slot's buffer and are the
  // first that Read returns.
  resp.Body = std::make_shared<CurlBody>(std::move(slot), pool_);
  return resp;
}

}  // namespace wire
