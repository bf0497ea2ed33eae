// TaskGroup: threads that belong to one owner and are joined together.
//
// Go() starts a task on a thread of its own. A task may return an Error;
// the first failure is kept, and when the group was made with a context,
// that failure cancels it so that the other tasks can stop. Wait() joins
// every task and returns the first failure. The destructor waits too, so no
// thread outlives its group. Go and Wait may be called from several threads.
#ifndef NOLT_BASE_TASK_GROUP_H_
#define NOLT_BASE_TASK_GROUP_H_

#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolt {

class TaskGroup {
 public:
  TaskGroup() = default;
  // A group whose context is cancelled by the first failing task (and by
  // Cancel()); tasks read it through context().
  explicit TaskGroup(const ContextPtr& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` (returning void or Error) on a new thread.
  template <typename F>
  void Go(F fn) {
    if constexpr (std::is_same_v<std::invoke_result_t<F>, void>) {
      Start([fn = std::move(fn)]() mutable {
        fn();
        return Error();
      });
    } else {
      Start(std::function<Error()>(std::move(fn)));
    }
  }

  // Joins every task started so far; returns the first failure.
  Error Wait();

  // The group's context (Background() when it was made without one).
  const ContextPtr& context() const { return ctx_; }
  void Cancel();

 private:
  void Start(std::function<Error()> fn);

  ContextPtr ctx_ = Context::Background();
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  Error first_;
};

}  // namespace nolt

#endif  // NOLT_BASE_TASK_GROUP_H_
