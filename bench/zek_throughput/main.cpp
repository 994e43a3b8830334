// Throughput of the v2 client against the emulator: one large object moved up
// as parallel multipart parts and down as parallel ranged GETs. The data is
// generated and checked on the fly, so memory stays flat in object size.
//
// usage: zek_throughput --emu bin/zekemu [--size-mb 1024] [--part-mb 16] [--parallel 8]
//                       [--download 0]  (the upload alone)
//                       [--store 1]     (the download also written to one file on tmpfs)
//
// With --store, the ranged GETs are timed twice: read and checked only, and
// each written in place into one file (positioned writes, fsync at the end,
// checked after the clock stopped): the plainest download a program can make
// with this library, against which the engine's download compares.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_emulator.h"
#include "support/core_fixture.h"
#include "wire/types.h"
#include "zek/client.h"

namespace {

constexpr size_t kBlock = (1 << 20) + 7;  // pattern period, not aligned with parts

const std::string& Block() {
  static const std::string block = bench::PseudoRandomBytes(kBlock);
  return block;
}

// The bytes [offset, offset + size) of the generated object.
class PatternReader : public assist::ByteReader, public assist::Rewindable {
 public:
  PatternReader(int64_t offset, int64_t size) : offset_(offset), size_(size) {}
  assist::Result<size_t> Read(char* buffer, size_t size) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), size_ - pos_));
    size_t done = 0;
    while (done < n) {
      const size_t at = static_cast<size_t>((offset_ + pos_ + static_cast<int64_t>(done)) % kBlock);
      const size_t chunk = std::min(n - done, kBlock - at);
      std::memcpy(buffer + done, Block().data() + at, chunk);
      done += chunk;
    }
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  assist::Error Reset() override {
    pos_ = 0;
    return assist::Error();
  }

 private:
  int64_t offset_, size_, pos_ = 0;
};

using zektest::RawInput;
using zektest::RawOutput;
using zektest::StreamOutput;

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t a = text.find(open);
  if (a == std::string::npos) return "";
  const size_t b = text.find(close, a + open.size());
  return b == std::string::npos ? "" : text.substr(a + open.size(), b - a - open.size());
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Stops the emulator and removes its folder; set once both exist.
std::function<void()> gCleanup;

void Fail(const std::string& what, const assist::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  if (gCleanup) gCleanup();
  std::exit(1);
}

