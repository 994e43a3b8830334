// The handle of a progress bar, without the drawing: what a job sends its
// counts to and what a run starts and waits for. The drawing handle
// (DefaultSingleBarChan) is in progress/bar.h; code that must not draw (the
// transfer engine) sees only this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace progress {

// The handle of one progress bar.
class SingleBarChan {
 public:
  virtual ~SingleBarChan() = default;
  virtual void Send(int n) = 0;
  virtual void Send64(int64_t n) = 0;
  virtual void SetBytes(bool on) = 0;
  virtual void SetTemplate(const std::string& text) = 0;
  virtual void SetTotalCount(int64_t total) = 0;
  virtual void Start() = 0;
  virtual void WaitToFinished() = 0;
};

// Does nothing: the handle of runs that show no bar.
class NilSingleBarChan : public SingleBarChan {
 public:
  void Send(int) override {}
  void Send64(int64_t) override {}
  void SetBytes(bool) override {}
  void SetTemplate(const std::string&) override {}
  void SetTotalCount(int64_t) override {}
  void Start() override {}
  void WaitToFinished() override {}
};

std::shared_ptr<SingleBarChan> NewNilSingleBarChan();

// Sends n to the bar when there is one.
inline void Send(SingleBarChan* bar, int64_t n) {
  if (bar) bar->Send64(n);
}

}  // namespace progress
