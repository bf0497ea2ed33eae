#include "migration/move/shared_barrier.h"

namespace nolt::migration {

Error SharedBarrier::Sync(const std::function<Error()>& sync) {
  std::unique_lock<std::mutex> l(mu_);
  // A sync already running may have started before this caller's changes:
  // only the next one to start covers them.
  const uint64_t needed = started_ + 1;
  while (done_ < needed && failed_at_ == kNever) {
    if (running_) {
      waiting_++;
      ended_.wait(l);
      waiting_--;
      continue;
    }
    running_ = true;
    const uint64_t run = ++started_;
    l.unlock();
    Error err = sync();
    l.lock();
    running_ = false;
    done_ = run;
    if (err && failed_at_ == kNever) {
      failed_at_ = run;
      failure_ = err;
    }
    ended_.notify_all();
  }
  // A failed sync is never trusted again, whichever run it was.
  if (failed_at_ != kNever) return failure_;
  return Error();
}

uint64_t SharedBarrier::runs() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

}  // namespace nolt::migration

namespace nolt::migration {

size_t SharedBarrier::TEST_Waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_;
}

}  // namespace nolt::migration
