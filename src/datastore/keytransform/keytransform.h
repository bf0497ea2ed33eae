// The key-transform wrapper: shows a child datastore under rewritten keys.
// With a PrefixTransform it makes the part of a store below a prefix look
// like a whole store. Queries are split into what the child can do under
// converted keys and what must be done here afterwards. Holds no lock: as
// safe for concurrent use as its child.
#ifndef NOLT_DATASTORE_KEYTRANSFORM_KEYTRANSFORM_H_
#define NOLT_DATASTORE_KEYTRANSFORM_KEYTRANSFORM_H_

#include <memory>

#include "datastore/datastore.h"
#include "datastore/keytransform/transform.h"

namespace nolt::keytransform {

class TransformDatastore : public Batching,
                           public CheckedDatastore,
                           public ScrubbedDatastore,
                           public GCDatastore,
                           public PersistentDatastore {
 public:
  TransformDatastore(std::shared_ptr<Datastore> child, std::shared_ptr<const KeyTransform> t)
      : child_(std::move(child)), transform_(std::move(t)) {}

  Error Close() override { return child_->Close(); }
  Error Delete(const Key& key) override { return child_->Delete(ConvertKey(key)); }
  Error Get(const Key& key, std::string* value) override {
    return child_->Get(ConvertKey(key), value);
  }
  Error GetSize(const Key& key, int64_t* size) override {
    return child_->GetSize(ConvertKey(key), size);
  }
  Error Has(const Key& key, bool* exists) override { return child_->Has(ConvertKey(key), exists); }
  Error Put(const Key& key, std::string_view value) override {
    return child_->Put(ConvertKey(key), value);
  }
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  Error Sync(const Key& prefix) override { return child_->Sync(ConvertKey(prefix)); }
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;
  Error Check() override { return CheckIfOffered(child_.get()); }
  Error Scrub() override { return ScrubIfOffered(child_.get()); }
  Error CollectGarbage() override { return CollectGarbageIfOffered(child_.get()); }
  Error DiskUsage(uint64_t* bytes) override { return nolt::DiskUsage(child_.get(), bytes); }
  DatastoreInfo Inspect() const override;

  Key ConvertKey(const Key& k) const { return transform_->ConvertKey(k); }
  Key InvertKey(const Key& k) const { return transform_->InvertKey(k); }
  const KeyTransform& transform() const { return *transform_; }

 private:
  std::shared_ptr<Datastore> child_;
  std::shared_ptr<const KeyTransform> transform_;
};

std::shared_ptr<TransformDatastore> Wrap(std::shared_ptr<Datastore> child,
                                         std::shared_ptr<const KeyTransform> t);
// The namespace form: a PrefixTransform of `prefix`.
std::shared_ptr<TransformDatastore> Wrap(std::shared_ptr<Datastore> child, const Key& prefix);

}  // namespace nolt::keytransform

#endif  // NOLT_DATASTORE_KEYTRANSFORM_KEYTRANSFORM_H_
