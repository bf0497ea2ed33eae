// The two key prefixes a run migrates: "/blocks", where the repository
// keeps its blocks (the block store's own prefix), and "/filestore", the
// keys of blocks kept as references into files. Built once; safe for
// concurrent use.
#ifndef NOLT_MIGRATION_COMMON_PREFIXES_H_
#define NOLT_MIGRATION_COMMON_PREFIXES_H_

#include "datastore/key.h"

namespace nolt::migration {

// "/blocks"
const Key& BlocksPrefix();
// "/filestore"
const Key& FilestorePrefix();

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_COMMON_PREFIXES_H_
