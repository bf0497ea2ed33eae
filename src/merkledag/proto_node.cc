/*
 * Turns a dag-pb block into a node. The codec is checked first, then the bytes are parsed into
 * local data and links. The node is built from those only once every link has converted, so on
 * failure the caller's pointer keeps its old value.
 */
#include "merkledag/proto_node.h"

#include <algorithm>

#include "base/format.h"
#include "blockkeys/cid.h"
#include "merkledag/pb.h"

namespace nolt::merkledag {

namespace {

Error DecodeLinks(std::string_view raw, std::string* data, std::vector<Link>* links) {
  PBNode pb;
  if (Error err = UnmarshalPBNode(raw, &pb)) return Errorf("unmarshal failed. %v", err);
  links->reserve(pb.links.size());
  for (size_t i = 0; i < pb.links.size(); i++) {
    PBLink& l = pb.links[i];
    Link link;
    if (Error err = cid::Cast(l.hash.value_or(std::string_view()), &link.cid)) {
      return Errorf("link hash #%d is not valid multihash. %v", i, err);
    }
    link.name = std::string(l.name.value_or(std::string_view()));
    link.size = l.tsize.value_or(0);
    links->push_back(std::move(link));
  }
  // The sort is stable, so links that share a name keep their order in the block: b, a, a becomes
  // a, a, b with the two a links in encoded order.
  std::stable_sort(links->begin(), links->end(),
                   [](const Link& a, const Link& b) { return a.name < b.name; });
  *data = std::string(pb.data.value_or(std::string_view()));
  return Error();
}

}  // namespace

Error DecodeProtobufBlock(const BlockPtr& block, NodePtr* node) {
  if (block->Cid().Type() != cid::kDagProtobuf) {
    return Error::New("this function can only decode protobuf nodes");
  }
  std::string data;
  std::vector<Link> links;
  if (Error err = DecodeLinks(block->RawData(), &data, &links)) {
    Error formatted = Errorf("incorrectly formatted merkledag node: %s", err);
    return Errorf("failed to decode Protocol Buffers: %v", formatted);
  }
  *node = std::make_shared<const ProtoNode>(block, std::move(data), std::move(links));
  return Error();
}

}  // namespace nolt::merkledag
