// The request loop against the emulator: retries, redirects, rewinds,
// time-outs, TLS and what goes on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "assist/gofmt.h"
#include "support/core_fixture.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "wire/log.h"
#include "wire/reply.h"
#include "wire/transport.h"
#include "zek/client.h"
#include "zek/convert.h"
#include "zek/model.h"

namespace {

using zektest::RawInput;
using zektest::StreamOutput;

// Drives zek::ZekClient against an emulator that can be told to fail, and checks both what the
// caller gets back and what went over the wire. A test usually plants a JSON fault rule, calls
// through Put, Get or doAction, and then reads the emulator's journal. Clients built by the
// fixture record their back-off waits here instead of sleeping, so the length of the list shows
// how often the loop tried again. The fixture stores bkt/k with ten digits first and then clears
// the journal, so the counts cover the test's own requests. The TLS tests start from an empty
// store, and the last one puts a small tunnelling proxy in between.
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> list;
  // The sleeper keeps a pointer to this object, so the recorder must outlive the clients that use
  // it. It returns at once after noting the wait; the lock is there because one client may be used
  // from several threads.
  zek::configurer configurer() {
    return zek::WithSleeper([this](std::chrono::nanoseconds d) {
      std::lock_guard g(mu);
      list.push_back(d);
    });
  }
};

// GoogleTest builds a new fixture for each test, so rules, journal and waits start afresh. Within
// a test that loops over cases they carry over, and the loop has to clear whatever it counts.
class LoopTest : public ::testing::Test {
 protected:
  explicit LoopTest(testsupport::EmulatorOptions options = {}) : emu_(std::move(options)) {}

  // The recording sleeper is added after the test's own options, so a client with special settings
  // still does not really sleep. An empty endpoint means the fixture's emulator.
  zek::ZekClient Client(std::vector<zek::configurer> extra = {}, const std::string& endpoint = "") {
    extra.push_back(waits_.configurer());
    auto c = zek::New("AK", "SK", endpoint.empty() ? emu_.endpoint() : endpoint, extra);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return *c;
  }

  // With an empty key the call creates the bucket and data is not part of what the test looks at.
  // The last argument of doAction says whether the request may be repeated; passing false there,
  // as some tests do, leaves a single attempt.
  assist::Error Put(const zek::ZekClient& c, const std::string& bucket, const std::string& key,
                    const std::string& data) {
    RawInput in;
    in.body = wire::Body::Bytes(data);
    wire::IOutput out;
    if (key.empty()) return c.doAction("CreateBucket", "PUT", bucket, "", in, out, true, true);
    return c.doAction("PutObject", "PUT", bucket, key, in, out, true, true);
  }

  // Reads the whole body after doAction has returned and touches data only on success. Tests about
  // bodies that break off call Read or Drain themselves, because there doAction succeeds and the
  // error comes later.
  assist::Error Get(const zek::ZekClient& c, const std::string& key, std::string* data,
                    wire::HeaderMap headers = {}, wire::ParamMap params = {}) {
    RawInput in;
    in.headers = std::move(headers);
    in.params = std::move(params);
    StreamOutput out;
    assist::Error err = c.doAction("GetObject", "GET", "bkt", key, in, out, true, true);
    if (!err) *data = out.ReadAll();
    return err;
  }

  // The bucket must exist before the object is stored. A failed ASSERT here keeps GoogleTest from
  // running the test body, so no test works on a half-made store.
  void SetUp() override {
    auto c = Client();
    ASSERT_FALSE(Put(c, "bkt", "", ""));
    ASSERT_FALSE(Put(c, "bkt", "k", "0123456789"));
    emu_.ClearJournal();
  }

  // Copies the journal records whose key matches exactly, in journal order, so index 0 is the
  // first attempt. An empty key selects the requests on buckets, such as listings.
  std::vector<testsupport::JournalRecord> Requests(const std::string& key) {
    std::vector<testsupport::JournalRecord> out;
    for (auto& r : emu_.Journal()) {
      if (r.key == key) out.push_back(r);
    }
    return out;
  }
  // The requests of `key` once the journal holds at least `count` of them:
  // the emulator books a request that the client cut off only when it sees
  // the connection close, which may come after the client's call returned.
  std::vector<testsupport::JournalRecord> RequestsOnceSeen(const std::string& key, size_t count) {
    // The outcome of the wait is not looked at: if the requests never come, the caller's
    // comparison fails on the shorter list. A count of 0 is met at once.
    testsupport::WaitFor([&] { return Requests(key).size() >= count; });
    return Requests(key);
  }

  testsupport::Emulator emu_;
  Waits waits_;
};

// Gives -1 when the error carries no service reply, for example after a failed connection, so
// comparing with a real status also tells a reply from a network failure.
int StatusOf(const assist::Error& err) {
  const auto* se = err.As<assist::ServiceErrorDetail>();
  return se ? se->status() : -1;
}

TEST_F(LoopTest, ServerErrorsRetriedWithGrowingBackOff) {
  // With times at -1 the rule stays in force for as many attempts as the client makes, so the loop
  // ends because its retries run out.
  emu_.AddRule(R"({"method":"GET","key":"k","status":503,"code":"SlowDown","times":-1})");
  auto c = Client();
  std::string data;
  assist::Error err = Get(c, "k", &data);
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusOf(err), 503);
  EXPECT_EQ(err.As<assist::ServiceErrorDetail>()->code(), "SlowDown");
  EXPECT_EQ(Requests("k").size(), 4u);  // the first attempt and three retries
  ASSERT_EQ(waits_.list.size(), 3u);
  // Checks an upper bound that grows by one second per retry: the three waits must stay below 2, 3
  // and 4 seconds. No lower bound is checked.
  for (size_t i = 0; i < 3; ++i) EXPECT_LT(waits_.list[i], std::chrono::seconds(i + 2)) << i;
}

