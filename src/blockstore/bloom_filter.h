// BloomFilter: a set of byte strings that may answer "present" for an
// absent one but never "absent" for a present one. m bits (a power of two,
// at least 512) and k probes placed by double hashing from one SipHash-2-4
// value: with l its low log2(m) bits and h the bits from 42 up, probe i
// sits at (h + i*l) mod m.
//
// Not safe for concurrent use; its owner guards it.
#ifndef NOLT_BLOCKSTORE_BLOOM_FILTER_H_
#define NOLT_BLOCKSTORE_BLOOM_FILTER_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace nolt::blockstore {

class BloomFilter {
 public:
  // `bits` is rounded up to a power of two, at least 512.
  BloomFilter(uint64_t bits, unsigned probes);

  void Add(std::string_view data);
  bool Has(std::string_view data) const;

  uint64_t bits() const { return mask_ + 1; }

 private:
  uint64_t mask_;
  unsigned probes_;
  std::vector<uint64_t> words_;
};

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_BLOOM_FILTER_H_
