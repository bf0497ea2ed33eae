/*
 * Creates its metrics once, in the constructor, so an operation only touches ready-made members. A
 * measured operation puts a Measured on the stack, calls the backend and hands the outcome to
 * Done. Batches record into the metrics of the datastore that made them, through a plain pointer.
 * Opening a batch and Close are passed on without being measured.
 */
#include "measure/measure.h"

#include <chrono>

namespace nolt::measure {

namespace {

// With prefix "flatfs.datastore" and op "put" the names are flatfs.datastore.put_total,
// flatfs.datastore.put.errors_total and flatfs.datastore.put.latency_seconds; only the call
// counter joins its suffix with an underscore. `display` appears in the help text alone.
OpMetrics MakeOp(const std::string& prefix, std::string_view op, std::string_view display) {
  const std::string base = prefix + "." + std::string(op);
  const std::string name(display);
  OpMetrics m;
  m.calls = metrics::New(base + "_total", "Total number of " + name + " calls")->Counter();
  m.errors = metrics::New(base + ".errors_total", "Number of errored " + name + " calls")->Counter();
  m.latency = metrics::New(base + ".latency_seconds", "Latency distribution of " + name + " calls")
                  ->Histogram(kLatencyBuckets);
  return m;
}

// The same prefix and op give flatfs.datastore.put.size_bytes.
std::shared_ptr<metrics::Histogram> MakeSize(const std::string& prefix, std::string_view op,
                                             std::string_view help) {
  return metrics::New(prefix + "." + std::string(op) + ".size_bytes", help)->Histogram(kSizeBuckets);
}

// Counts a call on construction; Done records the latency and a failure.
class Measured {
 public:
  // Counting before the backend runs means that a call still in progress shows in `calls` but not
  // yet in `latency`.
  explicit Measured(const OpMetrics& m) : m_(m), start_(std::chrono::steady_clock::now()) {
    m_.calls->Inc();
  }
  // `failed`: the outcome counts as an error.
  void Done(bool failed) {
    if (failed) m_.errors->Inc();
    // Seconds as a double, the unit of kLatencyBuckets: 2.5 ms is observed as 0.0025. The steady
    // clock keeps wall-clock changes out of the result.
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    m_.latency->Observe(d.count());
  }
  // Returns its argument so that callers can write `return t.Done(call)`; the call is evaluated
  // first, so its whole duration is measured.
  Error Done(const Error& err) {
    Done(!err.ok());
    return err;
  }

 private:
  const OpMetrics& m_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// Holds a raw pointer to the datastore, which must therefore outlive the use of its batches.
class MeasureDatastore::MeasuredBatch : public nolt::Batch {
 public:
  MeasuredBatch(std::unique_ptr<nolt::Batch> b, MeasureDatastore* m) : b_(std::move(b)), m_(m) {}

  Error Put(const Key& key, std::string_view value) override {
    Measured t(m_->batchput_);
    m_->batchput_size_->Observe(static_cast<double>(value.size()));
    return t.Done(b_->Put(key, value));
  }
  Error Delete(const Key& key) override {
    Measured t(m_->batchdelete_);
    return t.Done(b_->Delete(key));
  }
  Error Commit() override {
    Measured t(m_->batchcommit_);
    return t.Done(b_->Commit());
  }

