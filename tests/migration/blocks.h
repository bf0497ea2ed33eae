// Block keys for the migration tests: version-0 and version-1 CIDs of
// made-up data, and their keys in both repository versions.
#ifndef NOLT_TESTS_MIGRATION_BLOCKS_H_
#define NOLT_TESTS_MIGRATION_BLOCKS_H_

#include <string>

#include "blockkeys/block_key.h"
#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "datastore/key.h"

namespace nolt::migration::testing {

inline std::string Sha256Multihash(const std::string& data) {
  std::string mh;
  (void)multihash::Sum(data, 0x12, -1, &mh);  // sha2-256 at full length cannot fail
  return mh;
}
inline Cid CidV1(const std::string& data, uint64_t codec = cid::kRaw) {
  return cid::NewCidV1(codec, Sha256Multihash(data));
}
inline Cid CidV0(const std::string& data) { return cid::MustNewCidV0(Sha256Multihash(data)); }

// "/blocks/" + base32 of the CID (version 11) or of its multihash (12).
inline Key V11Key(const Cid& c, const Key& parent = NewKey("/blocks")) {
  return parent.Child(NewKeyFromBinary(c.KeyString()));
}
inline Key V12Key(const Cid& c, const Key& parent = NewKey("/blocks")) {
  return parent.Child(NewKeyFromBinary(c.HashView()));
}

}  // namespace nolt::migration::testing

#endif  // NOLT_TESTS_MIGRATION_BLOCKS_H_
