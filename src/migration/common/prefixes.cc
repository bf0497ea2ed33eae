/*
 * Hands out long-lived prefix keys by reference.
 */
#include "migration/common/prefixes.h"

#include "blockstore/blockstore.h"

namespace nolt::migration {

const Key& BlocksPrefix() { return blockstore::BlockPrefix(); }

const Key& FilestorePrefix() {
  // Never deleted, so the reference stays valid through exit.
  static const Key* prefix = new Key(NewKey("/filestore"));
  return *prefix;
}

}  // namespace nolt::migration
