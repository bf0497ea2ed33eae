// VisitedSet: the CIDs a walk has reached, when nothing but "seen before?"
// is ever asked of them. It holds each binary form once in an arena of
// large chunks and finds it through an open-addressing table of 8-byte
// slots: for a sha2-256 CID, 37 bytes in the arena (a length byte and the
// 36 bytes) and one slot in a table kept 3/8 to 3/4 full, 48 to 59 bytes
// a member, where a node-based set of Cid values needs well over a
// hundred, so that a walk over millions of blocks stays small. (The bytes
// themselves are what keeps it exact: a hash alone could call a block
// never reached "seen".) Membership is exact: two CIDs are one member only when
// their bytes are equal (so a version-0 and a version-1 CID of the same
// multihash are two).
//
// Not safe for concurrent use; its users guard it.
#ifndef NOLT_GC_VISITED_SET_H_
#define NOLT_GC_VISITED_SET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace nolt::gc {

class VisitedSet {
 public:
  VisitedSet();
  VisitedSet(const VisitedSet&) = delete;
  VisitedSet& operator=(const VisitedSet&) = delete;

  // Adds `bytes` if absent; true exactly when it added.
  bool Visit(std::string_view bytes);
  bool Has(std::string_view bytes) const;
  size_t Len() const { return len_; }

 private:
  static constexpr size_t kChunkSize = size_t{1} << 20;

  // The member stored at `ref` (an arena position).
  std::string_view At(uint64_t ref) const;
  // The slot holding `bytes`, or the empty slot where it belongs.
  size_t Find(std::string_view bytes, uint64_t hash) const;
  uint64_t Store(std::string_view bytes);
  void Grow();

  // Slot: 0 when empty; else the high 20 bits are bits of the member's hash
  // (to skip most byte comparisons) and the low 44 bits its arena position
  // plus one (chunk index times kChunkSize plus the offset in the chunk).
  std::vector<uint64_t> slots_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = kChunkSize;  // bytes used in the last chunk (none yet)
  size_t len_ = 0;
};

}  // namespace nolt::gc

#endif  // NOLT_GC_VISITED_SET_H_
