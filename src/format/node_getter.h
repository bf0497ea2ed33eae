// NodeGetter, LinkGetter and DAGService: the interfaces through which DAG
// nodes are read (and, for a DAG service, written). Implementations state
// their own concurrency; those of this system are safe for concurrent use.
#ifndef NOLT_FORMAT_NODE_GETTER_H_
#define NOLT_FORMAT_NODE_GETTER_H_

#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "blockkeys/cid.h"
#include "format/node.h"

namespace nolt {

// One record of a GetMany stream: a node or an error.
struct NodeOption {
  NodePtr node;
  Error err;
};

using NodeOptionStream = std::shared_ptr<Channel<NodeOption>>;

class NodeGetter {
 public:
  virtual ~NodeGetter() = default;

  // The node of `cid`, or an error.
  virtual Error Get(const ContextPtr& ctx, const Cid& cid, NodePtr* node) = 0;
  // A stream of the nodes of `cids` (in arrival order) and of errors; it is
  // closed at its end.
  virtual NodeOptionStream GetMany(const ContextPtr& ctx, const std::vector<Cid>& cids) = 0;
};

// A node getter that can also list a node's links directly.
class LinkGetter : public virtual NodeGetter {
 public:
  virtual Error GetLinks(const ContextPtr& ctx, const Cid& cid, std::vector<Link>* links) = 0;
};

class DAGService : public virtual NodeGetter {
 public:
  virtual Error Add(const ContextPtr& ctx, const NodePtr& node) = 0;
  virtual Error AddMany(const ContextPtr& ctx, const std::vector<NodePtr>& nodes) = 0;
  // Get and GetMany as in NodeGetter.
  virtual Error Remove(const ContextPtr& ctx, const Cid& cid) = 0;
  virtual Error RemoveMany(const ContextPtr& ctx, const std::vector<Cid>& cids) = 0;
};

}  // namespace nolt

#endif  // NOLT_FORMAT_NODE_GETTER_H_
