// The busy hint: one console line rewritten about once a second with a
// message and one, two or three dots, on a thread of its own, while a command
// waits for something that has no progress bar.
//
//   assist::HintV2 hint;
//   hint.Message = "Waiting to caculate the md5 value";
//   hint.Start();
//   ...
//   hint.End();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace assist {

// A byte sink of the hint; write results are not looked at.
using HintWriter = std::function<void(std::string_view)>;

// A sink that writes to standard output, unbuffered.
HintWriter StdoutHintWriter();

class HintV2 {
 public:
  std::string Message;
  // Time between redraws; below 1 it becomes one second at Start.
  std::chrono::nanoseconds Interval{0};
  // Where the hint goes; standard output when Start finds none.
  std::vector<HintWriter> Writers;
  // Written to every sink by End; "\n\n" when empty.
  std::string Terminator;
  // When set, End wipes what was drawn instead of writing Terminator: a
  // carriage return, blanks over the last text and a carriage return; and
  // nothing when the hint ended before its first frame, so a short wait
  // leaves no trace in redirected output.
  bool WipeOnEnd = false;
  // When set, builds the message at every redraw (on the redraw thread).
  std::function<std::string()> MessageFunc;

  HintV2() = default;
  HintV2(const HintV2&) = delete;
  HintV2& operator=(const HintV2&) = delete;
  // Stops a hint that was not ended, without writing the terminator.
  ~HintV2();

  // Fills the defaults, appends the given sinks that are set to Writers and
  // starts the redraw thread; the first redraw comes at once.
  void Start(const std::vector<HintWriter>& writers = {});
  // Stops the redraws, waits for the thread and writes the terminator (or the
  // wipe) to every sink. Only the first call does anything.
  void End();

 private:
  void run();
  void redraw();

  std::atomic<int32_t> stop_{0};
  std::map<int, std::string> suffixes_;
  int64_t index_ = 0;
  std::vector<std::thread> wg_;
  size_t lastLength_ = 0;
  std::mutex mu_;  // lets End cut a sleep short
  std::condition_variable wake_;
};

}  // namespace assist
