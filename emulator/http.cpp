/*
 * Serves HTTP/1.x on a loopback port, plain or over TLS, and can stall, shorten or reset bodies on
 * request. Server::Listen has to succeed before Run, which hands each accepted socket to a thread.
 * That thread wraps it in a Conn and repeats ReadHead, ParseRequestHead and the handler until one
 * of them ends the connection. The handler reads the body through BodyReader and can answer with
 * SendResponse, both on the same Conn, so what one leaves unread or unsent affects the next
 * request. The last part makes TLS contexts and test certificates.
 */
#include "http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "util.h"

namespace zekemu {

namespace {
constexpr size_t kConnBuffer = 64 * 1024;

// Zero and negative values return at once, so callers can pass an unset delay without a check.
void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The steady clock keeps deadlines right when the system time is changed.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bounds every blocking read (SO_RCVTIMEO) or write (SO_SNDTIMEO) of the
// socket; 0: no bound. The kernel counts a wait in which no byte moves: a
// read returns once any byte has come, a write once any has gone.
void SetSocketTimeout(int fd, int option, int64_t ms) {
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  struct timeval tv {
    static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)
  };
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

// ---------------------------------------------------------------- Conn

// The buffer is not zeroed: only the bytes read into it are ever looked at.
Conn::Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl), buf_(new char[kConnBuffer]) {}

// Owns both the socket and the TLS state. The TLS goodbye has to go out while the socket is still
// open for writing. After Abort both polite endings are skipped, so that the close resets the
// connection.
Conn::~Conn() {
  if (ssl_) {
    if (!aborted_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (!aborted_) {
    ::shutdown(fd_, SHUT_WR);
  }
  ::close(fd_);
}

// Reads past the buffer, straight from the socket. Gives the number of bytes, 0 when the peer
// closed in an orderly way and -1 on an error or when the idle bound ran out.
long Conn::RawRead(char* buf, size_t n) {
  if (aborted_) return -1;
  // The pacer decides how much may be asked for, and is told afterwards how much really moved.
  n = pacer_.Piece(n);
  if (ssl_) {
    // SSL_read takes an int, so the size is capped to keep the cast from overflowing.
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) {
      pacer_.Account(r);
      return r;
    }
    int err = SSL_get_error(ssl_, r);
    // Only a proper TLS close counts as the end of the stream; a connection cut without one is an
    // error.
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) pacer_.Account(r);
    return r;
  }
}

// Hands out what ReadHead read beyond the head before it touches the socket, otherwise the start
// of a body would be lost. It may return fewer bytes than asked for, so callers loop.
long Conn::Read(char* buf, size_t n) {
  if (pos_ < len_) {
    size_t k = std::min(n, len_ - pos_);
    memcpy(buf, buf_.get() + pos_, k);
    pos_ += k;
    return static_cast<long>(k);
  }
  return RawRead(buf, n);
}

// Waits for input until a point on the steady clock; 0 means without end. The time left is worked
// out again on each turn, so interruptions by signals do not lengthen the wait.
bool Conn::WaitReadable(int64_t deadlineMs) {
  // Bytes that TLS has already decrypted are no longer in the socket, so poll would not report
  // them.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  for (;;) {
    const int64_t left = deadlineMs > 0 ? deadlineMs - SteadyMs() : -1;
    if (deadlineMs > 0 && left <= 0) return false;
    struct pollfd p {
      fd_, POLLIN, 0
    };
    // The cap keeps the value within poll's int; -1 makes poll wait without limit.
    const int r = ::poll(&p, 1, left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;  // readable, or closed/failed: the read says which
  }
}

// Collects bytes up to and including the blank line and leaves the rest buffered for the body or
// the next request. The deadline is for the whole head, so a client sending one byte at a time
// cannot stretch it. False when the peer closes, the time runs out or the head grows past the
// limit without an end.
bool Conn::ReadHead(std::string* head, size_t limit, int64_t timeoutMs) {
  head->clear();
  const int64_t deadline = timeoutMs > 0 ? SteadyMs() + timeoutMs : 0;
  for (;;) {
    // Look for the end of the head in the buffered bytes.
    if (pos_ < len_) {
      std::string_view avail(buf_.get() + pos_, len_ - pos_);
      // The end mark can be split over two reads, such as "\r\n\r" and then "\n", so the search
      // starts three bytes back in what was there before.
      size_t start = head->size() >= 3 ? head->size() - 3 : 0;
      head->append(avail);
      size_t end = head->find("\r\n\r\n", start);
      if (end != std::string::npos) {
        // Only the bytes taken from this buffer count. With 100 bytes from earlier reads, 50 new
        // ones and the mark at 110, 114 - 100 = 14 are used and 36 stay for the body.
        size_t used = end + 4 - (head->size() - avail.size());
        pos_ += used;
        head->resize(end + 4);
        return true;
      }
      pos_ = len_;
      if (head->size() > limit) return false;
    }
    pos_ = len_ = 0;
    // Wait here, so that the read below does not wait on the idle bound.
    if ((deadline > 0 || idleMs_ > 0) && !WaitReadable(deadline)) return false;
    long r = RawRead(buf_.get(), kConnBuffer);
    if (r <= 0) return false;
    len_ = static_cast<size_t>(r);
    // Tolerate blank lines between requests.
    if (head->empty())
      while (pos_ < len_ && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_;
  }
}

// Sets both directions at once, and so also replaces the shorter bound used during a TLS
// handshake. 0 removes the bounds.
void Conn::SetIdleTimeout(int64_t ms) {
  idleMs_ = ms;
  SetSocketTimeout(fd_, SO_RCVTIMEO, ms);
  SetSocketTimeout(fd_, SO_SNDTIMEO, ms);
}

// Called right after a failed write, while errno and the TLS error still belong to it. A write
// that ran out of time shows as WANT_WRITE under TLS and as EAGAIN on a plain socket.
void Conn::ResetIfStalled(long r) {
  const bool stalled = ssl_ ? SSL_get_error(ssl_, static_cast<int>(r)) == SSL_ERROR_WANT_WRITE
                            : r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  // What is queued for a peer that takes nothing would otherwise stay in
  // the kernel after the close, for as long as the peer keeps its window shut.
  if (stalled) Abort();
}

// Loops until all bytes are handed over, since the pacer or the kernel may take fewer. On false an
// unknown part may have been sent, so the connection cannot be used for another reply.
bool Conn::WriteAll(const char* p, size_t n) {
  if (aborted_) return false;
  while (n > 0) {
    if (ssl_) {
      int w = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(pacer_.Piece(n), 1 << 20)));
      if (w <= 0) {
        ResetIfStalled(w);
        return false;
      }
      pacer_.Account(w);
      p += w;
      n -= w;
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process.
      ssize_t w = ::send(fd_, p, pacer_.Piece(n), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ResetIfStalled(w);
        return false;
      }
      pacer_.Account(w);
      p += w;
      n -= w;
    }
  }
  return true;
}

