/*
 * Redraws one console line from a separate thread until told to stop. Start settles the sinks and
 * defaults before that thread exists, so run and redraw use them without a lock; stop_ ends the
 * loop, and wake_ cuts short the sleep between frames.
 */
#include "assist/hint.h"

#include <errno.h>
#include <unistd.h>

namespace assist {

HintWriter StdoutHintWriter() {
  return [](std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  };
}

HintV2::~HintV2() {
  stop_.store(1);
  {
    // Taking mu_ after setting stop_ means the thread either has yet to test stop_ or is already
    // waiting, so the wake-up cannot fall between its test and its sleep.
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }
  for (std::thread& t : wg_) {
    if (t.joinable()) t.join();
  }
}

void HintV2::Start(const std::vector<HintWriter>& writers) {
  if (suffixes_.empty()) suffixes_ = {{0, "."}, {1, ".."}, {2, "..."}};
  if (Interval < std::chrono::nanoseconds(1)) Interval = std::chrono::seconds(1);
  for (const HintWriter& writer : writers) {
    if (writer) Writers.push_back(writer);
  }
  if (Writers.empty()) Writers.push_back(StdoutHintWriter());
  wg_.emplace_back([this] { run(); });
}

void HintV2::End() {
  int32_t running = 0;
  if (!stop_.compare_exchange_strong(running, 1)) return;
  {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }
  for (std::thread& t : wg_) {
    if (t.joinable()) t.join();
  }
  std::string terminator = Terminator.empty() ? std::string("\n\n") : Terminator;
  // The thread has been joined, so lastLength_ is final here and needs no lock.
  if (WipeOnEnd) {
    if (lastLength_ == 0) return;  // nothing was drawn
    const std::string spaces(lastLength_, ' ');
    terminator = "\r" + spaces + "\r";
  }
  for (const HintWriter& writer : Writers) writer(terminator);
}

void HintV2::run() {
  while (stop_.load() != 1) {
    redraw();
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, Interval, [this] { return stop_.load() == 1; });
  }
}

void HintV2::redraw() {
  std::string text = MessageFunc ? MessageFunc() : Message;
  text += suffixes_[static_cast<int>(index_ % 3)];
  const std::string spaces(lastLength_, ' ');
  // The blanks cover the previous frame, as the next may be shorter: after "Wait..." (7 bytes),
  // "Wait." alone would leave two dots behind.
  std::string blank = "\r" + spaces;
  std::string line = "\r" + text;
  for (const HintWriter& writer : Writers) {
    if (lastLength_ > 0) writer(blank);
    writer(line);
  }
  lastLength_ = text.size();
  ++index_;
}

}  // namespace assist
