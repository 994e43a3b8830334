/*
 * Turns a template into progress lines and redraws them on a thread until the bar is finished.
 * Named elements and colour functions sit in one locked registry; parsing a template looks them up
 * and keeps shared pointers to them, so registration has to come before parsing. Each drawing
 * takes a snapshot of the counters as a DrawState, renders the texts first and gives the bar the
 * columns left over. The handle at the end owns the atomic counter that jobs add to, keeps
 * settings made before the start, and creates and finishes the Bar that reads that counter.
 */
#include "progress/bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "assist/gofmt.h"
#include "assist/text.h"
#include "progress/context.h"

namespace progress {

namespace {

// Both maps are read and changed under mu. The functions are held by shared pointer, so a parsed
// template keeps the one it found even after the name is registered again.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ElementFunc>> elements;
  std::map<std::string, std::shared_ptr<const TemplateFunc>> funcs;
};

double seconds(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}
int64_t millis(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Without a positive total the share is 0 until the last drawing, which then shows 100, so an
// empty run still ends complete. A count beyond the total is held at 100: 150 of 100 gives
// "100.00%".
std::string percentElement(const DrawState& st, const std::vector<std::string>&) {
  double percent = 0;
  if (st.total > 0) {
    percent = std::clamp(static_cast<double>(st.current) * 100 / static_cast<double>(st.total), 0.0, 100.0);
  } else if (st.final) {
    percent = 100;
  }
  return assist::Sprintf("%.2f%%", percent);
}

// This is the plain mean since the start of the bar, not a moving average: 3000 counted in 2
// seconds gives 1500 per second.
std::string speedElement(const DrawState& st, const std::vector<std::string>&) {
  double elapsed = seconds(st.startTime, st.time);
  if (elapsed <= 0 || st.current <= 0) return "?/s";
  double v = static_cast<double>(st.current) / elapsed;
  if (st.bytes) return assist::normalizeBytes(static_cast<int64_t>(assist::Round(v)), "B") + "/s";
  return assist::Sprintf("%.2f/s", v);
}

// Projects the time left from the mean pace so far: 25 of 100 done after 10000 ms gives 10000 * 75
// / 25 / 1000 = 30, shown as "30s". The last drawing shows the time taken instead. A count above
// the total would make the rest negative, so it is held at 0.
std::string rtimeElement(const DrawState& st, const std::vector<std::string>&) {
  int64_t elapsed = millis(st.startTime, st.time);
  if (st.final) return DurationText(elapsed);
  if (st.current <= 0 || st.total <= 0 || elapsed <= 0) return "?";
  double left = static_cast<double>(elapsed) * static_cast<double>(st.total - st.current) /
                static_cast<double>(st.current) / 1000;
  return DurationText(std::max<int64_t>(static_cast<int64_t>(left), 0) * 1000);
}

// Built on first use, which spares callers any order of static initialisation. The object is never
// deleted, so it can still be used while other statics are destroyed at exit.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    reg->elements["percent"] = std::make_shared<const ElementFunc>(percentElement);
    reg->elements["speed"] = std::make_shared<const ElementFunc>(speedElement);
    reg->elements["rtime"] = std::make_shared<const ElementFunc>(rtimeElement);
    return reg;
  }();
  return *r;
}

// Visible characters of a text, colour sequences not counted.
size_t visibleWidth(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips from the escape up to its closing 'm', so a coloured "ab" still counts as 2. A
    // sequence that never closes ends the count there.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find('m', i);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    plain.push_back(text[i]);
  }
  return assist::RuneCount(plain);
}

// The two brackets take 2 of the width, and the arrow head takes one inner column until the bar is
// full. Width 12 at half gives inner 10 and filled 5: "[=====>----]". Without a positive total the
// head stays at the left edge.
std::string drawBar(const DrawState& st, int width) {
  if (width < 2) return "";
  int inner = width - 2;
  int filled = 0;
  if (st.total > 0) {
    double ratio = std::clamp(static_cast<double>(st.current) / static_cast<double>(st.total), 0.0, 1.0);
    filled = static_cast<int>(ratio * inner);
  }
  std::string out = "[";
  out.append(filled, '=');
  if (filled < inner) {
    out.push_back('>');
    out.append(inner - filled - 1, '-');
  }
  out.push_back(']');
  return out;
}