// On a plain socket the kernel copies from file to socket and moves its own offset along. TLS has
// to encrypt in user space, so there the file goes through a 1 MiB buffer and WriteAll. Neither
// way moves the file's shared position.
bool Conn::SendFile(int fd, int64_t offset, int64_t len) {
  if (aborted_) return false;
  if (!ssl_) {
    off_t off = offset;
    while (len > 0) {
      ssize_t w =
          ::sendfile(fd_, fd, &off, pacer_.Piece(static_cast<size_t>(std::min<int64_t>(len, 1 << 30))));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ResetIfStalled(w);
        return false;
      }
      pacer_.Account(w);
      len -= w;
    }
    return true;
  }
  std::string chunk(1 << 20, '\0');
  while (len > 0) {
    ssize_t r = ::pread(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(len, chunk.size())), offset);
    // A file shorter than its span ends in false: the promised length can no longer be met.
    if (r <= 0) return false;
    if (!WriteAll(chunk.data(), static_cast<size_t>(r))) return false;
    offset += r;
    len -= r;
  }
  return true;
}

// Only marks the connection and stops its traffic. The socket is closed by the destructor, so the
// descriptor number cannot be reused while this object still holds it. A second call does nothing.
void Conn::Abort() {
  if (aborted_) return;
  struct linger lg {
    1, 0
  };
  // Linger with a time of zero makes the later close throw away unsent data and send a reset
  // instead of a normal end.
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  aborted_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

// ---------------------------------------------------------------- Request

std::string Request::Header(std::string_view lowerName) const {
  // The first header of that name wins. An absent header and an empty one both give "", and
  // HasHeader tells them apart.
  for (const auto& [n, v] : headers)
    if (IEquals(n, lowerName)) return v;
  return "";
}

bool Request::HasHeader(std::string_view lowerName) const {
  for (const auto& [n, v] : headers)
    if (IEquals(n, lowerName)) return true;
  return false;
}

// The pointer leads into the request's own list and is valid only while that list is unchanged;
// null means that the name is absent.
const std::string* Request::Query(std::string_view name) const {
  for (const auto& [n, v] : query)
    if (n == name) return &v;
  return nullptr;
}

// Splits before decoding, so an encoded "&" or "=" stays part of its name or value. "a=1&&b" gives
// a with "1" and b with an empty value; empty items are skipped, and repeated names stay in order.
Pairs ParseQuery(std::string_view raw) {
  Pairs out;
  size_t i = 0;
  while (i <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view item = raw.substr(i, amp - i);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string name = UrlDecodeLoose(item.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : UrlDecodeLoose(item.substr(eq + 1), true);
      out.emplace_back(std::move(name), std::move(value));
    }
    i = amp + 1;
    if (amp == raw.size()) break;
  }
  return out;
}

// Expects the text ReadHead returned. "GET /a?b=1 HTTP/1.1" gives the method "GET", the path "/a"
// and the raw query "b=1". The path is left percent-encoded here, and req->target keeps the form
// the client sent.
bool ParseRequestHead(const std::string& head, Request* req) {
  size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string::npos) return false;
  std::string_view line(head.data(), lineEnd);
  size_t s1 = line.find(' ');
  // Searching from the right keeps a stray space inside the target; with a single space both
  // searches meet and the line is refused.
  size_t s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  req->method = std::string(line.substr(0, s1));
  req->target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  req->version = std::string(line.substr(s2 + 1));
  if (!StartsWith(req->version, "HTTP/1.")) return false;
  req->headers.clear();
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // An empty line is the end of the headers.
    if (end == std::string::npos || end == pos) break;
    std::string_view h(head.data() + pos, end - pos);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    req->headers.emplace_back(std::string(h.substr(0, colon)), Trim(h.substr(colon + 1)));
    pos = end + 2;
  }
  // An absolute-form target carries scheme and authority first.
  std::string target = req->target;
  if (StartsWith(target, "http://") || StartsWith(target, "https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  size_t q = target.find('?');
  req->path = target.substr(0, q);
  req->rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  req->query = ParseQuery(req->rawQuery);
  req->contentLength = -1;
  req->chunked = false;
  std::string te = ToLower(req->Header("transfer-encoding"));
  if (te.find("chunked") != std::string::npos) req->chunked = true;
  std::string cl = req->Header("content-length");
  // Chunked framing takes precedence: a Content-Length sent with it is not read, and contentLength
  // stays -1, as when none was given.
  if (!cl.empty() && !req->chunked) {
    int64_t v = 0;
    if (!ParseInt(cl, &v)) return false;
    req->contentLength = v;
  }
  req->expectContinue = IEquals(req->Header("expect"), "100-continue");
  std::string connection = ToLower(req->Header("connection"));
  // HTTP/1.1 keeps the connection unless told to close, while 1.0 closes it unless told to keep
  // it.
  req->keepAlive = req->version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                              : connection.find("keep-alive") != std::string::npos;
  return true;
}

// ---------------------------------------------------------------- BodyReader

BodyReader::BodyReader(Conn* conn, const Request* req) : conn_(conn), req_(req) {
  if (req->chunked) {
    // In a chunked body remaining_ counts the bytes left in the current chunk, so 0 makes the
    // first read fetch a size line.
    remaining_ = 0;
  } else {
    remaining_ = req->contentLength > 0 ? req->contentLength : 0;
    done_ = remaining_ == 0;
  }
  // With no body to wait for, an interim 100 reply would serve nothing.
  sendContinue_ = req->expectContinue && !done_;
}

// Takes one byte at a time, so that it never reads past the line into chunk data. The carriage
// return is dropped, and a line of more than 4096 characters fails.
bool BodyReader::ReadLine(std::string* line) {
  line->clear();
  char c;
  while (true) {
    long r = conn_->Read(&c, 1);
    if (r <= 0) return false;
    if (c == '\n') break;
    if (c != '\r') line->push_back(c);
    if (line->size() > 4096) return false;
  }
  return true;
}

// Returns data from one chunk per call and reads the next size line when that chunk is used up. 0
// marks the end of the body; every failure is -1, including a connection closed inside a chunk.
long BodyReader::ReadChunked(char* buf, size_t n) {
  if (remaining_ == 0) {
    std::string line;
    if (chunkTrailer_ && !ReadLine(&line)) return -1;  // CRLF after the previous chunk
    if (!ReadLine(&line)) return -1;
    // Anything after ";" is an extension and is ignored: "1a;x=y" is a chunk of 26 bytes.
    size_t semi = line.find(';');
    std::string size = Trim(line.substr(0, semi));
    char* end = nullptr;
    long long v = strtoll(size.c_str(), &end, 16);
    // strtoll stops at the first character that is no hex digit, so the whole text was a number
    // only if it stopped at the end.
    if (size.empty() || *end != '\0' || v < 0) return -1;
    if (v == 0) {
      // Trailer lines after the last chunk are thrown away up to the blank line, which leaves the
      // connection at the next request.
      while (ReadLine(&line) && !line.empty()) {
      }
      done_ = true;
      return 0;
    }
    remaining_ = v;
    chunkTrailer_ = true;
  }
  long r = conn_->Read(buf, static_cast<size_t>(std::min<int64_t>(n, remaining_)));
  if (r <= 0) return -1;
  remaining_ -= r;
  return r;
}

// Gives the number of bytes, 0 at the end of the body and -1 on failure. A failure is final: later
// calls give -1 without touching the connection.
long BodyReader::Read(char* buf, size_t n) {
  if (failed_) return -1;
  if (done_ || n == 0) return 0;
  // The interim reply waits for the first read, so a handler that refuses the request early never
  // invites the body.
  if (sendContinue_) {
    sendContinue_ = false;
    if (!conn_->WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      failed_ = true;
      return -1;
    }
  }
  // Fault points: cut the read so that it stops exactly at the fault offset.
  if (faults_.resetAfter >= 0) {
    if (bytes_ >= faults_.resetAfter) {
      conn_->Abort();
      failed_ = true;
      return -1;
    }
    // With resetAfter at 10 and a 16 KiB buffer the first read gets at most 10 bytes, and the call
    // after the tenth byte aborts.
    n = static_cast<size_t>(std::min<int64_t>(n, faults_.resetAfter - bytes_));
  }
  // The flag makes the pause happen once; without it every read past the offset would sleep again.
  if (faults_.stallAfter >= 0 && !stalled_) {
    if (bytes_ >= faults_.stallAfter) {
      stalled_ = true;
      SleepMs(faults_.stallMs);
    } else {
      n = static_cast<size_t>(std::min<int64_t>(n, faults_.stallAfter - bytes_));
    }
  }
  long r;
  if (req_->chunked) {
    r = ReadChunked(buf, n);
  } else {
    r = conn_->Read(buf, static_cast<size_t>(std::min<int64_t>(n, remaining_)));
    if (r > 0) {
      remaining_ -= r;
      if (remaining_ == 0) done_ = true;
    }
    if (r == 0) r = -1;  // closed before the declared length
  }
  if (r < 0) {
    failed_ = true;
    return -1;
  }
  bytes_ += r;
  return r;
}

// Throws away the rest of the body so that the connection stands at the next request. False means
// that it does not, and that the connection cannot be reused.
bool BodyReader::Drain(int64_t limit) {
  if (done_) return true;
  if (failed_) return false;
  // A declared length over the limit is turned down before reading; for chunked bodies only the
  // count in the loop can tell.
  if (!req_->chunked && remaining_ > limit) return false;
  if (sendContinue_) {
    // The client waits for our word: answer without reading the body.
    return false;
  }
  char buf[16384];
  int64_t seen = 0;
  while (!done_) {
    long r = Read(buf, sizeof buf);
    if (r < 0) return false;
    seen += r;
    if (seen > limit) return false;
  }
  return true;
}

// False leaves the bytes read so far in the output. The limit is checked after each append, so the
// string can pass it by less than one buffer.
bool BodyReader::ReadAll(std::string* out, int64_t limit) {
  out->clear();
  char buf[16384];
  while (!done_) {
    long r = Read(buf, sizeof buf);
    if (r < 0) return false;
    out->append(buf, static_cast<size_t>(r));
    if (static_cast<int64_t>(out->size()) > limit) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Response

void Response::Set(std::string name, std::string value) {
  // Replaces the first header of that name and keeps its place; headers meant to repeat have to be
  // appended to the list directly.
  for (auto& [n, v] : headers)
    if (IEquals(n, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Get(std::string_view lowerName) const {
  for (const auto& [n, v] : headers)
    if (IEquals(n, lowerName)) return v;
  return "";
}

// Unlike Set, this takes out every header of that name.
void Response::Remove(std::string_view lowerName) {
  std::erase_if(headers, [&](const auto& h) { return IEquals(h.first, lowerName); });
}

// Other codes get "Unknown", which still makes a valid status line, as clients go by the number.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

namespace {

// Sends [from, to) of the body with the flow faults applied.
bool SendBodyRange(Conn* conn, Response& resp, int64_t from, int64_t to) {
  if (to <= from) return true;
  if (resp.files.empty()) return conn->WriteAll(resp.body.data() + from, static_cast<size_t>(to - from));
  // With spans of 10 and 20 bytes and the range 5 to 15, the first span sends its last 5 bytes and
  // the second its first 5.
  int64_t at = 0;  // where the current span starts in the body
  for (const FileSpan& f : resp.files) {
    const int64_t begin = std::max(from, at);
    const int64_t end = std::min(to, at + f.length);
    if (begin < end && !conn->SendFile(f.fd, f.offset + (begin - at), end - begin)) return false;
    at += f.length;
  }
  return true;
}

}  // namespace

// Empties the list too, so a second call finds nothing to close twice.
void CloseSpans(std::vector<FileSpan>& spans) {
  for (FileSpan& f : spans)
    if (f.fd >= 0) ::close(f.fd);
  spans.clear();
}

// Sends head and body, with the faults worked in. The result's ok means that the connection can
// carry another request, so it is false after a complete reply too when the response asks to
// close.
SendResult SendResponse(Conn* conn, Response& resp, const ResponseFaults& faults) {
  // Closes the file descriptors on every way out, so the response's spans are gone after this call
  // whether or not it succeeded.
  struct FilesCloser {
    Response& resp;
    ~FilesCloser() { CloseSpans(resp.files); }
  } closer{resp};
  SendResult result;
  SleepMs(faults.delayMs);
  int64_t length = static_cast<int64_t>(resp.body.size());
  if (!resp.files.empty()) {
    length = 0;
    for (const FileSpan& f : resp.files) length += f.length;
  }
  // Replies with these statuses end at the head; body bytes after it would be taken for the next
  // reply.
  bool noBody = resp.status == 204 || resp.status == 304 || resp.status < 200;
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + ReasonPhrase(resp.status) + "\r\n";
  for (const auto& [n, v] : resp.headers) {
    // The length is written once, below, from the body itself, so that a header set by a handler
    // cannot contradict it.
    if (IEquals(n, "content-length")) continue;
    head += n + ": " + v + "\r\n";
  }
  if (!noBody) {
    std::string declared = resp.Get("content-length");
    // A reply to HEAD sends no body, so a length the handler declared is kept to describe what a
    // GET would return.
    head += "Content-Length: " + (resp.headOnly && !declared.empty() ? declared : std::to_string(length)) +
            "\r\n";
  }
  // The head still declares the full length. With 100 bytes and shortBody 40 the client is
  // promised 100, gets 40 and then sees the connection close.
  bool shortBody = faults.shortBody >= 0 && !resp.headOnly && !noBody && faults.shortBody < length;
  if (resp.close || shortBody) head += "Connection: close\r\n";
  head += "\r\n";
  if (resp.headOnly || noBody) {
    result.ok = conn->WriteAll(head) && !resp.close;
    return result;
  }
  // Small bodies go out with the head in one write.
  if (resp.files.empty() && faults.flow.stallAfter < 0 && faults.flow.resetAfter < 0 && !shortBody) {
    head += resp.body;
    result.ok = conn->WriteAll(head) && !resp.close;
    result.bytes = length;
    return result;
  }
  if (!conn->WriteAll(head)) return {false, 0};
  int64_t end = shortBody ? faults.shortBody : length;
  int64_t pos = 0;
  // An offset at or past the end is passed over, so the pause comes only while bytes are still
  // due.
  if (faults.flow.stallAfter >= 0 && faults.flow.stallAfter < end) {
    if (!SendBodyRange(conn, resp, 0, faults.flow.stallAfter)) return {false, pos};
    pos = faults.flow.stallAfter;
    SleepMs(faults.flow.stallMs);
  }
  if (faults.flow.resetAfter >= 0 && faults.flow.resetAfter < end) {
    SendBodyRange(conn, resp, pos, faults.flow.resetAfter);
    conn->Abort();
    return {false, faults.flow.resetAfter};
  }
  if (!SendBodyRange(conn, resp, pos, end)) return {false, pos};
  result.bytes = end;
  // After a cut body the client still waits for the missing bytes, so the next reply would be
  // taken for them.
  result.ok = !shortBody && !resp.close;
  return result;
}

// ---------------------------------------------------------------- Server

bool Server::Listen(const std::string& address, std::string* error) {
  // Split at the last colon because IPv6 hosts contain colons too: "[::1]:9000" gives "[::1]" and
  // "9000".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *error = "listen address must be HOST:PORT";
    return false;
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  // Only "localhost" goes through name lookup; every other host must be a numeric address.
  if (host != "localhost") hints.ai_flags |= AI_NUMERICHOST;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    *error = "cannot resolve listen address " + address;
    return false;
  }
  // Refuse anything but loopback.
  struct addrinfo* chosen = nullptr;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    bool loop = false;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      loop = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      loop = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
    }
    if (loop) {
      chosen = ai;
      break;
    }
  }
  if (chosen == nullptr) {
    freeaddrinfo(res);
    *error = "refusing to listen on a non-loopback address: " + address;
    return false;
  }
  fd_ = ::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_, chosen->ai_addr, chosen->ai_addrlen) != 0 || ::listen(fd_, 1024) != 0) {
    *error = "cannot listen on " + address + ": " + strerror(errno);
    freeaddrinfo(res);
    return false;
  }
  char hostbuf[INET6_ADDRSTRLEN] = {0};
  if (chosen->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(chosen->ai_addr)->sin_addr, hostbuf, sizeof hostbuf);
    host_ = hostbuf;
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(chosen->ai_addr)->sin6_addr, hostbuf,
              sizeof hostbuf);
    host_ = std::string("[") + hostbuf + "]";
  }
  freeaddrinfo(res);
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  // With port 0 the kernel picks a free port, and this is how the real number is learnt.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return true;
}

