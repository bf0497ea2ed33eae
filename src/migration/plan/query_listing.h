// The plan's listing of a prefix through the datastore, as the run's
// query scan lists it: the entries, the version-1 ones and a sample of
// those (for the mean value size).
#ifndef NOLT_MIGRATION_PLAN_QUERY_LISTING_H_
#define NOLT_MIGRATION_PLAN_QUERY_LISTING_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "datastore/datastore.h"
#include "migration/scan/key_sample.h"

namespace nolt::migration {

// Keys of `prefix` through the datastore, as the run's query scan lists
// them: entries, version-1 ones and a sample of those.
struct QueryListing {
  uint64_t entries = 0, version1 = 0, version1_bytes = 0;
  double seconds = 0;
  KeySample sample;
};

// Lists the keys of `prefix` in `store`; the first failed result is
// returned after the listing has run to its end.
Error ListQuery(Batching& store, const std::string& prefix, QueryListing* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_QUERY_LISTING_H_