std::string colorize(int code, const std::string& text) {
  return "\x1b[" + std::to_string(code) + "m" + text + "\x1b[0m";
}

// The smoothed rates shared by the bars of the process (one bar is drawn at a
// time; the lock only keeps a stray second bar from corrupting them).
struct TpsState {
  std::mutex mu;
  TimePoint startTime{};
};

struct RateState {
  std::mutex mu;
  std::unique_ptr<Ewma> ewma;
  int64_t lastStateId = 0;
  int64_t prevValue = 0;
  int64_t startValue = 0;
  TimePoint prevTime{};
  TimePoint startTime{};

  // Several elements of one drawing may ask the same state, so the drawing's id decides what
  // happens. Id 1, or an id lower than the last one stored, means another bar has begun: the
  // average is cleared and this drawing becomes the base for the next sample.
  double Evaluate(const DrawState& st, int64_t measured) {
    std::lock_guard<std::mutex> guard(mu);
    if (!ewma) ewma = std::make_unique<Ewma>();
    if (st.id == 1 || st.id < lastStateId) {
      lastStateId = st.id;
      prevTime = startTime = st.time;
      prevValue = startValue = measured;
      ewma->Reset();
      return 0;
    }
    // A sample was already taken for this drawing; a second element gets the same average and adds
    // nothing to it.
    if (st.id == lastStateId) return ewma->Value();
    // The last drawing divides the whole measured value by the time since the first drawing,
    // leaving the average untouched: 50000000 in 10000 ms gives 5000000 per second.
    if (st.final) {
      int64_t ms = millis(startTime, st.time);
      return ms <= 0 ? 0 : static_cast<double>(measured) * 1000 / static_cast<double>(ms);
    }
    // Samples cover at least half a second to damp jitter. With drawings at 0, 200, 400 and 600 ms
    // the first sample is taken at 600, over 0.6 seconds; the drawings between show the previous
    // average.
    if (st.time - prevTime >= std::chrono::milliseconds(500)) {
      double elapsed = seconds(prevTime, st.time);
      ewma->Add(std::abs(static_cast<double>(measured - prevValue)) / elapsed);
      prevTime = st.time;
      prevValue = measured;
      lastStateId = st.id;
    }
    return ewma->Value();
  }

  // The moving average, or nothing while none exists.
  std::optional<double> Current() {
    std::lock_guard<std::mutex> guard(mu);
    if (!ewma) return std::nullopt;
    return ewma->Value();
  }
};

double transactionsPerSecond(TpsState& tps, TimePoint now) {
  TimePoint start;
  {
    std::lock_guard<std::mutex> guard(tps.mu);
    start = tps.startTime;
  }
  double elapsed = seconds(start, now);
  return elapsed > 0 ? static_cast<double>(GetTransaction()) / elapsed : 0;
}

// The negated comparison turns away NaN as well as zero and negative rates. With 100 in total, 40
// done and 8 per second, 7.5 seconds remain, cut to "7s".
std::string remaining(double perSecond, int64_t total, int64_t done) {
  if (!(perSecond > 0) || total <= 0) return "?";
  double left = static_cast<double>(total - done) / perSecond;
  return DurationText(std::max<int64_t>(static_cast<int64_t>(left), 0) * 1000);
}

int ratioColor(double ratio) {
  if (ratio <= 0.3) return 31;
  if (ratio <= 0.6) return 33;
  return 32;
}

}  // namespace

void RegisterElement(const std::string& name, ElementFunc element) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.mu);
  r.elements[name] = std::make_shared<const ElementFunc>(std::move(element));
}

void RegisterTemplateFunc(const std::string& name, TemplateFunc func) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.mu);
  r.funcs[name] = std::make_shared<const TemplateFunc>(std::move(func));
}

