/*
 * Shows how far a long run has got, as one redrawn terminal line or as plain lines at intervals.
 * Work is counted in atomics; a ticker thread started by StartOn reads them, and StatusLineLocked
 * turns them into text for the current phase. The phase functions reset the counters and the clock
 * through SetPhase, and Stop ends the thread. One mutex in the shared State covers the settings
 * and the writing, so that other output can be kept apart from the line.
 */
#include "progress/progress.h"

#include "base/fd.h"
#include "tools/plan/plan_file.h"
#include "tools/report/run_report.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <thread>

namespace nolt::progress {

namespace internal {
// Kept outside State so that they can be read and changed without its mutex. Relaxed order is
// enough for display: a line may show a slightly old count.
std::atomic<bool> g_enabled{false};
std::atomic<uint64_t> g_scanned{0}, g_version1{0}, g_moved{0}, g_walked{0}, g_sized{0};
}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kInterval = std::chrono::milliseconds(250);
constexpr std::string_view kErase = "\r\x1b[K";

enum class Phase { kNone, kSize, kScan, kReplay, kSweep };

struct State {
  std::mutex mu;  // guards everything below and every write of the line
  std::condition_variable cv;
  std::thread ticker;
  bool stopping = false;
  bool drawn = false;
  int fd = STDERR_FILENO;
  Mode mode = Mode::kTerminal;
  Phase phase = Phase::kNone;
  std::string prefix;
  uint64_t total = 0;
  Estimator estimator{0};
  Clock::time_point started = Clock::now();
  Clock::time_point phase_start = Clock::now();
  Clock::time_point last_plain = Clock::now();
};

// Allocated once and never deleted: destroying a State whose ticker is still joinable at exit
// would terminate the process.
State& S() {
  static State* s = new State();
  return *s;
}

// Writes to a descriptor the process does not own (standard error, a
// test's pipe): borrowed into an Fd for the write only.
Error WriteAll(int fd, const char* name, std::string_view data) {
  Fd borrowed(fd, name);
  Error err = borrowed.WriteAll(data);
  (void)borrowed.Release();
  return err;
}

// Only the terminal branch of Tick sets `drawn`, so plain output never receives the escape
// sequence.
void EraseLocked(State& s) {
  if (s.drawn) {
    // The progress line is cosmetic; a terminal that refuses it loses nothing.
    (void)WriteAll(s.fd, "terminal", kErase);
    s.drawn = false;
  }
}

// Needs s.mu held. `elapsed` is in seconds since the phase began; an empty result means there is
// nothing to show. In the replay phase a call also feeds the estimator, so it changes state.
std::string StatusLineLocked(State& s, double elapsed) {
  using internal::g_moved;
  switch (s.phase) {
    case Phase::kNone:
      return "";
    case Phase::kSize: {
      const uint64_t n = internal::g_sized.load(std::memory_order_relaxed);
      if (n == 0) return "";
      return "calculating datastore size: " + Thousands(n) + " entries looked at";
    }
    case Phase::kScan: {
      std::string line =
          s.prefix + ": " + Thousands(internal::g_scanned.load(std::memory_order_relaxed)) +
          " keys scanned, " + Thousands(internal::g_version1.load(std::memory_order_relaxed)) +
          " version-1";
      // The scan's size is not known before it ends: the plan's figure.
      if (const plan::Estimate* e = plan::RunEstimate(); e != nullptr && e->scan > elapsed) {
        line += ", about " + Duration(static_cast<uint64_t>(std::llround(e->scan - elapsed))) +
                " left";
      }
      return line;
    }
    case Phase::kReplay: {
      const uint64_t moved = g_moved.load(std::memory_order_relaxed);
      std::string line = "moved " + Thousands(moved);
      const uint64_t rate = elapsed > 0 ? static_cast<uint64_t>(moved / elapsed) : 0;
      if (s.total > 0) {
        // Capped so that the percentage stops at 100 when more is moved than planned. Adding half
        // the total rounds to nearest: 2 of 3 gives (200 + 1) / 3 = 67. A total of 0 skips this
        // division.
        const uint64_t shown = moved > s.total ? s.total : moved;
        line += " of " + Thousands(s.total) + " (" + std::to_string((shown * 100 + s.total / 2) / s.total) + "%)";
      }
      line += ", " + Thousands(rate) + "/s";
      s.estimator.Sample(elapsed, moved);
      std::optional<double> planned;
      if (const plan::Estimate* e = plan::RunEstimate(); e != nullptr) planned = e->moves;
      const double fraction = s.total == 0 ? 0 : static_cast<double>(moved) / s.total;
      const std::optional<double> left =
          BlendedLeft(planned, elapsed, fraction, s.estimator.left());
      if (left && moved < s.total) {
        line += ", about " + Duration(static_cast<uint64_t>(std::llround(*left))) + " left";
      }
      return line;
    }
    case Phase::kSweep: {
      std::string line =
          "walked " + Thousands(internal::g_walked.load(std::memory_order_relaxed)) + " nodes";
      if (const plan::Estimate* e = plan::RunEstimate(); e != nullptr && e->sweep > elapsed) {
        line += ", about " + Duration(static_cast<uint64_t>(std::llround(e->sweep - elapsed))) +
                " left";
      }
      return line;
    }
  }
  return "";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The current phase's line as a line of its own (plain mode).
void WritePlainLocked(State& s) {
  const std::string line = StatusLineLocked(s, Seconds(Clock::now() - s.phase_start));
  // Progress is cosmetic: a standard error that refuses it loses nothing.
  if (!line.empty()) (void)WriteAll(s.fd, "standard error", line + "\n");
  s.last_plain = Clock::now();
}

// The ticker thread's body. It holds the mutex except while waiting, so a phase change or
// LockAndClear never falls in the middle of a line.
void Tick() {
  State& s = S();
  std::unique_lock<std::mutex> l(s.mu);
  while (!s.stopping) {
    s.cv.wait_for(l, kInterval, [&] { return s.stopping; });
    if (s.stopping) break;
    if (s.mode == Mode::kPlain) {
      // Plain mode also wakes at every kInterval, but writes only once kPlainInterval seconds have
      // passed since the last plain line.
      if (Seconds(Clock::now() - s.last_plain) >= kPlainInterval) WritePlainLocked(s);
      continue;
    }
    const double elapsed = Seconds(Clock::now() - s.phase_start);
    const std::string line = StatusLineLocked(s, elapsed);
    if (line.empty()) continue;
    (void)WriteAll(s.fd, "terminal", std::string(kErase) + line);  // cosmetic, as above
    s.drawn = true;
  }
  // A last plain line gives the final count of a phase still open at Stop; after EndPhase the line
  // is empty and nothing is written.
  if (s.mode == Mode::kPlain) WritePlainLocked(s);
  EraseLocked(s);
}

void SetPhase(Phase p, std::string_view prefix, uint64_t total) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  // In plain mode a phase that ends says where it got; the size
  // measurement only in the periodic lines, so that a store that measures
  // itself quickly leaves the plain lines as they were.
  if (s.mode == Mode::kPlain && s.ticker.joinable() && s.phase != Phase::kNone &&
      s.phase != Phase::kSize) {
    // Must come before the counters and the phase change below, or the closing line would report
    // zeros or the wrong phase.
    WritePlainLocked(s);
  }
  // The new phase counts from zero.
  switch (p) {
    case Phase::kScan:
      internal::g_scanned.store(0, std::memory_order_relaxed);
      internal::g_version1.store(0, std::memory_order_relaxed);
      break;
    case Phase::kReplay:
      internal::g_moved.store(0, std::memory_order_relaxed);
      break;
    case Phase::kSweep:
      internal::g_walked.store(0, std::memory_order_relaxed);
      break;
    case Phase::kSize:
      internal::g_sized.store(0, std::memory_order_relaxed);
      break;
    case Phase::kNone:
      break;
  }
  s.phase = p;
  s.prefix = std::string(prefix);
  s.total = total;
  s.estimator = Estimator(total);
  s.phase_start = Clock::now();
}

}  // namespace

