/*
 * Translates between nodes and stored blocks: writes hand nodes to the block service as blocks,
 * and reads pass the fetched block through the default decoder. Get does this in the calling
 * thread, and GetLinks builds on it. GetMany returns a channel at once and fills it from a task in
 * tasks_, which the destructor waits for.
 */
#include "merkledag/merkledag.h"

#include <unordered_set>

#include "base/format.h"
#include "format/block_decoder.h"

namespace nolt::merkledag {

const Error ErrNotFound = Error::New("merkledag: not found");

DagService::~DagService() {
  (void)tasks_.Wait();  // fetches report through their streams; only the join matters
}

Error DagService::Add(const ContextPtr&, const NodePtr& node) { return bs_->AddBlock(node); }

Error DagService::AddMany(const ContextPtr&, const std::vector<NodePtr>& nodes) {
  std::vector<BlockPtr> blocks(nodes.begin(), nodes.end());
  return bs_->AddBlocks(blocks);
}

Error DagService::Get(const ContextPtr& ctx, const Cid& cid, NodePtr* node) {
  // The block service reads synchronously and leaves nothing running when
  // it returns, so no child context is needed to stop a read after it.
  BlockPtr block;
  Error err = bs_->GetBlock(ctx, cid, &block);
  // The block service's own not-found error is replaced, so callers compare against this
  // namespace's ErrNotFound.
  if (Is(err, blockservice::ErrNotFound)) return ErrNotFound;
  if (err) return Errorf("failed to get block for %s: %v", cid, err);
  return DefaultBlockDecoder().Decode(block, node);
}

NodeOptionStream DagService::GetMany(const ContextPtr& ctx, const std::vector<Cid>& cids) {
  std::vector<Cid> distinct;
  std::unordered_set<Cid> seen;
  for (const Cid& c : cids) {
    // Keeps the first occurrence in request order: a, b, a becomes a, b.
    if (seen.insert(c).second) distinct.push_back(c);
  }
  // Room for one record per distinct CID plus a final error, so three CIDs get four slots. The
  // task can thus finish even if nobody reads the channel.
  auto out = std::make_shared<Channel<NodeOption>>(distinct.size() + 1);
  blockservice::BlockStream blocks = bs_->GetBlocks(ctx, distinct);
  tasks_.Go([ctx, blocks, out, want = distinct.size()] {
    size_t count = 0;
    while (true) {
      std::optional<BlockPtr> b = blocks->Recv(ctx.get());
      if (!b) {
        // The context is checked first, so that a cancelled fetch reports its own error and not
        // missing nodes. Otherwise a shortfall, say 2 nodes of 3 wanted, ends the stream with an
        // error.
        if (ctx->Done()) {
          out->TrySend(NodeOption{nullptr, ctx->Err()});
        } else if (count != want) {
          out->TrySend(NodeOption{nullptr, Error::New("failed to fetch all nodes")});
        }
        break;
      }
      NodePtr node;
      if (Error err = DefaultBlockDecoder().Decode(*b, &node)) {
        out->TrySend(NodeOption{nullptr, err});
        // A decode failure ends the stream; blocks still to come are not delivered.
        break;
      }
      out->TrySend(NodeOption{std::move(node), Error()});
      count++;
    }
    out->Close();
  });
  return out;
}

Error DagService::Remove(const ContextPtr&, const Cid& cid) { return bs_->DeleteBlock(cid); }

Error DagService::RemoveMany(const ContextPtr&, const std::vector<Cid>& cids) {
  for (const Cid& c : cids) {
    // Stops at the first failure; deletions already made stay.
    if (Error err = bs_->DeleteBlock(c)) return err;
  }
  return Error();
}

Error DagService::GetLinks(const ContextPtr& ctx, const Cid& cid, std::vector<Link>* links) {
  // Cleared first, so a failed read leaves an empty list, not old links.
  links->clear();
  if (cid.Type() == cid::kRaw) return Error();
  NodePtr node;
  if (Error err = Get(ctx, cid, &node)) return err;
  *links = node->Links();
  return Error();
}

}  // namespace nolt::merkledag