// The flag is set first; shutting the socket down then wakes the accept in Run, which would
// otherwise block until another client came. Connections already handed to threads go on.
void Server::Stop() {
  stop_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// Owns the socket: a failed handshake closes it here, and after that the Conn does. Requests are
// served one after another until reading, parsing or the handler fails, or the client asks to
// close.
void ServeConnection(int cfd, SSL_CTX* tls, const Handler& handler, int64_t headTimeoutMs,
                     int64_t idleTimeoutMs) {
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, cfd);
    // A client that never finishes its handshake must not hold the thread.
    if (headTimeoutMs > 0) SetSocketTimeout(cfd, SO_RCVTIMEO, headTimeoutMs);
    if (SSL_accept(ssl) <= 0) {
      SSL_free(ssl);
      ::close(cfd);
      return;
    }
  }
  Conn conn(cfd, ssl);
  // A body sent a byte now and then, or a reply the client does not read,
  // must not hold the thread either.
  conn.SetIdleTimeout(idleTimeoutMs);
  std::string head;
  while (conn.ReadHead(&head, 64 * 1024, headTimeoutMs)) {
    Request req;
    if (!ParseRequestHead(head, &req)) {
      Response resp;
      resp.status = 400;
      resp.close = true;
      SendResponse(&conn, resp, {});
      break;
    }
    BodyReader body(&conn, &req);
    // The next ReadHead starts where the body reading stopped, so a handler may return true only
    // after the body was read to its end.
    if (!handler(&conn, req, body)) break;
    if (!req.keepAlive) break;
  }
}

