// A progress role that draws nothing and keeps what a run asked of it: the
// bars it made and what it did with each, and the busy hints it started and
// ended, in order, one line each.
//
//   testsupport::ProgressRecorder progress;
//   ... a run with RunRoles{..., &progress} ...
//   progress.events()  // {"hint Waiting to prepare the temp file [300]", "hint end",
//                      //  "bar 1 show=0", "bar 1 template ...", "bar 1 bytes", "bar 1 total 300",
//                      //  "bar 1 start", "bar 1 sent 300", "bar 1 finish"}
//
// The units sent to a bar one after another are summed into one "sent" line
// (parts arrive in any order; their sum does not). Header only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/host.h"
#include "progress/bar_handle.h"

namespace testsupport {

class ProgressRecorder final : public engine::ProgressRole {
 public:
  std::shared_ptr<progress::SingleBarChan> newBar(bool show) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    const int id = ++state_->bars;
    state_->add(id, "show=" + std::to_string(show ? 1 : 0));
    return std::make_shared<Bar>(state_, id);
  }

  std::unique_ptr<engine::BusyHint> startHint(const engine::HintText& text) override {
    std::string line = "hint " + (text.live ? text.live() : text.message);
    if (text.wipe) line += " (wiped)";
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->lines.push_back(line);
    state_->sentBar = 0;
    return std::make_unique<Hint>(state_);
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->lines.clear();
    state_->bars = 0;
    state_->sentBar = 0;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
    int bars = 0;
    int sentBar = 0;  // the bar of the last line when it is a "sent" line
    int64_t sent = 0;

    void add(int bar, const std::string& what) {
      lines.push_back("bar " + std::to_string(bar) + " " + what);
      sentBar = 0;
    }
    void send(int bar, int64_t n) {
      std::lock_guard<std::mutex> lock(mu);
      if (sentBar == bar) {
        sent += n;
        lines.back() = "bar " + std::to_string(bar) + " sent " + std::to_string(sent);
        return;
      }
      add(bar, "sent " + std::to_string(n));
      sentBar = bar;
      sent = n;
    }
    void note(int bar, const std::string& what) {
      std::lock_guard<std::mutex> lock(mu);
      add(bar, what);
    }
  };

  class Bar final : public progress::SingleBarChan {
   public:
    Bar(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}
    void Send(int n) override { state_->send(id_, n); }
    void Send64(int64_t n) override { state_->send(id_, n); }
    void SetBytes(bool on) override { state_->note(id_, on ? "bytes" : "count"); }
    void SetTemplate(const std::string& text) override { state_->note(id_, "template " + text); }
    void SetTotalCount(int64_t total) override { state_->note(id_, "total " + std::to_string(total)); }
    void Start() override { state_->note(id_, "start"); }
    void WaitToFinished() override { state_->note(id_, "finish"); }

   private:
    std::shared_ptr<State> state_;
    const int id_;
  };

  class Hint final : public engine::BusyHint {
   public:
    explicit Hint(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void end() override {
      if (ended_) return;
      ended_ = true;
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->lines.push_back("hint end");
      state_->sentBar = 0;
    }

   private:
    std::shared_ptr<State> state_;
    bool ended_ = false;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testsupport
