/*
 * Builds git-raw CIDs from SHA-1 digests or from object bytes, and derives each node's links on
 * demand from its decoded fields, leaving link names empty and sizes zero.
 */
#include "gitnode/objects.h"

#include <unordered_set>

#include "blockkeys/multihash.h"

namespace nolt::gitnode {

Cid HashToCid(std::string_view sha) {
  return cid::NewCidV1(cid::kGitRaw, multihash::Encode(multihash::kSha1, sha));
}

Cid ObjectCid(std::string_view raw) {
  std::string mh;
  // sha1 is always available, so this cannot fail.
  (void)multihash::Sum(raw, multihash::kSha1, -1, &mh);
  return cid::NewCidV1(cid::kGitRaw, mh);
}

std::vector<Link> Tree::Links() const {
  std::vector<Link> links;
  links.reserve(entries.size());
  // The views point into `order`, which stays unchanged during the loop. For names a, b, a the
  // result is two links: first a with the hash of its second entry, because `entries` kept that
  // one, then b.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : order) {
    if (!seen.insert(name).second) continue;
    links.push_back(Link{.name = "", .size = 0, .cid = entries.at(name).hash});
  }
  return links;
}

std::vector<Link> Commit::Links() const {
  std::vector<Link> links;
  links.reserve(1 + parents.size());
  // A commit without a tree line has no tree to link to.
  if (git_tree.Defined()) links.push_back(Link{.name = "", .size = 0, .cid = git_tree});
  for (const nolt::Cid& p : parents) links.push_back(Link{.name = "", .size = 0, .cid = p});
  return links;
}

std::vector<Link> Tag::Links() const {
  if (!object.Defined()) return {};
  return {Link{.name = "", .size = 0, .cid = object}};
}

}  // namespace nolt::gitnode
