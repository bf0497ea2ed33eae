// Q: a small builder of query records for the store tests, e.g.
// Q().Prefix("/pins").Desc().Limit(2).
#ifndef NOLT_TESTS_STORES_QUERY_BUILDER_H_
#define NOLT_TESTS_STORES_QUERY_BUILDER_H_

#include <memory>
#include <string>

#include "datastore/query/query.h"

namespace nolt {

// Each setter changes the held record and returns the same object, which is what lets calls chain.
struct Q {
  query::Query q;

  Q& Prefix(std::string p) {
    q.prefix = std::move(p);
    return *this;
  }
  // Orders and filters pile up over repeated calls, whereas a second prefix, offset or limit
  // replaces the first.
  Q& Order(query::OrderPtr o) {
    q.orders.push_back(std::move(o));
    return *this;
  }
  Q& Asc() { return Order(std::make_shared<query::OrderByKey>()); }
  Q& Desc() { return Order(std::make_shared<query::OrderByKeyDescending>()); }
  Q& Filter(query::FilterPtr f) {
    q.filters.push_back(std::move(f));
    return *this;
  }
  Q& Offset(int64_t n) {
    q.offset = n;
    return *this;
  }
  Q& Limit(int64_t n) {
    q.limit = n;
    return *this;
  }
  Q& KeysOnly() {
    q.keys_only = true;
    return *this;
  }
  Q& Expirations() {
    q.return_expirations = true;
    return *this;
  }
  // The reference points into this object, so keeping the query past a temporary's full expression
  // needs a copy.
  operator const query::Query&() const { return q; }
};

}  // namespace nolt

#endif  // NOLT_TESTS_STORES_QUERY_BUILDER_H_
