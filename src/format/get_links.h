// GetLinks: the links of the node behind a CID, as the reachability walk
// asks for them. Raw blocks have no links and are never read.
#ifndef NOLT_FORMAT_GET_LINKS_H_
#define NOLT_FORMAT_GET_LINKS_H_

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "blockkeys/cid.h"
#include "format/node.h"
#include "format/node_getter.h"

namespace nolt {

// A raw CID gives no links without a read; a LinkGetter answers itself;
// otherwise the node is fetched and its links returned. Errors unchanged.
Error GetLinks(const ContextPtr& ctx, NodeGetter& getter, const Cid& cid,
               std::vector<Link>* links);

}  // namespace nolt

#endif  // NOLT_FORMAT_GET_LINKS_H_
