// The emulator under a client that does not play along: connections that
// never send a head, bodies and replies that stop moving, no thread to be had
// for a connection, a connection held while others come, and requests with
// large heads filling the journal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "faults.h"
#include "http.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

using nlohmann::json;
using testsupport::Emulator;
using testsupport::EmulatorOptions;

// A loopback connection whose reads give up after 15 s, so that a server
// that never closes fails the test instead of hanging it.
int Connect(int port) {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval guard{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

void Send(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

struct Drained {
  std::string bytes;
  bool closed = false;  // the server ended the connection (FIN or reset)
};

// Reads until the server ends the connection (or the guard runs out).
Drained ReadToEnd(int fd) {
  Drained out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      out.bytes.append(buf, static_cast<size_t>(r));
      continue;
    }
    out.closed = r == 0 || errno == ECONNRESET;
    return out;
  }
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

// A connection that sends nothing, half a head, or one request and then
// nothing more is closed once the head bound has passed, and the emulator
// serves on.
TEST(HostileClient, ConnectionsWithoutAHeadAreClosedAfterTheBound) {
  EmulatorOptions options;
  options.extraArgs = {"--head-timeout", "300"};
  Emulator emu(options);
  struct Case {
    const char* name;
    std::string send;
    std::string replyStart;  // what arrives before the close
  };
  const std::vector<Case> cases = {
      {"silent", "", ""},
      {"half a head", "GET /__zekemu/health HTTP/1.1\r\nHost: x\r\n", ""},
      {"idle after a keep-alive request",
       "GET /__zekemu/health HTTP/1.1\r\nHost: x\r\nx-zekemu-control-token: " + emu.controlToken() +
           "\r\n\r\n",
       "HTTP/1.1 200"},
  };
  // All at once: one idle connection must not hold up the others.
  std::vector<int> fds;
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    int fd = Connect(emu.port());
    ASSERT_GE(fd, 0);
    if (!c.send.empty()) Send(fd, c.send);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Drained d = ReadToEnd(fds[i]);
    ::close(fds[i]);
    EXPECT_TRUE(d.closed) << cases[i].name;
    EXPECT_EQ(d.bytes.substr(0, cases[i].replyStart.size()), cases[i].replyStart) << cases[i].name;
    if (cases[i].replyStart.empty()) {
      EXPECT_EQ(d.bytes, "") << cases[i].name;
    }
  }
  EXPECT_GE(ElapsedMs(start), 290);  // not before the bound
  EXPECT_EQ(emu.Control("GET", "health").status, 200);
}

// Over TLS the handshake itself is bounded: a client that connects and says
// nothing is let go.
TEST(HostileClient, SilentTlsClientIsClosed) {
  EmulatorOptions options;
  options.tls = true;
  options.extraArgs = {"--head-timeout", "300"};
  Emulator emu(options);
  int fd = Connect(emu.port());
  ASSERT_GE(fd, 0);
  Drained d = ReadToEnd(fd);
  ::close(fd);
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.bytes, "");
}

