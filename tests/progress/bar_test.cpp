/*
 * Checks the drawn bar character by character, and then the handle that starts a bar, feeds it and
 * finishes it. A drawing takes its numbers from two places: the bar's own counter and total, and
 * the process-wide counts of progress/context.h. Tests therefore book the same work in both, move
 * the fake clock and compare what Frame returns. The handle tests read the text collected in a
 * string sink instead, with the refresh slowed so far that only the first and last drawings
 * happen.
 */
#include "progress/bar.h"

#include <gtest/gtest.h>

#include "progress/context.h"

namespace progress {
namespace {

using std::chrono::milliseconds;

// A clock the test moves by hand.
struct FakeClock {
  TimePoint now = TimePoint() + std::chrono::hours(1000);
  // The returned function reads this object at each call, so the FakeClock must outlive whatever
  // holds the function and must not be moved.
  Clock clock() {
    return [this] { return now; };
  }
};

std::string white(const std::string& text) {
  return "\x1b[37m" + text + "\x1b[0m";
}
std::string color(int code, const std::string& text) {
  return "\x1b[" + std::to_string(code) + "m" + text + "\x1b[0m";
}
// The context counts and the colour setting are shared by the whole process, so each test starts
// from a reset context with colours on and leaves a reset context behind.
class BarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetContext();
    InitCustomizeElements(true);
  }
  void TearDown() override { ResetContext(); }

  // The bar shares `current` with the fixture: a test writes *current to move percent and bar,
  // while the counter elements need the context's own adders as well.
  std::unique_ptr<Bar> makeBar(const std::string& tmpl, int64_t total, int width = 60) {
    auto b = std::make_unique<Bar>(total, current, nullptr, clock.clock());
    b->SetTemplate(tmpl);
    b->SetWidth(width);
    return b;
  }

  FakeClock clock;
  std::shared_ptr<std::atomic<int64_t>> current = std::make_shared<std::atomic<int64_t>>(0);
};

TEST(DurationTextTest, GoStyle) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "0s"},       {1, "1ms"},         {350, "350ms"},           {1000, "1s"},
               {45000, "45s"},  {123500, "2m3.5s"}, {60000, "1m0s"},          {3605000, "1h0m5s"},
               {1250, "1.25s"}, {-1500, "-1.5s"},   {90061001, "25h1m1.001s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.ms), c.text) << c.ms;
}

// From 200 columns on the bar takes 120; below that it takes one less than the terminal, but at
// most 79. So 199 and 80 both give 79, and 79 gives 78.
TEST(BarWidthTest, FollowsTheTerminal) {
  std::pair<int, int> cases[] = {{250, 120}, {200, 120}, {199, 79}, {80, 79}, {79, 78}, {60, 59}};
  for (auto [columns, width] : cases) EXPECT_EQ(BarWidth(columns), width) << columns;
}

TEST_F(BarTest, CountedJobsWithoutColourPipes) {
  auto b = makeBar(kPlainCountTemplate, 10);
  SetTotalCount(10);
  AddFinishedCount(5);
  *current = 5;
  // First drawing: no rate yet, so no remaining time. The bar takes the 46
  // columns the text leaves: 22 of its 44 inner cells are done.
  EXPECT_EQ(b->Frame(false), "[======================>---------------------] 50.00% 5/10 ?");
  // One second later two more jobs are done: 2 a second, 3 left.
  clock.now += milliseconds(1000);
  *current = 7;
  // Three jobs at 2 a second are 1.5 s, shown as 1s. The text is now one column longer than
  // before, so the bar shrinks to 45 columns with 43 inner cells, of which 0.7 * 43 = 30 are
  // filled.
  AddFinishedCount(2);
  EXPECT_EQ(b->Frame(false), "[==============================>------------] 70.00% 7/10 1s");
  clock.now += milliseconds(1500);
  *current = 10;
  // The final drawing replaces the remaining time by the elapsed time, 1 s + 1.5 s = 2.5s.
  AddFinishedCount(3);
  EXPECT_EQ(b->Frame(true), "[=======================================] 100.00% 10/10 2.5s");
}

// Counts scale by 1000 and streams by 1024: 1500 prints as 1.50K, while 1536 bytes print as
// 1.50KB. A count total still at -1 after the reset prints as a question mark. The bar's own total
// of 0 plays no part, since the counters read the context.
TEST_F(BarTest, CountersPrintUnknownTotals) {
  AddFinishedCount(1500);
  SetTotalStream(2048);
  auto b = makeBar("{{counter . }} {{counter . \"stream\"}}", 0);
  EXPECT_EQ(b->Frame(false), "1.50K/? 0B/2.00KB");
  SetTotalCount(2000000);
  AddFinishedStream(1536);
  EXPECT_EQ(b->Frame(false), "1.50K/2.00Mln 1.50KB/2.00KB");
}

