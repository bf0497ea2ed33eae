/*
 * Resets the result, announces the prefix to the progress display, then hands the work to one of
 * two listings and returns that listing's error unchanged.
 */
#include "migration/scan/prefix_scan.h"

#include "migration/common/prefixes.h"
#include "migration/common/usual_blockstore.h"
#include "migration/scan/scan_query.h"
#include "migration/scan/shard_lister.h"
#include "progress/progress.h"

namespace nolt::migration {

Error ScanPrefix(const ScanOptions& opts, const Key& prefix, BufferedWriter* writer,
                 const ListedKeys* listed, PrefixFound* out) {
  *out = PrefixFound{};
  out->prefix = prefix;
  progress::ScanPhase(prefix.String());
  FlatFSBlockstore flat;
  // The stack is examined last, once the option and the prefix allow the direct listing.
  if (opts.direct && prefix == BlocksPrefix() && IsUsualBlockstore(opts.store, &flat)) {
    // The store's own file system, so that what fails its listing fails
    // this one.
    if (flat.fs != nullptr) {
      return ScanShards(opts, *flat.fs, flat.root, flat.shard_id.param() == 0, writer, listed,
                        out);
    }
  }
  // Also reached when the stack matched but has no file system to list through.
  return ScanQuery(opts, prefix, writer, listed, out);
}

}  // namespace nolt::migration
