/*
 * Splits one stream of pair batches into a queue per worker. Run pulls batches through the pool
 * control, Route picks a worker for each pair, and Flush sends on what a worker has collected.
 * pending_ and dir_ are changed without a lock, so Run and Route belong to a single task.
 */
#include "migration/move/pair_router.h"

#include <functional>
#include <optional>
#include <utility>

#include "migration/common/prefixes.h"

namespace nolt::migration {

PairRouter::PairRouter(size_t workers, flatfs::ShardIdV1 shard, bool reverse)
    : shard_(std::move(shard)), reverse_(reverse), used_(workers == 0 ? 1 : workers) {
  for (size_t i = 0; i < used_; i++) {
    queues_.push_back(std::make_unique<Channel<SwapBatch>>(kQueueSize));
  }
  pending_.resize(used_);
}

size_t PairRouter::Route(const Swap& pair) {
  if (used_ <= 1) return 0;
  const std::string_view to = (reverse_ ? pair.old_key : pair.new_key).String();
  // "/blocks/" and a name: a block file of the store.
  const std::string_view blocks = BlocksPrefix().String();
  const size_t name = blocks.size() + 1;
  // The size test comes first so that indexing at blocks.size() stays in range. A key with another
  // slash after the name is hashed whole instead.
  if (to.size() >= name && to.starts_with(blocks) && to[blocks.size()] == '/' &&
      to.find('/', name) == std::string_view::npos) {
    dir_.clear();
    shard_.AppendDir(to.substr(name), &dir_);
    return WorkerOfDir(dir_, used_);
  }
  return std::hash<std::string_view>()(to) % used_;
}

bool PairRouter::Flush(size_t i, PoolControl* control) {
  if (pending_[i].empty()) return true;
  SwapBatch out;
  out.reserve(kSwapBatch);
  out.swap(pending_[i]);
  return queues_[i]->Send(std::move(out), control->ctx());
}

void PairRouter::Run(Channel<SwapBatch>* in, PoolControl* control, size_t used) {
  // Set before the first Route, whose modulo uses it: with 8 queues and `used` 6, queues 6 and 7
  // get nothing, since without a reader they would fill and block Send.
  used_ = used == 0 ? 1 : std::min(used, queues_.size());
  for (SwapBatch& b : pending_) b.reserve(kSwapBatch);
  // A worker that stopped (cancelled) takes nothing more: give up too.
  bool stopped = false;
  while (!stopped) {
    std::optional<SwapBatch> batch = control->Next(in);
    if (!batch) break;
    for (Swap& pair : *batch) {
      const size_t i = Route(pair);
      pending_[i].push_back(std::move(pair));
      if (pending_[i].size() >= kSwapBatch && !Flush(i, control)) {
        stopped = true;
        break;
      }
    }
    if (stopped || in->size() > 0) continue;
    // Nothing more queued right now: hand out what there is.
    for (size_t i = 0; i < used_ && !stopped; i++) stopped = !Flush(i, control);
  }
  // After an early stop the partly filled batches are dropped, not sent.
  if (!stopped && !control->StoppedEarly()) {
    for (size_t i = 0; i < used_ && !stopped; i++) stopped = !Flush(i, control);
  }
  if (stopped || control->StoppedEarly()) control->Drain(in);
  for (auto& q : queues_) q->Close();
}

}  // namespace nolt::migration
