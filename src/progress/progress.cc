#include "progress/progress.h"

#include "base/fd_io.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace nolt::progress {

namespace internal {
std::atomic<bool> g_enabled{false};
std::atomic<uint64_t> g_scanned{0}, g_version1{0}, g_moved{0}, g_walked{0};
}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kInterval = std::chrono::milliseconds(250);
constexpr std::string_view kErase = "\r\x1b[K";

enum class Phase { kNone, kScan, kReplay, kSweep };

struct State {
  std::mutex mu;  // guards everything below and every write of the line
  std::condition_variable cv;
  std::thread ticker;
  bool stopping = false;
  bool drawn = false;
  int fd = STDERR_FILENO;
  Phase phase = Phase::kNone;
  std::string prefix;
  uint64_t total = 0;
  Clock::time_point phase_start = Clock::now();
};

State& S() {
  static State* s = new State();
  return *s;
}

void EraseLocked(State& s) {
  if (s.drawn) {
    // The progress line is cosmetic; a terminal that refuses it loses nothing.
    (void)WriteAll(s.fd, "terminal", kErase);
    s.drawn = false;
  }
}

std::string StatusLineLocked(const State& s, double elapsed) {
  using internal::g_moved;
  switch (s.phase) {
    case Phase::kNone:
      return "";
    case Phase::kScan:
      return s.prefix + ": " + Thousands(internal::g_scanned.load(std::memory_order_relaxed)) +
             " keys scanned, " + Thousands(internal::g_version1.load(std::memory_order_relaxed)) +
             " version-1";
    case Phase::kReplay: {
      const uint64_t moved = g_moved.load(std::memory_order_relaxed);
      std::string line = "moved " + Thousands(moved);
      const uint64_t rate = elapsed > 0 ? static_cast<uint64_t>(moved / elapsed) : 0;
      if (s.total > 0) {
        const uint64_t shown = moved > s.total ? s.total : moved;
        line += " of " + Thousands(s.total) + " (" + std::to_string((shown * 100 + s.total / 2) / s.total) + "%)";
      }
      line += ", " + Thousands(rate) + "/s";
      if (s.total > 0 && rate > 0 && moved < s.total) {
        line += ", about " + Duration((s.total - moved) / rate) + " left";
      }
      return line;
    }
    case Phase::kSweep:
      return "walked " + Thousands(internal::g_walked.load(std::memory_order_relaxed)) + " nodes";
  }
  return "";
}

void Tick() {
  State& s = S();
  std::unique_lock<std::mutex> l(s.mu);
  while (!s.stopping) {
    s.cv.wait_for(l, kInterval, [&] { return s.stopping; });
    if (s.stopping) break;
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - s.phase_start).count();
    const std::string line = StatusLineLocked(s, elapsed);
    if (line.empty()) continue;
    (void)WriteAll(s.fd, "terminal", std::string(kErase) + line);  // cosmetic, as above
    s.drawn = true;
  }
  EraseLocked(s);
}

void SetPhase(Phase p, std::string_view prefix, uint64_t total) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.phase = p;
  s.prefix = std::string(prefix);
  s.total = total;
  s.phase_start = Clock::now();
}

}  // namespace

namespace internal {
void LockAndClear() {
  State& s = S();
  s.mu.lock();
  EraseLocked(s);
}
void Unlock() { S().mu.unlock(); }
}  // namespace internal

bool Start() {
  const char* env = std::getenv("NOLT_PROGRESS");
  if (env != nullptr && std::string_view(env) == "0") return false;
  if (::isatty(STDERR_FILENO) != 1) return false;
  StartOn(STDERR_FILENO);
  return true;
}

void StartOn(int fd) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.ticker.joinable()) return;
  s.fd = fd;
  s.stopping = false;
  s.ticker = std::thread(Tick);
  internal::g_enabled.store(true, std::memory_order_relaxed);
}

void Stop() {
  State& s = S();
  std::thread t;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.ticker.joinable()) return;
    s.stopping = true;
    t = std::move(s.ticker);
  }
  s.cv.notify_all();
  t.join();
  internal::g_enabled.store(false, std::memory_order_relaxed);
}

void ScanPhase(std::string_view prefix) {
  internal::g_scanned.store(0, std::memory_order_relaxed);
  internal::g_version1.store(0, std::memory_order_relaxed);
  SetPhase(Phase::kScan, prefix, 0);
}

void ReplayPhase(uint64_t total) {
  internal::g_moved.store(0, std::memory_order_relaxed);
  SetPhase(Phase::kReplay, "", total);
}

void SweepPhase() {
  internal::g_walked.store(0, std::memory_order_relaxed);
  SetPhase(Phase::kSweep, "", 0);
}

std::string Thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, first);
  for (size_t i = first; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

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
