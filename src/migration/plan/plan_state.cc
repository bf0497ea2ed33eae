/*
 * Picks the store that serves a prefix and settles each store's path, which MarkPath can turn from
 * direct to generic but not back.
 */
#include "migration/plan/plan_state.h"

namespace nolt::migration {

int Owner(const std::vector<StoreDir>& stores, const std::string& prefix) {
  int best = -1;
  for (size_t i = 0; i < stores.size(); i++) {
    const std::string& m = stores[i].mountpoint;
    // The added slash keeps matches to whole path parts: "/blocks" covers "/blocks/x" but not
    // "/blocksold".
    const bool covers = m == "/" || m == prefix || prefix.starts_with(m + "/");
    if (covers && (best < 0 || m.size() > stores[best].mountpoint.size())) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

void MarkPath(int owner, bool direct, plan::Plan* out, PlanTally* tally) {
  if (owner < 0) return;
  plan::StorePlan& sp = out->stores[owner];
  if (sp.keys > 0 || sp.filestore_keys > 0) {
    if (sp.path == "none" || !direct) sp.path = direct ? "direct" : "generic";
  }
  tally->store_work[owner].direct = sp.path == "direct";
}

}  // namespace nolt::migration
