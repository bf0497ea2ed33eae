// DagService: the DAG service over a block service. Reads a block and
// decodes it with the process-wide codec registry; writes store a node's
// block. It is a LinkGetter, so the link lookup asks it directly.
//
// Safe for concurrent use; GetMany's worker tasks belong to the service and
// are joined when it is destroyed.
#ifndef NOLT_MERKLEDAG_MERKLEDAG_H_
#define NOLT_MERKLEDAG_MERKLEDAG_H_

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "blockservice/blockservice.h"
#include "format/node_getter.h"

namespace nolt::merkledag {

// "merkledag: not found": no block is stored for the CID.
extern const Error ErrNotFound;

class DagService final : public DAGService, public LinkGetter {
 public:
  // `keep` is held as long as the service (for what must live as long).
  explicit DagService(std::shared_ptr<blockservice::BlockService> bs,
                      std::shared_ptr<void> keep = nullptr)
      : bs_(std::move(bs)), keep_(std::move(keep)) {}
  ~DagService() override;

  Error Add(const ContextPtr& ctx, const NodePtr& node) override;
  Error AddMany(const ContextPtr& ctx, const std::vector<NodePtr>& nodes) override;
  // ErrNotFound for a missing block; other read failures read "failed to
  // get block for %s: %v"; decode failures are the decoder's.
  Error Get(const ContextPtr& ctx, const Cid& cid, NodePtr* node) override;
  // Distinct CIDs only; records in arrival order; "failed to fetch all
  // nodes" when some block was not found.
  NodeOptionStream GetMany(const ContextPtr& ctx, const std::vector<Cid>& cids) override;
  Error Remove(const ContextPtr& ctx, const Cid& cid) override;
  Error RemoveMany(const ContextPtr& ctx, const std::vector<Cid>& cids) override;
  // No links (and no read) for a raw CID; else the links of Get's node.
  Error GetLinks(const ContextPtr& ctx, const Cid& cid, std::vector<Link>* links) override;

  const std::shared_ptr<blockservice::BlockService>& Blocks() const { return bs_; }

 private:
  const std::shared_ptr<blockservice::BlockService> bs_;
  const std::shared_ptr<void> keep_;
  TaskGroup tasks_;
};

}  // namespace nolt::merkledag

#endif  // NOLT_MERKLEDAG_MERKLEDAG_H_
