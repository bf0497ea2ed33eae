/*
 * Runs the engine behind the datastore interface. Operations enter the core's close lock for
 * reading, then work in a short engine transaction or on the engine directly; batches,
 * transactions and queries get a share of the core. A collector thread, started only for a
 * positive interval, runs value-log collection between waits. Close stops that thread first, then
 * takes the lock for writing and closes the engine.
 */
#include "stores/badgerds/datastore.h"

#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "log/log.h"
#include "stores/badgerds/batch.h"
#include "stores/badgerds/engine_batch.h"
#include "stores/badgerds/txn.h"
#include "stores/badgerds/txn_ops.h"

namespace nolt::badgerds {

const Error ErrClosed = Error::New("datastore closed");

namespace {

log::Logger& Log() { return log::GetLogger("badger"); }

// The most verbose level the logger has enabled. It is read once, at open, so a later change of
// the logger's level does not reach the engine.
LogLevel EngineLevel(const log::Logger& lg) {
  if (lg.Enabled(log::Level::kDebug)) return LogLevel::kDebug;
  if (lg.Enabled(log::Level::kInfo)) return LogLevel::kInfo;
  if (lg.Enabled(log::Level::kWarn)) return LogLevel::kWarn;
  return LogLevel::kError;
}

void EngineLine(LogLevel level, std::string_view line) {
  log::Level l = log::Level::kError;
  switch (level) {
    case LogLevel::kDebug: l = log::Level::kDebug; break;
    case LogLevel::kInfo: l = log::Level::kInfo; break;
    case LogLevel::kWarn: l = log::Level::kWarn; break;
    case LogLevel::kError: break;
  }
  Log().Log(l, line);
}

}  // namespace

Error NewDatastore(const std::string& path, const Options* options,
                   std::shared_ptr<Datastore>* out) {
  Options o;
  if (options != nullptr) {
    o = *options;
  } else {
    // Only the three collection settings come from the defaults; the rest of o keeps the values
    // Options is constructed with.
    const Options d = DefaultOptions();
    o.gc_discard_ratio = d.gc_discard_ratio;
    o.gc_interval = d.gc_interval;
    o.gc_sleep = d.gc_sleep;
  }
  // Without this a sleep of 0 would let the collector run again with no pause after each
  // successful pass. With an interval of 15 minutes and no sleep set, both waits are 15 minutes.
  if (o.gc_sleep <= std::chrono::nanoseconds::zero()) o.gc_sleep = o.gc_interval;
  o.engine.log_level = EngineLevel(Log());

  auto core = std::make_shared<Core>();
  if (Error err = Engine::Open(path, o.engine, EngineLine, &core->db)) {
    if (err.message().starts_with(kUnsupportedVersionPrefix)) {
      return Errorf(
          "unsupported on-disk version of the badgerds store; upgrade it with the separate "
          "badgerds-upgrade tool: %w",
          err);
    }
    return err;
  }
  core->gc_discard_ratio = o.gc_discard_ratio;
  core->gc_interval = o.gc_interval;
  core->gc_sleep = o.gc_sleep;
  std::shared_ptr<Datastore> ds(new Datastore(std::move(core)));
  if (ds->core_->gc_interval > std::chrono::nanoseconds::zero()) {
    // The thread gets a plain pointer: a shared one would keep the store alive, and its destructor
    // would not run. Close joins the thread, so the pointer stays valid for as long as it is used.
    ds->collector_ = std::thread([d = ds.get()] { d->CollectorLoop(); });
  }
  *out = std::move(ds);
  return Error();
}

Datastore::Datastore(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Datastore::~Datastore() {
  (void)Close();  // a caller who wants the outcome calls Close() first
}

// Runs fn in a transaction of its own and commits it if update is set and fn succeeded. The lock
// is declared before the transaction and so released after it is destroyed, which keeps Close from
// closing the engine under a live transaction.
template <typename F>
Error Datastore::WithTxn(bool update, F fn) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  std::unique_ptr<EngineTxn> t = core_->db->NewTransaction(update, /*snapshot=*/false);
  if (Error err = fn(*t)) return err;  // the destructor discards
  return update ? t->Commit() : Error();
}

Error Datastore::Put(const Key& key, std::string_view value) {
  return WithTxn(true, [&](EngineTxn& t) { return t.Set(key.String(), value); });
}

Error Datastore::Delete(const Key& key) {
  return WithTxn(true, [&](EngineTxn& t) { return t.Delete(key.String()); });
}

Error Datastore::Get(const Key& key, std::string* value) {
  return WithTxn(false, [&](EngineTxn& t) { return TxnGet(t, key, value); });
}

Error Datastore::Has(const Key& key, bool* exists) {
  *exists = false;
  return WithTxn(false, [&](EngineTxn& t) { return TxnHas(t, key, exists); });
}

Error Datastore::GetSize(const Key& key, int64_t* size) {
  *size = -1;
  return WithTxn(false, [&](EngineTxn& t) { return TxnGetSize(t, key, size); });
}

Error Datastore::PutWithTTL(const Key& key, std::string_view value,
                            std::chrono::nanoseconds ttl) {
  return WithTxn(true, [&](EngineTxn& t) { return t.SetWithTTL(key.String(), value, ttl); });
}

Error Datastore::SetTTL(const Key& key, std::chrono::nanoseconds ttl) {
  return WithTxn(true, [&](EngineTxn& t) { return TxnSetTTL(t, key, ttl); });
}

Error Datastore::GetExpiration(const Key& key,
                               std::chrono::system_clock::time_point* expiration) {
  return WithTxn(false, [&](EngineTxn& t) { return TxnGetExpiration(t, key, expiration); });
}

Error Datastore::Query(const query::Query& q, query::ResultsPtr* results) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  // The lock taken here ends with this call; the shared core goes along so that results can
  // outlive the store object.
  return RunQuery(core_, nullptr, q, results);
}