// The closures share the three states, which live as long as any closure does. A further call
// registers new closures with new states, while templates parsed earlier go on with the old ones.
void InitCustomizeElements(bool colorful) {
  auto tps = std::make_shared<TpsState>();
  auto speed = std::make_shared<RateState>();
  auto tpsSpeed = std::make_shared<RateState>();

  RegisterElement("tps", [tps](const DrawState& st, const std::vector<std::string>&) {
    // The first drawing of a bar sets the start that transactionsPerSecond divides by. The
    // "crtime" variant that uses this rate therefore needs "tps" earlier in the same template.
    if (st.id == 1) {
      std::lock_guard<std::mutex> guard(tps->mu);
      tps->startTime = st.time;
    }
    return assist::Sprintf("tps:%.2f", transactionsPerSecond(*tps, st.time));
  });
  RegisterElement("cspeed", [speed](const DrawState& st, const std::vector<std::string>&) -> std::string {
    double v = speed->Evaluate(st, GetEffectiveStream());
    if (v == 0) return "?/s";
    return assist::Sprintf("%s/s", assist::normalizeBytes(static_cast<int64_t>(assist::Round(v)), "B"));
  });
  RegisterElement("counter", [](const DrawState&, const std::vector<std::string>& args) -> std::string {
    if (!args.empty() && args[0] == "stream") {
      int64_t total = GetTotalStream();
      return assist::Sprintf("%s/%s", assist::normalizeBytes(GetFinishedStream(), "B"),
                             total < 0 ? std::string("?") : assist::normalizeBytes(total, "B"));
    }
    int64_t total = GetTotalCount();
    return assist::Sprintf("%s/%s", assist::NormalizeCount(GetFinishedCount(), ""),
                           total < 0 ? std::string("?") : assist::NormalizeCount(total, ""));
  });
  RegisterElement(
      "crtime",
      [tps, speed, tpsSpeed](const DrawState& st, const std::vector<std::string>& args) -> std::string {
        // The argument picks the pace: none uses the smoothed rate of the bar's own count,
        // "stream" the smoothed stream rate, and any other text the mean transaction rate with the
        // global object counts. With "stream" the rest is still the bar's total minus its count,
        // so the bar has to count in the same unit as the stream.
        if (st.final) return DurationText(millis(st.startTime, st.time));
        if (args.empty()) return remaining(tpsSpeed->Evaluate(st, st.current), st.total, st.current);
        if (args[0] == "stream")
          return remaining(speed->Evaluate(st, GetEffectiveStream()), st.total, st.current);
        return remaining(transactionsPerSecond(*tps, st.time), GetTotalCount(), GetFinishedCount());
      });

  RegisterTemplateFunc("tpsBarColor", [colorful](const std::string& text) {
    if (!colorful) return colorize(37, text);
    return colorize(
        ratioColor(static_cast<double>(GetFinishedCount()) / static_cast<double>(GetTotalCount())), text);
  });
  RegisterTemplateFunc("speedBarColor", [colorful](const std::string& text) {
    if (!colorful) return colorize(37, text);
    return colorize(
        ratioColor(static_cast<double>(GetFinishedStream()) / static_cast<double>(GetTotalStream())), text);
  });
  RegisterTemplateFunc("speedColor", [colorful, speed](const std::string& text) {
    // Reads the average without taking a sample. In "cspeed . | speedColor" the element runs
    // before its pipe, so the colour follows the sample just taken; white is used while no average
    // exists.
    auto x = speed->Current();
    if (!colorful || !x) return colorize(37, text);
    if (*x <= 1024) return colorize(31, text);
    if (*x <= 1048576) return colorize(33, text);
    if (*x <= 1073741824) return colorize(36, text);
    return colorize(32, text);
  });
}