TEST_F(LoopTest, OneAttemptWithoutRetries) {
  emu_.AddRule(R"({"method":"GET","key":"k","status":500,"times":-1})");
  // The option counts retries and not attempts, so 0 still sends the request once.
  auto c = Client({zek::WithMaxRetryCount(0)});
  std::string data;
  EXPECT_EQ(StatusOf(Get(c, "k", &data)), 500);
  EXPECT_EQ(Requests("k").size(), 1u);
  EXPECT_TRUE(waits_.list.empty());
}

TEST_F(LoopTest, RetriedStatusesSucceedOnNextAttempt) {
  for (int status : {408, 500, 502, 503}) {
    emu_.ClearJournal();
    // The rule is good for one request: the first attempt uses it up and the second gets the
    // stored object. That is why this loop clears the journal but not the rules.
    emu_.AddRule(R"({"method":"GET","key":"k","times":1,"status":)" + std::to_string(status) + "}");
    auto c = Client();
    std::string data;
    EXPECT_FALSE(Get(c, "k", &data)) << status;
    EXPECT_EQ(data, "0123456789") << status;
    EXPECT_EQ(Requests("k").size(), 2u) << status;
  }
}

TEST_F(LoopTest, ClientErrorsEndTheCall) {
  // 501: the server lacks the operation; it never will have it on a retry.
  for (int status : {304, 400, 403, 404, 409, 501}) {
    emu_.ClearJournal();
    // These rules never run out, so without clearing them the rule of the previous status would
    // still be there for the next one.
    emu_.ClearRules();
    emu_.AddRule(R"({"method":"GET","key":"k","times":-1,"status":)" + std::to_string(status) + "}");
    auto c = Client();
    std::string data;
    EXPECT_EQ(StatusOf(Get(c, "k", &data)), status);
    EXPECT_EQ(Requests("k").size(), 1u) << status;
  }
  // A redirect status without Location is an error too.
  emu_.ClearRules();
  emu_.ClearJournal();
  emu_.AddRule(R"({"method":"GET","key":"k","times":-1,"status":307})");
  auto c = Client();
  std::string data;
  EXPECT_EQ(StatusOf(Get(c, "k", &data)), 307);
  EXPECT_EQ(Requests("k").size(), 1u);
}

TEST_F(LoopTest, OneByteRangeIsSentAndHonoured) {
  auto c = Client();
  std::string data;
  // Both ends of a byte range are inclusive, so 5-5 asks for one byte, the one at offset 5. In the
  // stored 0123456789 that is the digit 5.
  ASSERT_FALSE(Get(c, "k", &data, {{"Range", {"bytes=5-5"}}}));
  EXPECT_EQ(data, "5");
  ASSERT_EQ(Requests("k").size(), 1u);
  EXPECT_EQ(Requests("k")[0].Header("range"), "bytes=5-5");
  EXPECT_EQ(Requests("k")[0].status, 206);
}

TEST_F(LoopTest, WireCarriesOnlySignedAndTransportHeaders) {
  auto c = Client();
  // The two requests share a key, so Requests returns the PUT with its 300000 bytes at index 0 and
  // the POST without a body at index 1.
  ASSERT_FALSE(Put(c, "bkt", "up", std::string(300000, 'x')));
  RawInput init;
  init.params = {{"uploads", ""}};
  wire::IOutput out;
  ASSERT_FALSE(c.doAction("InitiateMultipartUpload", "POST", "bkt", "up", init, out, true, true));
  const auto reqs = Requests("up");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    // Neither an Expect header nor chunked coding nor a default Content-Type or Accept may slip in
    // below the signing step, whatever the method or the size of the body.
    EXPECT_FALSE(r.expect) << r.method;
    EXPECT_FALSE(r.chunked) << r.method;
    EXPECT_FALSE(r.HasHeader("content-type")) << r.method;
    EXPECT_FALSE(r.HasHeader("accept")) << r.method;
    EXPECT_EQ(r.auth, "header");
  }
  EXPECT_EQ(reqs[0].Header("content-length"), "300000");
  EXPECT_EQ(reqs[0].bytesIn, 300000);
  // The POST has no body, yet it states a length of 0 instead of leaving the header out.
  EXPECT_EQ(reqs[1].Header("content-length"), "0");
}

TEST_F(LoopTest, ResetMidUploadRetriedWithRewoundBody) {
  const std::string data = zektest::Pattern(3 << 20);
  // The connection breaks after 1000000 of the 3145728 bytes, when the reader already stands
  // somewhere in the middle. The second attempt can store the right object only if the reader goes
  // back to its start first.
  emu_.AddRule(R"({"method":"PUT","key":"big","reset_after":1000000,"times":1})");
  auto c = Client();
  auto reader = std::make_shared<zektest::RewindableTextReader>(data);
  RawInput in;
  in.headers = {{"Content-Length", {std::to_string(data.size())}}};
  in.body =
      wire::Body::Stream(std::make_shared<wire::LimitedReader>(reader, static_cast<int64_t>(data.size())));
  wire::IOutput out;
  ASSERT_FALSE(c.doAction("PutObject", "PUT", "bkt", "big", in, out, true, true));
  // The counter sits on the inner reader, so this also shows that LimitedReader passes the rewind
  // on to the reader it wraps.
  EXPECT_GE(reader->resets, 1);
  const auto puts = Requests("big");
  ASSERT_EQ(puts.size(), 2u);
  // The first record must name its fault; otherwise the test could pass without the upload ever
  // having been cut.
  EXPECT_FALSE(puts[0].fault.empty());
  std::string back;
  ASSERT_FALSE(Get(c, "big", &back));
  // Compared as a bool, since EXPECT_EQ would print both multi-megabyte strings on a mismatch.
  EXPECT_TRUE(back == data) << "the stored object differs from the uploaded bytes";
}

