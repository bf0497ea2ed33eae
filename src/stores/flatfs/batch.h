// FlatfsBatch: puts and deletes recorded for one commit on a flat-file
// store. Commit writes every value to a temporary file first, syncs them
// all (with the store's sync option), then renames them into place, then
// deletes. Not safe for concurrent use; the store it commits to is.
#ifndef NOLT_STORES_FLATFS_BATCH_H_
#define NOLT_STORES_FLATFS_BATCH_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "datastore/datastore.h"

namespace nolt::flatfs {

class Datastore;

class FlatfsBatch final : public nolt::Batch {
 public:
  explicit FlatfsBatch(Datastore* ds) : ds_(ds) {}

  Error Commit() override;
  Error Delete(const Key& key) override;
  Error Put(const Key& key, std::string_view value) override;

 private:
  Error PutMany();

  std::unordered_map<std::string, std::string> puts_;
  std::unordered_set<std::string> deletes_;
  Datastore* ds_;
};

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_BATCH_H_