std::string DurationText(int64_t milliseconds) {
  if (milliseconds == 0) return "0s";
  std::string out = milliseconds < 0 ? "-" : "";
  // Negating after the cast to unsigned is defined even for the smallest int64_t, whose positive
  // value would not fit a signed one.
  uint64_t u = milliseconds < 0 ? -static_cast<uint64_t>(milliseconds) : static_cast<uint64_t>(milliseconds);
  if (u < 1000) return out + std::to_string(u) + "ms";
  uint64_t h = u / 3600000, m = u / 60000 % 60, s = u / 1000 % 60, frac = u % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    // Padding to three digits keeps the place value before trailing zeros go: 90050 ms has frac
    // 50, which becomes "050" and then "05", giving "1m30.05s". As frac is not 0, a digit is
    // always left to stop the loop.
    std::string digits = assist::Sprintf("%03d", static_cast<int64_t>(frac));
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

// Each branch stays below the number of columns given, so the bar line can fit on one terminal
// row, which redrawing with a carriage return depends on.
int BarWidth(int columns) {
  if (columns >= 200) return 120;
  if (columns < 80) return columns - 1;
  return 79;
}

int TerminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

// ---------------------------------------------------------------------------
// Templates

struct Bar::Parsed {
  // Either literal text or, with element set, a looked-up function with its arguments and pipes.
  // An element whose name is not registered has an empty func, and Render checks bar before func.
  struct Piece {
    std::string literal;  // text outside the braces
    bool element = false;
    bool bar = false;
    std::shared_ptr<const ElementFunc> func;
    std::vector<std::string> args;
    std::vector<std::shared_ptr<const TemplateFunc>> pipes;
  };
  std::vector<Piece> pieces;

  static Piece Literal(std::string text) {
    Piece piece;
    piece.literal = std::move(text);
    return piece;
  }

  static std::shared_ptr<const Parsed> Parse(const std::string& text) {
    auto parsed = std::make_shared<Parsed>();
    auto& reg = registry();
    // Held for the whole parse because parseAction reads both maps without locking. The functions
    // found are not called here, so they may use the registry themselves when they run.
    std::lock_guard<std::mutex> guard(reg.mu);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t open = text.find("{{", pos);
      size_t close = open == std::string::npos ? std::string::npos : text.find("}}", open + 2);
      // Without a closing pair of braces the rest of the text, opening braces included, is shown
      // as it stands.
      if (close == std::string::npos) {
        parsed->pieces.push_back(Literal(text.substr(pos)));
        break;
      }
      if (open > pos) parsed->pieces.push_back(Literal(text.substr(pos, open - pos)));
      parsed->pieces.push_back(parseAction(text.substr(open + 2, close - open - 2), reg));
      pos = close + 2;
    }
    return parsed;
  }

  // "name . "arg" | func | func"
  static Piece parseAction(const std::string& action, Registry& reg) {
    // One list of tokens per part between pipes: bar . | speedBarColor gives {bar, .} and
    // {speedBarColor}. The first list names the element and its arguments, and each later one
    // names a function.
    std::vector<std::vector<std::string>> segments(1);
    std::string token;
    bool inToken = false, quoted = false;
    auto flush = [&] {
      if (inToken) segments.back().push_back(token);
      token.clear();
      inToken = false;
    };
    for (size_t i = 0; i < action.size(); ++i) {
      char c = action[i];
      if (quoted) {
        if (c == '\\' && i + 1 < action.size()) {
          token.push_back(action[++i]);
        } else if (c == '"') {
          quoted = false;
        } else {
          token.push_back(c);
        }
      } else if (c == '"') {
        // Setting inToken at the quote lets an empty pair of quotes count as an argument. Inside
        // quotes, spaces and pipes are ordinary characters.
        quoted = inToken = true;
      } else if (c == '|') {
        flush();
        segments.emplace_back();
      } else if (c == ' ' || c == '\t') {
        flush();
      } else {
        token.push_back(c);
        inToken = true;
      }
    }
    flush();
    Piece piece;
    piece.element = true;
    auto& head = segments[0];
    if (!head.empty()) {
      piece.bar = head[0] == "bar";
      if (auto it = reg.elements.find(head[0]); it != reg.elements.end()) piece.func = it->second;
      for (size_t i = 1; i < head.size(); ++i) {
        // A dot right after the name stands for the drawing state, which elements receive anyway,
        // so it is not passed as an argument.
        if (i == 1 && head[i] == ".") continue;
        piece.args.push_back(head[i]);
      }
    }
    for (size_t s = 1; s < segments.size(); ++s) {
      if (segments[s].empty()) continue;
      if (auto it = reg.funcs.find(segments[s][0]); it != reg.funcs.end()) piece.pipes.push_back(it->second);
    }
    return piece;
  }

  // Works in two passes, since a bar's width is known once all other texts are measured. At width
  // 79 with 29 columns used, one bar gets 50 and two get 25 each; when nothing is left, drawBar
  // returns an empty text.
  std::string Render(const DrawState& st, int width) const {
    std::vector<std::string> texts(pieces.size());
    size_t used = 0;
    int bars = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Piece& p = pieces[i];
      if (!p.element) {
        texts[i] = p.literal;
      } else if (p.bar) {
        ++bars;
        continue;
      } else {
        texts[i] = p.func ? (*p.func)(st, p.args) : "";
        for (const auto& f : p.pipes) texts[i] = (*f)(texts[i]);
      }
      used += visibleWidth(texts[i]);
    }
    if (bars > 0) {
      int left = std::max(width - static_cast<int>(used), 0) / bars;
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].bar) continue;
        texts[i] = drawBar(st, left);
        for (const auto& f : pieces[i].pipes) texts[i] = (*f)(texts[i]);
      }
    }
    std::string out;
    for (auto& t : texts) out += t;
    return out;
  }
};

