/*
 * Tracks running children with a count under one mutex and performs a single close, whoever asks
 * for it first: Close, CloseAfterChildren or the last child to end. The flags close_started_ and
 * closed_ mark its two ends, and a Close that comes second sleeps on the condition variable
 * between them, then reads the stored error.
 */
#include "datastore/query/process.h"

#include <utility>

namespace nolt::query {

ProcessGroup::ProcessGroup() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ProcessGroup::~ProcessGroup() {
  (void)Close();  // whoever wanted the teardown's outcome called Close()
  (void)threads_.Wait();  // children return nothing; only the join matters
}

void ProcessGroup::Go(std::function<void(ProcessGroup&)> fn) {
  {
    // Counted before the thread starts, so a close beginning right after Go cannot see zero and
    // run the teardown ahead of this child.
    std::lock_guard<std::mutex> l(mu_);
    running_++;
  }
  threads_.Go([this, fn = std::move(fn)] {
    fn(*this);
    ChildDone();
  });
}

void ProcessGroup::SetTeardown(std::function<Error()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  teardown_ = std::move(fn);
}

void ProcessGroup::ChildDone() {
  std::unique_lock<std::mutex> l(mu_);
  running_--;
  if (running_ > 0) return;
  cv_.notify_all();
  // Runs on the last child's own thread; its count is already dropped, so DoClose does not wait
  // for itself.
  if (close_after_children_ && !close_started_) (void)DoClose(l);  // kept in err_ for Close()
}

Error ProcessGroup::DoClose(std::unique_lock<std::mutex>& l) {
  close_started_ = true;
  l.unlock();
  cancel_();
  l.lock();
  cv_.wait(l, [&] { return running_ == 0; });
  // Moved out so that whatever the teardown captured is freed when this call returns.
  std::function<Error()> teardown = std::move(teardown_);
  l.unlock();
  Error err = teardown ? teardown() : Error();
  l.lock();
  err_ = err;
  closed_ = true;
  cv_.notify_all();
  return err;
}

Error ProcessGroup::Close() {
  std::unique_lock<std::mutex> l(mu_);
  if (close_started_) {
    cv_.wait(l, [&] { return closed_; });
    return err_;
  }
  return DoClose(l);
}

void ProcessGroup::CloseAfterChildren() {
  std::unique_lock<std::mutex> l(mu_);
  close_after_children_ = true;
  if (running_ == 0 && !close_started_) (void)DoClose(l);  // kept in err_ for Close()
}

void ProcessGroup::WaitClosed() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return closed_; });
}

bool ProcessGroup::IsClosed() {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

}  // namespace nolt::query
