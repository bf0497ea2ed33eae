#include "gc/visited_set.h"

#include <cstring>
#include <functional>

namespace nolt::gc {

namespace {

constexpr uint64_t kRefBits = 44;
constexpr uint64_t kRefMask = (uint64_t{1} << kRefBits) - 1;
constexpr size_t kInitialSlots = 1024;

uint64_t HashOf(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }
uint64_t Tag(uint64_t hash) { return hash >> kRefBits; }

// Members are stored as their length (a varint: one byte for a CID), then
// the bytes.
constexpr size_t kMaxLenBytes = 5;

size_t PutLen(char* p, uint32_t n) {
  size_t i = 0;
  while (n >= 0x80) {
    p[i++] = static_cast<char>(n | 0x80);
    n >>= 7;
  }
  p[i++] = static_cast<char>(n);
  return i;
}

size_t LenSize(uint32_t n) {
  char buf[kMaxLenBytes];
  return PutLen(buf, n);
}

}  // namespace

VisitedSet::VisitedSet() : slots_(kInitialSlots, 0) {}

std::string_view VisitedSet::At(uint64_t ref) const {
  const char* p = chunks_[ref / kChunkSize].get() + ref % kChunkSize;
  uint32_t n = 0;
  size_t i = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = static_cast<uint8_t>(p[i++]);
    n |= static_cast<uint32_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  return std::string_view(p + i, n);
}

size_t VisitedSet::Find(std::string_view bytes, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (slot >> kRefBits == Tag(hash) && At((slot & kRefMask) - 1) == bytes) return i;
  }
}

uint64_t VisitedSet::Store(std::string_view bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  const size_t need = LenSize(n) + bytes.size();
  if (used_ + need > kChunkSize) {
    // A member never spans two chunks; one longer than a chunk gets a chunk
    // of its own size.
    chunks_.push_back(std::make_unique<char[]>(need > kChunkSize ? need : kChunkSize));
    used_ = 0;
  }
  char* p = chunks_.back().get() + used_;
  const size_t len_size = PutLen(p, n);
  std::memcpy(p + len_size, bytes.data(), bytes.size());
  const uint64_t ref = (chunks_.size() - 1) * kChunkSize + used_;
  used_ += need;
  // An oversized chunk is full at once, whatever it holds.
  if (need > kChunkSize) used_ = kChunkSize;
  return ref;
}

void VisitedSet::Grow() {
  std::vector<uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t i = HashOf(At((slot & kRefMask) - 1)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

bool VisitedSet::Visit(std::string_view bytes) {
  const uint64_t hash = HashOf(bytes);
  size_t i = Find(bytes, hash);
  if (slots_[i] != 0) return false;
  // At most three quarters full, so that probes stay short.
  if ((len_ + 1) * 4 > slots_.size() * 3) {
    Grow();
    i = Find(bytes, hash);
  }
  slots_[i] = (Tag(hash) << kRefBits) | (Store(bytes) + 1);
  len_++;
  return true;
}

bool VisitedSet::Has(std::string_view bytes) const {
  return slots_[Find(bytes, HashOf(bytes))] != 0;
}

}  // namespace nolt::gc
