/*
 * Runs one keys-only query over a prefix and tallies the results as they stream in.
 */
#include "migration/plan/query_listing.h"

#include "migration/plan/clock.h"
#include "migration/scan/classify_key.h"

namespace nolt::migration {

Error ListQuery(Batching& store, const std::string& prefix, QueryListing* out) {
  const PlanClock::time_point start = PlanClock::now();
  query::Query q;
  q.prefix = prefix;
  q.keys_only = true;
  query::ResultsPtr results;
  if (Error err = store.Query(q, &results); err) return err;
  std::string scratch;
  query::Result r;
  Error failed;
  while (results->NextSync(&r)) {
    if (r.error) {
      if (!failed) failed = r.error;
      continue;
    }
    out->entries++;
    if (ClassifyKey(r.key, &scratch) == KeyKind::kVersion1) {
      out->version1++;
      // Each key counts one byte more than its length, so a 60-byte key adds 61.
      out->version1_bytes += r.key.size() + 1;
      out->sample.AddText(r.key);
    }
  }
  Error close = results->Close();
  // The figures are set even when a result failed; that failure then takes precedence over one
  // from closing.
  out->seconds = SecondsSince(start);
  return failed ? failed : close;
}

}  // namespace nolt::migration
