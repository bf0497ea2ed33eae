/*
 * Begin hands the first writer of a key a new record and later ones the same record to Wait on,
 * until the owner calls Finish.
 */
#include "stores/flatfs/op_map.h"

#include <functional>

namespace nolt::flatfs {

bool OpMap::Record::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return finished_; });
  return success_;
}

OpMap::Shard& OpMap::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>()(key) % shards_.size()];
}

std::shared_ptr<OpMap::Record> OpMap::Begin(const std::string& key, bool* owner) {
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> l(s.mu);
  auto [it, inserted] = s.ops.try_emplace(key);
  // Filled under the shard's lock, so no other caller sees the null pointer.
  if (inserted) it->second = std::make_shared<Record>();
  *owner = inserted;
  return it->second;
}

void OpMap::Finish(const std::string& key, const std::shared_ptr<Record>& rec, bool success) {
  {
    Shard& s = ShardOf(key);
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.ops.find(key);
    // Removed before waiters wake, so a waiter that calls Begin again cannot get this finished
    // record.
    if (it != s.ops.end() && it->second == rec) s.ops.erase(it);
  }
  {
    std::lock_guard<std::mutex> l(rec->mu_);
    rec->finished_ = true;
    rec->success_ = success;
  }
  rec->cv_.notify_all();
}

}  // namespace nolt::flatfs
