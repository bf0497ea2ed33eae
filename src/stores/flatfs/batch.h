// FlatfsBatch: puts and deletes recorded for one commit on a flat-file
// store. Commit writes every value to a temporary file, makes all their data
// durable at once, renames them into place, makes those names durable, and
// only then deletes (and makes the deletions durable): a value put and
// another deleted in one commit never leave both missing after a power cut.
// Each key ends whole under its old value or its new one; the commit as a
// whole is not atomic, but all of it is durable when Commit returns success,
// whatever the store's sync option. On failure, the puts not yet renamed
// are dropped and nothing of the deletes is guaranteed. The batch keeps its
// operations after Commit and may be committed again.
//
// Not safe for concurrent use; the store it commits to is.
#ifndef NOLT_STORES_FLATFS_BATCH_H_
#define NOLT_STORES_FLATFS_BATCH_H_

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "datastore/datastore.h"

namespace nolt::flatfs {

class Datastore;

// A commit of at most this many values syncs each file instead of the
// whole file system.
inline constexpr size_t kSyncEachFileUpTo = 4;

class FlatfsBatch final : public nolt::Batch {
 public:
  explicit FlatfsBatch(Datastore* ds) : ds_(ds) {}

  Error Commit() override;
  // A key the store cannot name is ignored, as Datastore::Delete does.
  Error Delete(const Key& key) override;
  // ErrInvalidKey for a key the store cannot name.
  Error Put(const Key& key, std::string_view value) override;

 private:
  Error PutMany(std::set<std::string>* dirs);

  std::unordered_map<std::string, std::string> puts_;
  std::unordered_set<std::string> deletes_;
  Datastore* ds_;
};

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_BATCH_H_
