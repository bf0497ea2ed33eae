// EngineIterator: an ordered walk over the keys of one engine transaction that
// begin with a prefix, forwards or backwards, skipping expired entries.
// Used by one thread at a time; close it before its transaction ends.
#ifndef NOLT_STORES_BADGERDS_ENGINE_ITERATOR_H_
#define NOLT_STORES_BADGERDS_ENGINE_ITERATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <rocksdb/slice.h>

#include "base/error.h"

namespace rocksdb {
class Iterator;
}  // namespace rocksdb

namespace nolt::badgerds {

struct IteratorOptions {
  // Only keys that begin with these bytes; empty means all keys.
  std::string prefix;
  // Values are wanted; otherwise only keys and sizes are read (and
  // ValueCopy fails).
  bool prefetch_values = true;
  bool reverse = false;
};

class EngineIterator {
 public:
  ~EngineIterator();
  EngineIterator(const EngineIterator&) = delete;
  EngineIterator& operator=(const EngineIterator&) = delete;

  // Moves to the first key of the range (the last, in reverse).
  void Rewind();
  bool Valid() const;
  void Next();

  // Valid() must hold for these.
  std::string_view key() const;
  int64_t value_size() const;
  Error ValueCopy(std::string* out) const;
  uint64_t expires_at() const { return expires_at_; }

  // The error that ended the walk early, if any.
  Error status() const;

 private:
  friend class EngineTxn;
  // `now`: seconds since the epoch against which expiry is judged.
  EngineIterator(IteratorOptions options, uint64_t now);
  void Step(rocksdb::Iterator* it) const;
  void Settle();

  IteratorOptions options_;
  // Bounds of the key range; the RocksDB iterators point into them.
  std::string upper_;
  rocksdb::Slice lower_slice_, upper_slice_;
  bool has_upper_ = false;
  uint64_t now_ = 0;  // expiry is judged against the time of creation
  std::unique_ptr<rocksdb::Iterator> data_;
  std::unique_ptr<rocksdb::Iterator> expiry_;  // null when no TTL is in use
  uint64_t expires_at_ = 0;
};

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_ENGINE_ITERATOR_H_
