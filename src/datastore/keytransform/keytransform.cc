/*
 * Rewrites keys on their way to the child and rewrites result keys on their way back. A query is
 * divided in two: childq carries what the child can evaluate on converted keys, and naive carries
 * what has to run here on inverted keys. As soon as an order or a filter moves to naive, offset
 * and limit move with it. Batches apply the same mapping through their own wrapper.
 */
#include "datastore/keytransform/keytransform.h"

#include <utility>

#include "datastore/query/naive.h"

namespace nolt::keytransform {

namespace {

class TransformBatch : public nolt::Batch {
 public:
  TransformBatch(std::unique_ptr<nolt::Batch> dst, std::shared_ptr<const KeyTransform> f)
      : dst_(std::move(dst)), f_(std::move(f)) {}
  Error Commit() override { return dst_->Commit(); }
  Error Delete(const Key& key) override { return dst_->Delete(f_->ConvertKey(key)); }
  Error Put(const Key& key, std::string_view value) override {
    return dst_->Put(f_->ConvertKey(key), value);
  }

 private:
  std::unique_ptr<nolt::Batch> dst_;
  std::shared_ptr<const KeyTransform> f_;
};

bool IsKeyOrder(const query::Order& o) {
  return dynamic_cast<const query::OrderByKey*>(&o) != nullptr ||
         dynamic_cast<const query::OrderByKeyDescending*>(&o) != nullptr;
}

bool IsValueOrder(const query::Order& o) {
  return dynamic_cast<const query::OrderByValue*>(&o) != nullptr ||
         dynamic_cast<const query::OrderByValueDescending*>(&o) != nullptr;
}

}  // namespace

std::shared_ptr<TransformDatastore> Wrap(std::shared_ptr<Datastore> child,
                                         std::shared_ptr<const KeyTransform> t) {
  return std::make_shared<TransformDatastore>(std::move(child), std::move(t));
}

std::shared_ptr<TransformDatastore> Wrap(std::shared_ptr<Datastore> child, const Key& prefix) {
  return Wrap(std::move(child), std::make_shared<PrefixTransform>(prefix));
}

// The batch shares ownership of the transform, so it does not need this datastore to convert its
// keys. The caller's pointer is set only on success.
Error TransformDatastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  Batching* b = AsBatching(child_.get());
  if (b == nullptr) return ErrBatchUnsupported;
  std::unique_ptr<nolt::Batch> dst;
  if (Error err = b->Batch(&dst)) return err;
  *batch = std::make_unique<TransformBatch>(std::move(dst), transform_);
  return Error();
}

Error TransformDatastore::Query(const query::Query& q, query::ResultsPtr* results) {
  query::Query childq = q;
  // Stays empty unless one of the loops below moves work into it. It never gets a prefix, because
  // the child applies the converted one.
  query::Query naive;
  childq.prefix = ConvertKey(NewKey(q.prefix)).String();

  // A prefix keeps the order of keys, so a key order can be left to the
  // child; later orders cannot matter since keys are unique.
  const bool preserves = dynamic_cast<const PrefixTransform*>(transform_.get()) != nullptr;
  for (size_t i = 0; i < q.orders.size(); i++) {
    const query::Order& o = *q.orders[i];
    if (IsValueOrder(o)) continue;
    if (IsKeyOrder(o) && preserves) {
      // With the orders value, key, value descending and a prefix transform, i is 1 here and the
      // child gets the first two.
      childq.orders.assign(q.orders.begin(), q.orders.begin() + i + 1);
      break;
    }
    // This order would compare the child's keys, so the whole list runs here instead. Offset and
    // limit must wait for it: a child that applied limit 10 before the final sort could return the
    // wrong ten entries.
    naive.orders = q.orders;
    naive.offset = q.offset;
    naive.limit = q.limit;
    childq.orders.clear();
    childq.offset = 0;
    childq.limit = 0;
    break;
  }

  for (size_t i = 0; i < childq.filters.size(); i++) {
    const query::Filter* f = childq.filters[i].get();
    if (dynamic_cast<const query::FilterValueCompare*>(f) != nullptr) continue;
    if (auto* kc = dynamic_cast<const query::FilterKeyCompare*>(f)) {
      // A new filter object is made because the old one is shared with the caller's query. Under
      // the prefix /blocks, a comparison with /CIQA becomes one with /blocks/CIQA.
      childq.filters[i] = std::make_shared<query::FilterKeyCompare>(
          kc->op, ConvertKey(NewKey(kc->key)).String());
      continue;
    }
    if (auto* kp = dynamic_cast<const query::FilterKeyPrefix*>(f)) {
      childq.filters[i] =
          std::make_shared<query::FilterKeyPrefix>(ConvertKey(NewKey(kp->prefix)).String());
      continue;
    }
    // Any other filter must see the user's keys, so all the original filters run here, including
    // those already converted in childq. An order left to the child survives, since filtering
    // keeps the sequence.
    naive.filters = q.filters;
    naive.offset = q.offset;
    naive.limit = q.limit;
    childq.filters.clear();
    childq.offset = 0;
    childq.limit = 0;
    break;
  }

  query::ResultsPtr cr;
  if (Error err = child_->Query(childq, &cr)) return err;
  std::shared_ptr<query::Results> src(std::move(cr));
  // The stream captures the transform and not this datastore, so reading it does not depend on the
  // wrapper staying alive.
  auto transform = transform_;
  query::ResultsPtr r = query::ResultsFromIterator(
      q,
      [src, transform](query::Result* out) {
        if (!src->NextSync(out)) return false;
        // Only entries are inverted; an error result passes with its key untouched, since
        // inverting a key outside a prefix stops the process.
        if (!out->error) out->key = transform->InvertKey(RawKey(std::move(out->key))).String();
        return true;
      },
      [src] { return src->Close(); });
  *results = query::NaiveQueryApply(naive, std::move(r));
  return Error();
}

DatastoreInfo TransformDatastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "keytransform";
  info.children.push_back(child_);
  if (auto* p = dynamic_cast<const PrefixTransform*>(transform_.get())) {
    info.properties["prefix"] = p->prefix.String();
  }
  return info;
}

}  // namespace nolt::keytransform
