/*
 * Sets and tests probes_ bits per item in a bit array. Add and Has derive the positions from one
 * SipHash value in the same way and must stay in step, or added items would be reported absent.
 * There is no locking here; the caller provides it.
 */
#include "blockstore/bloom_filter.h"

#include <bit>

#include "blockstore/siphash.h"

namespace nolt::blockstore {

namespace {
// Any constant key serves: the filter only has to be the same within a run.
constexpr uint64_t kKey0 = 0x6e6f6c742d626c6fULL;
constexpr uint64_t kKey1 = 0x6f6d2d6b65792d31ULL;
}  // namespace

BloomFilter::BloomFilter(uint64_t bits, unsigned probes) : probes_(probes) {
  if (bits < 512) bits = 512;
  // A power of two lets a mask replace the modulo: 1000 bits become 1024, with mask 1023 and 16
  // words.
  bits = std::bit_ceil(bits);
  mask_ = bits - 1;
  words_.assign(bits / 64, 0);
}

void BloomFilter::Add(std::string_view data) {
  const uint64_t v = SipHash24(kKey0, kKey1, data);
  const uint64_t l = v & mask_;
  const uint64_t h = (v >> 42) & mask_;
  for (unsigned i = 0; i < probes_; i++) {
    // With h = 100 and l = 50 the probes are 100, 150, 200; position 200 is bit 8 of word 3.
    // Wrap-around in the product is harmless under a power-of-two mask.
    const uint64_t pos = (h + i * l) & mask_;
    words_[pos >> 6] |= uint64_t{1} << (pos & 63);
  }
}

bool BloomFilter::Has(std::string_view data) const {
  const uint64_t v = SipHash24(kKey0, kKey1, data);
  const uint64_t l = v & mask_;
  const uint64_t h = (v >> 42) & mask_;
  for (unsigned i = 0; i < probes_; i++) {
    const uint64_t pos = (h + i * l) & mask_;
    // One clear bit proves the item was never added, while all bits set may be the work of other
    // items.
    if ((words_[pos >> 6] & (uint64_t{1} << (pos & 63))) == 0) return false;
  }
  return true;
}

}  // namespace nolt::blockstore
