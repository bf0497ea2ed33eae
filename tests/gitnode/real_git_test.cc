// Objects written by the real git command decode with the links that git
// itself reports for them.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "format/block.h"
#include "git_repo.h"
#include "gitnode/objects.h"
#include "gitnode/parse.h"

namespace nolt::gitnode {
namespace {

using testing::CidOfHex;
using testing::GitRepo;

// Empty lines are dropped, so empty command output gives an empty list.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One repository is built for the whole suite and shared by its tests, which must only read it: a
// commit or tag added in one would change what the others find. A test takes an object name, turns
// it into a node with Decode, and compares LinkCids of that node with GitLinks, which asks git for
// the same links.
class RealGitTest : public ::testing::Test {
 protected:
  // The order matters because each tag and commit builds on HEAD as it is at that moment. v1
  // points at the root commit since it is made before the second one, and "third" is committed
  // after leaving `side`, so the two branches diverge and need a true merge.
  static void SetUpTestSuite() {
    repo_ = new GitRepo();
    GitRepo& r = *repo_;
    r.WriteFile("a.txt", "hello\n");
    r.WriteFile("empty", "");
    // The explicit length of 7 is needed because the first byte is zero, which would otherwise end
    // the string at once.
    r.WriteFile("bin", std::string("\0\x01\x02\xff\n\r\n", 7));
    for (int i = 0; i < 200; i++) {
      r.WriteFile("many/file " + std::to_string(i), "content " + std::to_string(i) + "\n");
    }
    r.WriteFile("many/sub/deep", "deep\n");
    r.Git("add -A");
    r.Git("commit -q -m root");
    root_ = r.Git("rev-parse HEAD");
    r.Git("tag -a v1 -m 'first release'");
    r.Git("-c advice.nestedTag=false tag -a v1-again -m 'a tag of a tag' v1");
    r.WriteFile("a.txt", "hello again\n");
    // Git joins two -m texts with an empty line between them, and CommitsByParentCount expects
    // exactly that message.
    r.Git("commit -q -am second -m 'with a body'");
    second_ = r.Git("rev-parse HEAD");
    r.Git("checkout -q -b side");
    r.WriteFile("side.txt", "side\n");
    r.Git("add side.txt");
    r.Git("commit -q -m side");
    // "-" means the branch checked out before, so the name git gives its first branch does not
    // matter.
    r.Git("checkout -q -");
    r.WriteFile("b.txt", "b\n");
    r.Git("add b.txt");
    r.Git("commit -q -m third");
    r.Git("merge -q --no-ff -m 'merge side' side");
    merge_ = r.Git("rev-parse HEAD");

    if (r.MakeSigningKey()) {
      // Nothing has changed since the merge, so git would refuse this commit without
      // --allow-empty.
      r.Git("commit -q -S --allow-empty -m 'signed commit'");
      signed_ = r.Git("rev-parse HEAD");
      // Merging a signed tag records it in the merge commit.
      r.Git("checkout -q -b side2 side");
      r.WriteFile("side2.txt", "side2\n");
      r.Git("add side2.txt");
      r.Git("commit -q -m side2");
      r.Git("tag -s v2 -m 'signed release'");
      r.Git("checkout -q -");
      r.Git("merge -q --no-ff -m 'merge tag v2' v2");
    } else {
      // Without a key, git still writes a merge commit carrying a merge tag
      // when given its text.
      r.Git("checkout -q -b side2 side");
      r.WriteFile("side2.txt", "side2\n");
      r.Git("add side2.txt");
      r.Git("commit -q -m side2");
      r.Git("tag -a v2 -m 'release'");
      r.Git("checkout -q -");
      const std::string head = r.Git("rev-parse HEAD");
      const std::string tag = r.Git("cat-file tag v2");
      // Read after the checkout, so HEAD is the main branch again and becomes the first parent.
      // "v2^{}" follows the tag to its commit. The tree is simply HEAD's own, as the test needs a
      // valid tree and not a merged one.
      std::string body = "tree " + r.Git("rev-parse HEAD^{tree}") + "\nparent " + head +
                         "\nparent " + r.Git("rev-parse v2^{}") +
                         "\nauthor Test User <test@example.org> 1700000000 +0100"
                         "\ncommitter Test User <test@example.org> 1700000000 +0100"
                         "\nmergetag ";
      for (char c : tag.substr(0, tag.size() - 1)) {
        body.push_back(c);
        // A header value that runs over several lines marks each further line with a leading
        // space, so "object ...\ntype commit" turns into "object ...\n type commit".
        if (c == '\n') body.push_back(' ');
      }
      body += "\n\nmerge tag v2\n";
      // Placed beside the work tree, the file stays out of the repository's status but is still
      // removed with the temporary directory.
      r.WriteFile("../mergetag.txt", body);
      const std::string m = r.Git("hash-object -t commit -w ../mergetag.txt");
      // hash-object only stores the commit. This moves the current branch to it, so that HEAD
      // names it below as it does after a real merge.
      r.Git("update-ref HEAD " + m);
    }
    mergetag_ = r.Git("rev-parse HEAD");
  }

  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }

