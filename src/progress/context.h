// The process-wide transfer counters that every command books its results
// into, and that the progress bars, summaries and the task-id line read.
//
// Eleven 64-bit counters, each changed by one atomic operation and read by
// one atomic load: counting costs no lock and no allocation, whichever pool
// thread does it. The two totals hold -1 until they are known.
#pragma once

#include <atomic>
#include <cstdint>

namespace progress {

struct Context {
  std::atomic<int64_t> totalCount{-1};
  std::atomic<int64_t> succeedCount{0};
  std::atomic<int64_t> failedCount{0};
  std::atomic<int64_t> warningCount{0};
  std::atomic<int64_t> resumeCount{0};  // left alone by the incremental rule, also succeeded
  std::atomic<int64_t> finishedCount{0};
  std::atomic<int64_t> totalStream{-1};
  std::atomic<int64_t> finishedStream{0};  // bytes moved, as shown to the user
  std::atomic<int64_t> transaction{0};
  std::atomic<int64_t> effectiveStream{0};  // bytes read through the progress readers
  std::atomic<int64_t> succeedStream{0};
};

// The one record; alive for the whole process.
inline constinit Context ctx;

inline void SetTotalCount(int64_t n) {
  ctx.totalCount.store(n);
}
inline void SetTotalStream(int64_t n) {
  ctx.totalStream.store(n);
}

inline int64_t AddSucceedCount(int64_t d) {
  return ctx.succeedCount.fetch_add(d) + d;
}
inline int64_t AddFailedCount(int64_t d) {
  return ctx.failedCount.fetch_add(d) + d;
}
inline int64_t AddWarningCount(int64_t d) {
  return ctx.warningCount.fetch_add(d) + d;
}
inline int64_t AddResumeCount(int64_t d) {
  return ctx.resumeCount.fetch_add(d) + d;
}
inline int64_t AddFinishedCount(int64_t d) {
  return ctx.finishedCount.fetch_add(d) + d;
}
inline int64_t AddFinishedStream(int64_t d) {
  return ctx.finishedStream.fetch_add(d) + d;
}
inline int64_t AddTransaction(int64_t d) {
  return ctx.transaction.fetch_add(d) + d;
}
inline int64_t AddEffectiveStream(int64_t d) {
  return ctx.effectiveStream.fetch_add(d) + d;
}
inline int64_t AddSucceedStream(int64_t d) {
  return ctx.succeedStream.fetch_add(d) + d;
}

inline int64_t GetTotalCount() {
  return ctx.totalCount.load();
}
inline int64_t GetSucceedCount() {
  return ctx.succeedCount.load();
}
inline int64_t GetFailedCount() {
  return ctx.failedCount.load();
}
inline int64_t GetWarningCount() {
  return ctx.warningCount.load();
}
inline int64_t GetResumeCount() {
  return ctx.resumeCount.load();
}
inline int64_t GetFinishedCount() {
  return ctx.finishedCount.load();
}
inline int64_t GetTotalStream() {
  return ctx.totalStream.load();
}
inline int64_t GetFinishedStream() {
  return ctx.finishedStream.load();
}
inline int64_t GetTransaction() {
  return ctx.transaction.load();
}
inline int64_t GetEffectiveStream() {
  return ctx.effectiveStream.load();
}
inline int64_t GetSucceedStream() {
  return ctx.succeedStream.load();
}

// Both totals back to -1, every other counter to 0 (each store atomic).
void ResetContext();

}  // namespace progress
