/*
 * Feeds hand-built bytes to the git object parser and checks the decoded fields, the links with
 * their order, and the exact error texts. Small helpers supply recognisable hashes and the object
 * header, so a case spells out only the bytes it is about. ParseObjectBytes takes a whole object,
 * DecodeBlock also checks the CID against what the format allows, and ParseObject reads from a
 * stream that may never end. Two tests capture standard output, because the parser prints some
 * lines it cannot use.
 */
#include "gitnode/parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "blockkeys/multihash.h"
#include "blockkeys/radix.h"
#include "format/block.h"
#include "gitnode/objects.h"
#include "gitnode/person_info.h"

namespace nolt::gitnode {
namespace {

// Twenty equal bytes have the length of a SHA-1 digest without being the digest of anything.
// Sha('a') is the byte 0x61 twenty times and HexSha('a') is "61" twenty times, so a mixed-up hash
// is easy to spot in a failure.
std::string Sha(char c) { return std::string(20, c); }
std::string HexSha(char c) { return Base16Encode(Sha(c)); }

// A loose object: header and body.
std::string Object(std::string_view type, std::string_view body) {
  // The zero byte is added as a one-character string, since a "\0" literal would be read as an
  // empty C string and vanish. Object("blob", "abc") gives "blob 3", the zero byte, then "abc".
  return std::string(type) + " " + std::to_string(body.size()) + std::string(1, '\0') +
         std::string(body);
}

// Keeps the order of Links(), so comparing the result with a list checks the order as well as the
// set.
std::vector<Cid> LinkCids(const NodePtr& n) {
  std::vector<Cid> out;
  for (const Link& l : n->Links()) out.push_back(l.cid);
  return out;
}

TEST(GitParseTest, Errors) {
  struct Case {
    std::string name;
    std::string data;
    std::string err;
  };
  // A tree entry up to its zero byte, 9 bytes long. The case that uses it adds 10 of the 20 hash
  // bytes, so the declared size of 19 is right and only the entry is cut.
  const std::string tree_entry = "100644 a" + std::string(1, '\0');
  // Cases about the header write it by hand, while the others use Object() so that the size is
  // right and the error must come from the body. Offsets in the base16 errors count within the
  // hash text: in "12g4" the bad character is at 2.
  const Case cases[] = {
      {"empty input", "", "EOF"},
      {"no space after the type", "blob", "EOF"},
      {"no zero byte after the size", "blob 5", "EOF"},
      {"unknown type", "note 3" + std::string(1, '\0') + "abc", "unrecognized object type: note"},
      {"type without space is the whole word", "commitx 0" + std::string(1, '\0'),
       "unrecognized object type: commitx"},
      {"blob shorter than its size", "blob 5" + std::string(1, '\0') + "abcd",
       "blob size was not accurate"},
      {"blob longer than its size", "blob 3" + std::string(1, '\0') + "abcd",
       "blob size was not accurate"},
      {"blob size not a number", "blob x" + std::string(1, '\0'),
       "parsing \"x\": invalid syntax"},
      {"tree size not a number", "tree " + std::string(1, '\0'), "parsing \"\": invalid syntax"},
      {"tree ends inside a hash", Object("tree", tree_entry + Sha('x').substr(0, 10)),
       "unexpected EOF"},
      {"commit with a bad tree hash", Object("commit", "tree 12g4\n"),
       "invalid base16 character \"g\" at input byte 2"},
      {"commit with an odd parent hash", Object("commit", "parent abc\n"),
       "odd length base16 text"},
      {"signature with a bad first line",
       Object("commit", "gpgsig -----BEGIN PGP SIGNATURE-----\n iQ\n"),
       "expected first line of sig to be a single space or version"},
      {"signature without its end line",
       Object("commit", "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQ\n"), "EOF"},
      {"signature cut before its first line", Object("commit", "gpgsig x"), "EOF"},
      {"merge tag cut inside its text",
       Object("commit", "mergetag object " + HexSha('a') + "\n type commit\n \n text\n"), "EOF"},
      {"person info without an e-mail",
       Object("commit", "author Jo Doe 1700000000 +0100\n"),
       "invalid personInfo: author Jo Doe 1700000000 +0100\n"},
      {"tag with a bad object hash", Object("tag", "object zz\n"),
       "invalid base16 character \"z\" at input byte 0"},
  };
  for (const Case& c : cases) {
    NodePtr node;
    // Messages are compared in full, so rewording an error in the parser means changing this table
    // too.
    EXPECT_EQ(ParseObjectBytes(c.data, &node).message(), c.err) << c.name;
  }
}

TEST(GitParseTest, Blob) {
  NodePtr node;
  const std::string data = Object("blob", "hello\n");
  ASSERT_TRUE(ParseObjectBytes(data, &node).ok());
  // The cast yields null for any other node type, so the ASSERT below also proves which class the
  // parser chose.
  auto blob = std::dynamic_pointer_cast<const Blob>(node);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->data, "hello\n");
  EXPECT_TRUE(blob->Links().empty());
  EXPECT_EQ(blob->RawData(), data);
  // The CID covers the header as well as the body, which is why it is computed from `data` and not
  // from "hello\n".
  EXPECT_EQ(blob->Cid(), ObjectCid(data));
  // Empty blob.
  ASSERT_TRUE(ParseObjectBytes(Object("blob", ""), &node).ok());
}

// A tree cut inside a mode, inside a name or right after the name's zero byte ends without an
// error and keeps the entries before the cut. A cut inside the hash is an error instead, as the
// Errors test shows.
TEST(GitParseTest, TreeEntriesAndEnds) {
  const std::string z(1, '\0');
  const std::string a = "100644 a" + z + Sha('a');
  const std::string b = "40000 b" + z + Sha('b');
  struct Case {
    std::string name;
    std::string body;
    std::vector<Cid> links;
  };
  const Case cases[] = {
      {"no entries", "", {}},
      {"two entries", a + b, {HashToCid(Sha('a')), HashToCid(Sha('b'))}},
      {"ends inside a mode", a + "1006", {HashToCid(Sha('a'))}},
      {"ends inside a name", a + "100644 na", {HashToCid(Sha('a'))}},
      {"ends after a name", a + "100644 name" + z, {HashToCid(Sha('a'))}},
      // The later entry of a name wins; the name links once.
      {"same name twice", a + b + "100755 a" + z + Sha('c'),
       {HashToCid(Sha('c')), HashToCid(Sha('b'))}},
  };
  for (const Case& c : cases) {
    NodePtr node;
    ASSERT_TRUE(ParseObjectBytes(Object("tree", c.body), &node).ok()) << c.name;
    EXPECT_EQ(LinkCids(node), c.links) << c.name;
  }
  NodePtr node;
  const std::string body = a + b + "100755 a" + z + Sha('c');
  ASSERT_TRUE(ParseObjectBytes(Object("tree", body), &node).ok());
  auto tree = std::dynamic_pointer_cast<const Tree>(node);
  ASSERT_TRUE(tree);
  // `order` records each entry as it was read, repeats included, while `entries` holds one value
  // per name. The second "a" therefore replaces the mode and hash but keeps the first position
  // among the links.
  EXPECT_EQ(tree->order, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(tree->entries.at("a").mode, "100755");
  EXPECT_EQ(tree->entries.at("b").mode, "40000");
  // The size is that of the body without the header: 29 + 28 + 29 = 86 bytes here.
  EXPECT_EQ(tree->size, static_cast<int64_t>(body.size()));
}

TEST(GitParseTest, CommitHeaders) {
  // The input mixes in oddities that must survive or be dropped: two spaces inside a name are
  // kept, the "\r" before the committer's line break does not reach the time zone, and an unknown
  // header is collected in `other`. The first empty line ends the headers, so later empty lines
  // belong to the message.
  const std::string body =
      "tree " + HexSha('t') + "\n"
      "parent " + HexSha('1') + "\n"
      "parent " + HexSha('2') + "\n"
      "author Jo  Doe <jo@x.org> 1700000000 +0100\n"
      "committer Ann <ann@y.org> 1700000001 -0200\r\n"
      "encoding ISO-8859-1\n"
      "x-custom value\n"
      "\n"
      "subject\n\nbody\n";
  NodePtr node;
  ASSERT_TRUE(ParseObjectBytes(Object("commit", body), &node).ok());
  auto c = std::dynamic_pointer_cast<const Commit>(node);
  ASSERT_TRUE(c);
  // The tree comes first, then the parents in the order of their lines.
  EXPECT_EQ(LinkCids(node), (std::vector<Cid>{HashToCid(Sha('t')), HashToCid(Sha('1')),
                                              HashToCid(Sha('2'))}));
  // data_size is text, not a number, hence the to_string.
  EXPECT_EQ(c->data_size, std::to_string(body.size()));
  EXPECT_EQ(c->author, (PersonInfo{"Jo  Doe", "jo@x.org", "1700000000", "+0100"}));
  EXPECT_EQ(c->committer, (PersonInfo{"Ann", "ann@y.org", "1700000001", "-0200"}));
  EXPECT_EQ(c->encoding, "ISO-8859-1");
  EXPECT_EQ(c->other, (std::vector<std::string>{"x-custom value"}));
  EXPECT_EQ(c->message, "subject\n\nbody\n");
}

TEST(GitParseTest, MergeTagThenSignature) {
  // The merge tag's text is followed directly by the "gpgsig" line, which
  // ends the tag and starts the signature.
  const std::string body =
      "tree " + HexSha('t') + "\n"
      "parent " + HexSha('1') + "\n"
      "parent " + HexSha('2') + "\n"
      "mergetag object " + HexSha('2') + "\n"
      " type commit\n"
      " tag v1.0\n"
      " tagger Tag Ger <tg@x.org> 1700000002 +0000\n"
      " \n"
      " release\n"
      " \n"
      "gpgsig -----BEGIN PGP SIGNATURE-----\n"
      " \n"
      " iQEzBAABCAAdFiEE\n"
      " -----END PGP SIGNATURE-----\n"
      "\n"
      "Merge tag 'v1.0'\n";
  NodePtr node;
  ASSERT_TRUE(ParseObjectBytes(Object("commit", body), &node).ok());
  auto c = std::dynamic_pointer_cast<const Commit>(node);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->merge_tags.size(), 1u);
  const MergeTag& t = c->merge_tags[0];
  EXPECT_EQ(t.object, HashToCid(Sha('2')));
  EXPECT_EQ(t.type, "commit");
  EXPECT_EQ(t.tag, "v1.0");
  EXPECT_EQ(t.tagger, (PersonInfo{"Tag Ger", "tg@x.org", "1700000002", "+0000"}));
  // The first " \n" separates the tag's headers from its text and is dropped. Later lines keep
  // their leading space, including the blank one just before "gpgsig".
  EXPECT_EQ(t.text, " release\n \n");
  // The BEGIN and END lines are left out, but the single-space line after BEGIN stays in the text.
  EXPECT_EQ(c->sig.text, " \n iQEzBAABCAAdFiEE\n");
  EXPECT_EQ(c->message, "Merge tag 'v1.0'\n");
  // The tag's object is not a link.
  EXPECT_EQ(LinkCids(node), (std::vector<Cid>{HashToCid(Sha('t')), HashToCid(Sha('1')),
                                              HashToCid(Sha('2'))}));

  // The input ending inside the merge tag's header ends the commit cleanly.
  ASSERT_TRUE(ParseObjectBytes(Object("commit", "tree " + HexSha('t') +
                                                    "\nmergetag object " + HexSha('2') +
                                                    "\n type commit\n"),
                               &node)
                  .ok());
  EXPECT_EQ(LinkCids(node), std::vector<Cid>{HashToCid(Sha('t'))});
}

TEST(GitParseTest, LongLinesSplitAtTheBuffer) {
  // A header line longer than the read buffer is seen as several lines.
  const std::string long_line = "x" + std::string(5000, 'y');
  NodePtr node;
  ASSERT_TRUE(ParseObjectBytes(Object("commit", long_line + "\n\nmsg"), &node).ok());
  auto c = std::dynamic_pointer_cast<const Commit>(node);
  ASSERT_TRUE(c);
  // Each piece is one full buffer, counted from where the line starts.
  ASSERT_EQ(c->other.size(), 2u);
  EXPECT_EQ(c->other[0].size(), 4096u);
  EXPECT_EQ(c->other[1].size(), 5001u - 4096u);
  // The empty line is still recognised after a split line, and a message may end without a line
  // break.
  EXPECT_EQ(c->message, "msg");
}

TEST(GitParseTest, Tag) {
  const std::string body =
      "object " + HexSha('o') + "\n"
      "type commit\n"
      "tag v2\n"
      "tagger Tag Ger <tg@x.org> 1700000002 +0000\n"
      "weird header\n"
      "\n"
      "message\n";
  testing::internal::CaptureStdout();
  NodePtr node;
  Error err = ParseObjectBytes(Object("tag", body), &node);
  // The captured text is fetched before the ASSERT below, because a failing ASSERT returns at once
  // and would leave the capture running. An unknown tag header is only printed, and parsing goes
  // on.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unhandled line:  weird header\n");
  ASSERT_TRUE(err.ok()) << err.message();
  auto t = std::dynamic_pointer_cast<const Tag>(node);
  ASSERT_TRUE(t);
  EXPECT_EQ(LinkCids(node), std::vector<Cid>{HashToCid(Sha('o'))});
  EXPECT_EQ(t->type, "commit");
  EXPECT_EQ(t->tag_name, "v2");
  EXPECT_EQ(t->tagger.name, "Tag Ger");
  EXPECT_EQ(t->message, "message\n");
  EXPECT_EQ(t->data_size, std::to_string(body.size()));
}

TEST(GitParseTest, PersonInfo) {
  struct Case {
    std::string line;
    PersonInfo want;
    std::string err;
  };
  // The first word is skipped whatever it is, and one space before "<" is taken as the separator,
  // so "Jo  <jo>" keeps a space in the name. Doubled spaces are allowed inside a name but not
  // inside an e-mail. A missing date or zone stays empty, and words after the zone are ignored.
  const Case cases[] = {
      {"author Jo Doe <jo@x.org> 1700000000 +0100", {"Jo Doe", "jo@x.org", "1700000000", "+0100"}, ""},
      {"author  Jo  Doe <jo> 1 +0", {"Jo  Doe", "jo", "1", "+0"}, ""},
      {"author Jo  <jo> 1 +0", {"Jo ", "jo", "1", "+0"}, ""},
      {"author Jo <a b c> 1 +0 extra", {"Jo", "a b c", "1", "+0"}, ""},
      {"author Jo <a <b> 1", {"Jo", "a b", "1", ""}, ""},
      {"committer <> 1 2", {"", "", "1", "2"}, ""},
      {"tagger Jo <jo>", {"Jo", "jo", "", ""}, ""},
      {"author Jo jo@x.org>", {}, "invalid personInfo: author Jo jo@x.org>\n"},
      {"author Jo <jo 1", {}, "invalid personInfo: author Jo <jo 1\n"},
      {"author Jo < jo>", {}, "invalid personInfo: author Jo < jo>\n"},
      {"author Jo <a  b>", {}, "invalid personInfo: author Jo <a  b>\n"},
  };
  for (const Case& c : cases) {
    PersonInfo got;
    EXPECT_EQ(ParsePersonInfo(c.line, &got).message(), c.err) << c.line;
    // The fields are compared only on success; the failing rows leave `want` empty and say nothing
    // about what `got` holds.
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.line;
    }
  }
  // Fewer than three elements: the line goes to standard output as well.
  testing::internal::CaptureStdout();
  PersonInfo got;
  Error err = ParsePersonInfo("author Jo", &got);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "author Jo\n");
  EXPECT_EQ(err.message(), "incorrectly formatted person info line");
}

