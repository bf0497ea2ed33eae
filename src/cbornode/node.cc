#include "cbornode/node.h"

#include "base/format.h"

#include "blockkeys/cid.h"
#include "cbornode/cbor_reader.h"

namespace nolt::cbornode {

const Error ErrEmptyLink = Error::New("link value was empty");
const Error ErrInvalidMultibase = Error::New("invalid multibase on WEFT link");
const Error ErrInvalidLink = Error::New("link value should have been bytes");

namespace {

using Kind = Token::Kind;

// A tag-42 payload: 0x00 (raw binary multibase) and a CID's binary form.
Error LinkFromToken(const Token& t, Link* link) {
  if (t.kind != Kind::kBytes) return ErrInvalidLink;
  if (t.str.empty()) return ErrEmptyLink;
  if (t.str[0] != 0) return ErrInvalidMultibase;
  if (cid::Cast(std::string_view(t.str).substr(1), &link->cid)) return ErrInvalidLink;
  return Error();
}

}  // namespace

Error ReadLinks(std::string_view data, std::vector<Link>* links) {
  std::vector<Token> tokens;
  if (Error err = ReadCbor(data, &tokens)) return err;
  links->clear();
  // Tokens are in pre-order, so their order is that of a depth-first walk
  // (arrays in index order, maps in stored order). Keys are text strings,
  // so every tag is in a value.
  for (size_t i = 0; i < tokens.size(); i++) {
    if (tokens[i].kind != Kind::kTag) continue;
    Link link;
    if (Error err = LinkFromToken(tokens[i + 1], &link)) return err;
    links->push_back(std::move(link));
  }
  return Error();
}

Error DecodeBlock(const BlockPtr& block, NodePtr* node) {
  std::vector<Link> links;
  if (Error err = ReadLinks(block->RawData(), &links)) {
    if (Is(err, ErrTooManyItems)) return Errorf("dag-cbor node %s: %w", block->Cid(), err);
    return err;
  }
  *node = std::make_shared<const Node>(block, std::move(links));
  return Error();
}

}  // namespace nolt::cbornode
