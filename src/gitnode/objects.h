// The decoded git objects: Blob, Tree, Commit and Tag, each a DAG node
// whose links are the objects it names (a commit its tree and parents, a
// tag its object, a tree its entries). Git objects are addressed by the
// version-1 CID of codec git-raw over the SHA-1 multihash of the object.
//
// Nodes are immutable once built and safe for concurrent use.
#ifndef NOLT_GITNODE_OBJECTS_H_
#define NOLT_GITNODE_OBJECTS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "blockkeys/cid.h"
#include "format/node.h"
#include "gitnode/person_info.h"

namespace nolt::gitnode {

// The git CID of a 20-byte SHA-1 found inside an object; the length is not
// checked.
Cid HashToCid(std::string_view sha);
// The git CID of an object's bytes (their SHA-1).
Cid ObjectCid(std::string_view raw);

// What every git node keeps: its bytes and its CID.
class GitNode : public Node {
 public:
  const std::string& RawData() const override { return raw_; }
  const nolt::Cid& Cid() const override { return cid_; }

  void SetRaw(std::string raw, nolt::Cid cid) {
    raw_ = std::move(raw);
    cid_ = std::move(cid);
  }

 private:
  std::string raw_;
  nolt::Cid cid_;
};

class Blob final : public GitNode {
 public:
  std::string data;  // the content after the header

  std::vector<Link> Links() const override { return {}; }
};

struct TreeEntry {
  std::string name;
  std::string mode;
  nolt::Cid hash;
};

class Tree final : public GitNode {
 public:
  std::map<std::string, TreeEntry> entries;
  int64_t size = 0;                 // from the header
  std::vector<std::string> order;   // entry names in input order

  // One link per distinct name, in input order of first appearance, to the
  // hash of the name's last entry.
  std::vector<Link> Links() const override;
};

struct MergeTag {
  nolt::Cid object;
  std::string type;
  std::string tag;
  PersonInfo tagger;
  std::string text;
};

struct GpgSig {
  std::string text;
};

class Commit final : public GitNode {
 public:
  std::string data_size;  // size text from the header, unchecked
  nolt::Cid git_tree;
  std::vector<nolt::Cid> parents;
  std::string message;
  PersonInfo author;
  PersonInfo committer;
  std::string encoding;
  GpgSig sig;
  std::vector<MergeTag> merge_tags;
  std::vector<std::string> other;  // header lines not recognised

  // The tree, then the parents in order. The objects of merge tags are not
  // links.
  std::vector<Link> Links() const override;
};

class Tag final : public GitNode {
 public:
  nolt::Cid object;
  std::string type;
  std::string tag_name;  // the "tag" header
  PersonInfo tagger;
  std::string message;
  std::string data_size;  // size text from the header, unchecked

  std::vector<Link> Links() const override;
};

}  // namespace nolt::gitnode

#endif  // NOLT_GITNODE_OBJECTS_H_