// No thread could be had for the connection: say so where the protocol
// lets us without a handshake, and close it. Nothing here allocates.
void Refuse(int cfd, bool tls) {
  if (!tls) {
    static constexpr std::string_view kBody =
        "<Error><Code>ServiceUnavailable</Code><Message>Reduce your request rate.</Message></Error>";
    static constexpr std::string_view kHead =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\nContent-Length: 90\r\n"
        "Retry-After: 1\r\nConnection: close\r\n\r\n";
    // The length in the head is typed by hand; this stops the build when the body text changes
    // without it.
    static_assert(kBody.size() == 90);
    struct iovec parts[2] = {{const_cast<char*>(kHead.data()), kHead.size()},
                             {const_cast<char*>(kBody.data()), kBody.size()}};
    struct msghdr msg {};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    // This runs on the accepting thread, so it must not block: what the socket will not take at
    // once is lost.
    [[maybe_unused]] ssize_t w = ::sendmsg(cfd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(cfd, SHUT_WR);
  }
  ::close(cfd);
}

// Threads for connections, kept once their connection has ended and given
// the next one: a thread started for every connection cost more than a short
// request itself (its stack mapped, zeroed and unmapped again), and a run of
// thousands of one-request connections spent most of the emulator's time on
// that. A thread left without a connection for a while ends.
class ConnectionThreads {
 public:
  // Runs `work` on an idle thread, else on a new one; throws as std::thread
  // does when none can be had.
  void Start(std::function<void()> work) {
    std::unique_lock lock(mu_);
    // Each queued item already has an idle thread coming for it. With 2 idle and 1 queued one is
    // still free; with 2 queued a new thread is needed.
    if (idle_ > waiting_.size()) {
      waiting_.push_back(std::move(work));
      lock.unlock();
      ready_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, first = std::move(work)]() mutable { Serve(std::move(first)); }).detach();
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{30};

  // An exception leaving work would end the whole process, since nothing on this thread catches
  // it. The lock belongs to one turn of the loop and is released before the next connection is
  // served.
  void Serve(std::function<void()> work) {
    for (;;) {
      work();
      work = nullptr;  // what the connection held goes before the wait
      std::unique_lock lock(mu_);
      ++idle_;
      // The result is the predicate's value under the lock, so a thread whose time is up still
      // takes work queued at the last moment.
      const bool more = ready_.wait_for(lock, kIdleEnd, [this] { return !waiting_.empty(); });
      --idle_;
      if (!more) return;
      work = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> waiting_;
  size_t idle_ = 0;  // threads waiting for a connection
};

}  // namespace

void Server::Run(Handler handler) {
  ThreadStarter start = starter_;
  if (!start) {
    // Never destroyed: its threads may outlive the server.
    static ConnectionThreads* const threads = new ConnectionThreads;
    start = [](std::function<void()> work) { threads->Start(std::move(work)); };
  }
  // Copied along with the handler, so that the connection threads hold no pointer to the server
  // and may outlast it.
  const int64_t headTimeoutMs = headTimeoutMs_;
  const int64_t idleTimeoutMs = idleTimeoutMs_;
  while (!stop_) {
    int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      // These errors concern one connection or a passing shortage, so the loop goes on. Any other
      // one ends it, including the failure that follows Stop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // Without a free descriptor the connection stays queued and accept fails again at once;
        // the pause keeps the loop from spinning until one is freed.
        if (errno == EMFILE || errno == ENFILE) SleepMs(10);
        continue;
      }
      break;
    }
    int one = 1;
    // Otherwise a small body written after its head could be held back until the client
    // acknowledges the head.
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_CTX* tls = tls_;
    try {
      // If this throws, the work never ran and the socket still belongs to this loop, which is why
      // Refuse closes it.
      start([cfd, tls, handler, headTimeoutMs, idleTimeoutMs] {
        ServeConnection(cfd, tls, handler, headTimeoutMs, idleTimeoutMs);
      });
    } catch (const std::exception&) {
      // Out of threads (or memory): this connection is refused, the server goes on.
      Refuse(cfd, tls != nullptr);
    }
  }
}