 private:
  std::unique_ptr<nolt::Batch> b_;
  MeasureDatastore* m_;
};

// The factory in force now decides what the metrics do: a datastore built before an Inject keeps
// the metrics it already has.
MeasureDatastore::MeasureDatastore(std::string_view prefix, std::shared_ptr<Datastore> backend)
    : prefix_(prefix), backend_(std::move(backend)) {
  const std::string& p = prefix_;
  put_ = MakeOp(p, "put", "Datastore.Put");
  sync_ = MakeOp(p, "sync", "Datastore.Sync");
  get_ = MakeOp(p, "get", "Datastore.Get");
  has_ = MakeOp(p, "has", "Datastore.Has");
  getsize_ = MakeOp(p, "getsize", "Datastore.GetSize");
  delete_ = MakeOp(p, "delete", "Datastore.Delete");
  query_ = MakeOp(p, "query", "Datastore.Query");
  check_ = MakeOp(p, "check", "Datastore.Check");
  scrub_ = MakeOp(p, "scrub", "Datastore.Scrub");
  gc_ = MakeOp(p, "gc", "Datastore.CollectGarbage");
  du_ = MakeOp(p, "du", "Datastore.DiskUsage");
  batchput_ = MakeOp(p, "batchput", "Batch.Put");
  batchdelete_ = MakeOp(p, "batchdelete", "Batch.Delete");
  batchcommit_ = MakeOp(p, "batchcommit", "Batch.Commit");
  put_size_ = MakeSize(p, "put", "Size distribution of stored byte slices");
  get_size_ = MakeSize(p, "get", "Size distribution of retrieved byte slices");
  batchput_size_ = MakeSize(p, "batchput", "Size distribution of byte slices put into batches");
}

std::shared_ptr<MeasureDatastore> New(std::string_view prefix, std::shared_ptr<Datastore> backend) {
  return std::make_shared<MeasureDatastore>(prefix, std::move(backend));
}

Error MeasureDatastore::Put(const Key& key, std::string_view value) {
  Measured t(put_);
  // Recorded before the write, so the sizes of failed puts are included; Get records successful
  // reads only.
  put_size_->Observe(static_cast<double>(value.size()));
  return t.Done(backend_->Put(key, value));
}

Error MeasureDatastore::Sync(const Key& prefix) {
  Measured t(sync_);
  return t.Done(backend_->Sync(prefix));
}

Error MeasureDatastore::Get(const Key& key, std::string* value) {
  Measured t(get_);
  Error err = backend_->Get(key, value);
  if (!err) get_size_->Observe(static_cast<double>(value->size()));
  // A missing key is an ordinary answer: it adds to calls and latency but not to errors, and the
  // caller still receives ErrNotFound.
  t.Done(err && err != ErrNotFound);
  return err;
}

Error MeasureDatastore::Has(const Key& key, bool* exists) {
  Measured t(has_);
  return t.Done(backend_->Has(key, exists));
}

// Treats ErrNotFound as Get does. The size found goes to no histogram.
Error MeasureDatastore::GetSize(const Key& key, int64_t* size) {
  Measured t(getsize_);
  Error err = backend_->GetSize(key, size);
  t.Done(err && err != ErrNotFound);
  return err;
}

Error MeasureDatastore::Delete(const Key& key) {
  Measured t(delete_);
  return t.Done(backend_->Delete(key));
}

// The time ends when the backend's Query returns; reading from `results` later is not included.
Error MeasureDatastore::Query(const query::Query& q, query::ResultsPtr* results) {
  Measured t(query_);
  return t.Done(backend_->Query(q, results));
}

// Counted and timed even when the backend does not offer the operation, as are Scrub and
// CollectGarbage.
Error MeasureDatastore::Check() {
  Measured t(check_);
  return t.Done(CheckIfOffered(backend_.get()));
}

Error MeasureDatastore::Scrub() {
  Measured t(scrub_);
  return t.Done(ScrubIfOffered(backend_.get()));
}

Error MeasureDatastore::CollectGarbage() {
  Measured t(gc_);
  return t.Done(CollectGarbageIfOffered(backend_.get()));
}

Error MeasureDatastore::DiskUsage(uint64_t* bytes) {
  Measured t(du_);
  return t.Done(nolt::DiskUsage(backend_.get(), bytes));
}

Error MeasureDatastore::Batch(std::unique_ptr<nolt::Batch>* batch) {
  Batching* b = AsBatching(backend_.get());
  if (b == nullptr) return ErrBatchUnsupported;
  std::unique_ptr<nolt::Batch> inner;
  // On either early return *batch is left as it was.
  if (Error err = b->Batch(&inner)) return err;
  *batch = std::make_unique<MeasuredBatch>(std::move(inner), this);
  return Error();
}

DatastoreInfo MeasureDatastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "measure";
  info.children.push_back(backend_);
  info.properties["prefix"] = prefix_;
  return info;
}

}  // namespace nolt::measure