namespace internal {
// Returns with the mutex held, so the ticker cannot redraw until Unlock. Each call needs its
// Unlock on the same thread, and calling a function here that takes the mutex in between, such as
// Summary, would deadlock.
void LockAndClear() {
  State& s = S();
  s.mu.lock();
  EraseLocked(s);
}
void Unlock() { S().mu.unlock(); }
}  // namespace internal

// On a terminal progress is on unless NOLT_PROGRESS is "0"; elsewhere it is off unless it is "1".
// The result says whether progress was wanted, also when a ticker was already running.
bool Start() {
  const char* env = std::getenv("NOLT_PROGRESS");
  const std::string_view value = env == nullptr ? std::string_view() : std::string_view(env);
  if (::isatty(STDERR_FILENO) == 1) {
    if (value == "0") return false;
    StartOn(STDERR_FILENO, Mode::kTerminal);
    return true;
  }
  // Not a terminal: the bytes stay as they were unless asked for.
  if (value != "1") return false;
  StartOn(STDERR_FILENO, Mode::kPlain);
  return true;
}

void StartOn(int fd, Mode mode) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  // A second start while the ticker runs changes nothing, neither descriptor nor mode.
  if (s.ticker.joinable()) return;
  s.fd = fd;
  s.mode = mode;
  s.phase = Phase::kNone;  // a new run: no phase has begun
  s.stopping = false;
  s.started = Clock::now();
  s.last_plain = Clock::now();
  // The new thread first waits for the mutex held here, so it sees the settings above complete.
  s.ticker = std::thread(Tick);
  internal::g_enabled.store(true, std::memory_order_relaxed);
}

bool OnTerminal() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  return s.ticker.joinable() && s.mode == Mode::kTerminal;
}

std::string SummaryLine(double elapsed_seconds, uint64_t moved, std::string_view version) {
  return "done in " + Duration(static_cast<uint64_t>(std::llround(elapsed_seconds))) + ": " +
         Thousands(moved) + " blocks moved; the repository is at version " +
         std::string(version) + "\n";
}

