// KeySample: some of the keys a scan found, kept so that the space check
// can measure their values before anything moves.
#ifndef NOLT_MIGRATION_SCAN_KEY_SAMPLE_H_
#define NOLT_MIGRATION_SCAN_KEY_SAMPLE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "datastore/key.h"

namespace nolt::migration {

inline constexpr size_t kSampleKeys = 64;

// A sample of at most kSampleKeys of a stream of keys, each kept with the
// same chance (reservoir sampling with a fixed seed, so that a run's
// estimate is repeatable). Not safe for concurrent use.
class KeySample {
 public:
  void Add(const Key& key);
  // The same for clean key text, which becomes a Key only when it is kept.
  void AddText(std::string_view clean_key);
  uint64_t seen() const { return seen_; }
  const std::vector<Key>& keys() const { return keys_; }

 private:
  uint64_t seen_ = 0;
  uint64_t state_ = 0x9e3779b97f4a7c15;
  std::vector<Key> keys_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_KEY_SAMPLE_H_
