/*
 * Performs HTTPS downloads with libcurl, either into memory or to an open descriptor, and holds
 * the settings they depend on. HttpsGet and HttpsGetToFile both start from newHandle, attach their
 * own write callback and sink, run the transfer and turn its outcome into a result or an error.
 * The settings sit in one object guarded by a mutex; a handle copies what it needs when it is
 * created, so a later change reaches only later downloads. Addresses and replies quoted in errors
 * pass through ServerText.
 */
#include "command/release_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "assist/flagset.h"
#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/utf8.h"
#include "command/client.h"
#include "wire/curl_setup.h"

namespace command {

namespace {

// Declared long because curl_easy_setopt is variadic and reads this option as a long; an int could
// be passed in the wrong width.
constexpr long kMaxRedirects = 10;
// What is kept of an error reply; ServerText shortens it further for display.
constexpr size_t kMaxErrorBody = 64 * 1024;
// A document held in memory (manifest, feature table) never needs more.
constexpr size_t kMaxMemoryBody = 16 * 1024 * 1024;

// mu guards all the other fields. Accessors lock for one read or write, so two separate getter
// calls do not form a common snapshot.
struct Settings {
  std::mutex mu;
  std::string updateUrl = "https://";
  std::string featureUrl = "https://";
  int retryTime = 0;
  std::string caFile;
  ReleaseTimeouts timeouts;
};

// Built on the first call, which lets setters run even during static initialisation; the language
// makes that first construction thread-safe.
Settings& settings() {
  static Settings s;
  return s;
}

std::string withHttps(const std::string& address) {
  if (assist::HasPrefix(address, "https://")) return address;
  return "https://" + address;
}

// Frees the handle on every return path, early errors included.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Only absolute HTTPS addresses are fetched; the scheme test is the same one
// libcurl applies again through its protocol list.
assist::Error checkScheme(const std::string& url) {
  if (assist::HasPrefix(assist::ToLower(url.substr(0, 8)), "https://")) return {};
  return assist::Error::New(
      assist::Sprintf("refused to download %s: only https addresses are allowed", ServerText(url)));
}

// Chooses the deadline in newHandle: documentDeadline for kMemory, fileDeadline for kFile.
enum class Body { kMemory, kFile };

// A handle with the rules shared by every release download.
assist::Result<Easy> newHandle(const std::string& url, char* errorBuffer, Body body) {
  if (auto err = checkScheme(url)) return err;
  wire::EnsureCurl();
  Easy easy(curl_easy_init());
  if (!easy) return assist::Error::New("cannot create a download handle");
  wire::CurlLinkOptions link;
  {
    // Held just while the values are copied, so a long transfer never blocks the setters.
    std::lock_guard<std::mutex> lock(settings().mu);
    const ReleaseTimeouts& t = settings().timeouts;
    link.caFile = settings().caFile;
    link.connectSeconds = t.connect;
    link.stallSeconds = t.stall;
    link.deadlineSeconds = body == Body::kMemory ? t.documentDeadline : t.fileDeadline;
  }
  // The proxy of the environment (HTTPS_PROXY, else HTTP_PROXY), always set
  // explicitly so that libcurl never reads other variables by itself.
  link.proxyUrl = proxyFromSettings("");
  CURL* h = easy.get();
  wire::ApplyCurlLinkOptions(h, link);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer, so the buffer must outlive the handle. Both callers declare it
  // before the handle, which means it is destroyed after it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "zektool");
  return easy;
}

assist::Error transferError(CURLcode code, const char* errorBuffer) {
  // libcurl may leave the buffer empty; the callers zero it beforehand, so the first byte tells
  // whether there is a detailed message or the general text of the code is needed.
  std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  return assist::Error::New(ServerText(detail));
}

struct MemorySink {
  std::string body;
  bool tooLarge = false;
};

size_t writeMemory(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<MemorySink*>(user);
  const size_t n = size * count;
  // Returning less than n makes libcurl end the transfer with a write error, and tooLarge records
  // the reason. With 16,000,000 bytes held, a chunk of 800,000 would exceed 16,777,216 and is
  // refused; a body of exactly the limit still passes.
  if (sink->body.size() + n > kMaxMemoryBody) {
    sink->tooLarge = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// State of one download, handed to writeFile through CURLOPT_WRITEDATA. The handle, descriptor and
// digest are borrowed; HttpsGetToFile or its caller owns them.
struct FileSink {
  CURL* handle = nullptr;
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  int64_t bytes = 0;
  std::string errorBody;
  int writeErrno = 0;
  bool decided = false;
  bool failedStatus = false;
};

// write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at byte 4
// with 6 left. After a failure, the bytes already written stay in the file.
bool writeAll(int fd, const char* data, size_t size, int* err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t writeFile(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const size_t n = size * count;
  // The status is known once body data arrives, so the first chunk settles where the whole body
  // goes. A reply without a body never gets here, which is why HttpsGetToFile tests the status
  // again.
  if (!sink->decided) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    sink->failedStatus = status > 299;
    sink->decided = true;
  }
  if (sink->failedStatus) {
    // Past the limit the data is dropped but still reported as consumed, so the transfer ends
    // normally and the status decides the error. With 65,000 bytes kept, a chunk of 1,000 adds
    // 536.
    if (sink->errorBody.size() < kMaxErrorBody) {
      sink->errorBody.append(data, std::min(n, kMaxErrorBody - sink->errorBody.size()));
    }
    return n;
  }
  if (!writeAll(sink->fd, data, n, &sink->writeErrno)) return 0;
  // Hashed and counted after the write succeeded, so digest and byte count describe what this
  // download put into the file.
  EVP_DigestUpdate(sink->digest, data, n);
  sink->bytes += static_cast<int64_t>(n);
  return n;
}

std::string hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    // High half first: 0x3f gives 3, then f.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

}  // namespace

assist::Result<ReleaseResponse> HttpsGet(const std::string& url) {
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  auto easy = newHandle(url, errorBuffer, Body::kMemory);
  if (!easy.ok()) return easy.error();
  CURL* h = easy->get();
  MemorySink sink;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeMemory);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(h);
  // Tested before the code, because refusing a chunk also makes curl_easy_perform fail, with a
  // less helpful message.
  if (sink.tooLarge) {
    return assist::Error::New(assist::Sprintf("the reply of %s is too large", ServerText(url)));
  }
  if (code != CURLE_OK) return transferError(code, errorBuffer);
  ReleaseResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

assist::Error HttpsGetToFile(const std::string& url, int fd, DownloadInfo* info) {
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  auto easy = newHandle(url, errorBuffer, Body::kFile);
  if (!easy.ok()) return easy.error();
  CURL* h = easy->get();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return assist::Error::New("cannot start a SHA-256 digest");
  }
  FileSink sink;
  sink.handle = h;
  sink.fd = fd;
  sink.digest = digest.get();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeFile);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(h);
  // The most specific cause comes first: a failed disk write would otherwise show up as libcurl's
  // general write error, and the status matters only after a complete transfer.
  if (sink.writeErrno != 0) return assist::Error::New(std::strerror(sink.writeErrno));
  if (code != CURLE_OK) return transferError(code, errorBuffer);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status > 299) return assist::Error::New(ReplyErrorText(status, sink.errorBody));
  if (info != nullptr) {
    info->status = status;
    // The string belongs to the handle, so it is copied into info before the handle is freed; it
    // is null when no type was announced.
    const char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    info->contentType = type != nullptr ? type : "";
    info->bytes = sink.bytes;
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    info->contentLength = length;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdSize = 0;
    // Ends the digest, so no more data can be added to it. SHA-256 yields 32 bytes, hence 64 hex
    // digits.
    EVP_DigestFinal_ex(digest.get(), md, &mdSize);
    info->sha256 = hex(md, mdSize);
  }
  return {};
}

