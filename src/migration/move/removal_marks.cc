/*
 * Keeps a bitmap that one task extends through Reserve while others mark and test lines, both by
 * way of At.
 */
#include "migration/move/removal_marks.h"

namespace nolt::migration {

bool RemovalMarks::Reserve(uint64_t line) {
  if (line > kMaxLines) return false;
  if (line == 0) return true;
  const size_t last = static_cast<size_t>((line - 1) / kChunkLines);
  for (size_t i = owned_.size(); i <= last; i++) {
    // Zeroed words; published before any of their lines is handed out.
    owned_.push_back(std::make_unique<Word[]>(kChunkWords));
    // Pairs with the acquire load in At: a task that sees the pointer also sees the zeroed words.
    chunks_[i].store(owned_.back().get(), std::memory_order_release);
  }
  return true;
}

RemovalMarks::Word* RemovalMarks::At(uint64_t line, uint64_t* bit) const {
  if (line == 0 || line > kMaxLines) return nullptr;
  const uint64_t i = line - 1;
  Word* chunk = chunks_[static_cast<size_t>(i / kChunkLines)].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  const uint64_t in_chunk = i % kChunkLines;
  *bit = uint64_t{1} << (in_chunk % 64);
  return &chunk[in_chunk / 64];
}

bool RemovalMarks::Set(uint64_t line) {
  uint64_t bit = 0;
  Word* w = At(line, &bit);
  if (w == nullptr) return false;
  // fetch_or returns the old word, so a line marked twice is counted once.
  if ((w->fetch_or(bit, std::memory_order_acq_rel) & bit) == 0) {
    count_.fetch_add(1, std::memory_order_acq_rel);
  }
  return true;
}

bool RemovalMarks::Test(uint64_t line) const {
  uint64_t bit = 0;
  const Word* w = At(line, &bit);
  return w != nullptr && (w->load(std::memory_order_acquire) & bit) != 0;
}

}  // namespace nolt::migration
