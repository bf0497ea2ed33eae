/*
 * Finds a CID's links by the cheapest route: none for raw, the getter's own listing, or a full
 * node fetch.
 */
#include "format/get_links.h"

namespace nolt {

Error GetLinks(const ContextPtr& ctx, NodeGetter& getter, const Cid& cid,
               std::vector<Link>* links) {
  links->clear();
  if (cid.Type() == cid::kRaw) return Error();
  if (auto* lg = dynamic_cast<LinkGetter*>(&getter)) return lg->GetLinks(ctx, cid, links);
  NodePtr node;
  if (Error err = getter.Get(ctx, cid, &node)) return err;
  *links = node->Links();
  return Error();
}

}  // namespace nolt