  static NodePtr Decode(const std::string& hex) {
    // The raw bytes are rebuilt from cat-file output, so their hash is checked against git's name
    // first. That separates a mistake in the rebuilding from one in the decoder. On a decoding
    // error the node may be null, which callers must check.
    const std::string raw = repo_->RawObject(hex);
    EXPECT_EQ(ObjectCid(raw), CidOfHex(hex)) << "raw object of " << hex;
    NodePtr node;
    Error err = DecodeBlock(NewBlockWithCid(raw, CidOfHex(hex)), &node);
    EXPECT_TRUE(err.ok()) << hex << ": " << err.message();
    return node;
  }

  // The links git gives for an object, in the order of the decoded node.
  static std::vector<Cid> GitLinks(const std::string& hex, const std::string& type) {
    std::vector<Cid> out;
    if (type == "tree") {
      for (const std::string& l : Lines(repo_->Git("ls-tree " + hex))) {
        // "<mode> <type> <hash>\t<name>"
        const size_t sp = l.find(' ', l.find(' ') + 1);
        // The second space ends the type: in "100644 blob <hash>" it is at index 11, so the 40
        // hash digits start at 12. Names are never looked at, so spaces in "many/file 0" do no
        // harm.
        out.push_back(CidOfHex(l.substr(sp + 1, 40)));
      }
    } else if (type == "commit") {
      out.push_back(CidOfHex(repo_->Git("rev-parse " + hex + "^{tree}")));
      // Prints one line with the commit followed by its parents. A root commit prints only itself,
      // which leaves the tree as its single link.
      std::vector<std::string> ids = Lines(repo_->Git("rev-list --parents -n 1 " + hex));
      std::istringstream in(ids.at(0));
      std::string id;
      in >> id;  // the commit itself
      while (in >> id) out.push_back(CidOfHex(id));
    } else if (type == "tag") {
      // Picks the hash out of the tag's "object " line. No line of a tag message in this
      // repository may start with that word, or it would be picked too.
      out.push_back(CidOfHex(repo_->Git("cat-file tag " + hex + " | sed -n 's/^object //p'")));
    }
    return out;
  }

  static std::vector<Cid> LinkCids(const NodePtr& n) {
    std::vector<Cid> out;
    if (!n) return out;
    for (const Link& l : n->Links()) out.push_back(l.cid);
    return out;
  }

