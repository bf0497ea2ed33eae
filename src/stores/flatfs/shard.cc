/*
 * Maps a key's text to a directory name of fixed length, and carries the chosen function between
 * memory, its string form and the SHARDING file. AppendDir picks the characters; Dir and Func are
 * wrappers around it. String produces the form that ParseShardFunc reads, so for a parameter in
 * range WriteShardFunc followed by ReadShardFunc gives back an equal value. WriteReadme compares
 * string forms to decide whether its fixed text applies.
 */
#include "stores/flatfs/shard.h"

#include <fcntl.h>

#include <charconv>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/strconv.h"
#include "stores/flatfs/errors.h"

namespace nolt::flatfs {

namespace {

// Exactly 1121 bytes; people browsing the directory read it, nothing else.
constexpr std::string_view kReadme = R"TXT(
This is a repository of blocks kept as plain files ("flatfs").

All the objects are stored in this directory tree, one object per
file. The file of an object is named after the base32 text of its
identifier, without the multibase prefix letter, followed by
".data".

To keep directories small each file is placed in a subdirectory
whose name is computed from the file name, like the "objects"
directory of a version-control repository. The function in use is
recorded in the SHARDING file beside this one; right now it is:

    /repo/flatfs/shard/v1/next-to-last/2

next-to-last/2 takes the two characters in front of the last
character of the base32 name:

    func NextToLast(base32name string) string {
      nextToLastLen := 2
      offset := len(base32name) - nextToLastLen - 1
      return base32name[offset : offset+nextToLastLen]
    }

For example, an object whose identifier reads in base58:

    QmZjTnYw2TFhn9Nn7tjmPSoTBoY7YRkwPzwSrSbabY24Kp

reads in base32:

    CIQKSSEQJ4XQ6R43R6AZO2KLGAMEWDJO2HA42KQ6YD5YLUUZUGJKIRY

and is stored in:

