#include "stores/levelds/cursor.h"

#include <leveldb/iterator.h>

namespace nolt::levelds {

std::string PrefixLimit(std::string_view prefix) {
  std::string limit(prefix);
  while (!limit.empty() && static_cast<unsigned char>(limit.back()) == 0xff) limit.pop_back();
  if (!limit.empty()) {
    limit.back() = static_cast<char>(static_cast<unsigned char>(limit.back()) + 1);
  }
  return limit;
}

namespace {

class DbCursor : public Cursor, public Releasable {
 public:
  DbCursor(std::shared_ptr<Shared> shared, const leveldb::Snapshot* snapshot,
           std::string start, std::string limit)
      : shared_(std::move(shared)), start_(std::move(start)), limit_(std::move(limit)) {
    leveldb::ReadOptions ro;
    ro.snapshot = snapshot;
    // A damaged block must fail the walk, not read as other keys.
    ro.verify_checksums = true;
    it_.reset(shared_->db->NewIterator(ro));
    shared_->Register(this);
  }
  ~DbCursor() override { shared_->Drop(this); }

  void Release() override { it_.reset(); }

  bool First() override {
    if (!it_) return false;
    if (start_.empty()) {
      it_->SeekToFirst();
    } else {
      it_->Seek(start_);
    }
    return InRange();
  }
  bool Last() override {
    if (!it_) return false;
    if (limit_.empty()) {
      it_->SeekToLast();
    } else {
      it_->Seek(limit_);
      if (it_->Valid()) {
        it_->Prev();
      } else if (it_->status().ok()) {
        it_->SeekToLast();  // nothing at or after the limit
      }
    }
    return InRange();
  }
  bool Next() override {
    if (!it_ || !it_->Valid()) return false;
    it_->Next();
    return InRange();
  }
  bool Prev() override {
    if (!it_ || !it_->Valid()) return false;
    it_->Prev();
    return InRange();
  }
  std::string_view key() const override {
    leveldb::Slice k = it_->key();
    return {k.data(), k.size()};
  }
  std::string_view value() const override {
    leveldb::Slice v = it_->value();
    return {v.data(), v.size()};
  }
  Error status() const override {
    if (!it_) return Error();  // released by Close: the walk reports ErrClosed
    return StatusError(it_->status());
  }

 private:
  // The library's iterator may stay on an entry after it met a damaged
  // block further on, so a failure is looked for after every move.
  bool InRange() const {
    if (!it_->Valid() || !it_->status().ok()) return false;
    const std::string_view k = key();
    if (!start_.empty() && k < start_) return false;
    if (!limit_.empty() && k >= limit_) return false;
    return true;
  }

  std::shared_ptr<Shared> shared_;
  std::string start_, limit_;
  std::unique_ptr<leveldb::Iterator> it_;
};

// The pending writes win over the base entries with the same key; pending
// deletes hide them.
class MergeCursor : public Cursor {
 public:
  MergeCursor(std::unique_ptr<Cursor> base, PendingWrites pending)
      : base_(std::move(base)), pending_(std::move(pending)) {}

  bool First() override {
    dir_ = 1;
    base_valid_ = base_->First();
    i_ = 0;
    return Settle();
  }
  bool Last() override {
    dir_ = -1;
    base_valid_ = base_->Last();
    i_ = static_cast<long>(pending_.size()) - 1;
    return Settle();
  }
  bool Next() override { return dir_ == 1 && Advance(); }
  bool Prev() override { return dir_ == -1 && Advance(); }

  std::string_view key() const override {
    return on_pending_ ? std::string_view(pending_[i_].first) : base_->key();
  }
  std::string_view value() const override {
    return on_pending_ ? std::string_view(*pending_[i_].second) : base_->value();
  }
  Error status() const override { return base_->status(); }

 private:
  bool PendingLeft() const { return i_ >= 0 && i_ < static_cast<long>(pending_.size()); }
  void StepBase() { base_valid_ = dir_ == 1 ? base_->Next() : base_->Prev(); }

  bool Advance() {
    if (!on_pending_ && !base_valid_) return false;
    if (on_pending_) {
      i_ += dir_;
    } else {
      StepBase();
    }
    return Settle();
  }

  bool Settle() {
    // A failed base ends the walk; the pending writes alone would make it
    // look complete.
    if (!base_valid_ && !base_->status().ok()) return false;
    while (true) {
      on_pending_ = false;
      if (!PendingLeft()) return base_valid_;
      int c = -1;  // without a base entry the pending one comes first
      if (base_valid_) c = dir_ * std::string_view(pending_[i_].first).compare(base_->key());
      if (c > 0) return true;  // the base entry comes first
      if (c == 0) StepBase();  // hidden by the pending write
      if (!pending_[i_].second.has_value()) {
        i_ += dir_;
        continue;
      }
      on_pending_ = true;
      return true;
    }
  }

  std::unique_ptr<Cursor> base_;
  PendingWrites pending_;
  int dir_ = 1;
  long i_ = 0;
  bool base_valid_ = false;
  bool on_pending_ = false;
};

}  // namespace

std::unique_ptr<Cursor> NewDbCursor(std::shared_ptr<Shared> shared,
                                    const leveldb::Snapshot* snapshot, std::string start,
                                    std::string limit) {
  return std::make_unique<DbCursor>(std::move(shared), snapshot, std::move(start),
                                    std::move(limit));
}

std::unique_ptr<Cursor> NewMergeCursor(std::unique_ptr<Cursor> base, PendingWrites pending) {
  return std::make_unique<MergeCursor>(std::move(base), std::move(pending));
}

}  // namespace nolt::levelds
