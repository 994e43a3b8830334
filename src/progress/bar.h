// Progress bars: a small template-driven renderer, the program's own bar
// elements, and the two bar handles that the commands hand to their jobs.
//
// A template is text with elements in double braces, each with optional
// arguments and optional pipes into colour functions:
//
//   {{bar . | speedBarColor}} {{percent . }} {{cspeed . | speedColor}} {{counter . "stream"}}
//
// The renderer knows "bar", "percent", "speed" and "rtime"; InitCustomizeElements
// adds "tps", "cspeed", "crtime" and "counter" and the colour functions
// "tpsBarColor", "speedBarColor" and "speedColor". "bar" fills whatever width
// the other elements leave. An unknown element renders as nothing, an unknown
// function passes its text on.
//
// A started bar redraws itself on its own thread; the counts that jobs send
// land in one atomic counter of the handle, so sending never locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assist/io.h"
#include "progress/bar_handle.h"

namespace progress {

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

// What each drawing hands the elements.
struct DrawState {
  int64_t id = 0;      // 1 for the first drawing of a bar, then rising
  TimePoint time;      // the drawing's time
  bool final = false;  // the last drawing of the bar
  int64_t total = 0;
  int64_t current = 0;
  TimePoint startTime;
  bool bytes = false;  // counts are byte sizes
};

using ElementFunc = std::function<std::string(const DrawState&, const std::vector<std::string>& args)>;
using TemplateFunc = std::function<std::string(const std::string&)>;

// Adds or replaces a named element or template function for templates parsed
// from now on.
void RegisterElement(const std::string& name, ElementFunc element);
void RegisterTemplateFunc(const std::string& name, TemplateFunc func);

// Registers the program's elements and colour functions, with fresh shared
// rate states. With `colorful` off every colour function colours white.
void InitCustomizeElements(bool colorful);

// The templates of the commands.
inline constexpr const char* kDefaultTemplate = "{{bar . }} {{percent . }} {{speed .}} {{rtime . }}";
inline constexpr const char* kCountTemplate =
    "{{bar . | tpsBarColor}} {{percent . }} {{tps .}} {{counter . }} {{crtime . }}";
inline constexpr const char* kPlainCountTemplate = "{{bar .}} {{percent . }} {{counter . }} {{crtime . }}";
inline constexpr const char* kStreamTemplate =
    "{{bar . | speedBarColor }} {{percent . }} {{cspeed . | speedColor }} {{counter . \"stream\"}} "
    "{{crtime . \"stream\"}}";
inline constexpr const char* kMultiStreamTemplate =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} "
    "{{counter . \"stream\"}} {{crtime . \"stream\" }}";
inline constexpr const char* kMultiStreamTpsTemplate =
    "{{bar . | speedBarColor}} {{percent . }} {{tps .}} {{cspeed . | speedColor}} {{counter . }} "
    "{{counter . \"stream\"}} {{crtime . \"tps\" }}";

// A duration as "1h0m5s", "2m3.5s", "45s", "350ms" or "0s".
std::string DurationText(int64_t milliseconds);
// The bar width for a terminal `columns` wide: 200 or more gives 120, below
// 80 gives columns - 1, anything else 79.
int BarWidth(int columns);
// The columns of the terminal on standard error; 0 when it cannot be read.
int TerminalWidth();
bool StderrIsTerminal();

// The width of a bar when neither the handle nor the terminal gives one.
inline constexpr int kDefaultWidth = 100;
inline constexpr std::chrono::milliseconds kDefaultRefresh{200};

// A simple exponentially weighted moving average over about 30 samples.
class Ewma {
 public:
  void Add(double sample) { value_ = value_ == 0 ? sample : sample * (2.0 / 31) + value_ * (29.0 / 31); }
  double Value() const { return value_; }
  void Reset() { value_ = 0; }

 private:
  double value_ = 0;
};

// One bar of the renderer. Its current value is a counter shared with the
// handle that feeds it.
class Bar {
 public:
  Bar(int64_t total, std::shared_ptr<std::atomic<int64_t>> current, std::shared_ptr<assist::ByteWriter> sink,
      Clock clock);
  ~Bar();  // finishes a running bar
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  void SetTemplate(const std::string& text);
  void SetBytes(bool on) { bytes_.store(on); }
  void SetTotal(int64_t total) { total_.store(total); }
  void SetWidth(int width) { width_.store(width > 0 ? width : kDefaultWidth); }
  void SetRefreshRate(std::chrono::milliseconds rate) { refresh_ = rate; }
  int64_t total() const { return total_.load(); }
  int width() const { return width_.load(); }

  // Notes the start time and redraws on a thread of its own until Finish.
  void Start();
  // Ends the thread and draws the final state followed by a line end.
  void Finish();

  // The next drawing as text (the sequence number moves on). Without Start
  // the start time is the first drawing's time.
  std::string Frame(bool final);

 private:
  struct Parsed;
  void loop();

  std::atomic<int64_t> total_;
  std::shared_ptr<std::atomic<int64_t>> current_;
  std::atomic<bool> bytes_{false};
  std::atomic<int> width_{kDefaultWidth};
  std::chrono::milliseconds refresh_ = kDefaultRefresh;
  std::shared_ptr<assist::ByteWriter> sink_;
  Clock clock_;

  std::mutex templateLock_;
  std::shared_ptr<const Parsed> template_;

  int64_t seq_ = 0;  // the drawing thread only (or the caller of Frame)
  TimePoint startTime_{};
  bool hasStart_ = false;

  std::mutex runLock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool running_ = false;
  std::thread thread_;
};

// Where a drawing bar writes, how it tells the time and how it learns the
// terminal width; the defaults are standard error, the steady clock and
// TerminalWidth.
struct BarOptions {
  std::shared_ptr<assist::ByteWriter> sink;
  Clock clock;
  std::function<int()> terminalWidth;
};

// Draws one bar. Counts sent before Start are shown once it starts.
class DefaultSingleBarChan : public SingleBarChan {
 public:
  explicit DefaultSingleBarChan(BarOptions options = {});
  ~DefaultSingleBarChan() override;

  void Send(int n) override { count_->fetch_add(n, std::memory_order_relaxed); }
  void Send64(int64_t n) override { count_->fetch_add(n, std::memory_order_relaxed); }
  void SetBytes(bool on) override;
  void SetTemplate(const std::string& text) override;
  // A negative total is ignored.
  void SetTotalCount(int64_t total) override;
  // Creates and starts the bar once, also when several threads call it.
  void Start() override;
  // Draws the final state and stops; nothing when not started.
  void WaitToFinished() override;

  // The current count when started, else -1; Set replaces it when started.
  int64_t Get() const;
  void Set(int64_t n);
  // The running bar (tests).
  std::shared_ptr<Bar> bar() const;

  // Settings read by Start: 0 means the renderer's refresh interval and the
  // width from the terminal.
  std::chrono::milliseconds RefreshRate{0};
  int Width = 0;

 private:
  BarOptions options_;
  std::atomic<int64_t> totalCount_{0};
  std::string template_;
  bool isBytes_ = false;
  std::shared_ptr<std::atomic<int64_t>> count_;
  std::atomic<int32_t> started_{0};
  mutable std::mutex lock_;
  std::shared_ptr<Bar> bar_;
};

std::shared_ptr<DefaultSingleBarChan> NewSingleBarChan(BarOptions options = {});
// The handle a command takes: a drawing bar when the configuration asks for
// one (`showProgressBar`) and standard error is a terminal, else a silent one.
std::shared_ptr<SingleBarChan> NewSingleBarChanFor(bool showProgressBar);

}  // namespace progress
