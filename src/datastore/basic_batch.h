// The generic batch: records puts and deletes (the last op per key wins)
// and applies them to its target datastore on Commit. For stores that have
// no native batches. Not safe for concurrent use.
#ifndef NOLT_DATASTORE_BASIC_BATCH_H_
#define NOLT_DATASTORE_BASIC_BATCH_H_

#include <memory>

#include "datastore/datastore.h"

namespace nolt {

// `target` must outlive the batch.
std::unique_ptr<Batch> NewBasicBatch(Datastore* target);

}  // namespace nolt

#endif  // NOLT_DATASTORE_BASIC_BATCH_H_