// The same valid bytes are offered under several CIDs, so only the CID can make a case fail.
// Version 1, git-raw and a full-length SHA-1 are needed together.
TEST(GitParseTest, DecodeBlockChecksPrefix) {
  const std::string data = Object("blob", "abc");
  std::string sha256;
  ASSERT_TRUE(multihash::Sum(data, multihash::kSha2_256, -1, &sha256).ok());
  std::string sha1_short;
  // Keeps 10 of the 20 digest bytes: the right hash function with the wrong length.
  ASSERT_TRUE(multihash::Sum(data, multihash::kSha1, 10, &sha1_short).ok());
  struct Case {
    std::string name;
    Cid cid;
    std::string err;
  };
  const Case cases[] = {
      {"git-raw over sha1", ObjectCid(data), ""},
      {"git-raw over sha2-256", cid::NewCidV1(cid::kGitRaw, sha256), "invalid CID prefix"},
      {"git-raw over a short sha1", cid::NewCidV1(cid::kGitRaw, sha1_short), "invalid CID prefix"},
      {"raw over sha1", cid::NewCidV1(cid::kRaw, ObjectCid(data).Hash()), "invalid CID prefix"},
      {"version 0", cid::MustNewCidV0(sha256), "invalid CID prefix"},
  };
  for (const Case& c : cases) {
    NodePtr node;
    EXPECT_EQ(DecodeBlock(NewBlockWithCid(data, c.cid), &node).message(), c.err) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(node);
      EXPECT_EQ(node->Cid(), c.cid);
      EXPECT_EQ(node->RawData(), data);
    }
  }
}