TEST_F(LoopTest, UnrewindableBodySentOnce) {
  emu_.AddRule(R"({"method":"PUT","key":"once","reset_after":10,"times":1})");
  auto c = Client();
  RawInput in;
  in.headers = {{"Content-Length", {"1000"}}};
  in.body = wire::Body::Stream(std::make_shared<zektest::TextReader>(std::string(1000, 'z')));
  wire::IOutput out;
  // The final false forbids a repeat. The rule fires once, so a second attempt would have gone
  // through; getting the NetworkError after one request shows that none was made, although the
  // client has its usual retries.
  assist::Error err = c.doAction("PutObject", "PUT", "bkt", "once", in, out, true, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<wire::NetworkError>(), nullptr) << err.Text();
  EXPECT_EQ(Requests("once").size(), 1u);
}

TEST_F(LoopTest, BodyOfUnknownLengthIsRefused) {
  auto c = Client({zek::WithMaxRetryCount(0)});
  RawInput in;
  // Neither a Content-Length header nor the stream tells how long the body is. The call must fail
  // before anything is sent, which the empty journal confirms.
  in.body = wire::Body::Stream(std::make_shared<zektest::TextReader>("abc"));
  wire::IOutput out;
  EXPECT_TRUE(c.doAction("PutObject", "PUT", "bkt", "unknown", in, out, true, false));
  EXPECT_TRUE(Requests("unknown").empty());
}

TEST_F(LoopTest, ReaderWrapperSendsExactlyItsLength) {
  auto c = Client();
  auto reader = std::make_shared<zektest::RewindableTextReader>("0123456789");
  RawInput in;
  in.headers = {{"Content-Length", {"5"}}};
  // The source holds ten bytes and the wrapper ends after five, in step with the declared
  // Content-Length, so the stored object is 01234 and the rest is never sent.
  in.body = wire::Body::Stream(std::make_shared<wire::LimitedReader>(reader, 5));
  wire::IOutput out;
  ASSERT_FALSE(c.doAction("PutObject", "PUT", "bkt", "five", in, out, true, true));
  std::string back;
  ASSERT_FALSE(Get(c, "five", &back));
  EXPECT_EQ(back, "01234");
}