// ---------------------------------------------------------------------------
// Bar

Bar::Bar(int64_t total, std::shared_ptr<std::atomic<int64_t>> current,
         std::shared_ptr<assist::ByteWriter> sink, Clock clock)
    : total_(total), current_(std::move(current)), sink_(std::move(sink)), clock_(std::move(clock)) {
  // Empty arguments get working defaults here, so the other methods use the counter, sink and
  // clock without checking them.
  if (!current_) current_ = std::make_shared<std::atomic<int64_t>>(0);
  if (!sink_) sink_ = std::make_shared<assist::FdWriter>(STDERR_FILENO, "stderr");
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  template_ = Parsed::Parse(kDefaultTemplate);
}

Bar::~Bar() {
  Finish();
}

void Bar::SetTemplate(const std::string& text) {
  // Parsed before templateLock_ is taken, so a drawing waits just for the pointer swap.
  auto parsed = Parsed::Parse(text.empty() ? kDefaultTemplate : text);
  std::lock_guard<std::mutex> guard(templateLock_);
  template_ = std::move(parsed);
}

std::string Bar::Frame(bool final) {
  TimePoint now = clock_();
  if (!hasStart_) {
    startTime_ = now;
    hasStart_ = true;
  }
  DrawState st{++seq_, now, final, total_.load(), current_->load(), startTime_, bytes_.load()};
  std::shared_ptr<const Parsed> parsed;
  {
    // Copies the pointer and renders without the lock; a SetTemplate in the meantime cannot free
    // the template in use.
    std::lock_guard<std::mutex> guard(templateLock_);
    parsed = template_;
  }
  return parsed->Render(st, width_.load());
}

void Bar::Start() {
  std::lock_guard<std::mutex> guard(runLock_);
  if (running_) return;
  startTime_ = clock_();
  hasStart_ = true;
  running_ = true;
  stop_ = false;
  // The new thread first needs runLock_, so it begins drawing after Start has released the lock
  // with all run state set.
  thread_ = std::thread([this] { loop(); });
}

void Bar::loop() {
  std::unique_lock<std::mutex> guard(runLock_);
  while (!stop_) {
    // Drawing and writing happen unlocked, so a slow sink does not keep Finish from setting stop_.
    // The predicate of the wait checks stop_ again, so a stop set during the drawing ends the loop
    // without another interval.
    guard.unlock();
    const std::string frame = Frame(false);
    sink_->Write("\r" + frame);
    guard.lock();
    wake_.wait_for(guard, refresh_, [this] { return stop_; });
  }
}

