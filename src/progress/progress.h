// Live progress for long runs, on standard error:
// - on a terminal (unless NOLT_PROGRESS is "0"): one status line, redrawn
//   at most four times a second and erased before any other line is
//   written; the end of a successful run adds one summary line;
// - elsewhere, only when NOLT_PROGRESS is "1": a plain line every 10 s and
//   one when a phase ends, each a line of its own;
// - otherwise nothing is ever written.
//
// The hot paths only bump relaxed atomic counters (Add*); one ticker thread
// reads them and writes the line. Every other writer of the terminal takes
// an OutputGuard first, which erases the line and keeps it away until the
// write is done, so the other lines read exactly as without it.
// Safe for concurrent use.
#ifndef NOLT_PROGRESS_PROGRESS_H_
#define NOLT_PROGRESS_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolt::progress {

namespace internal {
extern std::atomic<bool> g_enabled;
extern std::atomic<uint64_t> g_scanned, g_version1, g_moved, g_walked, g_sized;
void LockAndClear();
void Unlock();
}  // namespace internal

enum class Mode { kTerminal, kPlain };

// Seconds between two plain lines.
inline constexpr double kPlainInterval = 10;

// Starts the ticker as the environment and standard error ask (see
// above). Returns whether it did.
bool Start();
// Starts the ticker on the given descriptor in the given mode regardless
// of the environment (tests).
void StartOn(int fd, Mode mode = Mode::kTerminal);
// Writes the plain mode's last line, clears the terminal's line and stops
// the ticker. Safe to call when not started.
void Stop();

inline bool Enabled() { return internal::g_enabled.load(std::memory_order_relaxed); }
// Whether the status line is drawn on a terminal.
bool OnTerminal();

// Phases choose what the line says.
void ScanPhase(std::string_view prefix);
void ReplayPhase(uint64_t total);  // 0 when the total is not known
void SweepPhase();
// The store's size is measured while it opens (its figure is not cached);
// the line stays empty unless entries are counted (AddSized), and in plain
// mode its end writes no line of its own.
void SizePhase();
// The current phase is over: nothing more is drawn until the next one.
void EndPhase();

inline void AddScanned(uint64_t n = 1) {
  internal::g_scanned.fetch_add(n, std::memory_order_relaxed);
}
inline void AddVersion1(uint64_t n = 1) {
  internal::g_version1.fetch_add(n, std::memory_order_relaxed);
}
inline void AddMoved(uint64_t n = 1) { internal::g_moved.fetch_add(n, std::memory_order_relaxed); }
inline void AddWalked(uint64_t n = 1) {
  internal::g_walked.fetch_add(n, std::memory_order_relaxed);
}

inline void AddSized(uint64_t n = 1) {
  internal::g_sized.fetch_add(n, std::memory_order_relaxed);
}

// On a terminal, the line that ends a successful run: elapsed time since
// Start, blocks moved, and the version the repository is at now.
void Summary(uint64_t moved, std::string_view version);
std::string SummaryLine(double elapsed_seconds, uint64_t moved, std::string_view version);

// Held around any other write to standard output or standard error.
class OutputGuard {
 public:
  OutputGuard() : active_(Enabled()) {
    if (active_) internal::LockAndClear();
  }
  ~OutputGuard() {
    if (active_) internal::Unlock();
  }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

 private:
  bool active_;
};

// The time left for a phase of known size, from a smoothed rate: an
// exponential moving average of the rate between samples, with a time
// constant of `tau` seconds. While the rate holds the estimate only goes
// down: a new estimate above the last one less the time passed is not
// shown unless it is more than a quarter above it (a real slowdown). Not
// safe for concurrent use.
class Estimator {
 public:
  explicit Estimator(uint64_t total, double tau = 20) : total_(total), tau_(tau) {}
  // `done` units at `t` seconds into the phase.
  void Sample(double t, uint64_t done);
  // Units per second; 0 while unknown.
  double rate() const { return rate_; }
  // Seconds left; nullopt while unknown (no rate yet, or no total).
  std::optional<double> left() const { return left_; }

 private:
  uint64_t total_;
  double tau_;
  bool sampled_ = false;
  double last_t_ = 0;
  uint64_t last_done_ = 0;
  double rate_ = 0;
  std::optional<double> left_;
  double left_t_ = 0;
};

// The time left shown for a phase that the run's plan estimated at
// `planned` seconds (nullopt: no plan), `elapsed` seconds into it, with
// `fraction` of its work done and `measured` the rate's estimate (nullopt
// while unknown). Until the rate is known: the plan's figure less the time
// passed (never below 0). Then a blend, w * measured + (1 - w) * plan's,
// with w = min(1, 5 * fraction): the measured rate alone from a fifth of
// the work on. Without a plan: `measured`.
std::optional<double> BlendedLeft(std::optional<double> planned, double elapsed, double fraction,
                                  std::optional<double> measured);

// Text helpers, exposed for tests: 1234567 -> "1,234,567"; seconds ->
// "45s", "1m40s", "2h05m".
std::string Thousands(uint64_t n);
std::string Duration(uint64_t seconds);
// The status line for the current phase and counters, `elapsed` seconds
// into the phase; feeds the phase's estimator.
std::string StatusLine(double elapsed_seconds);

}  // namespace nolt::progress

#endif  // NOLT_PROGRESS_PROGRESS_H_
