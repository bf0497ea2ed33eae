/*
 * Chains two conversions, key to bytes and bytes to CID, stopping at the first failure.
 */
#include "migration/scan/ds_key.h"

#include <string>

#include "blockkeys/block_key.h"

namespace nolt::migration {

Error dsKeyToCid(const Key& key, Cid* out) {
  std::string bytes;
  if (Error err = BinaryFromDsKey(key, &bytes); err) return err;
  return cid::Cast(bytes, out);
}

}  // namespace nolt::migration