// Must be called before Stop, since without a running ticker it prints nothing. EraseLocked clears
// `drawn`, so the erase at the end of Tick does not wipe the summary.
void Summary(uint64_t moved, std::string_view version) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (!s.ticker.joinable() || s.mode != Mode::kTerminal) return;
  EraseLocked(s);
  s.phase = Phase::kNone;  // nothing more to draw
  (void)WriteAll(s.fd, "terminal",  // cosmetic, as above
                 SummaryLine(Seconds(Clock::now() - s.started), moved, version));
}

// Takes the time since the phase began and the total done so far, and updates the smoothed rate
// and the time left. The first sample uses the plain average: 100 done after 10 s gives 10/s.
void Estimator::Sample(double t, uint64_t done) {
  if (!sampled_) {
    sampled_ = true;
    last_t_ = t;
    last_done_ = done;
    if (t > 0 && done > 0) rate_ = done / t;
  } else {
    const double dt = t - last_t_;
    if (dt <= 0) return;
    // A count below the last one is taken as no progress; the unsigned subtraction would otherwise
    // wrap to a huge rate.
    const double now_rate = (done >= last_done_ ? done - last_done_ : 0) / dt;
    if (rate_ <= 0) {
      rate_ = t > 0 ? done / t : now_rate;
    } else {
      // Exponential smoothing whose weight grows with the gap between samples, so irregular
      // sampling does not skew it: a gap much shorter than tau_ barely moves the rate, a long one
      // nearly replaces it.
      rate_ += (1 - std::exp(-dt / tau_)) * (now_rate - rate_);
    }
    last_t_ = t;
    last_done_ = done;
  }
  if (total_ == 0 || rate_ <= 0) return;
  const double raw = done >= total_ ? 0 : (total_ - done) / rate_;
  if (left_) {
    // The old estimate minus the time since. With 90 s left at t = 10, `held` at t = 11 is 89: a
    // raw 95 is within 90 * 1.25 = 112.5 and shows as 89, while a raw 120 is accepted as a real
    // slowdown.
    const double held = std::max(0.0, *left_ - (t - left_t_));
    // Noise in the rate must not make the estimate climb; a slowdown may.
    if (raw > held && raw <= *left_ * 1.25) {
      left_ = held;
      left_t_ = t;
      return;
    }
  }
  left_ = raw;
  left_t_ = t;
}

// Moves from the plan's figure to the measured one as work proceeds, and relies on the measurement
// alone from a fifth done. With 100 s planned, 20 s elapsed, a tenth done and 120 s measured, the
// weight is 0.5 and the result 0.5 * 120 + 0.5 * 80 = 100.
std::optional<double> BlendedLeft(std::optional<double> planned, double elapsed, double fraction,
                                  std::optional<double> measured) {
  if (!planned) return measured;
  const double from_plan = std::max(0.0, *planned - elapsed);
  if (!measured) return from_plan;
  const double w = std::clamp(5 * fraction, 0.0, 1.0);
  return w * *measured + (1 - w) * from_plan;
}

void Stop() {
  State& s = S();
  std::thread t;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.ticker.joinable()) return;
    s.stopping = true;
    // Moved out under the lock so that a second Stop finds nothing to join. The join waits until
    // the lock is released, because Tick needs the mutex to finish.
    t = std::move(s.ticker);
  }
  s.cv.notify_all();
  t.join();
  internal::g_enabled.store(false, std::memory_order_relaxed);
}

void ScanPhase(std::string_view prefix) {
  report::EnterPhase(report::Phase::kScan);
  SetPhase(Phase::kScan, prefix, 0);
}

void ReplayPhase(uint64_t total) {
  SetPhase(Phase::kReplay, "", total);
}

void EndPhase() {
  report::EnterPhase(report::Phase::kNone);
  SetPhase(Phase::kNone, "", 0);
}

void SweepPhase() {
  report::EnterPhase(report::Phase::kSweep);
  SetPhase(Phase::kSweep, "", 0);
}

void SizePhase() { SetPhase(Phase::kSize, "", 0); }

std::string Thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // Length of the leading group, 1 to 3 digits, so that the rest splits into threes: 1234567 has 7
  // digits, starts with "1" and becomes "1,234,567".
  const size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, first);
  for (size_t i = first; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

// Shows at most two units, the smaller padded to two digits and any rest dropped: 65 gives
// "1m05s", 3725 gives "1h02m".
std::string Duration(uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) {
    const uint64_t s = seconds % 60;
    return std::to_string(seconds / 60) + "m" + (s < 10 ? "0" : "") + std::to_string(s) + "s";
  }
  const uint64_t m = (seconds / 60) % 60;
  return std::to_string(seconds / 3600) + "h" + (m < 10 ? "0" : "") + std::to_string(m) + "m";
}

std::string StatusLine(double elapsed_seconds) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  return StatusLineLocked(s, elapsed_seconds);
}

}  // namespace nolt::progress
