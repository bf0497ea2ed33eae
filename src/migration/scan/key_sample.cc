#include "migration/scan/key_sample.h"

namespace nolt::migration {

void KeySample::Add(const Key& key) { AddText(key.String()); }

void KeySample::AddText(std::string_view clean_key) {
  seen_++;
  if (keys_.size() < kSampleKeys) {
    keys_.push_back(RawKey(clean_key));
    return;
  }
  // xorshift64: a fixed sequence, so that a run's estimate is repeatable.
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  const uint64_t slot = state_ % seen_;
  if (slot < keys_.size()) keys_[slot] = RawKey(clean_key);
}

}  // namespace nolt::migration
