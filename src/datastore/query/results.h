// Results: the stream of results a datastore query yields.
//
// Two kinds exist behind one interface:
//  - the iterator kind (ResultsFromIterator, ResultsWithEntries): a pair of
//    functions `next` and `close` pulled by the consumer. Not safe for
//    several consumers at once.
//  - the queue kind (ResultsWithProcess, ResultBuilder): a producer task
//    pushing into a bounded queue, 128 results for keys-only queries and 1
//    otherwise. Any number of consumers may drain Next() at once.
// Either kind can be read either way: Next() or Process() on an iterator
// stream turns it for good into a queue stream fed by one task.
//
// Close stops the stream and releases everything behind it; it may be
// called more than once. Destroying a stream closes it. A queue stream's
// producer watches the closing signal on every send, so Close never waits
// on a producer blocked on a full queue.
#ifndef NOLT_DATASTORE_QUERY_RESULTS_H_
#define NOLT_DATASTORE_QUERY_RESULTS_H_

#include <functional>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "datastore/query/process.h"
#include "datastore/query/query.h"

namespace nolt::query {

// Capacities of a builder's queue.
inline constexpr size_t kKeysOnlyBufferSize = 128;
inline constexpr size_t kValuesBufferSize = 1;

class Results {
 public:
  virtual ~Results() = default;

  // Stops the stream; returns the error of releasing what is behind it.
  virtual Error Close() = 0;
  // The queue to receive from; closed at the end of the stream. Several
  // consumers may receive from it at once.
  virtual Channel<Result>& Next() = 0;
  // The next result; false at the end.
  virtual bool NextSync(Result* result) = 0;
  // The next run of results, appended to *out: up to `max` (at least 1),
  // the first waited for, the rest those ready without waiting (an
  // iterator stream fills the run on the caller's thread). False at the
  // end, with nothing appended. For consumers that handle results in
  // bulk and would otherwise pay a hand-off per result.
  virtual bool NextBatch(std::vector<Result>* out, size_t max) = 0;
  // The task group feeding the queue.
  virtual ProcessGroup& Process() = 0;
  // The query this stream answers.
  virtual const query::Query& Query() const = 0;
  // Every remaining entry; stops at the first result carrying an error and
  // returns it together with the entries read before it.
  virtual Error Rest(std::vector<Entry>* entries) = 0;
};

using ResultsPtr = std::unique_ptr<Results>;

// `next` fills the result and returns true, or returns false at the end.
// `close` may be empty (nothing to release); it must tolerate being called
// more than once.
using NextFunc = std::function<bool(Result*)>;
using CloseFunc = std::function<Error()>;

// A producer writes into `out`, giving up when proc.Closing() is raised
// (pass proc.Closing() to every Send).
using ProducerFunc = std::function<void(ProcessGroup& proc, Channel<Result>& out)>;

// How producers build a queue stream: the output queue is closed by the
// group's teardown. A producer task must not hold the builder (or the
// group) itself: the group is destroyed, and its threads joined, when the
// last stream over it goes away.
struct ResultBuilder {
  query::Query query;
  std::shared_ptr<ProcessGroup> process;
  std::shared_ptr<Channel<Result>> output;

  // The queue stream over this builder's query, group and queue.
  ResultsPtr Results() const;
};

ResultBuilder NewResultBuilder(const query::Query& q);

// Starts `producer` as the only child task and closes the group (and so the
// queue) once it has ended.
ResultsPtr ResultsWithProcess(const query::Query& q, ProducerFunc producer);
ResultsPtr ResultsFromIterator(const query::Query& q, NextFunc next, CloseFunc close = nullptr);
// Yields the entries in list order as error-free results.
ResultsPtr ResultsWithEntries(const query::Query& q, std::vector<Entry> entries);
// The same stream answering Query() with `q`.
ResultsPtr ResultsReplaceQuery(ResultsPtr r, const query::Query& q);

}  // namespace nolt::query

#endif  // NOLT_DATASTORE_QUERY_RESULTS_H_
