#include "stores/levelds/accessor.h"

#include <mutex>
#include <shared_mutex>

#include "datastore/datastore.h"
#include "datastore/query/naive.h"

namespace nolt::levelds {

Error Accessor::Put(const Key& key, std::string_view value) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Put(key.String(), value, sync_writes_);
}

Error Accessor::Get(const Key& key, std::string* value) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Get(key.String(), value);
}

Error Accessor::Has(const Key& key, bool* exists) {
  *exists = false;
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Has(key.String(), exists);
}

Error Accessor::GetSize(const Key& key, int64_t* size) {
  // Takes no lock here: Get does, and locking shared twice on one thread can deadlock. The whole
  // value is read to learn its length.
  std::string value;
  if (Error err = Get(key, &value)) {
    *size = -1;
    return err;
  }
  *size = static_cast<int64_t>(value.size());
  return Error();
}

Error Accessor::Delete(const Key& key) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;
  return ops_->Delete(key.String(), sync_writes_);
}

namespace {

bool IsOrder(const query::OrderPtr& o, bool descending) {
  if (descending) return dynamic_cast<const query::OrderByKeyDescending*>(o.get()) != nullptr;
  return dynamic_cast<const query::OrderByKey*>(o.get()) != nullptr;
}

// One query stream's walk over the store. A walk that fails, or whose
// store closes under it, ends its stream with one result carrying the
// error: a short listing must never pass for a complete one.
struct Walk {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Ops> ops;  // keeps a transaction's view alive
  std::unique_ptr<Cursor> cursor;
  bool reverse = false;
  bool started = false;
  bool ended = false;
  bool keys_only = false;

  // The stream's next result into *r; false at its end.
  bool Next(query::Result* r) {
    if (ended || cursor == nullptr) return false;
    ReadLock l;
    if (Error err = shared->Enter(&l)) {
      ended = true;
      *r = query::Result(err);
      return true;
    }
    Cursor& c = *cursor;
    bool ok;
    if (!started) {
      started = true;
      ok = reverse ? c.Last() : c.First();
    } else {
      ok = reverse ? c.Prev() : c.Next();
    }
    if (!ok) {
      ended = true;
      Error err = c.status();
      if (!err) return false;
      *r = query::Result(err);
      return true;
    }
    *r = query::Result();
    r->key.assign(c.key());
    const std::string_view v = c.value();
    r->size = static_cast<int64_t>(v.size());
    if (!keys_only) r->value.assign(v);
    return true;
  }

  // Drops the cursor, under the store's close lock.
  void Close() {
    ReadLock l(shared->close_lk);
    cursor.reset();
  }
};

}  // namespace

Error Accessor::Query(const query::Query& q, query::ResultsPtr* results) {
  ReadLock l;
  if (Error err = shared_->Enter(&l)) return err;

  // The generic layer gets whatever the key range and the iterator's order
  // do not already do.
  query::Query naive = q;
  std::string start, limit;
  const std::string prefix = NewKey(q.prefix).String();
  if (prefix != "/") {
    start = prefix + "/";
    limit = PrefixLimit(start);
    naive.prefix.clear();
  }
  auto walk = std::make_shared<Walk>();
  if (!q.orders.empty()) {
    if (IsOrder(q.orders.front(), false)) {
      naive.orders.clear();
    } else if (IsOrder(q.orders.front(), true)) {
      walk->reverse = true;
      naive.orders.clear();
    }
  }
  walk->shared = shared_;
  walk->ops = ops_;
  walk->keys_only = q.keys_only;
  walk->cursor = ops_->NewCursor(std::move(start), std::move(limit));
  auto next = [walk](query::Result* r) { return walk->Next(r); };
  auto close = [walk]() {
    walk->Close();
    return Error();
  };
  *results = query::NaiveQueryApply(naive, query::ResultsFromIterator(q, next, close));
  return Error();
}

}  // namespace nolt::levelds