// Runs `jobs` jobs on `parallel` threads.
template <class F>
void Parallel(int jobs, int parallel, F job) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < jobs; i = next++) job(i);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  const std::string emuBin = args.Str("--emu", "bin/zekemu");
  const int64_t sizeMb = args.Int64("--size-mb", 1024), partMb = args.Int64("--part-mb", 16);
  const int parallel = args.Int("--parallel", 8);
  const bool download = args.Str("--download", "1") != "0";
  const bool store = args.Str("--store", "0") != "0";
  const int64_t size = sizeMb << 20, partSize = partMb << 20;
  const int parts = static_cast<int>((size + partSize - 1) / partSize);

  bench::Emulator emu(emuBin, "zek_throughput");
  if (!emu.Start()) return 1;
  gCleanup = [&] { emu.Stop(); };
  auto made = zek::New("AK", "SK", emu.endpoint(), {zek::WithMaxRetryCount(0)});
  if (!made.ok()) Fail("client", made.error());
  const zek::ZekClient client = *made;

  {
    RawInput in;
    RawOutput out;
    if (auto err = client.doAction("CreateBucket", "PUT", "bench", "", in, out, true, true))
      Fail("bucket", err);
  }
  // The upload is timed whole, from its initiation to its completion, as the
  // engine's benchmark times it; the parts alone are timed too.
  const auto uploadStart = std::chrono::steady_clock::now();
  RawInput init;
  init.params = {{"uploads", ""}};
  RawOutput initOut;
  if (auto err =
          client.doAction("InitiateMultipartUpload", "POST", "bench", "big", init, initOut, true, true)) {
    Fail("initiate", err);
  }
  const std::string uploadId = Between(initOut.text, "<UploadId>", "</UploadId>");

  std::vector<std::string> etags(parts);
  auto start = std::chrono::steady_clock::now();
  Parallel(parts, parallel, [&](int i) {
    const int64_t off = i * partSize, len = std::min(partSize, size - off);
    RawInput in;
    in.params = {{"partNumber", std::to_string(i + 1)}, {"uploadId", uploadId}};
    in.headers = {{"Content-Length", {std::to_string(len)}}};
    in.body = wire::Body::Stream(
        std::make_shared<wire::LimitedReader>(std::make_shared<PatternReader>(off, len), len));
    RawOutput out;
    if (auto err = client.doAction("UploadPart", "PUT", "bench", "big", in, out, true, true))
      Fail("part", err);
    etags[i] = out.ResponseHeaders.count("etag") ? out.ResponseHeaders["etag"][0] : "";
  });
  const double upSeconds = Seconds(start);
  std::string xml = "<CompleteMultipartUpload>";
  for (int i = 0; i < parts; ++i) {
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  RawInput complete;
  complete.params = {{"uploadId", uploadId}};
  complete.body = wire::Body::Text(xml);
  RawOutput completeOut;
  if (auto err = client.doAction("CompleteMultipartUpload", "POST", "bench", "big", complete, completeOut,
                                 true, true)) {
    Fail("complete", err);
  }
  const double wholeSeconds = Seconds(uploadStart);

  std::atomic<int64_t> mismatches{0}, received{0};
  // One ranged GET of part i, each piece handed to `sink(offset, bytes, n)`.
  auto getPart = [&](int i, const std::function<void(int64_t, const char*, size_t)>& sink) {
    const int64_t off = i * partSize, len = std::min(partSize, size - off);
    RawInput in;
    in.headers = {{"Range", {"bytes=" + std::to_string(off) + "-" + std::to_string(off + len - 1)}}};
    StreamOutput out;
    if (auto err = client.doAction("GetObject", "GET", "bench", "big", in, out, true, true)) Fail("get", err);
    std::vector<char> buf(256 << 10);
    int64_t got = 0;
    while (true) {
      auto n = out.body->Read(buf.data(), buf.size());
      if (!n.ok()) Fail("read", n.error());
      if (*n == 0) break;
      sink(off + got, buf.data(), *n);
      got += static_cast<int64_t>(*n);
    }
    out.body->Close();
    received += got;
    if (got != len) ++mismatches;
  };
  // Whether the bytes at `offset` are the object's.
  auto check = [&](int64_t offset, const char* data, size_t n) {
    std::vector<char> want(n);
    PatternReader expect(offset, static_cast<int64_t>(n));
    (void)expect.Read(want.data(), n);
    if (std::memcmp(data, want.data(), n) != 0) ++mismatches;
  };
  start = std::chrono::steady_clock::now();
  Parallel(download ? parts : 0, parallel, [&](int i) { getPart(i, check); });
  const double downSeconds = Seconds(start);
  const int64_t readBytes = received.exchange(0);

  double storeSeconds = 0;
  if (download && store) {
    const std::string path = emu.dir() + "/zek_throughput.store";
    start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("store", assist::Error::New("cannot create " + path));
    Parallel(parts, parallel, [&](int i) {
      getPart(i, [&](int64_t offset, const char* data, size_t n) {
        for (size_t done = 0; done < n;) {
          const ssize_t w = ::pwrite(fd, data + done, n - done, offset + static_cast<int64_t>(done));
          if (w <= 0) Fail("store", assist::Error::New("write failed"));
          done += static_cast<size_t>(w);
        }
      });
    });
    if (::fsync(fd) != 0 || ::close(fd) != 0) Fail("store", assist::Error::New("fsync failed"));
    storeSeconds = Seconds(start);
    std::ifstream back(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    int64_t at = 0;
    while (back.read(buf.data(), static_cast<std::streamsize>(buf.size())) || back.gcount() > 0) {
      check(at, buf.data(), static_cast<size_t>(back.gcount()));
      at += back.gcount();
    }
    if (at != size) ++mismatches;
    std::filesystem::remove(path);
  }

  std::printf("object %lld MiB, %d parts of %lld MiB, %d in parallel\n", static_cast<long long>(sizeMb),
              parts, static_cast<long long>(partMb), parallel);
  std::printf("upload   %.2f s  %.1f MiB/s  (parts alone)\n", upSeconds, sizeMb / upSeconds);
  std::printf("upload   %.2f s  %.1f MiB/s  %.2f GB/s  (initiate to complete)\n", wholeSeconds,
              sizeMb / wholeSeconds, static_cast<double>(size) / wholeSeconds / 1e9);
  if (download) {
    std::printf("download %.2f s  %.1f MiB/s  (%lld bytes, %lld mismatches)\n", downSeconds,
                sizeMb / downSeconds, static_cast<long long>(readBytes),
                static_cast<long long>(mismatches.load()));
  }
  if (storeSeconds > 0) {
    std::printf("download %.2f s  %.1f MiB/s  (written in place to one file beside the emulator's data)\n",
                storeSeconds, sizeMb / storeSeconds);
  }
  std::printf("max RSS  %ld MiB\n", bench::MaxRssMb());
  return mismatches.load() == 0 ? 0 : 2;
}
