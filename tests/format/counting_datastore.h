// CountingDatastore: a test datastore that forwards to a child and counts
// the reads that reach it.
#ifndef NOLT_TESTS_FORMAT_COUNTING_DATASTORE_H_
#define NOLT_TESTS_FORMAT_COUNTING_DATASTORE_H_

#include <atomic>
#include <memory>

#include "datastore/datastore.h"
#include "datastore/map_datastore.h"
#include "datastore/query/results.h"
#include "datastore/sync/mutex_datastore.h"

namespace nolt::dagtest {

class CountingDatastore : public Batching {
 public:
  explicit CountingDatastore(std::shared_ptr<Batching> child = MutexWrap(NewMapDatastore()))
      : child_(std::move(child)) {}

  Error Close() override { return child_->Close(); }
  Error Delete(const Key& k) override { return child_->Delete(k); }
  Error Get(const Key& k, std::string* v) override {
    gets++;
    if (fail_gets) return Error::New("get refused");
    if (!fail_get_key.empty() && k.String() == fail_get_key) return Error::New("read failed");
    return child_->Get(k, v);
  }
  Error GetSize(const Key& k, int64_t* s) override {
    sizes++;
    return child_->GetSize(k, s);
  }
  Error Has(const Key& k, bool* e) override {
    hases++;
    return child_->Has(k, e);
  }
  Error Put(const Key& k, std::string_view v) override {
    puts++;
    if (fail_puts) return Error::New("put refused");
    return child_->Put(k, v);
  }
  Error Query(const query::Query& q, query::ResultsPtr* r) override {
    queries++;
    if (fail_queries) return Error::New("query refused");
    if (query_error_after < 0 || !q.prefix.starts_with(query_error_prefix)) {
      return child_->Query(q, r);
    }
    // The child's results, cut short by an error result after
    // `query_error_after` entries, as a store whose listing fails midway.
    query::ResultsPtr inner;
    if (Error err = child_->Query(q, &inner)) return err;
    auto src = std::shared_ptr<query::Results>(std::move(inner));
    auto left = std::make_shared<int>(query_error_after);
    *r = query::ResultsFromIterator(
        q,
        [src, left](query::Result* out) {
          if (*left < 0) return false;
          if ((*left)-- == 0) {
            *out = query::Result(Error::New("directory read failed"));
            return true;
          }
          return src->NextSync(out);
        },
        [src] { return src->Close(); });
    return Error();
  }
  Error Sync(const Key& k) override {
    syncs++;
    if (fail_syncs) return Error::New("sync refused");
    return child_->Sync(k);
  }
  Error Batch(std::unique_ptr<nolt::Batch>* b) override { return child_->Batch(b); }

  int reads() const { return gets + sizes + hases; }

  std::atomic<int> gets{0}, sizes{0}, hases{0}, puts{0}, queries{0}, syncs{0};
  bool fail_gets = false, fail_puts = false, fail_queries = false, fail_syncs = false;
  // Queries end with an error result after this many entries (-1: never).
  int query_error_after = -1;
  // ... for queries whose prefix begins with this.
  std::string query_error_prefix;
  // Get of this key (its text form) fails with "read failed".
  std::string fail_get_key;

 private:
  std::shared_ptr<Batching> child_;
};

}  // namespace nolt::dagtest

#endif  // NOLT_TESTS_FORMAT_COUNTING_DATASTORE_H_
