/*
 * Walks a data cursor over a key range and keeps an optional expiry cursor in step with it, like a
 * merge of two sorted lists. Rewind and Next move the data cursor and then call Settle, which
 * skips expired entries, so Rewind must come before the first read.
 */
#include "stores/badgerds/engine_iterator.h"

#include <rocksdb/iterator.h>

#include "stores/badgerds/engine.h"
#include "stores/badgerds/expiry.h"

namespace nolt::badgerds {

EngineIterator::EngineIterator(IteratorOptions options, uint64_t now)
    : options_(std::move(options)), now_(now) {
  lower_slice_ = rocksdb::Slice(options_.prefix);
  // The first key past the range: the prefix with its last byte below 255
  // raised by one and everything after it dropped.
  upper_ = options_.prefix;
  // A byte of 255 cannot be raised, so it is dropped: "ab" followed by 0xff gives "ac". A prefix
  // that is empty or all 0xff leaves no upper bound.
  while (!upper_.empty() && static_cast<unsigned char>(upper_.back()) == 0xff) {
    upper_.pop_back();
  }
  if (!upper_.empty()) {
    upper_.back() = static_cast<char>(static_cast<unsigned char>(upper_.back()) + 1);
    has_upper_ = true;
    upper_slice_ = rocksdb::Slice(upper_);
  }
}

EngineIterator::~EngineIterator() = default;

void EngineIterator::Step(rocksdb::Iterator* it) const {
  if (options_.reverse) {
    it->Prev();
  } else {
    it->Next();
  }
}

void EngineIterator::Rewind() {
  for (rocksdb::Iterator* it : {data_.get(), expiry_.get()}) {
    if (it == nullptr) continue;
    if (options_.reverse) {
      it->SeekToLast();
    } else {
      it->SeekToFirst();
    }
  }
  Settle();
}

// False at the end of the range and also after a read error; status() tells the two apart.
bool EngineIterator::Valid() const { return data_->Valid(); }

void EngineIterator::Next() {
  Step(data_.get());
  Settle();
}

// Moves the expiry cursor along with the data cursor (both walk the same
// order) and passes over expired entries.
void EngineIterator::Settle() {
  expires_at_ = 0;
  if (expiry_ == nullptr) return;
  while (data_->Valid()) {
    const rocksdb::Slice key = data_->key();
    // Passes expiry entries that lie before the data key in walking order. With expiry keys a and
    // c and data key b, the cursor stops at c and b has no expiry; it never needs to move back.
    while (expiry_->Valid()) {
      const int c = expiry_->key().compare(key);
      if (options_.reverse ? c <= 0 : c >= 0) break;
      Step(expiry_.get());
    }
    if (expiry_->Valid() && expiry_->key() == key) {
      const uint64_t at = DecodeUint64(expiry_->value().ToStringView());
      if (IsExpiredAt(at, now_)) {
        Step(data_.get());
        continue;
      }
      expires_at_ = at;
    }
    return;
  }
}

std::string_view EngineIterator::key() const { return data_->key().ToStringView(); }

int64_t EngineIterator::value_size() const {
  // Without values, the data cursor's entries hold encoded sizes, so the number is decoded instead
  // of measured.
  if (!options_.prefetch_values) return static_cast<int64_t>(DecodeUint64(data_->value().ToStringView()));
  return static_cast<int64_t>(data_->value().size());
}

Error EngineIterator::ValueCopy(std::string* out) const {
  if (!options_.prefetch_values) return Error::New("values were not fetched by this iterator");
  if (!data_->status().ok()) return StatusError(data_->status());
  out->assign(data_->value().data(), data_->value().size());
  return Error();
}

Error EngineIterator::status() const {
  Error err = StatusError(data_->status());
  if (!err && expiry_ != nullptr) err = StatusError(expiry_->status());
  return err;
}

}  // namespace nolt::badgerds
