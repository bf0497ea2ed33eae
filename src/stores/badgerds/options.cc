/*
 * Builds the datastore's default options by overriding six engine fields; the garbage-collection
 * fields keep their declared defaults.
 */
#include "stores/badgerds/options.h"

namespace nolt::badgerds {

Options DefaultOptions() {
  Options o;
  o.engine.value_threshold = 65500;
  o.engine.max_table_size = 16 << 20;
  o.engine.compact_l0_on_close = false;
  o.engine.truncate = true;
  o.engine.sync_writes = true;
  o.engine.value_log_file_size = 1073741823;
  return o;
}

}  // namespace nolt::badgerds