// The bound is the length of the whole block, header included. "blob 1099511627776", the zero byte
// and "abc" take 18 + 1 + 3 = 22 bytes; the tree case takes 24 + 1 = 25.
TEST(GitParseTest, DeclaredSizesAreBounded) {
  // A header's size is checked against what the block can hold before
  // anything is read for it; the error names the block.
  const std::string z(1, '\0');
  struct Case {
    std::string name;
    std::string data;
    std::string err;  // after "git object <cid>: " for the size errors
    bool too_large;
  };
  // A declared 5 in an 11-byte block passes the bound and fails later, when the body turns out to
  // be 4 bytes. A number too big for the size type fails while it is parsed, before there is a
  // size to compare.
  const Case cases[] = {
      {"blob declaring 1 TiB", "blob 1099511627776" + z + "abc",
       "git object too large: its header declares 1099511627776 bytes, more than the 22 it can "
       "hold",
       true},
      {"tree declaring the most a size can", "tree 9223372036854775807" + z,
       "git object too large: its header declares 9223372036854775807 bytes, more than the 25 "
       "it can hold",
       true},
      {"blob declaring one byte more than it has", "blob 5" + z + "abcd",
       "blob size was not accurate", false},
      {"blob declaring a size that overflows", "blob 99999999999999999999" + z,
       "parsing \"99999999999999999999\": value out of range", false},
      {"commit sizes are not read", "commit 1099511627776" + z + "tree " + std::string(40, 'a'),
       "", false},
  };
  for (const Case& c : cases) {
    // The CID is computed from the same bytes, so the prefix check passes and any error comes from
    // the object itself.
    const Cid id = ObjectCid(c.data);
    NodePtr node;
    Error err = DecodeBlock(NewBlockWithCid(c.data, id), &node);
    EXPECT_EQ(Is(err, ErrObjectTooLarge), c.too_large) << c.name;
    // Only the size errors carry the block's name in front; the other messages stay as the parser
    // gives them.
    const std::string want =
        c.too_large ? "git object " + id.String() + ": " + c.err : c.err;
    EXPECT_EQ(err.message(), want) << c.name;
  }
}

