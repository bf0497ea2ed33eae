/*
 * Builds the shared error values during static initialisation, whose order across source files is
 * unspecified, so initialisers of globals elsewhere must not rely on them.
 */
#include "stores/flatfs/errors.h"

#include "base/format.h"

namespace nolt::flatfs {

const Error ErrDatastoreExists = Error::New("datastore already exists");
const Error ErrDatastoreDoesNotExist = Error::New("datastore directory does not exist");
const Error ErrShardingFileMissing =
    Error::New(Format("%s file not found in datastore", "SHARDING"));
const Error ErrClosed = Error::New("datastore closed");
const Error ErrInvalidKey = Error::New("key not supported by flatfs");
const Error ErrStoreMissing = Error::New("flat-file store missing");

}  // namespace nolt::flatfs