// A body that ends before its declared length (a file cut short while it
// is sent) ends the request at once: no wait for the stall time-out, no
// retry, no object.
TEST_F(LoopTest, BodyEndingEarlyEndsTheRequestAtOnce) {
  const struct {
    const char* name;
    size_t have;
    int64_t declared;
    size_t requests;  // a small body is read whole before anything is sent
  } cases[] = {
      {"inline", 1000, 2000, 0},
      {"streamed", 1 << 20, 3 << 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.ClearJournal();
    // The recorded waits outlive a round of the loop, so they are cleared for the check below that
    // this case did not retry.
    waits_.list.clear();
    auto client = Client({zek::WithSocketTimeout(5)});
    auto reader = std::make_shared<zektest::RewindableTextReader>(zektest::Pattern(c.have));
    RawInput in;
    in.headers = {{"Content-Length", {std::to_string(c.declared)}}};
    in.body = wire::Body::Stream(std::make_shared<wire::LimitedReader>(reader, c.declared));
    wire::IOutput out;
    assist::Error err = client.doAction("PutObject", "PUT", "bkt", c.name, in, out, true, true);
    ASSERT_TRUE(err);
    // The error carries both numbers: 1000 of 2000 bytes for the small body, 1048576 of 3145728
    // for the streamed one. A plain time-out or network error would not have this type.
    const auto* cut = err.As<wire::ShortRequestBodyError>();
    ASSERT_NE(cut, nullptr) << err.Text();
    EXPECT_EQ(cut->sent(), static_cast<int64_t>(c.have));
    EXPECT_EQ(cut->length(), c.declared);
    EXPECT_TRUE(waits_.list.empty()) << "retried";
    // Must come before the Get below, which adds a request for the same key to the journal.
    EXPECT_EQ(RequestsOnceSeen(c.name, c.requests).size(), c.requests);
    std::string stored;
    // The cut upload must leave no object behind, not even one holding the bytes that did arrive.
    EXPECT_EQ(StatusOf(Get(client, c.name, &stored)), 404);
  }
}

// Reply documents beyond the bound are refused unparsed and not asked for
// again; one of the bound's size is read as ever.
TEST_F(LoopTest, ReplyDocumentsBeyondTheBoundAreRefused) {
  // The cap is set through a free function and not on one client, so it would stay in force for
  // later tests. The guard below sets it back in its destructor, which also runs when an ASSERT
  // leaves the test early.
  wire::SetReplyBodyCapForTesting(4096);
  struct Restore {
    ~Restore() { wire::SetReplyBodyCapForTesting(0); }
  } restore;
  // Builds a valid listing of exactly size bytes by padding the Prefix. The fixed parts take 89
  // and 28 bytes, so 4096 needs 3979 letters and 4097 one more. A size below 117 would wrap around
  // in the unsigned subtraction.
  const auto listingOf = [](size_t size) {
    const std::string head =
        "<ListBucketResult><Name>bkt</Name><Contents><Key>k</Key><Size>1</Size></Contents><Prefix>";
    const std::string tail = "</Prefix></ListBucketResult>";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  auto c = Client();
  const struct {
    const char* name;
    std::string rule;
    bool ok;
  } cases[] = {
      {"listing at the bound",
       nlohmann::json({{"method", "GET"}, {"key", ""}, {"times", -1}, {"reply_body", listingOf(4096)}})
           .dump(),
       true},
      {"listing beyond",
       nlohmann::json({{"method", "GET"}, {"key", ""}, {"times", -1}, {"reply_body", listingOf(4097)}})
           .dump(),
       false},
      {"error document beyond",
       nlohmann::json({{"method", "GET"},
                       {"key", ""},
                       {"times", -1},
                       {"status", 503},
                       {"reply_body", "<Error><Code>SlowDown</Code><Message>" + std::string(5000, 'm') +
                                          "</Message></Error>"}})
           .dump(),
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    emu_.ClearRules();
    emu_.ClearJournal();
    emu_.AddRule(k.rule);
    zek::ListObjectsInput input;
    input.Bucket = "bkt";
    auto listed = c.ListObjects(input);
    // For the oversized 503 document just the failure is checked, neither its text nor the number
    // of attempts; the message and the single request are checked for the listing.
    EXPECT_EQ(listed.ok(), k.ok) << (listed.ok() ? "" : listed.error().Text());
    if (listed.ok()) {
      ASSERT_EQ(listed->Contents.size(), 1u);
      EXPECT_EQ(listed->Contents[0].Key, "k");
    } else if (std::string(k.name) == "listing beyond") {
      EXPECT_NE(listed.error().Text().find("the reply body of a \"200 OK\" reply exceeds 4096 bytes"),
                std::string::npos)
          << listed.error().Text();
    }
  }
  // A refused listing is one request: nothing asks for it again.
  emu_.ClearRules();
  emu_.ClearJournal();
  emu_.AddRule(cases[1].rule);
  zek::ListObjectsInput input;
  input.Bucket = "bkt";
  EXPECT_FALSE(c.ListObjects(input).ok());
  // The rule has no end, so a retry would be refused in the same way and show up here as a second
  // request.
  EXPECT_EQ(emu_.Journal().size(), 1u);
}

TEST_F(LoopTest, StalledReplyEndsWithTimeout) {
  // The headers and three bytes arrive, then the body pauses for 5 seconds against a socket
  // time-out of 1. The call itself therefore succeeds and the time-out has to come out of Read.
  emu_.AddRule(R"({"method":"GET","key":"k","stall_after":3,"stall_ms":5000,"on":"response","times":-1})");
  auto c = Client({zek::WithSocketTimeout(1), zek::WithMaxRetryCount(0)});
  RawInput in;
  StreamOutput out;
  ASSERT_FALSE(c.doAction("GetObject", "GET", "bkt", "k", in, out, true, true));
  char buf[64];
  assist::Error err;
  // Leaves on an error or on a Read of 0, the normal end. In the second case err stays empty and
  // the assertion after the loop fails.
  while (true) {
    auto n = out.body->Read(buf, sizeof(buf));
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
  }
  ASSERT_TRUE(err) << "the stalled body ended normally";
  ASSERT_NE(err.As<wire::NetworkError>(), nullptr) << err.Text();
  EXPECT_TRUE(err.As<wire::NetworkError>()->timeout()) << err.Text();
  out.body->Close();
}

TEST_F(LoopTest, LateReplyHeadersEndWithTimeoutAndRetry) {
  emu_.AddRule(R"({"method":"GET","key":"k","delay_ms":4000,"times":1})");
  // The 4 second delay lies between the two limits. Were the socket time-out of 30 seconds alone
  // in force, the first attempt would just succeed late; the one recorded wait proves that the
  // header time-out of 1 second cut it off.
  auto c = Client({zek::WithHeaderTimeout(1), zek::WithSocketTimeout(30)});
  std::string data;
  ASSERT_FALSE(Get(c, "k", &data));
  EXPECT_EQ(data, "0123456789");
  EXPECT_EQ(waits_.list.size(), 1u);
}

TEST_F(LoopTest, RedirectsFollowedToTargetHostUnsigned) {
  for (int status : {301, 302, 307}) {
    emu_.Reset();
    // The followed request carries no signature, so the emulator has to accept anonymous reads.
    // This is set after Reset in each round, while the stored object is still there to be read.
    emu_.Control("POST", "config", R"({"allow_anonymous": true})");
    // The same emulator and port under the name localhost, so the journal sees both requests and
    // the host column tells them apart.
    const std::string target = "http://localhost:" + std::to_string(emu_.port());
    emu_.AddRule(R"({"method":"GET","key":"k","times":1,"redirect_status":)" + std::to_string(status) +
                 R"(,"redirect":")" + target + R"("})");
    auto c = Client();
    std::string data;
    assist::Error gerr = Get(c, "k", &data);
    ASSERT_FALSE(gerr) << status << gerr.Text();
    EXPECT_EQ(data, "0123456789");
    const auto reqs = Requests("k");
    ASSERT_EQ(reqs.size(), 2u) << status;
    EXPECT_TRUE(reqs[0].HasHeader("authorization"));
    EXPECT_EQ(reqs[1].host, "localhost:" + std::to_string(emu_.port())) << status;
    EXPECT_FALSE(reqs[1].HasHeader("authorization")) << status;
    EXPECT_EQ(reqs[1].auth, "anonymous");
    // Following a redirect goes through the same loop as a retry and costs one back-off wait.
    EXPECT_EQ(waits_.list.size(), 1u);
    waits_.list.clear();
  }
}

TEST_F(LoopTest, RedirectTargetGetsTheFormedQuery) {
  emu_.Control("POST", "config", R"({"allow_anonymous": true})");
  const std::string target = "http://localhost:" + std::to_string(emu_.port()) + "/bkt/k";
  // The target names the path but no query. The second request must still have the caller's
  // parameter, escaped as the client forms it: text/x becomes text%2Fx.
  emu_.AddRule(R"({"method":"GET","key":"k","times":1,"redirect_keep_target":false,"redirect":")" + target +
               R"("})");
  auto c = Client();
  std::string data;
  ASSERT_FALSE(Get(c, "k", &data, {}, {{"response-content-type", "text/x"}}));
  const auto reqs = Requests("k");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/bkt/k?response-content-type=text%2Fx");
}

TEST_F(LoopTest, RedirectNotFollowedWhenNotRepeatable) {
  emu_.AddRule(R"({"method":"GET","key":"k","times":1,"redirect":"http://localhost:1"})");
  auto c = Client();
  RawInput in;
  StreamOutput out;
  // The redirect status itself comes back as the error; the emulator uses 307 when the rule names
  // none. Had the client gone to port 1, the failed dial would give -1 here.
  EXPECT_EQ(StatusOf(c.doAction("GetObject", "GET", "bkt", "k", in, out, true, false)), 307);
}

TEST_F(LoopTest, SecurityTokenNotSentToRedirectTarget) {
  testsupport::EmulatorOptions o;
  o.credentials = {{"AK", "SK:TOK"}};
  o.allowAnonymous = true;
  testsupport::Emulator emu(o);
  // This test needs credentials with a token, so it runs its own emulator and stores its own
  // object. It bypasses Client and therefore passes the recording sleeper by hand.
  auto c = *zek::New("AK", "SK", emu.endpoint(), {zek::WithSecurityToken("TOK"), waits_.configurer()});
  assist::Error perr = Put(c, "tbk", "", "");
  ASSERT_FALSE(perr) << perr.Text();
  ASSERT_FALSE(Put(c, "tbk", "k", "abc"));
  emu.ClearJournal();
  emu.AddRule(R"({"method":"GET","key":"k","times":1,"redirect":"http://localhost:)" +
              std::to_string(emu.port()) + R"("})");
  RawInput in;
  StreamOutput out;
  ASSERT_FALSE(c.doAction("GetObject", "GET", "tbk", "k", in, out, true, true));
  EXPECT_EQ(out.ReadAll(), "abc");
  const auto reqs = emu.Journal();
  ASSERT_EQ(reqs.size(), 2u);
  // The first check shows that the token really was in use; without it, its absence from the
  // second request would prove nothing.
  EXPECT_EQ(reqs[0].Header("x-amz-security-token"), "TOK");
  EXPECT_FALSE(reqs[1].HasHeader("x-amz-security-token"));
  EXPECT_FALSE(reqs[1].HasHeader("authorization"));
}

TEST_F(LoopTest, CompressionNeverAppliesToObjectBodies) {
  // The option is a double negative: false switches compression on. Even then object downloads
  // must not ask for gzip, while listings do.
  auto c = Client({zek::WithDisableCompression(false)});
  std::string data;
  ASSERT_FALSE(Get(c, "k", &data));
  RawInput list;
  wire::IOutput out;
  ASSERT_FALSE(c.doAction("ListObjects", "GET", "bkt", "", list, out, true, true));
  bool sawListing = false;
  for (const auto& r : emu_.Journal()) {
    if (r.key == "k") {
      EXPECT_FALSE(r.HasHeader("accept-encoding"));
    }
    if (r.key.empty() && r.method == "GET") {
      sawListing = true;
      EXPECT_EQ(r.Header("accept-encoding"), "gzip");
    }
  }
  // Guards against a loop that finds no listing in the journal and so passes without having
  // checked one.
  EXPECT_TRUE(sawListing);
  auto off = Client({zek::WithDisableCompression(true)});
  emu_.ClearJournal();
  ASSERT_FALSE(off.doAction("ListObjects", "GET", "bkt", "", list, out, true, true));
  EXPECT_FALSE(emu_.Journal().at(0).HasHeader("accept-encoding"));
}

TEST_F(LoopTest, LowerCaseProxyVariablesIgnored) {
  const char* names[] = {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"};
  // Nothing is expected to listen on port 1, so honouring one of these variables would make the
  // request fail. With retries off the failure would come at once.
  for (const char* n : names) setenv(n, "http://127.0.0.1:1", 1);
  auto c = Client({zek::WithMaxRetryCount(0)});
  std::string data;
  assist::Error err = Get(c, "k", &data);
  // The variables belong to the whole process. They are removed before the assertion, which may
  // leave the test early and would otherwise pass them on to later tests.
  for (const char* n : names) unsetenv(n);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(data, "0123456789");
}

TEST_F(LoopTest, ExplicitProxyIsUsed) {
  auto c = Client({zek::WithMaxRetryCount(0), zek::WithProxyUrl("127.0.0.1:1")});
  std::string data;
  assist::Error err = Get(c, "k", &data);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<wire::NetworkError>(), nullptr);
  // The failure alone could have other causes; the empty journal shows that the client did not
  // fall back to a direct connection.
  EXPECT_TRUE(Requests("k").empty());
}

TEST_F(LoopTest, ConnectionsReusedAndSharedAcrossThreads) {
  auto c = Client();
  std::string data;
  ASSERT_FALSE(Get(c, "k", &data));
  // The body was read to its end, so the connection is back in the pool and idle.
  EXPECT_EQ(c.transport()->idleCount(), 1u);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string d;
        // An Error is true on failure, hence the negations. Each thread writes and reads its own
        // key, t0 to t7, so it must find the number it has just stored; 8 threads with 10 rounds
        // make 80.
        if (!Put(c, "bkt", assist::Sprintf("t%d", t), std::to_string(i)) &&
            !Get(c, assist::Sprintf("t%d", t), &d) && d == std::to_string(i)) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  // At most eight requests run at the same time, so no more than eight connections should be left
  // over.
  EXPECT_LE(c.transport()->idleCount(), 8u);
  c.CloseIdleConnections();
  EXPECT_EQ(c.transport()->idleCount(), 0u);
}

// Each new connection logs its dial at INFO, also one that failed; a request
// on a kept-alive connection logs none.
TEST_F(LoopTest, NewConnectionsLogTheirDial) {
  testsupport::TempDir dir;
  // Used with regex_match, so the entire line has to fit the pattern: a time stamp without spaces,
  // the level, the source file with any line number, and the cost in milliseconds.
  const std::regex dial(R"(\S+ \[INFO\]: attempt\.cpp:\d+\|Do http dial cost \d+ ms)");
  auto dials = [&](const std::string& path) {
    int n = 0;
    std::istringstream lines(testsupport::ReadFile(path));
    for (std::string line; std::getline(lines, line);) n += std::regex_match(line, dial) ? 1 : 0;
    return n;
  };

  ASSERT_FALSE(wire::InitLogWithCacheCnt(dir.path() + "/live", 0, 0, wire::LEVEL_INFO, false, 50));
  // A new client has an empty pool. The connection used in SetUp belonged to another client and
  // was made before the log was opened, so it does not count.
  auto c = Client();
  std::string data;
  ASSERT_FALSE(Get(c, "k", &data));
  ASSERT_FALSE(Get(c, "k", &data));
  ASSERT_FALSE(Put(c, "bkt", "k2", "x"));
  EXPECT_EQ(c.transport()->idleCount(), 1u);
  wire::CloseLog();
  // Three requests went over one connection, hence a single dial line. The file is read after
  // CloseLog, when nothing more is added to it.
  EXPECT_EQ(dials(dir.path() + "/live.log"), 1) << testsupport::ReadFile(dir.path() + "/live.log");

  // A port that was just free refuses the connection.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one and getsockname tells which. The socket
  // never listens and is closed right after, so a dial to that port finds nobody.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);
  ASSERT_FALSE(wire::InitLogWithCacheCnt(dir.path() + "/dead", 0, 0, wire::LEVEL_INFO, false, 50));
  auto dead = Client({zek::WithMaxRetryCount(1)}, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  EXPECT_TRUE(Get(dead, "k", &data));
  wire::CloseLog();
  // One retry makes two attempts, and since neither gets a connection to keep, both dial and log
  // it.
  EXPECT_EQ(dials(dir.path() + "/dead.log"), 2) << testsupport::ReadFile(dir.path() + "/dead.log");

  // Above INFO the dial is not logged.
  ASSERT_FALSE(wire::InitLogWithCacheCnt(dir.path() + "/warn", 0, 0, wire::LEVEL_WARN, false, 50));
  auto quiet = Client();
  ASSERT_FALSE(Get(quiet, "k", &data));
  wire::CloseLog();
  EXPECT_EQ(testsupport::ReadFile(dir.path() + "/warn.log").find("dial"), std::string::npos);
}

TEST_F(LoopTest, ClosingBodyEarlyAbandonsTheRest) {
  const std::string data = zektest::Pattern(8 << 20);
  auto c = Client();
  ASSERT_FALSE(Put(c, "bkt", "large", data));
  RawInput in;
  StreamOutput out;
  ASSERT_FALSE(c.doAction("GetObject", "GET", "bkt", "large", in, out, true, true));
  char buf[100];
  auto n = out.body->Read(buf, sizeof(buf));
  ASSERT_TRUE(n.ok());
  // Read may return less than the buffer holds, so only the bytes it reports are compared.
  EXPECT_EQ(std::string(buf, *n), data.substr(0, *n));
  out.body->Close();
  std::string small;
  ASSERT_FALSE(Get(c, "k", &small));  // the pool still works after an abandoned reply
  EXPECT_EQ(small, "0123456789");
}

// A download whose body breaks off is an error at the reader, never a short
// success: cut short after the headers promised more, or reset mid-body.
TEST_F(LoopTest, DownloadBodyCutShortOrResetIsAnError) {
  const std::string data = zektest::Pattern(256 << 10);
  auto c = Client({zek::WithMaxRetryCount(0)});
  ASSERT_FALSE(Put(c, "bkt", "cut", data));
  // Each string is a piece of JSON put into the rule below. One reply ends after 1000 bytes
  // although its headers promised 262144, the other has its connection reset after 1000.
  for (const std::string fault : {R"("short_body":1000)", R"("reset_after":1000,"on":"response")"}) {
    emu_.ClearRules();
    emu_.AddRule(R"({"method":"GET","key":"cut","times":1,)" + fault + "}");
    zek::GetObjectInput in;
    in.Bucket = "bkt";
    in.Key = "cut";
    auto got = c.GetObject(in);
    // The headers arrive intact, so GetObject succeeds in both cases and the fault can first be
    // seen while reading.
    ASSERT_TRUE(got.ok()) << fault << ": " << got.error().Text();
    std::string read;
    assist::Error err;
    char buf[8192];
    for (;;) {
      auto n = got->Body->Read(buf, sizeof(buf));
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      read.append(buf, *n);
    }
    got->Body->Close();
    EXPECT_TRUE(err) << fault << ": the body ended after " << read.size() << " bytes without an error";
    EXPECT_LT(read.size(), data.size()) << fault;
    // What was delivered before the break must still be a true beginning of the object.
    EXPECT_EQ(read, data.substr(0, read.size())) << fault;
  }
  // The connection pool recovers: the next download is whole.
  std::string whole;
  ASSERT_FALSE(Get(c, "cut", &whole));
  EXPECT_EQ(whole, data);
}

// A drained body reaches its taker whole and in order, also after a first
// Read; the taker's error stops the body and is what Drain returns; a body
// that breaks off is an error of Drain, never a short success.
TEST_F(LoopTest, DrainedBodyReachesTheTakerInOrderAndStopsOnAnError) {
  const std::string data = zektest::Pattern(8 << 20);
  auto c = Client({zek::WithMaxRetryCount(0)});
  ASSERT_FALSE(Put(c, "bkt", "drain", data));
  struct Case {
    const char* name;
    size_t readFirst;    // bytes read before the drain
    const char* fault;   // an emulator rule's fault, or ""
    size_t refuseAfter;  // the taker fails once it holds this many bytes; 0: never
  };
  const Case cases[] = {
      {"whole", 0, "", 0},
      {"after a read", 100, "", 0},
      {"the taker refuses", 0, "", 1},
      {"cut short", 0, R"("short_body":1000000)", 0},
      {"reset", 0, R"("reset_after":1000000,"on":"response")", 0},
  };
  const assist::Error refused = assist::Error::New("no room");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    emu_.ClearRules();
    if (*k.fault) emu_.AddRule(R"({"method":"GET","key":"drain","times":1,)" + std::string(k.fault) + "}");
    zek::GetObjectInput in;
    in.Bucket = "bkt";
    in.Key = "drain";
    auto got = c.GetObject(in);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::string taken(k.readFirst, '\0');
    // The buffer is sized for the wanted bytes and then cut to what Read returned, so Drain goes
    // on appending exactly where the first Read stopped.
    if (k.readFirst > 0) {
      auto n = got->Body->Read(taken.data(), k.readFirst);
      ASSERT_TRUE(n.ok());
      taken.resize(*n);
    }
    std::vector<char> scratch(64 << 10);
    const assist::Error err = got->Body->Drain(
        [&](const char* bytes, size_t size) {
          taken.append(bytes, size);
          // With refuseAfter at 1 the first chunk that holds data already triggers the refusal. It
          // is still appended, so taken is not empty but far shorter than the 8 MiB object.
          return k.refuseAfter > 0 && taken.size() >= k.refuseAfter ? refused : assist::Error();
        },
        scratch.data(), scratch.size());
    got->Body->Close();
    EXPECT_EQ(taken, data.substr(0, taken.size()));
    if (k.refuseAfter > 0) {
      // The caller must be able to recognise its own error in what Drain returns, and not get a
      // general one in its place.
      EXPECT_TRUE(err.Is(refused)) << err.Text();
      EXPECT_LT(taken.size(), data.size());
    } else if (*k.fault) {
      EXPECT_TRUE(err) << "the body ended after " << taken.size() << " bytes without an error";
      EXPECT_LT(taken.size(), data.size());
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(taken.size(), data.size());
    }
  }
  // The connection pool recovers: the next download is whole.
  std::string whole;
  ASSERT_FALSE(Get(c, "drain", &whole));
  EXPECT_TRUE(whole == data);
}

// A body that cannot start over ends the call after the failed attempt: it
// is never sent again from where it stopped.
TEST_F(LoopTest, FailedRewindBetweenAttemptsEndsTheCall) {
  // A reader that claims to be rewindable but fails when asked, so the loop finds out between two
  // attempts and not before the first. The counter shows how often it was asked.
  class BrokenRewind : public zektest::TextReader, public assist::Rewindable {
   public:
    using TextReader::TextReader;
    assist::Error Reset() override {
      ++resets;
      return assist::Error::New("the source is gone");
    }
    int resets = 0;
  };
  emu_.AddRule(R"({"method":"PUT","key":"rewind","status":503,"times":-1})");
  auto c = Client();
  auto reader = std::make_shared<BrokenRewind>("0123456789");
  RawInput in;
  in.headers = {{"Content-Length", {"10"}}};
  in.body = wire::Body::Stream(reader);
  wire::IOutput out;
  assist::Error err = c.doAction("PutObject", "PUT", "bkt", "rewind", in, out, true, true);
  ASSERT_TRUE(err);
  // The caller gets the error of the rewind and not the 503 that led to it.
  EXPECT_EQ(err.Text(), "the source is gone");
  EXPECT_EQ(reader->resets, 1);
  EXPECT_EQ(Requests("rewind").size(), 1u);
  // The empty list also pins the order: the body is rewound before the back-off wait, so a failed
  // rewind costs no time.
  EXPECT_TRUE(waits_.list.empty()) << "no wait for an attempt that cannot come";
}

class TlsLoopTest : public LoopTest {
 protected:
  TlsLoopTest() : LoopTest(Tls()) {}
  // Static because it supplies the argument for the base class constructor, when the object itself
  // does not exist yet.
  static testsupport::EmulatorOptions Tls() {
    testsupport::EmulatorOptions o;
    o.tls = true;
    return o;
  }
  // The inherited version would use a client without the CA file, which the certificate check
  // turns down. The tests here create what they need with a client that has it.
  void SetUp() override {}
};

TEST_F(TlsLoopTest, SelfSignedRefusedTrustedWithCa) {
  auto untrusted = Client({zek::WithMaxRetryCount(0)});
  RawInput in;
  wire::IOutput out;
  assist::Error err = untrusted.doAction("ListBuckets", "GET", "", "", in, out, true, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<wire::NetworkError>(), nullptr) << err.Text();
  // The handshake failed before a request was written, so neither credentials nor headers reached
  // the server.
  EXPECT_TRUE(emu_.Journal().empty());

  auto trusted = Client({zek::WithCaFile(emu_.caFile())});
  EXPECT_FALSE(trusted.doAction("ListBuckets", "GET", "", "", in, out, true, true));
}

TEST_F(TlsLoopTest, RedirectToPlainHttpRefused) {
  auto c = Client({zek::WithCaFile(emu_.caFile())});
  ASSERT_FALSE(Put(c, "bkt", "", ""));
  emu_.ClearJournal();
  // The port speaks TLS, so actually following this plain http address would break and give -1.
  // Getting 307 after one request shows that the step down from https was refused beforehand.
  emu_.AddRule(R"({"method":"GET","key":"k","times":-1,"redirect":"http://127.0.0.1:)" +
               std::to_string(emu_.port()) + R"("})");
  std::string data;
  assist::Error err = Get(c, "k", &data);
  EXPECT_EQ(StatusOf(err), 307);
  EXPECT_EQ(Requests("k").size(), 1u);
}

