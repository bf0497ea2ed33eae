#include "merkledag/walk.h"

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>

#include "base/task_group.h"

namespace nolt::merkledag {

namespace {

struct Item {
  Cid cid;
  bool root = false;
};

Error FetchOne(const ContextPtr& ctx, const LinkFetcher& fetch, const WalkOptions& options,
               const Cid& cid, std::vector<Link>* links) {
  Error err = fetch(ctx, cid, links);
  if (err && options.error_handler) {
    err = options.error_handler(err);
    if (!err) links->clear();
  }
  return err;
}

// Depth first, on the caller's task.
Error WalkSequential(const ContextPtr& ctx, const LinkFetcher& fetch, const Cid& root,
                     const VisitFunc& visit, const WalkOptions& options) {
  std::vector<Item> stack{Item{root, true}};
  std::vector<Link> links;
  while (!stack.empty()) {
    if (ctx->Done()) return ctx->Err();
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!(item.root && options.skip_root) && !visit(item.cid)) continue;
    if (Error err = FetchOne(ctx, fetch, options, item.cid, &links)) return err;
    for (auto it = links.rbegin(); it != links.rend(); ++it) stack.push_back(Item{it->cid});
  }
  return Error();
}

// The shared state of a concurrent walk. Items wait in `pending` (first in,
// first out); `busy` counts items taken by a worker and not yet completed.
// A worker hands over an item's links before it completes the item, so the
// walk is finished exactly when nothing is pending and nothing is busy.
class ConcurrentWalk {
 public:
  ConcurrentWalk(const ContextPtr& ctx, const LinkFetcher& fetch, const VisitFunc& visit,
                 const WalkOptions& options)
      : ctx_(ctx), fetch_(fetch), visit_(visit), options_(options) {
    std::tie(fetch_ctx_, cancel_fetch_) = Context::WithCancel(ctx);
  }

  Error Run(const Cid& root) {
    if (ctx_->Done()) return ctx_->Err();
    {
      std::unique_lock<std::mutex> l(mu_);
      pending_.push_back(Item{root, true});
      SpawnLocked();
    }
    // The removal below waits for this callback if it is running on the
    // cancelling thread, so it may reach the walk directly.
    const uint64_t hook = ctx_->AddCallback([this] {
      std::lock_guard<std::mutex> l(mu_);
      done_cv_.notify_all();
    });
    Error result;
    {
      std::unique_lock<std::mutex> l(mu_);
      done_cv_.wait(l, [&] { return finished_ || ctx_->Done(); });
      // When both are ready, the cancellation wins.
      result = ctx_->Done() ? ctx_->Err() : err_;
      finished_ = true;
    }
    ctx_->RemoveCallback(hook);
    work_cv_.notify_all();
    cancel_fetch_();
    (void)workers_.Wait();  // workers record their failure in err_, read above
    return result;
  }

 private:
  // Starts workers for pending items that no idle worker will take, up to
  // the concurrency.
  void SpawnLocked() {
    while (pending_.size() > idle_ + starting_ && spawned_ < options_.concurrency) {
      spawned_++;
      starting_++;
      workers_.Go([this] { Worker(); });
    }
  }

  // One lock acquisition per item: completing the previous item, taking
  // the next and visiting it happen under the walk's lock, which is also
  // the visit lock. Items already visited are completed on the spot.
  //
  // New links go to the shared queue while it has room; the rest stay with
  // the worker that found them, which walks them depth first before it
  // takes shared work again and gives them away to idle workers as the
  // shared queue drains. So the shared queue never holds more than
  // kMaxPendingItems, and a worker's own list no more than the links along
  // one path down from where it started keeping them.
  void Worker() {
    std::unique_lock<std::mutex> l(mu_);
    starting_--;
    std::vector<Link> links;
    std::deque<Item> own;
    Item item;
    while (TakeLocked(l, &own, &item)) {
      const bool fetch = (item.root && options_.skip_root) || visit_(item.cid);
      if (!fetch) {
        outstanding_--;
        if (pending_.empty() && outstanding_ == 0) Finish(Error());
        continue;
      }
      l.unlock();

      links.clear();
      Error err = FetchOne(fetch_ctx_, fetch_, options_, item.cid, &links);

      l.lock();
      if (err) {
        if (!finished_) Finish(err);
        return;
      }
      if (finished_) return;
      if (!QueueLinksLocked(&links, &own)) return;
    }
  }

  // The next item for a worker: its own newest, else the shared queue's
  // oldest, waiting for one. False once the walk has finished. `l` holds
  // mu_.
  bool TakeLocked(std::unique_lock<std::mutex>& l, std::deque<Item>* own, Item* item) {
    if (!own->empty()) {
      if (finished_) return false;
      *item = std::move(own->back());
      own->pop_back();
      return true;
    }
    if (pending_.empty() && !finished_) {
      idle_++;
      work_cv_.wait(l, [&] { return finished_ || !pending_.empty(); });
      idle_--;
    }
    if (finished_) return false;
    *item = std::move(pending_.front());
    pending_.pop_front();
    outstanding_++;
    return true;
  }

  // Queues the links of the item just fetched (see above), hands work to
  // idle workers and completes the item. False when that finished the
  // walk. Called under mu_.
  bool QueueLinksLocked(std::vector<Link>* links, std::deque<Item>* own) {
    const size_t before = pending_.size();
    for (Link& link : *links) {
      if (pending_.size() < kMaxPendingItems) {
        pending_.push_back(Item{std::move(link.cid)});
      } else {
        own->push_back(Item{std::move(link.cid)});
        outstanding_++;
      }
    }
    outstanding_--;
    // Hand the oldest of this worker's own items (the largest subtrees)
    // to workers that wait for work.
    while (!own->empty() && pending_.size() < std::min(kMaxPendingItems, idle_)) {
      pending_.push_back(std::move(own->front()));
      own->pop_front();
      outstanding_--;
    }
    if (pending_.empty() && outstanding_ == 0) {
      Finish(Error());
      return false;
    }
    const size_t added = pending_.size() - before;
    if (added > 0) {
      SpawnLocked();
      // Keep one item for this worker when it has none of its own; wake
      // one idle worker for each further item, never the whole pool.
      const size_t keep = own->empty() ? 1 : 0;
      const size_t wake = std::min(added > keep ? added - keep : 0, idle_);
      for (size_t i = 0; i < wake; i++) work_cv_.notify_one();
    }
    return true;
  }

  void Finish(const Error& err) {
    err_ = err;
    finished_ = true;
    done_cv_.notify_all();
    work_cv_.notify_all();
  }

  const ContextPtr ctx_;
  const LinkFetcher& fetch_;
  const VisitFunc& visit_;
  const WalkOptions& options_;
  ContextPtr fetch_ctx_;
  CancelFunc cancel_fetch_;

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Item> pending_;
  // Items taken from `pending_` and not yet completed, plus the items that
  // workers keep for themselves.
  size_t outstanding_ = 0;
  size_t idle_ = 0;
  size_t starting_ = 0;
  int spawned_ = 0;
  bool finished_ = false;
  Error err_;
  // Declared last: joined (by Run, and again by its destructor) before the
  // state above goes away.
  TaskGroup workers_;
};

}  // namespace

Error Walk(const ContextPtr& ctx, const LinkFetcher& fetch, const Cid& root,
           const VisitFunc& visit, const WalkOptions& options) {
  if (options.concurrency <= 1) return WalkSequential(ctx, fetch, root, visit, options);
  ConcurrentWalk walk(ctx, fetch, visit, options);
  return walk.Run(root);
}

}  // namespace nolt::merkledag