// When no thread can be had for a connection, that connection gets a 503 and
// is closed; the server neither ends nor stops accepting.
TEST(HostileClient, ConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
  zekemu::Server server;
  std::string error;
  ASSERT_TRUE(server.Listen("127.0.0.1:0", &error)) << error;
  int refusals = 1;
  server.SetThreadStarter([&refusals](std::function<void()> work) {
    if (refusals-- > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    std::thread(std::move(work)).detach();
  });
  std::thread runner([&server] {
    server.Run([](zekemu::Conn* conn, zekemu::Request&, zekemu::BodyReader&) {
      zekemu::Response resp;
      resp.body = "served";
      resp.close = true;
      zekemu::SendResponse(conn, resp, {});
      return false;
    });
  });

  int refused = Connect(server.port());
  ASSERT_GE(refused, 0);
  Drained first = ReadToEnd(refused);
  ::close(refused);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.bytes.substr(0, 13), "HTTP/1.1 503 ");
  EXPECT_NE(first.bytes.find("<Code>ServiceUnavailable</Code>"), std::string::npos);

  int served = Connect(server.port());
  ASSERT_GE(served, 0);
  Send(served, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Drained second = ReadToEnd(served);
  ::close(served);
  EXPECT_EQ(second.bytes.substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_NE(second.bytes.find("\r\n\r\nserved"), std::string::npos);

  server.Stop();
  runner.join();
}

// The server's own connection threads: a connection held open leaves the
// others served at once, and a thread whose connection has ended serves a
// later one instead of a new thread being started for each.
TEST(HostileClient, ConnectionThreadsServeAtOnceAndAreKept) {
  zekemu::Server server;
  std::string error;
  ASSERT_TRUE(server.Listen("127.0.0.1:0", &error)) << error;
  std::mutex mu;
  std::set<pid_t> threads;  // kernel thread ids: never reused this soon
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread runner([&] {
    server.Run([&](zekemu::Conn* conn, zekemu::Request& req, zekemu::BodyReader&) {
      {
        std::lock_guard hold(mu);
        threads.insert(::gettid());
      }
      if (req.path == "/hold") released.wait();
      zekemu::Response resp;
      resp.body = "served";
      resp.close = true;
      zekemu::SendResponse(conn, resp, {});
      return false;
    });
  });

  const int held = Connect(server.port());
  ASSERT_GE(held, 0);
  Send(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(testsupport::RawHttp(server.port(), "GET", "/other", {}, "").status, 200)
      << "a held connection kept another waiting";
  release.set_value();
  Drained d = ReadToEnd(held);
  ::close(held);
  EXPECT_EQ(d.bytes.substr(0, 13), "HTTP/1.1 200 ");

  constexpr int kConnections = 20;
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_EQ(testsupport::RawHttp(server.port(), "GET", "/n", {}, "").status, 200) << i;
  }
  {
    std::lock_guard hold(mu);
    // Each connection ends before the next starts: a thread started for each
    // would make 22.
    EXPECT_LE(threads.size(), static_cast<size_t>(kConnections / 2));
  }
  server.Stop();
  runner.join();
}

// Waits until the server has ended the connection (a FIN or a reset), without
// reading from it; false when that has not happened within 15 s.
bool WaitClosedByPeer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    const int64_t left = -ElapsedMs(deadline);
    if (left <= 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
  }
}

// What a client that holds its connection without moving bytes does.
struct Stall {
  const char* name;
  int receiveBuffer;    // SO_RCVBUF before connecting; 0: the default
  std::string request;  // sent whole; nothing more is sent or read after it
};

// A body sent one byte (of 100) and then nothing within the bound, and a
// reply larger than both socket buffers to a client whose receive buffer is
// tiny and never read.
std::vector<Stall> Stalls(const std::string& put, const std::string& get) {
  return {
      {"body trickled slower than the bound", 0,
       "PUT " + put + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\na"},
      {"reply never read", 4096, "GET " + get + " HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
}

int Open(int port, const Stall& stall) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (stall.receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &stall.receiveBuffer, sizeof stall.receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, stall.request.data(), stall.request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(stall.request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Larger than what the socket buffers of a loopback connection hold.
const std::string& BigBody() {
  static const std::string body(16 << 20, 'z');
  return body;
}

// A PUT reads its body; GET /big answers with BigBody; anything else "ok".
bool ServeSmall(zekemu::Conn* conn, zekemu::Request& req, zekemu::BodyReader& body) {
  zekemu::Response resp;
  std::string got;
  if (req.method == "PUT" && !body.ReadAll(&got, 1 << 20)) return false;
  resp.body = req.path == "/big" ? BigBody() : "ok";
  return zekemu::SendResponse(conn, resp, {}).ok && req.keepAlive;
}

// A server in this process with at most `threads` connection threads at
// once, as a process limit leaves it.
class ThreadLimitedServer {
 public:
  ThreadLimitedServer(int threads, int64_t idleMs) {
    std::string error;
    EXPECT_TRUE(server_.Listen("127.0.0.1:0", &error)) << error;
    server_.SetIdleTimeout(idleMs);
    server_.SetThreadStarter([live = live_, threads](std::function<void()> work) {
      if (live->fetch_add(1) >= threads) {
        live->fetch_sub(1);
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      }
      std::thread([live, work = std::move(work)] {
        work();
        live->fetch_sub(1);
      }).detach();
    });
    runner_ = std::thread([this] { server_.Run(ServeSmall); });
  }
  ~ThreadLimitedServer() {
    server_.Stop();
    runner_.join();
  }
  int port() const { return server_.port(); }

 private:
  zekemu::Server server_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::thread runner_;
};

// With the one thread there is held by a body or a reply that stops moving,
// every other request (the health check) is refused; the stalled connection
// is closed once the idle bound has passed, and the health check is served
// again.
TEST(HostileClient, StalledBodyOrReplyIsClosedAfterTheIdleBound) {
  constexpr int64_t kIdleMs = 1000;
  for (const Stall& stall : Stalls("/k", "/big")) {
    SCOPED_TRACE(stall.name);
    ThreadLimitedServer server(1, kIdleMs);
    auto health = [&server] { return testsupport::RawHttp(server.port(), "GET", "/health", {}, "").status; };
    const auto start = std::chrono::steady_clock::now();
    const int fd = Open(server.port(), stall);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(health(), 503);
    EXPECT_TRUE(WaitClosedByPeer(fd));
    EXPECT_GE(ElapsedMs(start), kIdleMs - 10);  // not before the bound
    EXPECT_TRUE(testsupport::WaitFor([&] { return health() == 200; }));
    ::close(fd);
  }
}

// The emulator itself: --idle-timeout closes a stalled body or reply and
// serves on, while a body that keeps moving, slower in all than the bound,
// is stored whole.
TEST(HostileClient, IdleBoundCountsTimeWithoutProgress) {
  constexpr int64_t kIdleMs = 1000;
  EmulatorOptions options;
  options.allowAnonymous = true;
  options.extraArgs = {"--idle-timeout", std::to_string(kIdleMs)};
  Emulator emu(options);
  ASSERT_EQ(emu.Raw("PUT", "/bkt").status, 200);
  ASSERT_EQ(emu.Raw("PUT", "/bkt/big", {}, BigBody()).status, 200);

  for (const Stall& stall : Stalls("/bkt/stalled", "/bkt/big")) {
    SCOPED_TRACE(stall.name);
    const int fd = Open(emu.port(), stall);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_EQ(emu.Raw("GET", "/bkt/stalled").status, 404);

  // 15 bytes, one every 100 ms: a second and a half in all, never a second
  // without progress.
  const std::string body = "slow but moving";
  int fd = Connect(emu.port());
  ASSERT_GE(fd, 0);
  Send(fd, "PUT /bkt/slow HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  for (char c : body) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(100));  // the client's pace, not a wait for the server
    Send(fd, std::string(1, c));
  }
  EXPECT_GT(ElapsedMs(start), kIdleMs);
  Drained d = ReadToEnd(fd);
  ::close(fd);
  EXPECT_EQ(d.bytes.substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_EQ(emu.Raw("GET", "/bkt/slow").body, body);
  EXPECT_EQ(emu.Control("GET", "health").status, 200);
}

zekemu::JournalEntry Record(zekemu::Journal& journal, size_t headerBytes) {
  zekemu::JournalEntry e;
  e.seq = journal.Begin();
  e.method = "PUT";
  e.bucket = "b";
  e.key = std::string("k").append(std::to_string(e.seq));
  e.status = 200;
  e.headers = {{"Authorization", "AWS AK:sig"}, {"X-Big", std::string(headerBytes, 'h')}};
  return e;
}

std::vector<json> Parse(const std::string& lines) {
  std::vector<json> out;
  size_t at = 0;
  for (size_t end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(json::parse(lines.substr(at, end - at)));
  return out;
}

// The journal keeps the newest records within its count and its size, each
// whole (the headers tests read included); the newest stays even when it
// alone is larger than the bound.
TEST(JournalBound, KeepsTheNewestWholeRecordsWithinCountAndBytes) {
  struct Case {
    const char* name;
    size_t count, bytes, headerBytes;
    int records;
    int64_t firstKept;
  };
  const std::vector<Case> cases = {
      {"by bytes", 1000, 64 * 1024, 10 * 1024, 20, 15},  // six records of ~10 KiB fit
      {"by count", 3, 64 * 1024 * 1024, 10, 20, 18},
      {"one record over the bound", 1000, 1024, 4096, 3, 3},
  };
  for (const Case& c : cases) {
    zekemu::Journal journal(c.count, c.bytes);
    for (int i = 0; i < c.records; ++i) journal.Add(Record(journal, c.headerBytes));
    const std::string lines = journal.Lines();
    const std::vector<json> kept = Parse(lines);
    ASSERT_FALSE(kept.empty()) << c.name;
    if (kept.size() > 1) {
      EXPECT_LE(lines.size() - kept.size(), c.bytes) << c.name;
    }
    EXPECT_EQ(kept.front()["seq"], c.firstKept) << c.name;
    EXPECT_EQ(kept.back()["seq"], c.records) << c.name;
    for (size_t i = 0; i < kept.size(); ++i) {
      const json& r = kept[i];
      EXPECT_EQ(r["seq"], c.firstKept + static_cast<int64_t>(i)) << c.name;
      EXPECT_EQ(r["key"], std::string("k").append(std::to_string(r["seq"].get<int64_t>()))) << c.name;
      EXPECT_EQ(r["status"], 200) << c.name;
      EXPECT_EQ(r["headers"]["authorization"], "AWS AK:sig") << c.name;
      EXPECT_EQ(r["headers"]["x-big"].get<std::string>().size(), c.headerBytes) << c.name;
    }
  }
}

// The journal file keeps to the same size: it rolls over to FILE.1, and the
// two together hold the newest records in order.
TEST(JournalBound, FileRollsOverAtTheBound) {
  testsupport::TempDir dir;
  const std::string path = dir / "journal.jsonl";
  {
    std::ofstream(path) << "{\"seq\":0}\n";  // kept from an earlier run
  }
  constexpr size_t kBound = 32 * 1024;
  zekemu::Journal journal(1000, kBound);
  std::string error;
  ASSERT_TRUE(journal.OpenFile(path, &error)) << error;
  for (int i = 0; i < 20; ++i) journal.Add(Record(journal, 5 * 1024));

  EXPECT_LE(std::filesystem::file_size(path), kBound);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), kBound);
  std::ifstream older(path + ".1"), newer(path);
  const std::string text = std::string(std::istreambuf_iterator<char>(older), {}) +
                           std::string(std::istreambuf_iterator<char>(newer), {});
  const std::vector<json> records = Parse(text);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back()["seq"], 20);
  for (size_t i = 1; i < records.size(); ++i)
    EXPECT_EQ(records[i]["seq"], records[i - 1]["seq"].get<int>() + 1);
}

// The emulator itself: requests with large heads leave a journal within
// --journal-bytes, newest first kept, with the fields tests read.
TEST(JournalBound, EmulatorKeepsLargeHeadRequestsWithinTheBound) {
  EmulatorOptions options;
  options.allowAnonymous = true;
  options.extraArgs = {"--journal-bytes", "40000"};
  Emulator emu(options);
  const std::string big(8000, 'v');
  for (int i = 1; i <= 12; ++i)
    emu.Raw("GET", "/no-such-bucket/k" + std::to_string(i), {{"x-amz-meta-big", big}});
  const auto journal = emu.Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_LT(journal.size(), 12u);
  EXPECT_GE(journal.size(), 3u);
  EXPECT_EQ(journal.back().key, "k12");
  for (size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].key, "k" + std::to_string(12 - journal.size() + 1 + i));
    EXPECT_EQ(journal[i].Header("x-amz-meta-big"), big);
    EXPECT_EQ(journal[i].status, 404);
  }
}

}  // namespace
