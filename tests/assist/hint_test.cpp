#include "assist/hint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace assist {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

// A sink that collects what the hint writes.
class StringSink {
 public:
  HintWriter writer() {
    return [this](std::string_view data) {
      std::lock_guard lock(mu_);
      text_ += data;
    };
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// The bytes of redraws of the given messages (dots added here), then the
// terminator.
std::string Expected(const std::vector<std::string>& messages, const std::string& terminator) {
  static const char* const kDots[] = {".", "..", "..."};
  std::string out;
  size_t last = 0;
  for (size_t i = 0; i < messages.size(); i++) {
    std::string text = messages[i] + kDots[i % 3];
    if (last > 0) out.append("\r").append(last, ' ');
    out += "\r" + text;
    last = text.size();
  }
  return out + terminator;
}

TEST(HintV2, RedrawsMessageWithCyclingDotsThenTerminator) {
  StringSink sink;
  HintV2 hint;
  hint.Message = "Working";
  hint.Interval = 1ms;
  hint.Start({sink.writer()});
  ASSERT_TRUE(WaitFor([&] { return Count(sink.text(), "\rWorking") >= 5; }));
  hint.End();

  std::string got = sink.text();
  size_t draws = Count(got, "\rWorking");
  EXPECT_EQ(got, Expected(std::vector<std::string>(draws, "Working"), "\n\n"));
  EXPECT_EQ(got.substr(0, 28), "\rWorking.\r        \rWorking..");
}

TEST(HintV2, ShrinkingMessageIsFullyBlankedFirst) {
  const std::vector<std::string> messages = {"Scanned 1000 objects", "Done", "Scanned 12", "x"};
  std::atomic<size_t> calls{0};
  StringSink sink;
  HintV2 hint;
  hint.Message = "ignored";
  hint.Interval = 1ms;
  hint.MessageFunc = [&] {
    size_t n = calls++;
    return messages[std::min(n, messages.size() - 1)];
  };
  hint.Start({sink.writer()});
  ASSERT_TRUE(WaitFor([&] { return calls.load() > messages.size(); }));
  hint.End();

  std::vector<std::string> drawn(calls.load(), messages.back());
  for (size_t i = 0; i < messages.size(); i++) drawn[i] = messages[i];
  EXPECT_EQ(sink.text(), Expected(drawn, "\n\n"));
}

TEST(HintV2, EveryWriterGetsEverythingAndTheTerminatorOnce) {
  StringSink preset, first, second;
  HintV2 hint;
  hint.Message = "Wait";
  hint.Interval = 1ms;
  hint.Terminator = "\n";
  hint.Writers.push_back(preset.writer());
  hint.Start({first.writer(), nullptr, second.writer()});
  EXPECT_EQ(hint.Writers.size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return Count(second.text(), "\rWait") >= 3; }));
  hint.End();
  hint.End();  // no second terminator

  std::string got = preset.text();
  EXPECT_EQ(got, Expected(std::vector<std::string>(Count(got, "\rWait"), "Wait"), "\n"));
  EXPECT_EQ(first.text(), got);
  EXPECT_EQ(second.text(), got);

  // A hint is used once: started again, it draws nothing more.
  hint.Start();
  hint.End();
  EXPECT_EQ(preset.text(), got);
}

// A hint that wipes itself at End blanks exactly its last text (however much
// longer an earlier one was) and writes nothing at all when it ended before
// its first frame: a wait shorter than one redraw leaves no trace in
// redirected output.
TEST(HintV2, WipeOnEndWipesOnlyWhatWasDrawn) {
  {
    std::atomic<size_t> calls{0};
    StringSink sink;
    HintV2 hint;
    hint.Interval = 1ms;
    hint.WipeOnEnd = true;
    hint.MessageFunc = [&] { return std::string(calls++ == 0 ? "Waiting a long time" : "W"); };
    hint.Start({sink.writer()});
    ASSERT_TRUE(WaitFor([&] { return Count(sink.text(), "\rW") >= 3; }));
    hint.End();

    std::vector<std::string> drawn(calls.load(), "W");
    drawn[0] = "Waiting a long time";
    const size_t last = 1 + (drawn.size() - 1) % 3 + 1;  // "W" and its dots
    EXPECT_EQ(sink.text(), Expected(drawn, "\r" + std::string(last, ' ') + "\r"));
  }
  {
    StringSink sink;
    HintV2 hint;
    hint.Message = "Never drawn";
    hint.WipeOnEnd = true;
    hint.Writers.push_back(sink.writer());
    hint.End();
    EXPECT_EQ(sink.text(), "");
  }
}

TEST(HintV2, IntervalBelowOneBecomesOneSecond) {
  for (auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    StringSink sink;
    HintV2 hint;
    hint.Message = "Slow";
    hint.Interval = interval;
    hint.Start({sink.writer()});
    EXPECT_EQ(hint.Interval, std::chrono::seconds(1));
    // The first redraw does not wait for the interval.
    ASSERT_TRUE(WaitFor([&] { return !sink.text().empty(); }));
    hint.End();
    EXPECT_EQ(sink.text().substr(0, 6), "\rSlow.");
    EXPECT_EQ(sink.text().substr(sink.text().size() - 2), "\n\n");
  }
}

TEST(HintV2, StandardOutputIsTheDefaultWriter) {
  std::atomic<int> calls{0};
  HintV2 hint;
  hint.Interval = 1ms;
  hint.MessageFunc = [&] {
    calls++;
    return std::string("Working");
  };
  testing::internal::CaptureStdout();
  hint.Start();
  // Once the second message is asked for, the first draw is written.
  bool drawn = WaitFor([&] { return calls.load() >= 2; });
  hint.End();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(hint.Writers.size(), 1u);
  EXPECT_EQ(out.substr(0, 9), "\rWorking.");
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST(HintV2, DestroyedWithoutEndStopsItsThread) {
  StringSink sink;
  {
    HintV2 hint;
    hint.Message = "Gone";
    hint.Interval = 1ms;
    hint.Start({sink.writer()});
    ASSERT_TRUE(WaitFor([&] { return !sink.text().empty(); }));
  }
  std::string got = sink.text();
  EXPECT_EQ(got.find('\n'), std::string::npos);  // no terminator without End
  EXPECT_EQ(got.rfind("\rGone.", 0), 0u);
}

}  // namespace
}  // namespace assist
