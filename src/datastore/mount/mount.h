// The mount datastore: several datastores served as one, each below its own
// key prefix (its mount point), e.g. a block store at "/blocks" and a
// general store at "/". A key goes to the deepest mount point strictly
// above it, with that prefix removed; a prefix query or Sync reaches every
// mount below or above the prefix, and query results are merged back in
// order through a min-heap of the children's heads.
//
// The mount list is fixed at construction, so the datastore itself needs no
// lock: it is as safe for concurrent use as its children. A merged query
// stream is for one consumer at a time (share it through Next()).
#ifndef NOLT_DATASTORE_MOUNT_MOUNT_H_
#define NOLT_DATASTORE_MOUNT_MOUNT_H_

#include <memory>
#include <vector>

#include "datastore/datastore.h"

namespace nolt::mount {

// "no datastore mounted for this key".
extern const Error ErrNoMount;

struct Mount {
  Key prefix;
  std::shared_ptr<Datastore> datastore;
};

class MountDatastore : public Batching,
                       public CheckedDatastore,
                       public ScrubbedDatastore,
                       public GCDatastore,
                       public PersistentDatastore {
 public:
  // Sorts the mounts by prefix text, descending, so that the first match
  // is the deepest mount point.
  explicit MountDatastore(std::vector<Mount> mounts);

  Error Close() override;
  Error Delete(const Key& key) override;
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  Error Sync(const Key& prefix) override;
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;
  Error Check() override;
  Error Scrub() override;
  Error CollectGarbage() override;
  Error DiskUsage(uint64_t* bytes) override;
  DatastoreInfo Inspect() const override;

  // The mounts in lookup order.
  const std::vector<Mount>& mounts() const { return mounts_; }

  // The child owning `key` (strictly below its mount point), its mount
  // point and the rest of the key; nullptr when no mount holds the key.
  Datastore* Lookup(const Key& key, Key* mountpoint, Key* rest) const;

  // The mounts concerned by a prefix: the mounts strictly below it (rest
  // "/"), then the first mount at or above it (rest: the prefix without
  // the mount point). The three lists are parallel.
  void LookupAll(const Key& prefix, std::vector<Datastore*>* children,
                 std::vector<Key>* mountpoints, std::vector<Key>* rests) const;

 private:
  std::vector<Mount> mounts_;
};

// Copies and sorts the list; the caller's list is unchanged.
std::shared_ptr<MountDatastore> New(std::vector<Mount> mounts);

}  // namespace nolt::mount

#endif  // NOLT_DATASTORE_MOUNT_MOUNT_H_