Error Datastore::Sync(const Key&) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  // Synced even when every write was: a sync that failed since then (and
  // so every later one) fails this one too, instead of it vouching for it.
  return core_->db->Sync();
}

Error Datastore::Batch(std::unique_ptr<nolt::Batch>* out) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  *out = std::make_unique<DatastoreBatch>(core_, core_->db->NewWriteBatch());
  return Error();
}

Error Datastore::DiskUsage(uint64_t* bytes) {
  *bytes = 0;
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  uint64_t tree = 0, vlog = 0;
  core_->db->Size(&tree, &vlog);
  *bytes = tree + vlog;
  return Error();
}

Error Datastore::NewTransaction(bool read_only, std::unique_ptr<Txn>* out) {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  // The engine's parameter means "update", hence the negation.
  std::shared_ptr<EngineTxn> t = core_->db->NewTransaction(!read_only);
  *out = std::make_unique<DatastoreTxn>(core_, std::move(t));
  return Error();
}

Error Datastore::CollectOnce() {
  ReadLock l;
  if (Error err = core_->Enter(&l)) return err;
  return core_->db->RunValueLogGC(core_->gc_discard_ratio);
}

// Repeats passes for as long as they succeed; ErrNoRewrite is the normal end and counts as
// success. Each pass enters the lock anew, so a Close in between ends the loop with ErrClosed.
Error Datastore::CollectGarbage() {
  while (true) {
    Error err = CollectOnce();
    if (!err) continue;
    return Is(err, ErrNoRewrite) ? Error() : err;
  }
}

// Waits gc_sleep after a pass that succeeded and gc_interval after one that did not. With 15
// minutes and 10 seconds, the first pass runs after 15 minutes, further ones 10 seconds apart
// until one fails, then the long wait returns.
void Datastore::CollectorLoop() {
  const Context& closing = *core_->closing;
  std::chrono::nanoseconds wait = core_->gc_interval;
  while (!closing.WaitFor(wait)) {
    Error err = CollectOnce();
    if (!err) {
      wait = core_->gc_sleep;
    } else if (Is(err, ErrClosed)) {
      return;
    } else {
      if (!Is(err, ErrNoRewrite) && !Is(err, ErrRejected)) {
        Log().Errorf("error during a GC cycle: %s", err);
      }
      wait = core_->gc_interval;
    }
  }
}

Error Datastore::Close() {
  // Concurrent callers wait here until the collector has stopped.
  std::call_once(core_->close_once, [&] {
    // Raised first, so that new operations give up in Enter and the readers run out.
    core_->closing_flag.store(true, std::memory_order_release);
    core_->signal_closing();
    core_->db->BlockGC();
    // Joined before close_lk is taken for writing: a pass needs that lock for reading, so joining
    // while holding it could deadlock.
    if (collector_.joinable()) collector_.join();
  });
  std::unique_lock<std::shared_mutex> l(core_->close_lk);
  if (core_->closed) return ErrClosed;
  // Set before the engine closes and kept even if that fails, so the engine is closed only once.
  // It also stops an operation that passed the flag check early but got the lock late.
  core_->closed = true;
  return core_->db->Close();
}

DatastoreInfo Datastore::Inspect() const {
  DatastoreInfo info;
  info.kind = "badgerds";
  return info;
}

}  // namespace nolt::badgerds
