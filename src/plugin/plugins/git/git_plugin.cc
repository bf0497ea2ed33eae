/*
 * Connects the git object parser to the block decoder registry and to the input parser table. Both
 * input parsers take the same path: CheckHash first, then a reader over the input, raw or
 * inflating, then ParseFrom, which yields a single node.
 */
#include "plugin/plugins/git/git_plugin.h"

#include "base/format.h"
#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "format/block_decoder.h"
#include "gitnode/parse.h"
#include "gitnode/reader.h"
#include "plugin/plugins/git/zlib_reader.h"

namespace nolt::plugin {

namespace {

// Here -1 means unset, and the two values are checked independently: type -1 with length 20
// passes, length 32 fails whatever the type. The values are only checked, not passed on to the
// parser.
Error CheckHash(int64_t mh_type, int mh_len) {
  if (mh_type != -1 && mh_type != static_cast<int64_t>(multihash::kSha1)) {
    return Errorf("unsupported mhType %d", mh_type);
  }
  if (mh_len != -1 && mh_len != 20) return Errorf("invalid mhLen %d", mh_len);
  return Error();
}

// Replaces whatever `nodes` held with the one parsed node; on a parse error `nodes` is left
// untouched.
Error ParseFrom(gitnode::Reader& in, std::vector<std::shared_ptr<const Node>>* nodes) {
  NodePtr node;
  if (Error err = gitnode::ParseObject(in, &node)) return err;
  nodes->assign(1, std::move(node));
  return Error();
}

}  // namespace

Error GitPlugin::Init(const Environment&) { return Error(); }

Error GitPlugin::RegisterBlockDecoders(BlockDecoder& decoders) {
  decoders.Register(cid::kGitRaw, gitnode::DecodeBlock);
  return Error();
}

Error GitPlugin::RegisterInputEncParsers(InputEncParsers& parsers) {
  parsers["raw"]["git"] = ParseRawGit;
  parsers["zlib"]["git"] = ParseZlibGit;
  return Error();
}

Error ParseRawGit(std::string_view input, int64_t mh_type, int mh_len,
                  std::vector<std::shared_ptr<const Node>>* nodes) {
  if (Error err = CheckHash(mh_type, mh_len)) return err;
  gitnode::BytesReader in(input);
  return ParseFrom(in, nodes);
}

Error ParseZlibGit(std::string_view input, int64_t mh_type, int mh_len,
                   std::vector<std::shared_ptr<const Node>>* nodes) {
  if (Error err = CheckHash(mh_type, mh_len)) return err;
  ZlibReader in(input);
  return ParseFrom(in, nodes);
}

}  // namespace nolt::plugin
