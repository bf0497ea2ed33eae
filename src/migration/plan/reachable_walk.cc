#include "migration/plan/reachable_walk.h"

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "log/log.h"
#include "migration/plan/clock.h"
#include "migration/sweep/sweep.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

// Console lines the sweep prints while the plan walks: dropped, but the
// error lines counted.
class QuietWriter final : public stump::Writer {
 public:
  void Write(std::string_view) override { lines_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t lines() const { return lines_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> lines_{0};
};

// Sends the console's lines to quiet writers and the block layer's log to
// its fatal level for as long as it lives. The presence filter's fill is
// refused by the read-only stack, and the block layer logs that: not the
// operator's concern in a plan.
class QuietConsole {
 public:
  QuietConsole()
      : log_(stump::LogOut),
        err_out_(stump::ErrOut),
        blockstore_log_(log::GetLogger("blockstore")),
        blockstore_level_(blockstore_log_.level()) {
    stump::LogOut = &quiet_log_;
    stump::ErrOut = &quiet_err_;
    blockstore_log_.SetLevel(log::Level::kFatal);
  }
  ~QuietConsole() {
    stump::LogOut = log_;
    stump::ErrOut = err_out_;
    blockstore_log_.SetLevel(blockstore_level_);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

  uint64_t error_lines() const { return quiet_err_.lines(); }

 private:
  QuietWriter quiet_log_, quiet_err_;
  stump::Writer* const log_;
  stump::Writer* const err_out_;
  log::Logger& blockstore_log_;
  const log::Level blockstore_level_;
};

}  // namespace

void WalkReachable(const std::shared_ptr<Batching>& store, double budget, Walked* out) {
  uint64_t error_lines = 0;
  Error walk_err;
  {
    QuietConsole quiet;
    const PlanClock::time_point start = PlanClock::now();
    std::atomic<uint64_t> nodes{0};
    Channel<Swap> swaps(1024);
    SweepOptions options;
    options.allow_incomplete = true;  // the plan counts what it can reach
    options.on_walked = [&nodes](uint64_t n) { nodes.fetch_add(n, std::memory_order_relaxed); };
    std::thread walker(
        [&] { walk_err = WalkPinsAndFileTree(Context::Background(), &swaps, store, options); });
    // The walk sends pairs until it ends; closing the queue stops it.
    std::atomic<bool> done{false};
    std::thread closer([&] {
      while (!done.load() && SecondsSince(start) < budget) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!done.load()) {
        out->complete = false;
        swaps.Close();
      }
    });
    // Ended by the walk's return: the walk never closes the queue itself.
    std::thread ender([&] {
      walker.join();
      done.store(true);
      swaps.Close();
    });
    while (auto s = swaps.Recv()) out->version1++;
    ender.join();
    closer.join();
    out->nodes = nodes.load();
    out->seconds = SecondsSince(start);
    error_lines = quiet.error_lines();
  }
  // The walker's listing of the stored blocks is refused by the read-only
  // stack (one line); other lines are nodes it could not read.
  out->error_lines = error_lines > 0 ? error_lines - 1 : 0;
  if (walk_err && !Is(walk_err, ErrIncompleteSweep)) out->complete = false;
}

}  // namespace nolt::migration