void Bar::Finish() {
  {
    std::lock_guard<std::mutex> guard(runLock_);
    if (!running_) return;
    stop_ = true;
  }
  wake_.notify_all();
  // runLock_ must be free here, because the loop needs it to see stop_ and leave. After the join
  // no other thread draws, so Frame can move seq_ on without a lock, and running_ stays true until
  // the final line is out.
  thread_.join();
  const std::string frame = Frame(true);
  sink_->Write("\r" + frame + "\n");
  std::lock_guard<std::mutex> guard(runLock_);
  running_ = false;
}

// ---------------------------------------------------------------------------
// Handles

DefaultSingleBarChan::DefaultSingleBarChan(BarOptions options)
    : options_(std::move(options)), count_(std::make_shared<std::atomic<int64_t>>(0)) {
  if (!options_.terminalWidth) options_.terminalWidth = TerminalWidth;
}

DefaultSingleBarChan::~DefaultSingleBarChan() {
  WaitToFinished();
}

void DefaultSingleBarChan::SetBytes(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  isBytes_ = on;
  if (bar_) bar_->SetBytes(on);
}

void DefaultSingleBarChan::SetTemplate(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  template_ = text;
  if (bar_) bar_->SetTemplate(text);
}

void DefaultSingleBarChan::SetTotalCount(int64_t total) {
  if (total < 0) return;
  // Stored before the lock is taken: a concurrent Start either reads the new total or has
  // published its bar by the time the lock is free, and then SetTotal passes it on.
  totalCount_.store(total);
  std::lock_guard<std::mutex> guard(lock_);
  if (bar_) bar_->SetTotal(total);
}

void DefaultSingleBarChan::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (bar_) return;
  auto bar = std::make_shared<Bar>(totalCount_.load(), count_, options_.sink, options_.clock);
  if (RefreshRate.count() > 0) bar->SetRefreshRate(RefreshRate);
  // An explicit Width wins, then the terminal's size, then kDefaultWidth when the terminal gives
  // no columns.
  int width = Width;
  if (width <= 0) {
    int columns = options_.terminalWidth();
    width = columns > 0 ? BarWidth(columns) : kDefaultWidth;
  }
  bar->SetWidth(width);
  bar->SetTemplate(template_);
  bar->SetBytes(isBytes_);
  bar->Start();
  bar_ = std::move(bar);
  started_.store(1);
}

void DefaultSingleBarChan::WaitToFinished() {
  int32_t running = 1;
  // The exchange from 1 to 0 lets one caller through, so the explicit call and the destructor do
  // not both finish the bar.
  if (!started_.compare_exchange_strong(running, 0)) return;
  std::shared_ptr<Bar> bar;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Taken out under the lock but finished outside it, so setters on other threads do not wait
    // for the join and the last write.
    bar = std::move(bar_);
  }
  if (bar) bar->Finish();
}

int64_t DefaultSingleBarChan::Get() const {
  return started_.load() == 1 ? count_->load() : -1;
}

void DefaultSingleBarChan::Set(int64_t n) {
  if (started_.load() == 1) count_->store(n);
}

std::shared_ptr<Bar> DefaultSingleBarChan::bar() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bar_;
}

std::shared_ptr<SingleBarChan> NewNilSingleBarChan() {
  return std::make_shared<NilSingleBarChan>();
}

std::shared_ptr<DefaultSingleBarChan> NewSingleBarChan(BarOptions options) {
  return std::make_shared<DefaultSingleBarChan>(std::move(options));
}

std::shared_ptr<SingleBarChan> NewSingleBarChanFor(bool showProgressBar) {
  // With standard error sent to a file or pipe, the silent handle keeps carriage returns and
  // colour sequences out of it.
  if (showProgressBar && StderrIsTerminal()) return NewSingleBarChan();
  return NewNilSingleBarChan();
}

}  // namespace progress
