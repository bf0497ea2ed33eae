#include "datastore/basic_batch.h"

#include <string>
#include <unordered_map>

namespace nolt {

namespace {

class BasicBatch : public Batch {
 public:
  explicit BasicBatch(Datastore* target) : target_(target) {}

  Error Put(const Key& key, std::string_view value) override {
    ops_.insert_or_assign(key, Op{false, std::string(value)});
    return Error();
  }

  Error Delete(const Key& key) override {
    ops_.insert_or_assign(key, Op{true, std::string()});
    return Error();
  }

  // Stops at the first failure; ops applied before it stay applied and the
  // recorded ops are kept.
  Error Commit() override {
    for (const auto& [key, op] : ops_) {
      Error err = op.del ? target_->Delete(key) : target_->Put(key, op.value);
      if (err) return err;
    }
    return Error();
  }

 private:
  struct Op {
    bool del;
    std::string value;
  };
  std::unordered_map<Key, Op> ops_;
  Datastore* target_;
};

}  // namespace

std::unique_ptr<Batch> NewBasicBatch(Datastore* target) {
  return std::make_unique<BasicBatch>(target);
}

}  // namespace nolt
