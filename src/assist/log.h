// The tool log and the rotating line writer behind it and the report files.
//
// A UtilLoggerWrapper owns one text file and one writer thread. Callers hand
// it texts through a bounded queue (a full queue makes them wait); the thread
// writes them in batches: when a text arrives while cacheCount texts are
// waiting, after an idle interval without a new text, and when the writer is
// closed. Before each batch the file is rotated when it has reached its
// maximum size: it becomes "<path>.N" (read-only for its owner), N cycling
// through 1..backups. With nothing to write there is no batch and no
// rotation, so a close never leaves an empty file behind a fresh backup.
//
// Several processes may write one file. Every batch is one append-mode write
// made under an exclusive lock of the file's folder, after the writer has
// checked that its open file is still the one at the path (another process
// may have rotated it; then the writer opens the new one) and rotated it if
// needed; so no line lands in a file that another process has just moved
// away, and no backup is overwritten by two writers counting alike.
//
// The tool log is one process-wide writer opened by initLog and closed by
// closeLog. Code logs through assist::DoLog(level, format, args...), which
// adds the caller's file name and line and does nothing while the tool log is
// closed:
//
//   assist::DoLog(assist::Level::INFO, "User input command \"%s\"", line);
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "assist/gofmt.h"

namespace assist {

enum class Level : int { TRACE = 50, DEBUG = 100, INFO = 200, WARN = 300, ERROR = 400, OFF = 500 };

// "[TRACE]: ", "[DEBUG]: ", "[INFO]: ", "[WARN]: ", "[ERROR]: ", "[OFF]: ";
// empty for any other value.
std::string_view LevelPrefix(Level level);

// How long a writer waits for a new text before it writes what it holds.
inline constexpr std::chrono::nanoseconds kLogIdleInterval = std::chrono::seconds(5);
// Batch size and queue length used when the given one is 0 or less.
inline constexpr int kDefaultLogCacheCount = 50;

// Names in record and log lines. A key or path may hold any byte, line
// breaks too, and a line of a report is read back as one record: so a control
// byte (0x00-0x1f, 0x7f) is written as "\xHH" (two lower-case hex digits),
// and a backslash that is followed by "x" and two hex digits (either case) as
// "\x5c". Every other byte, other backslashes included, stays as it is, so a
// line written before names were escaped reads back the same unless it held a
// "\xHH" naming a control byte, a backslash or a "?" itself.
std::string EscapeRecordText(std::string_view text);
// The inverse of EscapeRecordText and EscapeRecordArg: "\xHH" (lower-case
// hex) naming a control byte, a backslash or a "?" becomes that byte; any
// other text is kept as it is.
std::string UnescapeRecordText(std::string_view text);
// A text that is one argument of a record line: escaped as EscapeRecordText
// does, and a "?" that opens "versionId=" or "srcVersionId=" anywhere but at
// the start is written "\x3f". A line names an object's version by an
// argument of its own that starts with that "?" (the version suffix after the
// key), so a reader finds the version only where the writer put one, never
// in a key that merely holds the marker.
std::string EscapeRecordArg(std::string_view text);
// The arguments of a record line escaped with EscapeRecordArg (errors become
// their escaped text, lists keep their form with escaped items).
std::vector<FmtArg> EscapeRecordArgs(std::vector<FmtArg> args);

// One record line of a report. The format is filled only when there are
// arguments; without any it is taken verbatim, so a "%" in it stays. The
// texts of the arguments are escaped (EscapeRecordArg): a name never breaks
// or adds a line.
template <class... A>
std::string RecordLine(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(format);
  } else {
    return SprintfArgs(format, EscapeRecordArgs(std::vector<FmtArg>{FmtArg(args)...}));
  }
}

// A line sink: the report files and their do-nothing stand-in.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Ends the sink after writing everything it holds.
  virtual void doClose() = 0;
  // Adds one record line holding `text` as it is: the caller has escaped
  // every name in it.
  virtual void doRecordText(std::string text) = 0;
  // Adds one record line that every later file of the sink also starts with
  // (after a rotation), so that each file tells the run it belongs to. A
  // sink that never rotates just adds the line.
  virtual void doRecordHeaderText(std::string text) { doRecordText(std::move(text)); }
  // The lines given to the sink that did not reach it whole (a sink that
  // never fails: 0). Final once the sink is closed.
  virtual int64_t lostLines() const { return 0; }

  // Adds one record line (RecordLine).
  template <class... A>
  void doRecord(std::string_view format, const A&... args) {
    doRecordText(RecordLine(format, args...));
  }
};