void SetUpdateUrl(const std::string& address) {
  std::lock_guard<std::mutex> lock(settings().mu);
  settings().updateUrl = withHttps(address);
}

void SetFeatureConfigURL(const std::string& address) {
  std::lock_guard<std::mutex> lock(settings().mu);
  settings().featureUrl = withHttps(address);
}

std::string GetUpdateUrl() {
  std::lock_guard<std::mutex> lock(settings().mu);
  return settings().updateUrl;
}

std::string GetFeatureConfigURL() {
  std::lock_guard<std::mutex> lock(settings().mu);
  return settings().featureUrl;
}

void SetRetryTime(const std::string& text) {
  int count = 0;
  auto parsed = assist::ParseInt64(text);
  if (parsed.ok()) {
    // Clamped before the cast, so 3000000000 is stored as 2147483647 instead of wrapping.
    count = static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, parsed.value)));
  }
  std::lock_guard<std::mutex> lock(settings().mu);
  settings().retryTime = count;
}

int GetRetryTime() {
  std::lock_guard<std::mutex> lock(settings().mu);
  return settings().retryTime;
}

void SetReleaseCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(settings().mu);
  settings().caFile = path;
}

void SetReleaseTimeouts(const ReleaseTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(settings().mu);
  ReleaseTimeouts& t = settings().timeouts;
  // Zero and negative values become 1, so no limit can be switched off from here.
  t.connect = std::max(1L, timeouts.connect);
  t.stall = std::max(1L, timeouts.stall);
  t.documentDeadline = std::max(1L, timeouts.documentDeadline);
  t.fileDeadline = std::max(1L, timeouts.fileDeadline);
}

std::string ReplyErrorText(long status, const std::string& body) {
  // A body of nothing but white space counts as empty: status 503 with a lone line break gives the
  // sentence naming 503.
  if (assist::TrimSpace(body).empty()) {
    return assist::Sprintf("the release server replied with status %d and no message",
                           static_cast<int64_t>(status));
  }
  return ServerText(body);
}

std::string ServerText(std::string_view text, size_t limit) {
  // The cut is made in bytes before escaping, so the result can be longer than the limit. With
  // limit 4, the five bytes of ab, a line break and cd come out as ab\nc...(5 bytes).
  const std::string_view shown = text.substr(0, std::min(limit, text.size()));
  std::string out;
  out.reserve(shown.size());
  for (size_t i = 0; i < shown.size();) {
    size_t len = 1;
    // A negative rune prints one byte below, so len has to be 1 in that case, or the bytes after
    // it would be skipped without a trace.
    const int32_t r = assist::DecodeRune(shown, i, len);
    if (r < 0) {
      // Either not UTF-8 or a sequence cut by the limit: escaped alike.
      out += assist::Sprintf("\\x%02x", static_cast<int64_t>(static_cast<unsigned char>(shown[i])));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      out += assist::Sprintf("\\x%02x", static_cast<int64_t>(r));
    } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      out += assist::Sprintf("\\u%04x", static_cast<int64_t>(r));
    } else {
      out.append(shown.substr(i, len));
    }
    i += len;
  }
  if (shown.size() < text.size()) out += assist::Sprintf("...(%d bytes)", static_cast<int64_t>(text.size()));
  return out;
}

}  // namespace command
