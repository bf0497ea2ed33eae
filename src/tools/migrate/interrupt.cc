#include "tools/migrate/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/os_error.h"

namespace nolt::migrate {

const Error ErrInterrupted = Error::New("interrupted");

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_count{0};   // signals seen by the handler
std::atomic<int> g_first{0};   // the first signal's number
int g_pipe[2] = {-1, -1};

struct State {
  std::mutex mu;
  ContextPtr ctx;
  CancelFunc cancel;
  bool watching = false;
};

State& S() {
  static State* s = [] {
    auto* st = new State();
    std::tie(st->ctx, st->cancel) = Context::WithCancel(Context::Background());
    return st;
  }();
  return *s;
}

void CancelFor(int sig) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  int none = 0;
  g_first.compare_exchange_strong(none, sig);
  s.cancel();
}

// Only async-signal-safe calls here.
void OnSignal(int sig) {
  const int saved = errno;
  if (g_count.fetch_add(1) > 0) {
    // The second signal: end now, the way the signal itself would.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
    return;
  }
  const unsigned char b = static_cast<unsigned char>(sig);
  // Nothing to do if the pipe is full: one byte is all the watcher needs.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

void Watch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(g_pipe[0], &b, 1);
    // The handlers restart interrupted calls, so a failed read means the
    // pipe is gone: nothing more can arrive.
    if (n != 1) return;
    CancelFor(b);
  }
}

}  // namespace

Error Interrupted(const std::string& what) {
  return Error::Wrap(ErrInterrupted, "interrupted: " + what);
}

Error WatchSignals() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.watching) return Error();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return PathError("sigaction", "SIGPIPE", errno);
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return PathError("pipe", "signal pipe", errno);
  try {
    // Lives as long as the process: it blocks in read until the end.
    std::thread(Watch).detach();
  } catch (const std::system_error& e) {
    return Errorf("starting the signal watcher: %s", e.what());
  }
  struct sigaction act {};
  act.sa_handler = OnSignal;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int sig : kSignals) {
    if (::sigaction(sig, &act, nullptr) != 0) return PathError("sigaction", "signal", errno);
  }
  s.watching = true;
  return Error();
}

ContextPtr InterruptContext() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  return s.ctx;
}

int InterruptSignal() { return g_first.load(); }

int ExitStatusFor(int signal) { return signal > 0 ? 128 + signal : 1; }

void SimulateSignalForTest(int signal) {
  g_count.store(1);
  CancelFor(signal);
}

void ResetForTest() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  g_count.store(0);
  g_first.store(0);
  std::tie(s.ctx, s.cancel) = Context::WithCancel(Context::Background());
}

}  // namespace nolt::migrate