TEST_F(BarTest, StreamTemplateWithSmoothedSpeed) {
  SetTotalStream(10 << 20);
  auto b = makeBar(kStreamTemplate, 10 << 20, 80);
  // First drawing: no speed yet, red bar (nothing moved of a known total).
  EXPECT_EQ(b->Frame(false),
            "\x1b[31m[>------------------------------------------------------]\x1b[0m 0.00% "
            "\x1b[31m?/s\x1b[0m 0B/10.00MB ?");

  // 1 MiB a second for the first second: 9 MiB left at that speed.
  clock.now += milliseconds(1000);
  AddEffectiveStream(1 << 20);
  AddFinishedStream(1 << 20);
  *current = 1 << 20;
  EXPECT_EQ(b->Frame(false),
            "\x1b[31m[====>---------------------------------------]\x1b[0m 10.00% \x1b[33m1.00MB/s\x1b[0m "
            "1.00MB/10.00MB 9s");

  // Under 500 ms later no new sample is taken: the speed stays.
  clock.now += milliseconds(400);
  // These 4 MiB appear in the counter and percentage at once but wait for the next speed sample.
  // The remaining time still moves: 5 MiB left at the old 1 MiB a second is 5s.
  AddEffectiveStream(4 << 20);
  AddFinishedStream(4 << 20);
  *current = 5 << 20;
  EXPECT_EQ(b->Frame(false),
            "\x1b[33m[======================>---------------------]\x1b[0m 50.00% \x1b[33m1.00MB/s\x1b[0m "
            "5.00MB/10.00MB 5s");

  // A later sample moves the average by 2/31 of the difference.
  clock.now += milliseconds(600);
  // The sample covers all bytes since the previous one, 4 + 1 = 5 MiB over 0.4 + 0.6 = 1 s. With 4
  // MiB left at about 1.26 MiB a second, 3.2 s shows as 3s.
  AddEffectiveStream(1 << 20);
  AddFinishedStream(1 << 20);
  *current = 6 << 20;
  // Sample: 5 MiB in 1 s; average 2/31*5 + 29/31*1 MiB = 1.2580... MiB/s.
  EXPECT_EQ(b->Frame(false),
            "\x1b[33m[==========================>-----------------]\x1b[0m 60.00% \x1b[36m1.26MB/s\x1b[0m "
            "6.00MB/10.00MB 3s");

  // The final drawing shows the whole average (10 MiB in 4 s) and the
  // elapsed time; the colour still follows the moving average.
  clock.now += milliseconds(2000);
  AddEffectiveStream(4 << 20);
  AddFinishedStream(4 << 20);
  *current = 10 << 20;
  EXPECT_EQ(b->Frame(true),
            "\x1b[32m[==========================================]\x1b[0m 100.00% \x1b[36m2.50MB/s\x1b[0m "
            "10.00MB/10.00MB 4s");
}

TEST_F(BarTest, TransactionsPerSecondAndTheirRemainingTime) {
  SetTotalCount(100);
  AddTransaction(10);
  auto b = makeBar("{{tps .}} {{crtime . \"tps\"}}", 100);
  EXPECT_EQ(b->Frame(false), "tps:0.00 ?");
  clock.now += milliseconds(2000);
  // Ten transactions in 2 s are 5 a second, and the 50 jobs left in the context take 10s. The
  // bar's own counter is still 0 here; counting from it would leave 100 jobs and give 20s.
  AddFinishedCount(50);
  EXPECT_EQ(b->Frame(false), "tps:5.00 10s");
}

// The ratio behind the colour comes from the context: 3 of 10 is red (31), 4 and 6 of 10 are
// yellow (33), 7 of 10 is green (32), and an unknown total is red. The percentage inside comes
// from the bar, whose total is 0, so it prints 0.00% in each case.
TEST_F(BarTest, ColourFunctions) {
  struct Case {
    int64_t finished, total;
    int code;
  } cases[] = {{3, 10, 31}, {4, 10, 33}, {6, 10, 33}, {7, 10, 32}, {5, -1, 31}};
  for (const auto& c : cases) {
    ResetContext();
    SetTotalCount(c.total);
    AddFinishedCount(c.finished);
    SetTotalStream(c.total);
    AddFinishedStream(c.finished);
    auto b = makeBar("{{percent . | tpsBarColor}}|{{percent . | speedBarColor}}", 0);
    EXPECT_EQ(b->Frame(false), color(c.code, "0.00%") + "|" + color(c.code, "0.00%")) << c.finished;
  }
  // No moving average yet: white.
  InitCustomizeElements(true);
  EXPECT_EQ(makeBar("{{percent . | speedColor}}", 0)->Frame(false), white("0.00%"));

  // Without colours everything is white whatever the ratio.
  InitCustomizeElements(false);
  ResetContext();
  // With colours on, 10 of 10 would be green. The setting outlives this test, and the SetUp of the
  // next one turns colours on again.
  SetTotalCount(10);
  AddFinishedCount(10);
  auto b = makeBar("{{bar . | tpsBarColor}}", 4, 6);
  *current = 4;
  EXPECT_EQ(b->Frame(false), white("[====]"));
}