// A recorder that drops everything.
class NilRecorder : public Recorder {
 public:
  void doClose() override {}
  void doRecordText(std::string) override {}
};

// A format text together with the source position of the call that gave it.
// Converting to it at a call site captures that call site.
struct FormatAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : format(text), location(where) {}
  std::string_view format;
  std::source_location location;
};

namespace internal {

// A bounded queue of texts with channel semantics: Send waits while the queue
// is full; after Close every send is dropped (false) and wakes at once; the
// receiver still gets every queued text before it learns of the close.
//
// The receiver takes the texts in batches: a send wakes it only when `wakeAt`
// texts are waiting (or at the close), so a busy writer of many short lines
// does not wake the writer thread, and switch to it, once per line.
class TextChannel {
 public:
  TextChannel(size_t capacity, size_t wakeAt)
      : capacity_(std::max<size_t>(capacity, 1)), wakeAt_(std::clamp<size_t>(wakeAt, 1, capacity_)) {}
  bool Send(std::string text);
  // kBatch: `wakeAt` texts or more were waiting; kTimeout: the time ran out
  // first; kClosed: the channel is closed. Every waiting text is moved to the
  // end of `texts` in each case.
  enum class Received { kBatch, kTimeout, kClosed };
  Received ReceiveAll(std::chrono::nanoseconds timeout, std::vector<std::string>* texts);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::string> items_;
  size_t capacity_;
  size_t wakeAt_;
  bool closed_ = false;
};

// Replaces the close(2) call of the log writers for a test, which cannot make a
// real close fail; nullptr restores close(2).
void SetLogFileCloserForTest(int (*closer)(int));
// Replaces the write(2) call of the log writers on their files (not on
// standard error) for a test that makes a disk fill up at a chosen byte;
// nullptr restores write(2).
void SetLogFileWriterForTest(ssize_t (*writer)(int, const void*, size_t));

}  // namespace internal

// What a writer does when closing its own file fails. kReport: once on
// standard error, as its other failures (the tool log, report files).
// kLogLine: a library log writes the WARN line "Failed to close file with
// reason: %v" at the top of the file that follows a rotation; at the final
// close no file follows and the line is dropped.
enum class CloseFailures { kReport, kLogLine };

// The asynchronous, size-rotated writer of one text file.
//
// Failures of the writer thread cannot be returned to anyone; the first failed
// batch write and the first failed rotation of a writer are reported once on
// standard error, and the writer goes on: after a failed move it keeps
// writing to the current file; when the file cannot be opened again it drops
// batches until a later batch can open it. A failed close of the file is
// reported as CloseFailures says.
//
// A file always ends in a whole line: a write cut short (a full disk) is
// taken back to the end of its last whole line, so that a reader never
// takes a piece of a line, or a piece joined to a later line, for a line.
// Where that cannot be done, the writer writes nothing more to the file,
// which then ends in the cut line. Every line that does not reach the file
// whole is counted (lostLines), so that the owner can say what is missing.
class UtilLoggerWrapper : public Recorder {
 public:
  UtilLoggerWrapper(const UtilLoggerWrapper&) = delete;
  UtilLoggerWrapper& operator=(const UtilLoggerWrapper&) = delete;
  ~UtilLoggerWrapper() override;  // closes as doClose does

  // Writes the log line "<time> <prefix><file>:<line>|<message>" when `level`
  // is at or above the writer's level. The format is always filled; the
  // message is escaped (EscapeRecordText), so it is one line whatever it
  // names.
  template <class... A>
  void doLog(Level level, FormatAt format, const A&... args) {
    if (!enabled(level)) return;
    doLogText(level, format.location, Sprintf(format.format, args...));
  }
  // The same with a ready message and an explicit source position.
  void doLogText(Level level, const std::source_location& where, std::string_view message);

  // Writes the record line "<time> <text>", whatever the level.
  void doRecordText(std::string text) override;
  // The same, and the line is written again at the top of each file that a
  // rotation starts.
  void doRecordHeaderText(std::string text) override;

