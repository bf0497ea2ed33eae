// Live progress for long runs: one status line on standard error, redrawn
// at most four times a second, when standard error is a terminal (and
// NOLT_PROGRESS is not "0"). Elsewhere nothing is ever written.
//
// The hot paths only bump relaxed atomic counters (Add*); one ticker thread
// reads them and redraws the line. Every other writer of the terminal takes
// an OutputGuard first, which erases the line and keeps it away until the
// write is done, so the other lines read exactly as without it.
// Safe for concurrent use.
#ifndef NOLT_PROGRESS_PROGRESS_H_
#define NOLT_PROGRESS_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::progress {

namespace internal {
extern std::atomic<bool> g_enabled;
extern std::atomic<uint64_t> g_scanned, g_version1, g_moved, g_walked;
void LockAndClear();
void Unlock();
}  // namespace internal

// Starts the ticker when standard error is a terminal and NOLT_PROGRESS is
// not "0". Returns whether it did.
bool Start();
// Starts the ticker on the given terminal descriptor regardless of the
// environment (tests).
void StartOn(int fd);
// Clears the line and stops the ticker. Safe to call when not started.
void Stop();

inline bool Enabled() { return internal::g_enabled.load(std::memory_order_relaxed); }

// Phases choose what the line says.
void ScanPhase(std::string_view prefix);
void ReplayPhase(uint64_t total);  // 0 when the total is not known
void SweepPhase();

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

// Text helpers, exposed for tests: 1234567 -> "1,234,567"; seconds ->
// "45s", "1m40s", "2h05m".
std::string Thousands(uint64_t n);
std::string Duration(uint64_t seconds);
// The status line for the current phase and counters.
std::string StatusLine(double elapsed_seconds);

}  // namespace nolt::progress

#endif  // NOLT_PROGRESS_PROGRESS_H_