// A stream that never ends.
class Endless final : public Reader {
 public:
  // Fills the whole buffer on each call and never reports an end or an error, so the reading side
  // has to stop by itself.
  Error Read(char* buf, size_t cap, size_t* n) override {
    std::memset(buf, 'a', cap);
    *n = cap;
    return Error();
  }
};

// The endless blob declares just 10 bytes, so its header passes the limit and the error must come
// from counting what follows. The second half is the opposite: a header one byte over the limit
// with no body, refused for the number alone.
TEST(GitParseTest, StreamsAreBounded) {
  // An endless blob stops at the stream limit instead of filling memory.
  class EndlessBlob final : public Reader {
   public:
    Error Read(char* buf, size_t cap, size_t* n) override {
      // The header goes out in a single call, so the caller's buffer must hold at least its 8
      // bytes. Each later call is passed on to the endless stream.
      if (!sent_) {
        sent_ = true;
        const std::string head = "blob 10" + std::string(1, '\0');
        std::memcpy(buf, head.data(), std::min(cap, head.size()));
        *n = std::min(cap, head.size());
        return Error();
      }
      return rest_.Read(buf, cap, n);
    }

   private:
    bool sent_ = false;
    Endless rest_;
  };
  EndlessBlob in;
  NodePtr node;
  Error err = ParseObject(in, &node);
  EXPECT_TRUE(Is(err, ErrObjectTooLarge)) << err.message();
  // So does a header that declares more than the limit.
  const std::string big = "blob " + std::to_string(kMaxStreamObjectSize + 1) + std::string(1, '\0');
  // ParseObjectBytes is held to the stream limit too, although its input is already in memory.
  EXPECT_TRUE(Is(ParseObjectBytes(big, &node), ErrObjectTooLarge));
}

}  // namespace
}  // namespace nolt::gitnode