    IR/CIQKSSEQJ4XQ6R43R6AZO2KLGAMEWDJO2HA42KQ6YD5YLUUZUGJKIRY.data
)TXT";

// A fixed ASCII set, so the result does not depend on the locale, and bytes above 127 are compared
// without the undefined behaviour std::isspace has for negative values.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's buffer, which must outlive it. Text that is all white space
// comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The raw literal begins with the line break after its opening parenthesis; substr(1) drops it so
// that the text starts with its first sentence.
std::string_view ReadmeText() { return kReadme.substr(1); }

ShardIdV1::ShardIdV1() : ShardIdV1(Kind::kNextToLast, "next-to-last", 2) {}

// Stores n unchecked. kind and fun_name must agree: String writes the name, while AppendDir and
// operator== go by the kind, so a mismatch would record a different function from the one in use.
ShardIdV1::ShardIdV1(Kind kind, std::string fun_name, int64_t n)
    : kind_(kind), fun_name_(std::move(fun_name)), param_(n) {}

ShardIdV1 Prefix(int64_t n) { return ShardIdV1(ShardIdV1::Kind::kPrefix, "prefix", n); }
ShardIdV1 Suffix(int64_t n) { return ShardIdV1(ShardIdV1::Kind::kSuffix, "suffix", n); }
ShardIdV1 NextToLast(int64_t n) {
  return ShardIdV1(ShardIdV1::Kind::kNextToLast, "next-to-last", n);
}

std::string ShardIdV1::String() const {
  return Format("/repo/flatfs/shard/v1/%s/%d", fun_name_, param_);
}

// The padded forms, with padding p of underscores:
//   prefix:       the first n characters of k + p       (|p| = n)
//   suffix:       the last n characters of p + k        (|p| = n)
//   next-to-last: the n characters of p + k in front of its last one
//                 (|p| = n + 1)
// Each result has exactly n characters; index i of the result maps to
// index j of k, and a j outside k is a padding underscore.
void ShardIdV1::AppendDir(std::string_view k, std::string* out) const {
  // Signed arithmetic is needed because the start index goes below 0 for short keys; with size_t
  // it would wrap around.
  const int64_t n = param_;
  const int64_t len = static_cast<int64_t>(k.size());
  int64_t first = 0;  // index in k of the result's first character
  switch (kind_) {
    case Kind::kPrefix:
      first = 0;
      break;
    case Kind::kSuffix:
      first = len - n;
      break;
    case Kind::kNextToLast:
      first = len - n - 1;
      break;
  }
  // For k "ABCDE" and n 2, prefix starts at 0 and gives "AB", suffix at 3 gives "DE", next-to-last
  // at 2 gives "CD". For k "AB", next-to-last starts at -1 and gives "_A"; for k "A", prefix runs
  // past the end and gives "A_".
  for (int64_t i = 0; i < n; i++) {
    const int64_t j = first + i;
    out->push_back(j >= 0 && j < len ? k[static_cast<size_t>(j)] : '_');
  }
}

std::string ShardIdV1::Dir(std::string_view k) const {
  std::string out;
  // Relies on param_ being at least 0; a negative value would convert to a huge size and make
  // reserve throw.
  out.reserve(static_cast<size_t>(param_));
  AppendDir(k, &out);
  return out;
}

std::function<std::string(std::string_view)> ShardIdV1::Func() const {
  // The callable holds its own copy, so it may outlive the object it was made from.
  ShardIdV1 self = *this;
  return [self](std::string_view k) { return self.Dir(k); };
}

const ShardIdV1& DefShard() {
  // Built once on first use, which the language makes thread-safe, and never freed, so the
  // reference stays valid through static destruction.
  static const ShardIdV1* def = new ShardIdV1(NextToLast(2));
  return *def;
}

const std::string& DefShardStr() {
  static const std::string* str = new std::string(DefShard().String());
  return *str;
}

Error ParseShardFunc(std::string_view text, ShardIdV1* out) {
  // Drops the newline that WriteShardFunc puts after the identifier, along with any other
  // surrounding white space.
  std::string_view s = Trim(text);
  if (s.empty()) return Error::New("empty shard identifier");
  if (!s.starts_with(kShardIdPrefix)) {
    return Errorf("invalid or no prefix in shard identifier: %s", s);
  }
  std::string_view rest = s.substr(kShardIdPrefix.size());
  std::vector<std::string_view> parts;
  // Splits at every slash and keeps empty pieces, so the count below is strict: "v1/prefix/2"
  // gives three parts, while "v1/prefix/2/" gives four and is refused. The piece after the last
  // slash ends the loop.
  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(rest.substr(start));
      break;
    }
    parts.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() != 3) return Errorf("invalid shard identifier: %s", rest);
  if (parts[0] != "v1") return Errorf("expected 'v1' for version string got: %s\n", parts[0]);
  int64_t n = 0;
  if (Error err = ParseInt(parts[2], &n)) return Errorf("invalid parameter: %v", err);
  // A local value takes the parsed function, so *out is untouched until the range check has passed
  // too. Building it with an unchecked n does no harm, since the constructor only stores the
  // number.
  ShardIdV1 id;
  if (parts[1] == "prefix") {
    id = Prefix(n);
  } else if (parts[1] == "suffix") {
    id = Suffix(n);
  } else if (parts[1] == "next-to-last") {
    id = NextToLast(n);
  } else {
    return Errorf("expected 'prefix', 'suffix' or 'next-to-last' got: %s", parts[1]);
  }
  // No padding of negative length exists, and no directory name is longer
  // than a file name may be.
  if (n < 0 || n > kMaxShardParam) {
    return Errorf("invalid parameter: %d is outside 0 to %d", n, kMaxShardParam);
  }
  *out = id;
  return Error();
}

Error ReadShardFunc(const std::string& dir, ShardIdV1* out, FileSystem& fs) {
  std::string data;
  Error err = ReadFile(fs, JoinPath(dir, "SHARDING"), &data);
  if (Is(err, ErrNotExist)) return ErrShardingFileMissing;
  if (err) return err;
  return ParseShardFunc(data, out);
}

Error WriteShardFunc(const std::string& dir, const ShardIdV1& id, FileSystem& fs) {
  const std::string path = JoinPath(dir, "SHARDING");
  Fd f;
  // O_EXCL makes this fail when the file exists. Replacing the recorded function would make
  // lookups compute other directories than the ones existing files were placed in.
  if (Error err = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0666, &f)) return err;
  if (Error err = fs.Write(f, id.String() + "\n")) return err;
  if (Error err = fs.Sync(f)) return err;
  // The result of closing is passed on because a file system may report a write failure only then.
  return f.Close();
}

Error WriteReadme(const std::string& dir, const ShardIdV1& id, FileSystem& fs) {
  // The text describes next-to-last/2 alone, so for another function nothing is written and that
  // counts as success.
  if (id.String() != DefShardStr()) return Error();
  const std::string path = JoinPath(dir, "_README");
  Fd f;
  // Mode 0444 limits later opens; the descriptor that creates the file can still write to it.
  if (Error err = fs.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0444, &f)) return err;
  if (Error err = fs.Write(f, ReadmeText())) return err;
  return f.Close();
}

}  // namespace nolt::flatfs
