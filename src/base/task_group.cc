#include "base/task_group.h"

namespace nolt {

TaskGroup::TaskGroup(const ContextPtr& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  // Only the join matters here; whoever wanted the outcome called Wait().
  (void)Wait();
}

void TaskGroup::Start(std::function<Error()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error err = fn();
    if (err) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!first_) first_ = err;
      }
      // Outside the lock: cancelling runs callbacks that take other locks.
      if (cancel_) cancel_();
    }
  });
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> l(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (auto& t : batch) t.join();
  }
  std::lock_guard<std::mutex> l(mu_);
  return first_;
}

void TaskGroup::Cancel() {
  if (cancel_) cancel_();
}

}  // namespace nolt