// ---------------------------------------------------------------- TLS

SSL_CTX* MakeTlsContext(const std::string& certFile, const std::string& keyFile, std::string* error) {
  // The caller owns the context returned. Null comes with a message that carries the first error
  // OpenSSL queued.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    *error = std::string("cannot load TLS certificate/key: ") + buf;
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Makes SSL_read go on by itself after records without application data; RawRead would take a
  // request to retry for a failure.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return ctx;
}

namespace {

EVP_PKEY* NewKey() {
  return EVP_EC_gen("P-256");
}

// Makes and signs a certificate, which the caller must free. Without an issuer it is self-signed:
// its own name, key and extension context take the issuer's place.
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
  X509* x = X509_new();
  // Versions are numbered from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so that a client whose clock runs a little behind accepts it, and for
  // 3650 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zekemu"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Comes after the subject entries because the name is copied: a self-signed certificate would
  // otherwise get an empty issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext) {
      // X509_add_ext stores a copy, so this one is freed here.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    // Clients check the address they connected to against this list, so a server reached by
    // another name would be refused.
    add(NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:*.localhost");
  }
  // Has to be last, as the signature covers everything set above.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

// Writes the certificate if one is given, otherwise the key without a passphrase. An existing file
// is overwritten.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  fclose(f);
  return ok;
}

}  // namespace

// Leaves three files: ca.pem for clients to trust, and cert.pem with key.pem for MakeTlsContext.
// The CA's own key is not written, so each run makes a new CA and clients need the new ca.pem.
bool GenerateCertificates(const std::string& dir, std::string* error) {
  EVP_PKEY* caKey = NewKey();
  EVP_PKEY* key = NewKey();
  if (!caKey || !key) {
    *error = "cannot generate keys";
    return false;
  }
  X509* ca = NewCert(caKey, "zekemu test CA", nullptr, nullptr, true, 1);
  // The CA signed both certificates, and an issuer must not use a serial number twice, hence 1 and
  // 2.
  X509* cert = NewCert(key, "localhost", ca, caKey, false, 2);
  bool ok = WritePem(dir + "/ca.pem", ca, nullptr) && WritePem(dir + "/cert.pem", cert, nullptr) &&
            WritePem(dir + "/key.pem", nullptr, key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  if (!ok) *error = "cannot write certificates into " + dir;
  return ok;
}

}  // namespace zekemu
