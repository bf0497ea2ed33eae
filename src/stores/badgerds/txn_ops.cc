#include "stores/badgerds/txn_ops.h"

#include <tuple>
#include <utility>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/query/naive.h"
#include "stores/badgerds/engine_iterator.h"

namespace nolt::badgerds {

namespace {

Error NotFound(const Error& err) { return Is(err, ErrKeyNotFound) ? ErrNotFound : err; }

std::chrono::system_clock::time_point ExpiryTime(uint64_t seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<int64_t>(seconds)));
}

bool IsOrder(const query::OrderPtr& o, bool descending) {
  if (descending) return dynamic_cast<const query::OrderByKeyDescending*>(o.get()) != nullptr;
  return dynamic_cast<const query::OrderByKey*>(o.get()) != nullptr;
}

bool PassesFilters(const query::Query& q, const query::Entry& e) {
  for (const auto& f : q.filters) {
    if (!f->Accept(e)) return false;
  }
  return true;
}

IteratorOptions QueryIteratorOptions(const query::Query& q) {
  IteratorOptions io;
  io.prefetch_values = !q.keys_only;
  const std::string prefix = NewKey(q.prefix).String();
  if (prefix != "/") io.prefix = prefix + "/";
  io.reverse = !q.orders.empty() && IsOrder(q.orders.front(), true);
  return io;
}

// The entry under the iterator as the filters and the results see it.
Error EntryAt(EngineIterator& it, const query::Query& q, query::Result* r) {
  r->key.assign(it.key());
  if (q.keys_only) {
    r->size = it.value_size();
  } else {
    if (Error err = it.ValueCopy(&r->value)) return err;
    r->size = static_cast<int64_t>(r->value.size());
  }
  if (q.return_expirations && it.expires_at() != 0) {
    r->expiration = ExpiryTime(it.expires_at());
  }
  return Error();
}

// Sends the query's results from the transaction `txn`: skips `offset`
// entries that pass the filters, then sends up to `limit` that do, then the
// iterator's failure if any. `send` returns false once nothing more is to
// be sent. An entry that cannot be read is sent as its error.
template <typename SendFn>
void SendFromTxn(EngineTxn& txn, const query::Query& q, SendFn&& send) {
  if (txn.done()) {
    send(query::Result(ErrDiscardedTxn));
    return;
  }
  std::unique_ptr<EngineIterator> it = txn.NewIterator(QueryIteratorOptions(q));
  it->Rewind();
  bool ok = true;
  for (int64_t skipped = 0; ok && skipped < q.offset && it->Valid(); it->Next()) {
    if (q.filters.empty()) {
      skipped++;
      continue;
    }
    query::Result r;
    if (Error err = EntryAt(*it, q, &r)) {
      ok = send(query::Result(err));
      continue;
    }
    if (PassesFilters(q, r)) skipped++;
  }
  for (int64_t sent = 0; ok && (q.limit == 0 || sent < q.limit) && it->Valid(); it->Next()) {
    query::Result r;
    if (Error err = EntryAt(*it, q, &r)) {
      r = query::Result(err);
    } else if (!PassesFilters(q, r)) {
      continue;
    }
    ok = send(std::move(r));
    sent++;
  }
  if (ok) {
    if (Error err = it->status()) send(query::Result(err));
  }
}

// One query's worker task: walks the iterator of its transaction (or of an
// implicit one) and sends the results, applying offset, limit and filters
// itself.
void Stream(const std::shared_ptr<Core>& core, std::shared_ptr<EngineTxn> txn,
            const query::Query& q, query::ProcessGroup& proc,
            Channel<query::Result>& out) {
  // Sends give up when the consumer closes the stream or the store begins
  // closing, whichever comes first.
  // Not a structured binding: the lambda below captures ctx, which clang 14
  // (the fuzz build) does not allow for bindings.
  ContextPtr ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = Context::WithCancel(core->closing);
  const uint64_t hook = proc.Closing()->AddCallback([cancel = cancel] { cancel(); });
  bool closed_early = false;
  auto send = [&](query::Result r) {
    if (out.Send(std::move(r), ctx.get())) return true;
    if (!proc.IsClosing()) closed_early = true;
    return false;
  };

  {
    ReadLock l;
    if (core->Enter(&l)) {
      closed_early = true;
    } else {
      const bool implicit = txn == nullptr;
      if (implicit) txn = core->db->NewTransaction(false);
      SendFromTxn(*txn, q, send);
      if (implicit) txn->Discard();
    }
  }
  proc.Closing()->RemoveCallback(hook);
  if (closed_early && !proc.IsClosing()) out.Send(query::Result(ErrClosed), proc.Closing());
}

}  // namespace

Error TxnGet(EngineTxn& t, const Key& key, std::string* value) {
  Item item;
  if (Error err = t.Get(key.String(), &item)) return NotFound(err);
  *value = std::move(item.value);
  return Error();
}

Error TxnHas(EngineTxn& t, const Key& key, bool* exists) {
  Item item;
  Error err = t.Get(key.String(), &item, false, /*value=*/false);
  *exists = !err;
  return Is(err, ErrKeyNotFound) ? Error() : err;
}

Error TxnGetSize(EngineTxn& t, const Key& key, int64_t* size) {
  Item item;
  if (Error err = t.Get(key.String(), &item, false, /*value=*/false)) {
    *size = -1;
    return NotFound(err);
  }
  *size = item.size;
  return Error();
}

// An entry without expiry yields the epoch itself, since its expires_at is 0.
Error TxnGetExpiration(EngineTxn& t, const Key& key,
                       std::chrono::system_clock::time_point* expiration) {
  Item item;
  if (Error err = t.Get(key.String(), &item, false, /*value=*/false)) return NotFound(err);
  *expiration = ExpiryTime(item.expires_at);
  return Error();
}

Error TxnSetTTL(EngineTxn& t, const Key& key, std::chrono::nanoseconds ttl) {
  Item item;
  // The lock held from this read to the rewrite keeps another transaction from changing the value
  // in between, a change that the rewrite would undo.
  if (Error err = t.Get(key.String(), &item, /*for_update=*/true)) return err;
  return t.SetWithTTL(key.String(), item.value, ttl);
}

Error RunQuery(const std::shared_ptr<Core>& core, const std::shared_ptr<EngineTxn>& txn,
               const query::Query& q, query::ResultsPtr* results) {
  // Only the first order matters, because keys are unique and leave later orders no ties to break.
  if (!q.orders.empty() && !IsOrder(q.orders.front(), false) && !IsOrder(q.orders.front(), true)) {
    // Orders the iterator cannot give: stream the filtered range and let
    // the generic layer order it, then apply offset and limit.
    query::Query base = q;
    base.orders.clear();
    // Offset and limit must wait for the sort: over values 3, 1, 2 in ascending order, a limit of
    // 1 applied here would give 3 rather than 1.
    base.limit = 0;
    base.offset = 0;
    query::ResultsPtr inner;
    if (Error err = RunQuery(core, txn, base, &inner)) return err;
    inner = query::ResultsReplaceQuery(std::move(inner), q);
    query::Query naive = q;
    // The inner stream has already applied the prefix and filters; orders, offset and limit
    // remain.
    naive.prefix.clear();
    naive.filters.clear();
    *results = query::NaiveQueryApply(naive, std::move(inner));
    return Error();
  }
  *results = query::ResultsWithProcess(
      q, [core, txn, q](query::ProcessGroup& proc, Channel<query::Result>& out) {
        Stream(core, txn, q, proc, out);
      });
  return Error();
}

}  // namespace nolt::badgerds
