/*
 * Checks how the git plug-in identifies itself, what it adds to a block decoder and to the input
 * parser table, and what its raw and zlib parsers make of good and broken objects. Most inputs
 * derive from one tiny hand-built blob. The last test instead parses files written by the git
 * program and compares the resulting CIDs with git's own hashes.
 */
#include "plugin/plugins/git/git_plugin.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "format/block.h"
#include "format/block_decoder.h"
#include "git_repo.h"
#include "gitnode/objects.h"
#include "plugin/plugins/builtin.h"

namespace nolt::plugin {
namespace {

// A git object is its type, a space, the content length in decimal, a NUL byte and the content.
// The NUL is added separately because a string built from a plain literal would end there.
const std::string kBlob = std::string("blob 3") + std::string(1, '\0') + "abc";

std::string Deflate(const std::string& data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &len,
                     reinterpret_cast<const Bytef*>(data.data()), data.size()),
            Z_OK);
  // compress has set len to the size actually used; without this cut, the spare bytes up to
  // compressBound would trail the stream.
  out.resize(len);
  return out;
}

TEST(GitPluginTest, Identity) {
  GitPlugin pl;
  EXPECT_EQ(pl.Name(), "weft-git");
  EXPECT_EQ(pl.Version(), "0.0.1");
  EXPECT_TRUE(pl.Init(Environment{}).ok());
  // The git codec is the first built-in plug-in.
  const auto preload = BuiltinPlugins();
  ASSERT_FALSE(preload.empty());
  EXPECT_EQ(preload[0]->Name(), "weft-git");
  EXPECT_NE(dynamic_cast<PluginWEFT*>(preload[0].get()), nullptr);
}

// The same block fails and then decodes with the same decoder, so it is the registration that
// makes codec 120 (0x78) known.
TEST(GitPluginTest, GitRawDecodesOnlyAfterInjection) {
  BlockDecoder decoders;
  const BlockPtr block = NewBlockWithCid(kBlob, gitnode::ObjectCid(kBlob));
  NodePtr node;
  EXPECT_EQ(decoders.Decode(block, &node).message(), "unrecognized object type: 120");
  GitPlugin pl;
  ASSERT_TRUE(pl.RegisterBlockDecoders(decoders).ok());
  ASSERT_TRUE(decoders.Decode(block, &node).ok());
  auto blob = std::dynamic_pointer_cast<const gitnode::Blob>(node);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->data, "abc");
  EXPECT_EQ(node->Cid(), block->Cid());
}

TEST(GitPluginTest, InputParserTable) {
  InputEncParsers table;
  bool other_called = false;
  // Placed in the inner map beforehand to show that registration adds "git" beside it, and that
  // parsing as "git" does not call it.
  table["raw"]["other"] = [&](std::string_view, int64_t, int,
                              std::vector<std::shared_ptr<const Node>>*) {
    other_called = true;
    return Error();
  };
  GitPlugin pl;
  ASSERT_TRUE(pl.RegisterInputEncParsers(table).ok());
  ASSERT_TRUE(table["raw"].contains("git"));
  ASSERT_TRUE(table["zlib"].contains("git"));
  ASSERT_TRUE(table["raw"].contains("other"));  // existing formats stay

  std::vector<std::shared_ptr<const Node>> nodes;
  ASSERT_TRUE(table["raw"]["git"](kBlob, -1, -1, &nodes).ok());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->Cid(), gitnode::ObjectCid(kBlob));
  EXPECT_EQ(nodes[0]->RawData(), kBlob);
  nodes.clear();
  ASSERT_TRUE(table["zlib"]["git"](Deflate(kBlob), -1, -1, &nodes).ok());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->Cid(), gitnode::ObjectCid(kBlob));
  EXPECT_FALSE(other_called);
}

// An mh_type or mh_len of -1 selects the default, SHA-1 with 20 bytes, which 0x11 and 20 state
// outright. Types are printed in decimal, so 0x12 shows as 18. The "not zlib" input starts with
// 'b' (0x62), whose low four bits are 2 where a zlib header needs 8.
TEST(GitPluginTest, ParserErrors) {
  const std::string z = Deflate(kBlob);
  struct Case {
    std::string name;
    bool zlib;
    std::string input;
    int64_t mh_type;
    int mh_len;
    std::string err;
  };
  const Case cases[] = {
      {"defaults", false, kBlob, -1, -1, ""},
      {"sha1 of 20 bytes", false, kBlob, 0x11, 20, ""},
      {"sha2-256", false, kBlob, 0x12, -1, "unsupported mhType 18"},
      {"sha1 of 32 bytes", false, kBlob, 0x11, 32, "invalid mhLen 32"},
      {"zlib sha2-256", true, z, 0x12, 20, "unsupported mhType 18"},
      {"zlib bad length", true, z, -1, 10, "invalid mhLen 10"},
      {"raw bad object", false, "note 0" + std::string(1, '\0'), -1, -1,
       "unrecognized object type: note"},
      {"zlib cut short", true, z.substr(0, z.size() / 2), -1, -1, "unexpected EOF"},
      {"zlib cut after the header", true, z.substr(0, 2), -1, -1, "unexpected EOF"},
      {"not zlib", true, kBlob, -1, -1, "zlib: incorrect header check"},
      {"empty zlib input", true, "", -1, -1, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<const Node>> nodes;
    Error err = c.zlib ? ParseZlibGit(c.input, c.mh_type, c.mh_len, &nodes)
                       : ParseRawGit(c.input, c.mh_type, c.mh_len, &nodes);
    EXPECT_EQ(err.message(), c.err) << c.name;
    // A failed parse must leave no node behind.
    EXPECT_EQ(nodes.size(), c.err.empty() ? 1u : 0u) << c.name;
  }
}

TEST(GitPluginTest, LooseObjectFilesOfRealGit) {
  gitnode::testing::GitRepo repo;
  repo.WriteFile("f", std::string(10000, 'x') + "\n");
  repo.Git("add f");
  repo.Git("commit -q -m 'one file'");
  // One revision for each kind of object made here: the commit, its tree and the file's blob.
  for (const std::string rev : {"HEAD", "HEAD^{tree}", "HEAD:f"}) {
    const std::string hex = repo.Git("rev-parse " + rev);
    const std::string file = repo.LooseFile(hex);
    ASSERT_FALSE(file.empty()) << rev;
    std::vector<std::shared_ptr<const Node>> nodes;
    Error err = ParseZlibGit(file, -1, -1, &nodes);
    ASSERT_TRUE(err.ok()) << rev << ": " << err.message();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->Cid(), gitnode::testing::CidOfHex(hex)) << rev;
    EXPECT_EQ(nodes[0]->RawData(), repo.RawObject(hex)) << rev;
  }
}

}  // namespace
}  // namespace nolt::plugin