  // Static because SetUpTestSuite runs once, while gtest makes a new fixture object for each test.
  // signed_ stays empty when no signing key could be made.
  static GitRepo* repo_;
  static std::string root_, second_, merge_, signed_, mergetag_;
};

GitRepo* RealGitTest::repo_ = nullptr;
std::string RealGitTest::root_, RealGitTest::second_, RealGitTest::merge_,
    RealGitTest::signed_, RealGitTest::mergetag_;

TEST_F(RealGitTest, EveryObjectDecodesWithGitsLinks) {
  // Lists the whole object store, not just what a branch reaches, so objects are covered without
  // being named here.
  const std::vector<std::string> objects = Lines(
      repo_->Git("cat-file --batch-all-objects --batch-check='%(objectname) %(objecttype)'"));
  int counts[4] = {0, 0, 0, 0};
  for (const std::string& line : objects) {
    // The format puts 40 hash digits first, then one space at index 40, so the type starts at 41.
    const std::string hex = line.substr(0, 40);
    const std::string type = line.substr(41);
    NodePtr node = Decode(hex);
    ASSERT_TRUE(node) << hex;
    EXPECT_EQ(LinkCids(node), GitLinks(hex, type)) << type << " " << hex;
    bool kind_ok = false;
    // The comma joins the count and the type check into one statement, so both depend on the `if`.
    if (type == "blob") counts[0]++, kind_ok = std::dynamic_pointer_cast<const Blob>(node) != nullptr;
    if (type == "tree") counts[1]++, kind_ok = std::dynamic_pointer_cast<const Tree>(node) != nullptr;
    if (type == "commit") counts[2]++, kind_ok = std::dynamic_pointer_cast<const Commit>(node) != nullptr;
    if (type == "tag") counts[3]++, kind_ok = std::dynamic_pointer_cast<const Tag>(node) != nullptr;
    EXPECT_TRUE(kind_ok) << type << " " << hex;
  }
  // Lower bounds that hold with or without a signing key. They guard against an empty or short
  // listing, which would let the loop pass without testing much. The 200 numbered files have
  // distinct contents, so each is a blob of its own, and the tags are v1, v1-again and v2.
  EXPECT_GE(counts[0], 200);
  EXPECT_GE(counts[1], 3);
  EXPECT_GE(counts[2], 6);
  EXPECT_GE(counts[3], 3);
}

TEST_F(RealGitTest, CommitsByParentCount) {
  struct Case {
    std::string name;
    std::string hex;
    size_t parents;
  };
  const Case cases[] = {{"root", root_, 0}, {"second", second_, 1}, {"merge", merge_, 2}};
  for (const Case& c : cases) {
    NodePtr node = Decode(c.hex);
    auto commit = std::dynamic_pointer_cast<const Commit>(node);
    ASSERT_TRUE(commit) << c.name;
    EXPECT_EQ(commit->parents.size(), c.parents) << c.name;
    EXPECT_EQ(LinkCids(node), GitLinks(c.hex, "commit")) << c.name;
    // Exact times can be expected because GitRepo::Sh fixes both dates for the git commands it
    // runs.
    EXPECT_EQ(commit->author, (PersonInfo{"Test User", "test@example.org", "1700000000", "+0100"}));
    EXPECT_EQ(commit->committer, commit->author);
  }
  auto second = std::dynamic_pointer_cast<const Commit>(Decode(second_));
  EXPECT_EQ(second->message, "second\n\nwith a body\n");
}

TEST_F(RealGitTest, AnnotatedTags) {
  // For an annotated tag, rev-parse gives the tag object itself, not the commit it points at.
  auto tag = std::dynamic_pointer_cast<const Tag>(Decode(repo_->Git("rev-parse v1")));
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->object, CidOfHex(root_));
  EXPECT_EQ(tag->type, "commit");
  EXPECT_EQ(tag->tag_name, "v1");
  EXPECT_EQ(tag->tagger.email, "test@example.org");
  EXPECT_EQ(tag->message, "first release\n");
  // A tag of a tag links to the inner tag.
  auto outer = std::dynamic_pointer_cast<const Tag>(Decode(repo_->Git("rev-parse v1-again")));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->type, "tag");
  EXPECT_EQ(LinkCids(outer), std::vector<Cid>{CidOfHex(repo_->Git("rev-parse v1"))});
}

TEST_F(RealGitTest, MergeCommitWithMergeTag) {
  NodePtr node = Decode(mergetag_);
  auto commit = std::dynamic_pointer_cast<const Commit>(node);
  ASSERT_TRUE(commit);
  ASSERT_EQ(commit->merge_tags.size(), 1u);
  const MergeTag& t = commit->merge_tags[0];
  EXPECT_EQ(t.object, CidOfHex(repo_->Git("rev-parse v2^{}")));
  EXPECT_EQ(t.type, "commit");
  EXPECT_EQ(t.tag, "v2");
  EXPECT_EQ(t.tagger.name, "Test User");
  // The text depends on whether v2 was signed, so it is only required to be present.
  EXPECT_FALSE(t.text.empty());
  // Links: the tree and both parents, never the merge tag's object itself.
  EXPECT_EQ(LinkCids(node), GitLinks(mergetag_, "commit"));
  EXPECT_EQ(commit->parents.size(), 2u);
  EXPECT_TRUE(commit->message.starts_with("merge tag v2")) << commit->message;
}

TEST_F(RealGitTest, SignedCommit) {
  // Must come before Decode, since signed_ is empty without a key.
  if (!repo_->can_sign()) GTEST_SKIP() << "gpg could not make a signing key";
  NodePtr node = Decode(signed_);
  auto commit = std::dynamic_pointer_cast<const Commit>(node);
  ASSERT_TRUE(commit);
  EXPECT_FALSE(commit->sig.text.empty());
  EXPECT_EQ(commit->sig.text.find("END PGP SIGNATURE"), std::string::npos);
  EXPECT_EQ(commit->message, "signed commit\n");
  EXPECT_EQ(LinkCids(node), GitLinks(signed_, "commit"));
}

}  // namespace
}  // namespace nolt::gitnode