// A tunnelling proxy on loopback: answers CONNECT with its own headers, then
// relays bytes both ways. Counts the tunnels it opened.
class TunnelProxy {
 public:
  // Binds to port 0 and reads the chosen port back before the thread starts, so url is valid as
  // soon as the constructor is done. The thread comes last because it uses the other members.
  TunnelProxy() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_, 16);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters: stop_ is set first, then the shutdown wakes the blocked accept. The
  // acceptor is joined before the relays because it is the one that adds to relays_, which has no
  // lock.
  ~TunnelProxy() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    for (auto& t : relays_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      int client = accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      relays_.emplace_back([this, client] { Relay(client); });
    }
  }
  // Serves one client: reads the request up to the blank line, connects to the wanted port on
  // loopback, answers, and then copies bytes until one side ends or the proxy stops.
  void Relay(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(client, buf, sizeof(buf));
      if (n <= 0) {
        close(client);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t colon = head.find(':', 8);
    const int port = std::atoi(head.c_str() + colon + 1);
    int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (head.rfind("CONNECT ", 0) != 0 ||
        connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(upstream);
      close(client);
      return;
    }
    // Counted once the upstream connection stands, so refused requests do not add to the number.
    ++tunnels_;
    // X-Tunnel marks this reply as the proxy's own; the test looks for it among the headers handed
    // to the caller.
    const std::string ok = "HTTP/1.1 200 Connection established\r\nX-Tunnel: test\r\n\r\n";
    if (write(client, ok.data(), ok.size()) < 0) {
      close(upstream);
      close(client);
      return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop_) {
      // The 200 ms limit lets an idle relay look at stop_ again; without it the destructor would
      // wait for traffic that may not come.
      if (poll(fds, 2, 200) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        // Index 1 - i is the opposite side. The end of input, a read error or a write that takes
        // less than was read ends the relay in both directions.
        closed = n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
      }
      if (closed) break;
    }
    close(upstream);
    close(client);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

TEST_F(TlsLoopTest, TunnelReplyIsNotTakenForTheServiceReply) {
  // The objects are stored without the proxy, so these requests do not count as tunnels.
  auto direct = Client({zek::WithCaFile(emu_.caFile())});
  ASSERT_FALSE(Put(direct, "bkt", "", ""));
  ASSERT_FALSE(Put(direct, "bkt", "k", "0123456789"));
  TunnelProxy proxy;
  auto tunnelled = [&] {
    return Client(
        {zek::WithCaFile(emu_.caFile()), zek::WithProxyUrl(proxy.url()), zek::WithMaxRetryCount(0)});
  };
  // Each client opens a fresh tunnel with its first request: the proxy's
  // "200 Connection established" must not pass for the service's reply.
  std::string data;
  // The object does not exist, so the right answer is 404. If the proxy's 200 were taken for the
  // reply, this would look like a success.
  assist::Error err = Get(tunnelled(), "missing", &data);
  EXPECT_EQ(StatusOf(err), 404) << (err ? err.Text() : "no error, body: " + data);
  RawInput in;
  wire::IOutput out;
  // A HEAD reply has no body to compare, so the headers decide: request-id must be there and the
  // proxy's marker must not.
  ASSERT_FALSE(tunnelled().doAction("GetBucketMetadata", "HEAD", "bkt", "", in, out, true, true));
  EXPECT_TRUE(out.ResponseHeaders.count("request-id"));
  EXPECT_FALSE(out.ResponseHeaders.count("x-tunnel"));
  data.clear();
  ASSERT_FALSE(Get(tunnelled(), "k", &data));
  EXPECT_EQ(data, "0123456789");
  // Three calls on three separate clients, each with a pool of its own, make three tunnels; this
  // also shows that none of them went around the proxy.
  EXPECT_EQ(proxy.tunnels(), 3);
}

}  // namespace
