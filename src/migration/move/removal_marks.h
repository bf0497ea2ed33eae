// RemovalMarks: which pairs of a list wait for the removal of their old
// names. The forward direct path moves a list (the backup file) in two
// passes: the first links every block file to its new name and marks the
// pair here, one barrier makes every new name durable, and the second pass
// reads the list again and removes the old names of the marked pairs only.
// A pair whose link failed, whose block was missing or moved before, or
// that a rename replaced stays unmarked, so it keeps what it has.
//
// One bit per line of the list (lines numbered from 1), in chunks of
// kChunkLines made as the list's reader reaches them: 1.25 MB for ten
// million lines, whatever their length, and no chunk before its lines.
//
// Reserve is called by one task, the list's reader, before it hands out
// the lines it makes room for; Set and Test are safe for concurrent use
// with each other and with Reserve (a line is marked only after its reader
// handed it out, so its chunk exists).
#ifndef NOLT_MIGRATION_MOVE_REMOVAL_MARKS_H_
#define NOLT_MIGRATION_MOVE_REMOVAL_MARKS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nolt::migration {

class RemovalMarks {
 public:
  static constexpr uint64_t kChunkLines = uint64_t{1} << 22;  // 512 KiB of bits
  static constexpr size_t kMaxChunks = 4096;                  // 17 billion lines
  static constexpr uint64_t kMaxLines = kChunkLines * kMaxChunks;

  RemovalMarks() = default;
  RemovalMarks(const RemovalMarks&) = delete;
  RemovalMarks& operator=(const RemovalMarks&) = delete;

  // Makes room for lines 1 to `line`; false when `line` is beyond
  // kMaxLines (nothing changes then).
  bool Reserve(uint64_t line);
  // Marks `line`; false when it has no room (0, or not reserved).
  bool Set(uint64_t line);
  // Whether `line` is marked (false for a line without room).
  bool Test(uint64_t line) const;
  // Lines marked so far.
  uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  using Word = std::atomic<uint64_t>;
  static constexpr uint64_t kChunkWords = kChunkLines / 64;

  // The word and bit of `line`; null when it has no room.
  Word* At(uint64_t line, uint64_t* bit) const;

  std::array<std::atomic<Word*>, kMaxChunks> chunks_{};
  std::vector<std::unique_ptr<Word[]>> owned_;  // only Reserve touches it
  std::atomic<uint64_t> count_{0};
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_REMOVAL_MARKS_H_
