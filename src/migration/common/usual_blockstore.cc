/*
 * Walks a datastore stack from the top down, mount, then measure, then flatfs, by what each
 * layer's Inspect reports, and gives up at the first mismatch. The result is filled in only after
 * the last check, the parsing of the shard string.
 */
#include "migration/common/usual_blockstore.h"

#include "base/filepath.h"
#include "migration/common/prefixes.h"
#include "stores/flatfs/flatfs.h"

namespace nolt::migration {

bool IsUsualBlockstore(const std::shared_ptr<Batching>& store, FlatFSBlockstore* out) {
  if (store == nullptr) return false;
  const DatastoreInfo top = store->Inspect();
  if (top.kind != "mount" || top.mounts.size() != 2) return false;
  const MountInfo* blocks = nullptr;
  for (const MountInfo& m : top.mounts) {
    if (m.prefix == BlocksPrefix()) {
      blocks = &m;
      break;
    }
  }
  if (blocks == nullptr || blocks->datastore == nullptr) return false;
  const DatastoreInfo measure = blocks->datastore->Inspect();
  if (measure.kind != "measure" || measure.children.size() != 1 ||
      measure.children[0] == nullptr) {
    return false;
  }
  const DatastoreInfo flat = measure.children[0]->Inspect();
  if (flat.kind != "flatfs") return false;
  auto path = flat.properties.find("path");
  auto shard = flat.properties.find("shard");
  if (path == flat.properties.end() || shard == flat.properties.end()) return false;
  flatfs::ShardIdV1 id;
  // True here means an error: the shard string did not parse.
  if (flatfs::ParseShardFunc(shard->second, &id)) return false;
  out->root = CleanPath(path->second);
  out->shard_id = id;
  out->shard = id.Func();
  out->account_added = nullptr;
  out->fs = nullptr;
  // The kind is only reported text; a store of another class fails this cast and leaves both
  // members empty.
  if (auto store = std::dynamic_pointer_cast<flatfs::Datastore>(measure.children[0])) {
    out->fs = &store->fs();
    // Held weakly, so a kept copy of the callback does not keep the store alive; once it is gone,
    // calls do nothing.
    std::weak_ptr<flatfs::Datastore> weak = store;
    out->account_added = [weak](const std::vector<std::string>& dirs, int64_t delta) {
      if (auto s = weak.lock()) s->AccountAddedIn(dirs, delta);
    };
  }
  return true;
}

}  // namespace nolt::migration
