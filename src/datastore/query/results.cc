#include "datastore/query/results.h"

#include <mutex>
#include <utility>

#include "base/fatal.h"

namespace nolt::query {

namespace {

// The queue kind: a task group feeding a bounded queue.
class QueueResults : public Results {
 public:
  QueueResults(query::Query q, std::shared_ptr<ProcessGroup> proc,
               std::shared_ptr<Channel<Result>> res)
      : query_(std::move(q)), proc_(std::move(proc)), res_(std::move(res)) {}
  // Dropping the last reference to the group closes it and joins its tasks.
  ~QueueResults() override = default;

  Error Close() override { return proc_->Close(); }
  Channel<Result>& Next() override { return *res_; }
  bool NextSync(Result* result) override {
    std::optional<Result> r = res_->Recv();
    if (!r) return false;
    *result = std::move(*r);
    return true;
  }
  bool NextBatch(std::vector<Result>* out, size_t max) override {
    std::optional<Result> r = res_->Recv();
    if (!r) return false;
    out->push_back(std::move(*r));
    for (size_t n = 1; n < max; n++) {
      r = res_->TryRecv();
      if (!r) break;
      out->push_back(std::move(*r));
    }
    return true;
  }
  ProcessGroup& Process() override { return *proc_; }
  const query::Query& Query() const override { return query_; }
  Error Rest(std::vector<Entry>* entries) override {
    for (;;) {
      std::optional<Result> r = res_->Recv();
      if (!r) break;
      if (r->error) return r->error;
      entries->push_back(std::move(*r));
    }
    proc_->WaitClosed();
    return Error();
  }

  void set_query(const query::Query& q) { query_ = q; }

 private:
  query::Query query_;
  std::shared_ptr<ProcessGroup> proc_;
  std::shared_ptr<Channel<Result>> res_;
};

// The iterator kind: pulled through `next`; switches for good to a queue
// stream fed by one task once Next() or Process() is asked for.
class IterResults : public Results {
 public:
  IterResults(query::Query q, NextFunc next, CloseFunc close)
      : query_(std::move(q)), next_(std::move(next)), close_(std::move(close)) {}
  ~IterResults() override {
    if (!closed_) (void)Close();  // a caller who wants the outcome calls Close()
  }

  Error Close() override {
    closed_ = true;
    if (legacy_) return legacy_->Close();
    return CloseSource();
  }
  Channel<Result>& Next() override { return Legacy().Next(); }
  bool NextSync(Result* result) override {
    if (legacy_) return legacy_->NextSync(result);
    if (next_(result)) return true;
    (void)CloseSource();  // the end: failures came through `next` as results
    return false;
  }
  bool NextBatch(std::vector<Result>* out, size_t max) override {
    if (legacy_) return legacy_->NextBatch(out, max);
    // A run that reached the end was returned with its results; the source
    // is closed by then and must not be pulled again.
    if (ended_) return false;
    size_t n = 0;
    for (; n < (max == 0 ? 1 : max); n++) {
      Result r;
      if (!next_(&r)) {
        ended_ = true;
        (void)CloseSource();  // the end: failures came through `next` as results
        break;
      }
      out->push_back(std::move(r));
    }
    return n > 0;
  }
  ProcessGroup& Process() override { return Legacy().Process(); }
  const query::Query& Query() const override { return query_; }
  Error Rest(std::vector<Entry>* entries) override {
    Result r;
    while (NextSync(&r)) {
      if (r.error) return r.error;
      entries->push_back(std::move(r));
    }
    return Error();
  }

  void set_query(const query::Query& q) {
    query_ = q;
    if (legacy_) legacy_->set_query(q);
  }

 private:
  QueueResults& Legacy() {
    std::call_once(legacy_once_, [this] {
      ResultBuilder b = NewResultBuilder(query_);
      // A stream closed before being turned into a queue yields an empty,
      // closed queue instead of pulling from a released source.
      if (!closed_) {
        b.process->Go([this, out = b.output](ProcessGroup& proc) {
          Result r;
          while (next_(&r)) {
            if (!out->Send(std::move(r), proc.Closing())) break;
            r = Result();
          }
          (void)CloseSource();  // failures came through `next` as results
        });
      }
      b.process->CloseAfterChildren();
      legacy_ = std::make_unique<QueueResults>(b.query, b.process, b.output);
    });
    return *legacy_;
  }

  // Runs `close` once: the end of the stream and the consumer's Close both
  // ask for it, and stores should not see a second close.
  Error CloseSource() {
    std::lock_guard<std::mutex> l(close_mu_);
    if (source_closed_) return Error();
    source_closed_ = true;
    return close_ ? close_() : Error();
  }

  query::Query query_;
  NextFunc next_;
  CloseFunc close_;
  std::mutex close_mu_;
  bool source_closed_ = false;
  bool closed_ = false;
  bool ended_ = false;  // `next` said the stream has ended
  std::once_flag legacy_once_;
  // Declared after next_ and close_: its task uses them, so it must be
  // closed and joined before they are destroyed.
  std::unique_ptr<QueueResults> legacy_;
};

}  // namespace

ResultsPtr ResultBuilder::Results() const {
  return std::make_unique<QueueResults>(query, process, output);
}

ResultBuilder NewResultBuilder(const query::Query& q) {
  ResultBuilder b;
  b.query = q;
  b.output = std::make_shared<Channel<Result>>(q.keys_only ? kKeysOnlyBufferSize
                                                           : kValuesBufferSize);
  b.process = std::make_shared<ProcessGroup>();
  b.process->SetTeardown([out = b.output] {
    out->Close();
    return Error();
  });
  return b;
}

ResultsPtr ResultsWithProcess(const query::Query& q, ProducerFunc producer) {
  ResultBuilder b = NewResultBuilder(q);
  b.process->Go([producer = std::move(producer), out = b.output](ProcessGroup& proc) {
    producer(proc, *out);
  });
  b.process->CloseAfterChildren();
  return b.Results();
}

ResultsPtr ResultsFromIterator(const query::Query& q, NextFunc next, CloseFunc close) {
  return std::make_unique<IterResults>(q, std::move(next), std::move(close));
}

ResultsPtr ResultsWithEntries(const query::Query& q, std::vector<Entry> entries) {
  auto list = std::make_shared<std::vector<Entry>>(std::move(entries));
  auto pos = std::make_shared<size_t>(0);
  return ResultsFromIterator(q, [list, pos](Result* r) {
    if (*pos >= list->size()) return false;
    *r = Result(std::move((*list)[(*pos)++]));
    return true;
  });
}

ResultsPtr ResultsReplaceQuery(ResultsPtr r, const query::Query& q) {
  if (auto* it = dynamic_cast<IterResults*>(r.get())) {
    it->set_query(q);
    return r;
  }
  if (auto* qr = dynamic_cast<QueueResults*>(r.get())) {
    qr->set_query(q);
    return r;
  }
  Fatal("unknown results type");
}

}  // namespace nolt::query
