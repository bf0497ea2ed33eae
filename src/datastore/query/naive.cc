/*
 * Builds query steps as streams wrapped around a source stream, each reading from the one before
 * it. Filter, offset and limit work one result at a time, while ordering has to read the whole
 * source first. Error results are passed on rather than filtered, skipped or sorted.
 * NaiveQueryApply chains the steps a query asks for, in a fixed order.
 */
#include "datastore/query/naive.h"

#include <memory>
#include <utility>

#include "datastore/key.h"

namespace nolt::query {

namespace {

// The source is shared by the stream's next and close functions.
using SharedResults = std::shared_ptr<Results>;

}  // namespace

ResultsPtr NaiveFilter(ResultsPtr source, FilterPtr filter) {
  SharedResults src(std::move(source));
  const query::Query q = src->Query();
  return ResultsFromIterator(
      q,
      [src, filter](Result* r) {
        while (src->NextSync(r)) {
          if (r->error || filter->Accept(*r)) return true;
        }
        return false;
      },
      [src] { return src->Close(); });
}

ResultsPtr NaiveOffset(ResultsPtr source, int64_t offset) {
  SharedResults src(std::move(source));
  const query::Query q = src->Query();
  // The count lives on the heap so that copies of the closure share it.
  auto remaining = std::make_shared<int64_t>(offset);
  return ResultsFromIterator(
      q,
      [src, remaining](Result* r) {
        while (*remaining > 0) {
          if (!src->NextSync(r)) return false;
          // The count is unchanged, so the next call goes on skipping where this one stopped.
          if (r->error) return true;  // errors are neither skipped nor counted
          (*remaining)--;
        }
        return src->NextSync(r);
      },
      [src] { return src->Close(); });
}

ResultsPtr NaiveLimit(ResultsPtr source, int64_t limit) {
  // Zero means no limit, and the source is returned without a wrapper.
  if (limit == 0) return source;
  SharedResults src(std::move(source));
  const query::Query q = src->Query();
  struct State {
    int64_t remaining;
    bool closed = false;
  };
  auto st = std::make_shared<State>(State{limit});
  return ResultsFromIterator(
      q,
      [src, st](Result* r) {
        if (st->remaining != 0) {
          // Errors count too. With limit 2, two calls bring this to 0 and the third closes the
          // source.
          st->remaining--;
          return src->NextSync(r);
        }
        if (!st->closed) {
          st->closed = true;
          // The source is closed early, without waiting for the consumer. A failure is delivered
          // as one extra result beyond the limit; the closed flag keeps the later Close from
          // closing the source again.
          if (Error err = src->Close()) {
            *r = Result(err);
            return true;
          }
        }
        return false;
      },
      [src, st] {
        if (st->closed) return Error();
        st->closed = true;
        return src->Close();
      });
}

ResultsPtr NaiveOrder(ResultsPtr source, std::vector<OrderPtr> orders) {
  if (orders.empty()) return source;
  SharedResults src(std::move(source));
  const query::Query q = src->Query();
  return ResultsWithProcess(q, [src, orders](ProcessGroup& proc, Channel<Result>& out) {
    Channel<Result>& in = src->Next();
    std::vector<Entry> entries;
    bool stopped = false;
    while (!stopped) {
      std::optional<Result> r = in.Recv(proc.Closing());
      if (!r) {
        // No result means either that the source ended or that the consumer is closing. Only the
        // first leads to sorting and sending.
        stopped = proc.IsClosing();
        break;
      }
      if (r->error) {
        // Errors go out at once, ahead of all entries, since they have no place in the sorted
        // order.
        if (!out.Send(std::move(*r), proc.Closing())) stopped = true;
        continue;
      }
      entries.push_back(std::move(*r));
    }
    if (!stopped) {
      Sort(orders, entries);
      for (Entry& e : entries) {
        if (!out.Send(Result(std::move(e)), proc.Closing())) break;
      }
    }
    (void)src->Close();  // the source's failures came through as results, sent on above
  });
}

ResultsPtr NaiveQueryApply(const Query& q, ResultsPtr source) {
  ResultsPtr r = std::move(source);
  if (!q.prefix.empty()) {
    // "/blocks", "blocks" and "/blocks/" all mean the entries below /blocks.
    const std::string prefix = NewKey(q.prefix).String();
    // The added slash keeps out /blocks itself and names such as /blocksize. The root needs no
    // filter, as every other key lies below it.
    if (prefix != "/") r = NaiveFilter(std::move(r), std::make_shared<FilterKeyPrefix>(prefix + "/"));
  }
  for (const FilterPtr& f : q.filters) r = NaiveFilter(std::move(r), f);
  if (!q.orders.empty()) r = NaiveOrder(std::move(r), q.orders);
  // Offset must come before limit: of ten entries, offset 2 and limit 3 give the third to fifth,
  // while the reverse would leave only the third.
  if (q.offset != 0) r = NaiveOffset(std::move(r), q.offset);
  if (q.limit != 0) r = NaiveLimit(std::move(r), q.limit);
  return r;
}

}  // namespace nolt::query
