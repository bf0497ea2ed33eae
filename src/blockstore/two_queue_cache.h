// TwoQueueCache: a bounded map with the 2Q replacement policy. New keys
// enter a "recent" queue (a quarter of the room); a key seen again moves
// to the "frequent" queue; keys evicted from "recent" are remembered in a
// ghost list (half the size) so that a quick return goes straight to
// "frequent". Both queues are least-recently-used lists.
//
// Safe for concurrent use (one internal mutex).
#ifndef NOLT_BLOCKSTORE_TWO_QUEUE_CACHE_H_
#define NOLT_BLOCKSTORE_TWO_QUEUE_CACHE_H_

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace nolt::blockstore {

template <typename V>
class TwoQueueCache {
 public:
  explicit TwoQueueCache(size_t size)
      : size_(size),
        recent_size_(static_cast<size_t>(static_cast<double>(size) * 0.25)),
        evict_size_(static_cast<size_t>(static_cast<double>(size) * 0.5)) {}

  std::optional<V> Get(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = frequent_.find(key); it != frequent_.end()) {
      frequent_.Touch(it);
      return it->second.first;
    }
    if (auto it = recent_.find(key); it != recent_.end()) {
      V v = std::move(it->second.first);
      recent_.Erase(it);
      frequent_.PushFront(key, v);
      return v;
    }
    return std::nullopt;
  }

  void Add(const std::string& key, V value) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = frequent_.find(key); it != frequent_.end()) {
      it->second.first = std::move(value);
      frequent_.Touch(it);
      return;
    }
    if (auto it = recent_.find(key); it != recent_.end()) {
      recent_.Erase(it);
      frequent_.PushFront(key, std::move(value));
      return;
    }
    if (auto it = ghost_.find(key); it != ghost_.end()) {
      EnsureSpace(true);
      ghost_.Erase(ghost_.find(key));
      frequent_.PushFront(key, std::move(value));
      return;
    }
    EnsureSpace(false);
    recent_.PushFront(key, std::move(value));
  }

  void Remove(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = frequent_.find(key); it != frequent_.end()) frequent_.Erase(it);
    if (auto it = recent_.find(key); it != recent_.end()) recent_.Erase(it);
    if (auto it = ghost_.find(key); it != ghost_.end()) ghost_.Erase(it);
  }

  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return recent_.size() + frequent_.size();
  }

 private:
  // An LRU list with an index; the front is the most recent.
  template <typename T>
  class Lru {
   public:
    using Order = std::list<std::string>;
    using Map = std::unordered_map<std::string, std::pair<T, typename Order::iterator>>;
    using iterator = typename Map::iterator;

    iterator find(const std::string& key) { return map_.find(key); }
    iterator end() { return map_.end(); }
    size_t size() const { return map_.size(); }

    void PushFront(const std::string& key, T value) {
      order_.push_front(key);
      map_.emplace(key, std::make_pair(std::move(value), order_.begin()));
    }
    void Touch(iterator it) { order_.splice(order_.begin(), order_, it->second.second); }
    void Erase(iterator it) {
      order_.erase(it->second.second);
      map_.erase(it);
    }
    // Drops the least recent entry and returns its key.
    std::string PopBack() {
      std::string key = std::move(order_.back());
      order_.pop_back();
      map_.erase(key);
      return key;
    }

   private:
    Order order_;
    Map map_;
  };

  // Makes room for one more entry; `ghost_hit` tells that the new key
  // comes back from the ghost list.
  void EnsureSpace(bool ghost_hit) {
    const size_t recent = recent_.size();
    if (recent + frequent_.size() < size_) return;
    if (recent > 0 && (recent > recent_size_ || (recent == recent_size_ && !ghost_hit))) {
      std::string key = recent_.PopBack();
      if (evict_size_ == 0) return;
      if (ghost_.size() >= evict_size_) ghost_.PopBack();
      ghost_.PushFront(key, true);
      return;
    }
    if (frequent_.size() > 0) frequent_.PopBack();
  }

  const size_t size_, recent_size_, evict_size_;
  mutable std::mutex mu_;
  Lru<V> recent_, frequent_;
  Lru<bool> ghost_;
};

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_TWO_QUEUE_CACHE_H_