// An unknown element draws as nothing, which leaves the two spaces after "a". An unknown function
// hands its input on unchanged, and an opening brace pair that is never closed stays as plain
// text.
TEST_F(BarTest, UnknownElementsAndFunctionsAndPlainText) {
  auto b = makeBar("a {{nosuch . }} b {{percent . | nosuch}} {{ unterminated", 4);
  *current = 1;
  EXPECT_EQ(b->Frame(false), "a  b 25.00% {{ unterminated");
}

class DefaultBarTest : public BarTest {
 protected:
  // The refresh rate has to be set before Start for the two-drawings rule to hold. A columns value
  // of 0 stands for a terminal of unknown width, which makes the bar fall back to kDefaultWidth.
  std::shared_ptr<DefaultSingleBarChan> makeHandle(int columns = 0) {
    BarOptions options;
    options.sink = sink;
    options.clock = clock.clock();
    options.terminalWidth = [columns] { return columns; };
    auto h = NewSingleBarChan(options);
    h->RefreshRate = std::chrono::hours(1);  // one drawing at start, one at the end
    return h;
  }
  std::shared_ptr<assist::StringWriter> sink = std::make_shared<assist::StringWriter>();
};

TEST_F(DefaultBarTest, CountsSentBeforeTheStartAreKept) {
  auto h = makeHandle();
  h->SetTemplate("{{percent . }}");
  h->SetTotalCount(10);
  h->Send(5);
  // Until Start there is no bar to ask, so Get answers -1, yet the 5 already sent is kept: 5 + 3 =
  // 8 of 10 gives the final 80.00%.
  EXPECT_EQ(h->Get(), -1);
  h->Start();
  h->Send64(3);
  EXPECT_EQ(h->Get(), 8);
  h->WaitToFinished();
  const std::string& out = sink->text();
  ASSERT_GE(out.size(), 8u);
  // Each drawing starts with a carriage return, so the text from the last one on is the final
  // drawing, closed by a newline.
  EXPECT_EQ(out.substr(out.rfind('\r')), "\r80.00%\n");
}

TEST_F(DefaultBarTest, TotalsAndFinishing) {
  auto h = makeHandle();
  h->WaitToFinished();  // never started: nothing
  EXPECT_EQ(sink->text(), "");
  h->SetTemplate("{{percent . }}");
  h->SetTotalCount(4);
  h->Start();
  h->Start();  // once
  // A negative total is ignored and the 4 stays, whereas 0 is a value like others and replaces it.
  h->SetTotalCount(-1);
  EXPECT_EQ(h->bar()->total(), 4);
  h->SetTotalCount(0);
  EXPECT_EQ(h->bar()->total(), 0);
  h->SetTotalCount(2);
  h->Send(1);
  h->WaitToFinished();
  // Kept as a copy, because the sink's text is compared with it after the second WaitToFinished.
  std::string once = sink->text();
  EXPECT_EQ(once.substr(once.rfind('\r')), "\r50.00%\n");
  h->WaitToFinished();  // second: nothing more
  EXPECT_EQ(sink->text(), once);
  EXPECT_EQ(h->bar(), nullptr);
}

TEST_F(DefaultBarTest, WidthFromHandleOrTerminal) {
  struct Case {
    int handleWidth, columns, expected;
  } cases[] = {{0, 250, 120}, {0, 79, 78}, {0, 0, kDefaultWidth}, {40, 250, 40}};
  for (const auto& c : cases) {
    auto h = makeHandle(c.columns);
    h->Width = c.handleWidth;
    h->Start();
    // A width set on the handle wins over the terminal, as 40 against 250 columns shows. The check
    // has to come before WaitToFinished, after which bar() is null.
    EXPECT_EQ(h->bar()->width(), c.expected);
    h->WaitToFinished();
  }
}

// Start runs while four threads send, so some sends arrive before the bar exists and some after.
// Both kinds must add up to 4 * 5000 = 20000, read only once the threads are joined.
TEST_F(DefaultBarTest, ConcurrentSendsWhileStartingAreNotLost) {
  auto h = makeHandle();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) h->Send(1);
    });
  }
  h->Start();
  for (auto& t : senders) t.join();
  EXPECT_EQ(h->Get(), 20000);
  h->WaitToFinished();
}

TEST(NilBarTest, DoesNothing) {
  auto h = NewNilSingleBarChan();
  h->Start();
  h->Send(3);
  h->WaitToFinished();
  Send(nullptr, 5);  // no bar: nothing
  Send(h.get(), 5);
  // Asking for no bar yields the do-nothing handle rather than null, so callers can use the result
  // without a check.
  EXPECT_NE(dynamic_cast<NilSingleBarChan*>(NewSingleBarChanFor(false).get()), nullptr);
}

}  // namespace
}  // namespace progress