  // Queues the formatted text unless the writer is closed.
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    send(Sprintf(format, args...));
  }

  // Closes the writer once and returns after the thread has written every
  // queued text and closed the file. Later calls do nothing.
  void doClose() override;

  // Counts, among the lines that do not reach the file, only those that
  // `counted` accepts (it is given the whole line, time stamp included, on
  // the writer thread); nullptr counts them all. Set it before the first
  // line is given.
  void setLostLineFilter(bool (*counted)(std::string_view line)) { lostFilter_.store(counted); }
  int64_t lostLines() const override { return lost_.load(); }

  bool enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(level_); }
  const std::string& fullPath() const { return fullPath_; }
  Level level() const { return level_; }

 private:
  friend Result<std::shared_ptr<UtilLoggerWrapper>> newLogger(std::string_view, int64_t, int, Level, int,
                                                              std::string_view, std::chrono::nanoseconds,
                                                              CloseFailures);
  UtilLoggerWrapper(std::string fullPath, int fd, int index, int cacheCount, int64_t maxLogSize, int backups,
                    Level level, std::chrono::nanoseconds idleInterval, CloseFailures closeFailures);

  void send(std::string text);
  std::string logLine(Level level, const std::source_location& where, std::string_view message);
  void doWrite();  // the writer thread
  void doFlush();
  void followRotation();
  void rotate();
  bool reopen();
  void closeFile(bool rotating);
  // Appends `lines`, each followed by a line break, to the open file; what
  // does not reach it whole is counted and a cut line taken back.
  void appendLines(const std::vector<std::string>& lines);
  void countLost(const std::vector<std::string>& lines, size_t from);
  void reportOnce(std::atomic<bool>& flag, std::string_view what, std::string_view detail);

  std::string fullPath_;
  Level level_;
  int64_t maxLogSize_;
  int backups_;
  int fd_;     // writer thread only after construction; -1 while the file cannot be opened
  int dirFd_;  // the file's folder, locked around each batch; -1 when it cannot be opened
  internal::TextChannel ch_;
  std::thread wg_;
  std::vector<std::string> queue_;  // writer thread only
  int index_;                       // writer thread only
  int cacheCount_;
  std::atomic<int32_t> closed_{0};
  std::mutex closeMutex_;
  std::condition_variable closeDone_;
  bool drained_ = false;  // the writer thread has written everything and ended
  std::chrono::nanoseconds idleInterval_;
  std::mutex headerMutex_;
  std::vector<std::string> header_;  // the header lines
  bool stuck_ = false;  // writer thread only: the file ends in a cut line that could not be taken back
  std::atomic<int64_t> lost_{0};
  std::atomic<bool (*)(std::string_view)> lostFilter_{nullptr};
  std::atomic<bool> writeFailureReported_{false};
  std::atomic<bool> rotateFailureReported_{false};
  std::atomic<bool> closeFailureReported_{false};
  CloseFailures closeFailures_;
};

// Opens a writer of `path` and starts its thread. The trimmed path is made
// absolute and gets `suffix` appended unless it ends with it (case counts).
// Backups are numbered on from the newest existing "<file>.N" in the file's
// own folder. A `cacheCount` of 0 or less means kDefaultLogCacheCount.
Result<std::shared_ptr<UtilLoggerWrapper>> newLogger(std::string_view path, int64_t maxSize, int backups,
                                                     Level level, int cacheCount, std::string_view suffix,
                                                     std::chrono::nanoseconds idleInterval = kLogIdleInterval,
                                                     CloseFailures closeFailures = CloseFailures::kReport);

// Opens the tool log (suffix ".log"), closing one that is open. On failure the
// tool log stays closed and the error is returned for the caller to print.
Error initLog(std::string_view path, int64_t maxSize, int backups, Level level, int cacheCount,
              std::chrono::nanoseconds idleInterval = kLogIdleInterval);
// Closes the tool log after its queued lines are written; once.
void closeLog();
// True while the tool log is open.
bool isLogOpen();

namespace internal {
// Hands one tool-log line to the open tool log, if any and if the level
// passes; never fails, also while the log is being closed.
bool toolLogEnabled(Level level);
void toolLogText(Level level, const std::source_location& where, std::string_view message);
}  // namespace internal

// The logging call of every module: assist::DoLog(Level::INFO, "format", args...).
// An object only so that the caller's position can follow the arguments.
template <class... A>
struct DoLog {
  DoLog(Level level, std::string_view format, const A&... args,
        const std::source_location& where = std::source_location::current()) {
    if (!internal::toolLogEnabled(level)) return;
    internal::toolLogText(level, where, Sprintf(format, args...));
  }
};
template <class... A>
DoLog(Level, std::string_view, const A&...) -> DoLog<A...>;

}  // namespace assist
