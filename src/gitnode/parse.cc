/*
 * Turns the bytes of one git object into a Blob, Tree, Commit or Tag node. DecodeBlock starts from
 * a block whose CID is already known, while ParseObject and ParseObjectBytes start from plain
 * input and compute the CID from the bytes read. Both ways meet in Parse, which reads the "type
 * size NUL" header and hands the same buffered reader to the parser of that kind. That parser
 * continues where the header stopped and reads to the end of the input, so an input holds exactly
 * one object. The node gets its bytes and CID last, after parsing has succeeded.
 */
#include "gitnode/parse.h"

#include <limits>
#include <optional>
#include <string>

#include "base/format.h"
#include "blockkeys/multihash.h"
#include "blockkeys/radix.h"
#include "gitnode/objects.h"
#include "gitnode/person_info.h"
#include "tools/stump/writer.h"

namespace nolt::gitnode {

namespace {

const Error ErrInvalidPrefix = Error::New("invalid CID prefix");
const Error ErrBlobSize = Error::New("blob size was not accurate");
const Error ErrSigFirstLine =
    Error::New("expected first line of sig to be a single space or version");

// A decimal integer with an optional sign, as the object header holds it.
Error ParseInt(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Errorf("parsing %q: invalid syntax", s);
  uint64_t v = 0;
  // The negative side reaches one further, to 2^63, so that the smallest int64_t can be read.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool range = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Errorf("parsing %q: invalid syntax", s);
    // Tests before multiplying, so `v` cannot wrap. With the positive limit 9223372036854775807
    // and `v` at 922337203685477580, a next digit 7 still fits, while 8 lowers the bound to
    // 922337203685477579 and sets `range`. The scan then goes on, so a later non-digit is still
    // reported as invalid syntax rather than as out of range.
    if (v > (limit - static_cast<uint64_t>(c - '0')) / 10) range = true;
    if (!range) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (range) return Errorf("parsing %q: value out of range", s);
  *out = neg ? static_cast<int64_t>(-v) : static_cast<int64_t>(v);
  return Error();
}

Error HexCid(std::string_view hex, Cid* out) {
  std::string sha;
  if (Error err = Base16Decode(hex, &sha)) return err;
  *out = HashToCid(sha);
  return Error();
}

// Drops the trailing delimiter that ReadString kept.
std::string Chop(std::string s) {
  s.pop_back();
  return s;
}

Error ParseBlob(BufReader& rd, std::string_view size_text, std::shared_ptr<GitNode>* node) {
  int64_t size = 0;
  if (Error err = ParseInt(size_text, &size)) return err;
  auto blob = std::make_shared<Blob>();
  if (Error err = rd.ReadAll(&blob->data)) return err;
  // The size counts only the content after the header's NUL, which is what ReadAll has just
  // delivered.
  if (size < 0 || static_cast<uint64_t>(size) != blob->data.size()) return ErrBlobSize;
  *node = std::move(blob);
  return Error();
}

// Entries follow one another as "mode name NUL" and 20 raw hash bytes, with no count in front, so
// the loop runs until the input ends. The header's size is only recorded.
Error ParseTree(BufReader& rd, std::string_view size_text, std::shared_ptr<GitNode>* node) {
  auto tree = std::make_shared<Tree>();
  if (Error err = ParseInt(size_text, &tree->size)) return err;
  std::string mode, name;
  char sha[20];
  for (;;) {
    // The input may end anywhere before the hash: the entries so far stand.
    if (Error err = rd.ReadString(' ', &mode)) {
      if (err == ErrEOF) break;
      return err;
    }
    if (Error err = rd.ReadString('\0', &name)) {
      if (err == ErrEOF) break;
      return err;
    }
    if (Error err = rd.ReadFull(sha, sizeof(sha))) {
      if (err == ErrEOF) break;
      return err;
    }
    TreeEntry entry{Chop(std::move(name)), Chop(std::move(mode)),
                    HashToCid(std::string_view(sha, sizeof(sha)))};
    // A repeated name is listed again in `order`, but its later entry replaces the earlier one in
    // `entries`; Tree::Links relies on this pairing.
    tree->order.push_back(entry.name);
    tree->entries.insert_or_assign(entry.name, std::move(entry));
  }
  *node = std::move(tree);
  return Error();
}

// Reads the embedded tag that follows a "mergetag object" line. The first
// line after its text belongs to the commit and is handed back in
// `*next`; `*ended` tells that the input ended inside its header.
Error ReadMergeTag(BufReader& rd, MergeTag* tag, std::optional<std::string>* next,
                   bool* ended) {
  std::string line;
  for (;;) {
    if (Error err = rd.ReadLine(&line)) {
      if (err == ErrEOF) {
        *ended = true;
        return Error();
      }
      return err;
    }
    // Every line of the embedded tag is indented by one space, so its blank line between header
    // and text arrives as a single space.
    if (line == " ") break;
    std::string_view l = line;
    if (l.starts_with(" type ")) {
      tag->type = l.substr(6);
    } else if (l.starts_with(" tag ")) {
      tag->tag = l.substr(5);
    } else if (l.starts_with(" tagger ")) {
      // Without the indenting space the line has the same "tagger ..." form that ParseTag passes
      // on.
      if (Error err = ParsePersonInfo(l.substr(1), &tag->tagger)) return err;
    }
  }
  for (;;) {
    // Only a line without the indent ends the text, so the end of the input here is returned as an
    // error, unlike in the header above. Text lines keep their leading space.
    if (Error err = rd.ReadLine(&line)) return err;
    if (!line.starts_with(' ')) {
      *next = std::move(line);
      return Error();
    }
    tag->text += line;
    tag->text += '\n';
  }
}

// Called after the "gpgsig " line has been consumed. Neither the rest of that line nor the END
// line enters `text`; the lines between them are stored with their leading space. Input that ends
// before the END line fails the whole commit.
Error ReadSig(BufReader& rd, GpgSig* sig) {
  std::string line;
  if (Error err = rd.ReadLine(&line)) return err;
  if (line != " " && !line.starts_with(" Version: ") && !line.starts_with(" Comment: ")) {
    return ErrSigFirstLine;
  }
  sig->text = line + "\n";
  for (;;) {
    if (Error err = rd.ReadLine(&line)) return err;
    if (line == " -----END PGP SIGNATURE-----") return Error();
    sig->text += line;
    sig->text += '\n';
  }
}

Error ParseCommit(BufReader& rd, std::string size_text, std::shared_ptr<GitNode>* node) {
  auto c = std::make_shared<Commit>();
  c->data_size = std::move(size_text);
  // Holds the line that ReadMergeTag read but did not own. It must be handled before the next
  // read, or it would be lost: with two merge tags in a row, it is the second one's "mergetag
  // object" line.
  std::optional<std::string> pending;
  std::string line;
  for (;;) {
    if (pending) {
      line = std::move(*pending);
      pending.reset();
    } else if (Error err = rd.ReadLine(&line)) {
      if (err == ErrEOF) break;
      return err;
    }
    const std::string_view l = line;
    if (l.starts_with("tree ")) {
      if (Error err = HexCid(l.substr(5), &c->git_tree)) return err;
    } else if (l.starts_with("parent ")) {
      Cid p;
      if (Error err = HexCid(l.substr(7), &p)) return err;
      c->parents.push_back(std::move(p));
    } else if (l.starts_with("author ")) {
      if (Error err = ParsePersonInfo(l, &c->author)) return err;
    } else if (l.starts_with("committer ")) {
      if (Error err = ParsePersonInfo(l, &c->committer)) return err;
    } else if (l.starts_with("encoding ")) {
      c->encoding = l.substr(9);
    } else if (l.starts_with("mergetag object ")) {
      MergeTag tag;
      if (Error err = HexCid(l.substr(16), &tag.object)) return err;
      bool ended = false;
      if (Error err = ReadMergeTag(rd, &tag, &pending, &ended)) return err;
      c->merge_tags.push_back(std::move(tag));
      // No line was handed back in this case, and the commit stands with the merge tag as far as
      // it was read.
      if (ended) break;
    } else if (l.starts_with("gpgsig ")) {
      if (Error err = ReadSig(rd, &c->sig)) return err;
    } else if (l.empty()) {
      // The first empty line separates the headers from the message, which is taken as it is,
      // including further empty lines. A commit that ends without one simply has an empty message.
      if (Error err = rd.ReadAll(&c->message)) return err;
      break;
    } else {
      c->other.push_back(line);
    }
  }
  *node = std::move(c);
  return Error();
}

Error ParseTag(BufReader& rd, std::string size_text, std::shared_ptr<GitNode>* node) {
  auto t = std::make_shared<Tag>();
  t->data_size = std::move(size_text);
  std::string line;
  for (;;) {
    if (Error err = rd.ReadLine(&line)) {
      if (err == ErrEOF) break;
      return err;
    }
    const std::string_view l = line;
    if (l.starts_with("object ")) {
      if (Error err = HexCid(l.substr(7), &t->object)) return err;
    } else if (l.starts_with("tag ")) {
      t->tag_name = l.substr(4);
    } else if (l.starts_with("tagger ")) {
      if (Error err = ParsePersonInfo(l, &t->tagger)) return err;
    } else if (l.starts_with("type ")) {
      t->type = l.substr(5);
    } else if (l.empty()) {
      if (Error err = rd.ReadAll(&t->message)) return err;
      break;
    } else {
      // Reported as stored tags have always been, through the writer that keeps
      // the progress line out of the way.
      const std::string out = "unhandled line:  " + line + "\n";
      stump::Stdout()->Write(out);
    }
  }
  *node = std::move(t);
  return Error();
}

// A blob's or tree's declared size cannot exceed what the input holds;
// refusing it here keeps a bogus header from ever sizing anything. A size
// text that is not a number is left to the kind's own parser.
Error CheckDeclaredSize(std::string_view size_text, uint64_t max) {
  int64_t size = 0;
  if (ParseInt(size_text, &size)) return Error();
  // `max` also covers the header, so this is only an upper bound. "blob 14", NUL, "hello" is 13
  // bytes long and is refused here; with 13 declared it passes, and ParseBlob then returns
  // ErrBlobSize. Negative sizes are let through before the cast, which would turn them into huge
  // values.
  if (size < 0 || static_cast<uint64_t>(size) <= max) return Error();
  return Errorf("%w: its header declares %d bytes, more than the %d it can hold",
                ErrObjectTooLarge, size, max);
}

// Parses one object of at most `max` bytes; the caller sets the node's
// bytes and CID.
Error Parse(BufReader& rd, uint64_t max, std::shared_ptr<GitNode>* node) {
  std::string type;
  if (Error err = rd.ReadString(' ', &type)) return err;
  type.pop_back();
  // Checked before the size is read, so an unknown type is reported as such, and the last return
  // below can only mean a tag.
  if (type != "blob" && type != "tree" && type != "commit" && type != "tag") {
    return Errorf("unrecognized object type: %s", type);
  }
  std::string size;
  if (Error err = rd.ReadString('\0', &size)) return err;
  size.pop_back();
  if (type == "blob" || type == "tree") {
    if (Error err = CheckDeclaredSize(size, max)) return err;
  }
  if (type == "blob") return ParseBlob(rd, size, node);
  if (type == "tree") return ParseTree(rd, size, node);
  if (type == "commit") return ParseCommit(rd, std::move(size), node);
  return ParseTag(rd, std::move(size), node);
}

}  // namespace

Error DecodeBlock(const BlockPtr& block, NodePtr* node) {
  const cid::Prefix p = block->Cid().Prefix();
  if (p.codec != cid::kGitRaw || p.mh_type != multihash::kSha1 || p.mh_length != 20) {
    return ErrInvalidPrefix;
  }
  BytesReader in(block->RawData());
  BufReader rd(&in);
  std::shared_ptr<GitNode> n;
  if (Error err = Parse(rd, block->RawData().size(), &n)) {
    // Adds the CID to this one error; `%w` keeps it recognisable as ErrObjectTooLarge to callers
    // further up.
    if (Is(err, ErrObjectTooLarge)) return Errorf("git object %s: %w", block->Cid(), err);
    return err;
  }
  // The node keeps the CID the block came with; no hash is computed here.
  n->SetRaw(block->RawData(), block->Cid());
  *node = std::move(n);
  return Error();
}

Error ParseObject(Reader& in, NodePtr* node) {
  BufReader rd(&in, kMaxStreamObjectSize);
  std::shared_ptr<GitNode> n;
  if (Error err = Parse(rd, kMaxStreamObjectSize, &n)) return err;
  // Complete only once Parse has returned, since the CID covers header and content alike. It must
  // be computed before `raw` is moved into the node.
  std::string raw = rd.consumed();
  const Cid c = ObjectCid(raw);
  n->SetRaw(std::move(raw), c);
  *node = std::move(n);
  return Error();
}

// Goes through ParseObject, so kMaxStreamObjectSize applies to bytes in memory too.
Error ParseObjectBytes(std::string_view data, NodePtr* node) {
  BytesReader in(data);
  return ParseObject(in, node);
}

}  // namespace nolt::gitnode
