// The flat-file store's shared error values, compared by identity.
#ifndef NOLT_STORES_FLATFS_ERRORS_H_
#define NOLT_STORES_FLATFS_ERRORS_H_

#include "base/error.h"

namespace nolt::flatfs {

extern const Error ErrDatastoreExists;        // "datastore already exists"
extern const Error ErrDatastoreDoesNotExist;  // "datastore directory does not exist"
extern const Error ErrShardingFileMissing;    // "SHARDING file not found in datastore"
extern const Error ErrClosed;                 // "datastore closed"
extern const Error ErrInvalidKey;             // "key not supported by flatfs"
// Opening an existing store only, the directory or its SHARDING file is
// missing: "flat-file store missing". The error's text names the path.
extern const Error ErrStoreMissing;

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_ERRORS_H_
