// The Content-Length a caller gives a request: a text that is no length
// leaves the body to tell its own, never a wrapped one that cuts it short.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/emulator.h"
#include "zek/client.h"

namespace {

TEST(ContentLengthTest, ATextBeyondInt64IsNoLength) {
  testsupport::Emulator emu;
  auto c = zek::New("AK", "SK", emu.endpoint(), {zek::WithMaxRetryCount(0)});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  {
    zektest::RawInput in;
    wire::IOutput out;
    ASSERT_FALSE(c->doAction("CreateBucket", "PUT", "bkt", "", in, out, true, true));
  }
  // 2^64 + 3 and 2^63: wrapped, they would be 3 and a negative length.
  for (const char* declared : {"18446744073709551619", "9223372036854775808"}) {
    SCOPED_TRACE(declared);
    zektest::RawInput in;
    in.headers = {{"Content-Length", {declared}}};
    in.body = wire::Body::Stream(
        std::make_shared<wire::LimitedReader>(std::make_shared<zektest::RewindableTextReader>("hello"), 5));
    wire::IOutput out;
    ASSERT_FALSE(c->doAction("PutObject", "PUT", "bkt", "k", in, out, true, true));
    zektest::RawInput get;
    zektest::StreamOutput back;
    ASSERT_FALSE(c->doAction("GetObject", "GET", "bkt", "k", get, back, true, true));
    EXPECT_EQ(back.ReadAll(), "hello");
  }
}

}  // namespace
