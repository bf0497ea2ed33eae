// Through the tool: git objects stored in a version-12 repository and
// pinned recursively get their version-1 CID keys back from a reverse run;
// with the git codec plug-in disabled the walk reports the commit that it
// cannot decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "blockkeys/block_key.h"
#include "blockkeys/multibase.h"
#include "datastore/datastore.h"
#include "git_repo.h"
#include "gitnode/objects.h"
#include "pinner/dspinner/pin_record.h"
#include "format/block_decoder.h"
#include "plugin/loader/loader.h"
#include "plugin/plugins/builtin.h"
#include "repo/fsrepo/open_datastore.h"

namespace nolt::gitnode {
namespace {

using testing::CidOfHex;
using testing::GitRepo;

const std::string kTool = NOLT_BINARY;
const std::string kMkRepo = std::string(NOLT_BUILD_DIR) + "/nolt-mkrepo";

struct Outcome {
  int status = 0;
  std::string out;
};

class EndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kMkRepo)) return;
    // The datastore types come from the plug-ins, injected once per process.
    std::unique_ptr<loader::PluginLoader> pl;
    ASSERT_TRUE(loader::NewPluginLoader("/nonexistent", plugin::BuiltinPlugins(),
                                        &DefaultBlockDecoder(), &pl)
                    .ok());
    ASSERT_TRUE(pl->Initialize().ok());
    ASSERT_TRUE(pl->Inject().ok());
    injected_ = true;
  }

  void SetUp() override {
    if (!injected_) GTEST_SKIP() << "the sample repository program is not built";
    repo_dir_ = git_.dir() + "/../nolt-repo";
    // A version-11 repository of the usual layout, moved to version 12.
    Outcome mk = Run(kMkRepo + " -dir " + repo_dir_ + " -blocks 20 -filestore 0");
    ASSERT_EQ(mk.status, 0) << mk.out;
    Outcome fwd = Run(kTool + " -path " + repo_dir_);
    ASSERT_EQ(fwd.status, 0) << fwd.out;

    // A small history: root commit, a second commit, a merge.
    git_.WriteFile("a", "a\n");
    git_.WriteFile("dir/b", "b\n");
    git_.Git("add -A");
    git_.Git("commit -q -m one");
    git_.Git("checkout -q -b side");
    git_.WriteFile("dir/c", "c\n");
    git_.Git("add -A");
    git_.Git("commit -q -m side");
    git_.Git("checkout -q -");
    git_.WriteFile("d", "d\n");
    git_.Git("add -A");
    git_.Git("commit -q -m two");
    git_.Git("merge -q --no-ff -m merge side");
    head_ = git_.Git("rev-parse HEAD");
    std::istringstream objs(git_.Git("rev-list --objects HEAD"));
    for (std::string line; std::getline(objs, line);) objects_.push_back(line.substr(0, 40));

    // Store the objects as a version-12 node does, under their multihash
    // keys, and pin the merge commit recursively.
    std::shared_ptr<Batching> ds;
    ASSERT_TRUE(fsrepo::OpenDatastore(repo_dir_, &ds).ok());
    for (const std::string& hex : objects_) {
      const Cid c = CidOfHex(hex);
      ASSERT_TRUE(ds->Put(NewKey("/blocks").Child(MultihashToDsKey(c.HashView())),
                          git_.RawObject(hex))
                      .ok());
    }
    dspinner::Pin p;
    p.cid = CidOfHex(head_);
    p.mode = pin::Mode::kRecursive;
    const std::string id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(ds->Put(RawKey("/pins/pin/" + id), dspinner::EncodePin(p)).ok());
    ASSERT_TRUE(ds->Put(RawKey("/pins/index/cidRindex/" +
                               multibase::Encode(multibase::Encoding::kBase64URL,
                                                 p.cid.KeyString()) +
                               "/" + multibase::Encode(multibase::Encoding::kBase64URL, "/" + id)),
                        "")
                    .ok());
    ASSERT_TRUE(ds->Close().ok());
  }

  Outcome Run(const std::string& cmd) {
    int status = 0;
    Outcome o;
    o.out = git_.Sh(cmd + " 2>&1", &status);
    o.status = status;
    return o;
  }

  // How many of the git objects have their version-1 CID key.
  size_t V11KeysPresent() {
    std::shared_ptr<Batching> ds;
    EXPECT_TRUE(fsrepo::OpenDatastore(repo_dir_, &ds).ok());
    if (!ds) return 0;
    size_t n = 0;
    for (const std::string& hex : objects_) {
      bool has = false;
      EXPECT_TRUE(ds->Has(NewKey("/blocks").Child(CidToDsKey(CidOfHex(hex))), &has).ok());
      n += has ? 1 : 0;
    }
    EXPECT_TRUE(ds->Close().ok());
    return n;
  }

  void DisableGitPlugin() {
    const std::string path = repo_dir_ + "/config";
    std::ifstream in(path);
    nlohmann::json cfg = nlohmann::json::parse(in);
    cfg["Plugins"]["Plugins"]["weft-git"]["Disabled"] = true;
    std::ofstream(path, std::ios::trunc) << cfg.dump(2);
  }

  static bool injected_;
  GitRepo git_;
  std::string repo_dir_;
  std::string head_;
  std::vector<std::string> objects_;
};

bool EndToEndTest::injected_ = false;

TEST_F(EndToEndTest, ReverseRunRestoresTheKeysOfAPinnedCommit) {
  ASSERT_GE(objects_.size(), 10u);
  EXPECT_EQ(V11KeysPresent(), 0u);
  Outcome rev = Run(kTool + " -revert -path " + repo_dir_);
  ASSERT_EQ(rev.status, 0) << rev.out;
  EXPECT_EQ(rev.out.find("ERROR"), std::string::npos) << rev.out;
  EXPECT_EQ(V11KeysPresent(), objects_.size()) << rev.out;
}

TEST_F(EndToEndTest, DisabledPluginReportsTheUndecodableCommit) {
  DisableGitPlugin();
  Outcome rev = Run(kTool + " -revert -path " + repo_dir_);
  const std::string want = "could not retrieve links for " + CidOfHex(head_).String() +
                           ": unrecognized object type: 120";
  EXPECT_NE(rev.out.find(want), std::string::npos) << rev.out;
  // The walk goes past the commit it cannot decode: the commit itself gets
  // its old key back, and nothing below it can be reached.
  EXPECT_EQ(V11KeysPresent(), 1u) << rev.out;
}

}  // namespace
}  // namespace nolt::gitnode
