// ProcessGroup: the tasks that feed a queue result stream, with a closing
// signal, a closed signal and one teardown function.
//
// Close raises the closing signal, waits until every child task has ended,
// runs the teardown once, raises the closed signal and returns the
// teardown's error; a second Close waits for the first and returns the same
// error. CloseAfterChildren does the same once the last child has ended,
// without waiting for it. Child tasks watch Closing() in every blocking
// send so that Close never waits on a producer stuck on a full queue.
//
// The destructor closes the group and joins its threads; it must not run on
// one of the group's own tasks. Safe for concurrent use.
#ifndef NOLT_DATASTORE_QUERY_PROCESS_H_
#define NOLT_DATASTORE_QUERY_PROCESS_H_

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace nolt::query {

class ProcessGroup {
 public:
  ProcessGroup();
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // Runs `fn` on a new task registered as a child of the group.
  void Go(std::function<void(ProcessGroup&)> fn);

  // The closing signal, as a context for Channel::Send/Recv.
  Context* Closing() const { return ctx_.get(); }
  bool IsClosing() const { return ctx_->Done(); }

  // Set before the first child starts; runs once, after every child ended.
  void SetTeardown(std::function<Error()> fn);

  Error Close();
  void CloseAfterChildren();
  // Blocks until the closed signal is raised.
  void WaitClosed();
  bool IsClosed();

 private:
  void ChildDone();
  // Runs the close; `l` holds mu_ and is released during the teardown.
  Error DoClose(std::unique_lock<std::mutex>& l);

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::function<Error()> teardown_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool close_started_ = false;
  bool closed_ = false;
  bool close_after_children_ = false;
  Error err_;
  TaskGroup threads_;  // last: joined before the rest is destroyed
};

}  // namespace nolt::query

#endif  // NOLT_DATASTORE_QUERY_PROCESS_H_
