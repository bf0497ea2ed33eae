// The measuring wrapper: counts and times every operation of its backend
// under metric names made from a prefix (e.g. "flatfs.datastore.put_total")
// and returns the backend's results unchanged. With the default metrics
// facility it is behaviourally transparent. Holds no lock: as safe for
// concurrent use as its backend; the metrics are shared by all calls.
#ifndef NOLT_MEASURE_MEASURE_H_
#define NOLT_MEASURE_MEASURE_H_

#include <memory>
#include <string>
#include <string_view>

#include "datastore/datastore.h"
#include "measure/metrics.h"

namespace nolt::measure {

// Bucket boundaries: latency in seconds, sizes in bytes.
inline const std::vector<double> kLatencyBuckets = {0.0001, 0.001, 0.01, 0.1, 1};
inline const std::vector<double> kSizeBuckets = {64, 4096, 262144, 16777216};

// The metrics of one measured operation.
struct OpMetrics {
  std::shared_ptr<metrics::Counter> calls;
  std::shared_ptr<metrics::Counter> errors;
  std::shared_ptr<metrics::Histogram> latency;
};

class MeasureDatastore : public Batching,
                         public CheckedDatastore,
                         public ScrubbedDatastore,
                         public GCDatastore,
                         public PersistentDatastore {
 public:
  MeasureDatastore(std::string_view prefix, std::shared_ptr<Datastore> backend);

  Error Close() override { return backend_->Close(); }
  Error Delete(const Key& key) override;
  Error Get(const Key& key, std::string* value) override;
  Error GetSize(const Key& key, int64_t* size) override;
  Error Has(const Key& key, bool* exists) override;
  Error Put(const Key& key, std::string_view value) override;
  Error Query(const query::Query& q, query::ResultsPtr* results) override;
  Error Sync(const Key& prefix) override;
  Error Batch(std::unique_ptr<nolt::Batch>* batch) override;
  Error Check() override;
  Error Scrub() override;
  Error CollectGarbage() override;
  Error DiskUsage(uint64_t* bytes) override;
  DatastoreInfo Inspect() const override;

  const std::shared_ptr<Datastore>& backend() const { return backend_; }
  const std::string& prefix() const { return prefix_; }

 private:
  class MeasuredBatch;

  std::string prefix_;
  std::shared_ptr<Datastore> backend_;
  OpMetrics put_, sync_, get_, has_, getsize_, delete_, query_, check_, scrub_, gc_, du_;
  OpMetrics batchput_, batchdelete_, batchcommit_;
  std::shared_ptr<metrics::Histogram> put_size_, get_size_, batchput_size_;
};

std::shared_ptr<MeasureDatastore> New(std::string_view prefix, std::shared_ptr<Datastore> backend);

}  // namespace nolt::measure

#endif  // NOLT_MEASURE_MEASURE_H_
