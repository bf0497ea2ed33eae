// ReadCbor: reads one CBOR data item (RFC 7049) into a flat list of
// tokens in pre-order, under the strict rules that stored DAG nodes and
// pin records follow: tag 42 is the only tag, an item carries at most one
// tag, undefined is refused, map keys are text strings and a key occurs
// once per map.
//
// libcbor decodes the item heads; the nesting is tracked here with an
// explicit stack, so that deeply nested or oversized input costs neither
// stack depth nor allocations up front. Bytes after the first item are
// left alone (their count is returned). Stateless; safe for concurrent use.
#ifndef NOLT_CBORNODE_CBOR_READER_H_
#define NOLT_CBORNODE_CBOR_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nolt::cbornode {

inline constexpr uint64_t kCidTag = 42;

// The most data items (containers, strings and scalars, nested ones
// included) one read accepts: every item costs a token, so this bounds
// what a small block of tiny items can make a reader allocate.
inline constexpr size_t kMaxItems = size_t{1} << 18;

// "cbor: too many items"; the error of a read that met more than kMaxItems.
extern const Error ErrTooManyItems;

struct Token {
  enum class Kind { kUint, kNegint, kBytes, kText, kArray, kMap, kFloat, kBool, kNull, kTag };
  Kind kind;
  // kUint: the value; kNegint: n for the value -1-n; kArray: element
  // count; kMap: pair count; kTag: the tag number; kBool: 0 or 1.
  uint64_t value = 0;
  double number = 0;  // kFloat
  std::string str;    // kBytes, kText (chunks of indefinite strings joined)
  size_t begin = 0;   // byte offset of the item, its tag included
  size_t end = 0;     // byte offset after the item and everything inside
  size_t next = 0;    // index of the token after the item's subtree
};

// Reads the first data item of `data`. `*used` (if given) receives the
// number of bytes the item took. More than kMaxItems items: an error that
// Is ErrTooManyItems.
Error ReadCbor(std::string_view data, std::vector<Token>* tokens, size_t* used = nullptr);

}  // namespace nolt::cbornode

#endif  // NOLT_CBORNODE_CBOR_READER_H_
