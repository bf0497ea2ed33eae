/*
 * Splits one stream of pairs over per-worker queues by hashing the written key's shard directory,
 * or the whole key outside the block directory. Run fixes the modulus before it routes its first
 * pair, because changing it midway could send one directory to two workers.
 */
#include "migration/pair_router.h"

#include <functional>
#include <optional>
#include <utility>

namespace nolt::migration {

namespace {

constexpr std::string_view kBlocksDir = "/blocks/";

}  // namespace

PairRouter::PairRouter(size_t workers, flatfs::ShardIdV1 shard, bool reverse)
    : shard_(std::move(shard)), reverse_(reverse), used_(workers == 0 ? 1 : workers) {
  for (size_t i = 0; i < used_; i++) queues_.push_back(std::make_unique<Channel<Swap>>(kQueueSize));
}

size_t PairRouter::Route(const Swap& pair) {
  if (used_ <= 1) return 0;
  const std::string_view to = (reverse_ ? pair.Old : pair.New).String();
  // The slash search starts after the 8 characters of "/blocks/", so "/blocks/ABC" is hashed by
  // its shard directory while "/blocks/a/b" is hashed whole.
  if (to.starts_with(kBlocksDir) && to.find('/', kBlocksDir.size()) == std::string_view::npos) {
    dir_.clear();
    shard_.AppendDir(to.substr(kBlocksDir.size()), &dir_);
    return std::hash<std::string_view>()(dir_) % used_;
  }
  return std::hash<std::string_view>()(to) % used_;
}

void PairRouter::Run(Channel<Swap>* in, PoolControl* control, size_t used) {
  used_ = used == 0 ? 1 : std::min(used, queues_.size());
  bool stopped = false;
  while (std::optional<Swap> pair = control->Next(in)) {
    Channel<Swap>* out = queues_[Route(*pair)].get();
    // A worker that stopped (cancelled) takes nothing more: give up too.
    if (!out->Send(std::move(*pair), control->ctx())) {
      stopped = true;
      break;
    }
  }
  if (stopped || control->StoppedEarly()) control->Drain(in);
  for (auto& q : queues_) q->Close();
}

}  // namespace nolt::migration
