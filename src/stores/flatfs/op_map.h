// OpMap: coordinates concurrent writes of one key in the flat-file store.
// The first writer of a key owns a record until it finishes; later writers
// wait for it and learn whether it succeeded. Safe for concurrent use.
#ifndef NOLT_STORES_FLATFS_OP_MAP_H_
#define NOLT_STORES_FLATFS_OP_MAP_H_

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nolt::flatfs {

class OpMap {
 public:
  // One running write.
  class Record {
   public:
    // Blocks until the owner finishes; returns whether it succeeded.
    bool Wait();

   private:
    friend class OpMap;
    std::mutex mu_;
    std::condition_variable cv_;
    bool finished_ = false;
    bool success_ = false;
  };

  // Registers a write of `key`. When another write of it is running, that
  // one's record is returned with *owner false; otherwise a new record that
  // the caller owns and must Finish.
  std::shared_ptr<Record> Begin(const std::string& key, bool* owner);
  // Ends an owned write: removes the record and wakes its waiters.
  void Finish(const std::string& key, const std::shared_ptr<Record>& rec, bool success);

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Record>> ops;
  };
  Shard& ShardOf(const std::string& key);

  std::array<Shard, 32> shards_;
};

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_OP_MAP_H_
