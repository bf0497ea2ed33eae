/*
 * Holds the one shared object behind each error value; const alone would keep them file-local, so
 * the header's extern declarations matter.
 */
#include "migration/common/errors.h"

namespace nolt::migration {

const Error ErrWorkersFailed =
    Error::New("errors happened during the migration. Consider running it again");
const Error ErrDiskFull = Error::New("the disk is full");
const Error ErrSyncFailed = Error::New("a sync failed");
const Error ErrSyncSkipped = Error::New("not synced after a failed sync");

}  // namespace nolt::migration
