// The generic ("naive") query operators: each wraps a result stream and does
// one part of a query that the store did not do itself. Every operator keeps
// the source's Query() and closes the source when it is closed. Results
// carrying an error pass through filters, offsets and orders unchanged
// (a limit counts them). Like their sources, the iterator streams made here
// are for one consumer at a time.
#ifndef NOLT_DATASTORE_QUERY_NAIVE_H_
#define NOLT_DATASTORE_QUERY_NAIVE_H_

#include <cstdint>
#include <vector>

#include "datastore/query/query.h"
#include "datastore/query/results.h"

namespace nolt::query {

ResultsPtr NaiveFilter(ResultsPtr source, FilterPtr filter);
ResultsPtr NaiveOffset(ResultsPtr source, int64_t offset);
// A limit of 0 returns the source unchanged.
ResultsPtr NaiveLimit(ResultsPtr source, int64_t limit);
// Holds every entry in memory to sort; no orders returns the source.
ResultsPtr NaiveOrder(ResultsPtr source, std::vector<OrderPtr> orders);
// Prefix, filters, orders, offset and limit of `q`, in that order.
ResultsPtr NaiveQueryApply(const Query& q, ResultsPtr source);

}  // namespace nolt::query

#endif  // NOLT_DATASTORE_QUERY_NAIVE_H_
