// dsKeyToCid: reads a CID back from a version-11 block key.
#ifndef NOLT_MIGRATION_SCAN_DS_KEY_H_
#define NOLT_MIGRATION_SCAN_DS_KEY_H_

#include "base/error.h"
#include "blockkeys/cid.h"
#include "datastore/key.h"

namespace nolt::migration {

// The CID whose base32 text (either letter case) follows the leading slash
// of `key`; the decoding or parsing failure otherwise.
Error dsKeyToCid(const Key& key, Cid* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_DS_KEY_H_
