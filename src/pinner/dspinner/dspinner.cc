/*
 * Reads the pin listings out of a key-value datastore and repairs their indexes when the store was
 * left marked dirty. New looks at the marker; only a marker of 1 makes it decode the records,
 * build the wanted indexes in memory, sync the stored ones to them and flush. Later listings read
 * the indexes alone and do not go back to the records, which is why the repair runs before the
 * store is handed out.
 */
#include "pinner/dspinner/dspinner.h"

#include "cbornode/cbor_reader.h"

#include <mutex>

#include "base/format.h"
#include "blockkeys/cid_set.h"
#include "datastore/map_datastore.h"
#include "log/log.h"

namespace nolt::dspinner {

namespace {

const log::Logger& Log() {
  static const log::Logger& lg = log::GetLogger("pin");
  return lg;
}

// The key is left on the heap so that references to it stay valid while other static objects are
// destroyed at exit.
const Key& StaticKey(const char* text) {
  // Callers keep one per key; never freed.
  return *new Key(NewKey(text));
}

Key IndexPath(const char* name) { return IndexKeyPath().ChildString(name); }

}  // namespace

const Key& PinKeyPath() {
  static const Key& k = StaticKey("/pins/pin");
  return k;
}
const Key& IndexKeyPath() {
  static const Key& k = StaticKey("/pins/index");
  return k;
}
const Key& DirtyKey() {
  static const Key& k = StaticKey("/pins/state/dirty");
  return k;
}
const Key& PinStatePrefix() {
  static const Key& k = StaticKey("/pins");
  return k;
}

DsPinner::DsPinner(std::shared_ptr<Datastore> ds, std::shared_ptr<DAGService> dserv)
    : dserv_(std::move(dserv)),
      dstore_(ds),
      cid_dindex_(ds, IndexPath("cidDindex")),
      cid_rindex_(ds, IndexPath("cidRindex")),
      name_index_(ds, IndexPath("nameIndex")) {}

Error New(const ContextPtr& ctx, std::shared_ptr<Datastore> dstore,
          std::shared_ptr<DAGService> dserv, std::shared_ptr<pin::Pinner>* out) {
  std::shared_ptr<DsPinner> p(new DsPinner(dstore, std::move(dserv)));
  std::string marker;
  if (Error err = dstore->Get(DirtyKey(), &marker)) {
    if (Is(err, ErrNotFound)) {
      *out = std::move(p);
      return Error();
    }
    return Errorf("cannot load dirty flag: %v", err);
  }
  // A marker of zero bytes is taken as clean.
  if (!marker.empty() && marker[0] == 1) {
    // clean_ is still 0, so this makes the two counters differ; without it SetClean at the end of
    // the repair would return early and leave the marker at 1.
    p->dirty_ = 1;
    std::vector<Pin> pins;
    if (Error err = p->LoadAllPins(ctx, &pins)) return Errorf("cannot load pins: %v", err);
    if (Error err = p->RebuildIndexes(ctx, pins)) return Errorf("cannot rebuild indexes: %v", err);
  }
  *out = std::move(p);
  return Error();
}

Error DsPinner::LoadAllPins(const ContextPtr& ctx, std::vector<Pin>* pins) {
  query::Query q;
  q.prefix = PinKeyPath().String();
  query::ResultsPtr results;
  if (Error err = dstore_->Query(q, &results)) return err;
  std::vector<query::Entry> entries;
  Error err = results->Rest(&entries);
  (void)results->Close();  // Rest returned the listing's failure
  if (err) return err;
  for (const query::Entry& e : entries) {
    if (ctx->Done()) return ctx->Err();
    Pin p;
    // The id is the last element of the record's key: /pins/pin/abc gives abc.
    p.id = std::string(RawKey(e.key).BaseNamespace());
    if (Error derr = DecodePin(e.value, &p)) {
      // Oversized records name themselves; other failures read as they always have.
      if (Is(derr, cbornode::ErrTooManyItems)) return Errorf("pin record %s: %w", e.key, derr);
      return derr;
    }
    pins->push_back(std::move(p));
  }
  return Error();
}

// Takes no lock: New calls this before handing out the pinner, and Flush at the end locks lock_
// exclusively, so holding it here would deadlock. The records decide what the indexes should hold;
// one that is neither recursive nor direct gets no CID entry, but still a name entry if it has a
// name.
Error DsPinner::RebuildIndexes(const ContextPtr& ctx, const std::vector<Pin>& pins) {
  auto mem = NewMapDatastore();
  dsindex::Indexer tmp_r(mem, IndexPath("cidRindex"));
  dsindex::Indexer tmp_d(mem, IndexPath("cidDindex"));
  dsindex::Indexer tmp_n(mem, IndexPath("nameIndex"));
  bool has_names = false;
  for (const Pin& p : pins) {
    if (ctx->Done()) return ctx->Err();
    // Errors of these in-memory additions cannot happen but for empty parts,
    // which only leave the entry out.
    if (p.mode == pin::Mode::kRecursive) {
      (void)tmp_r.Add(ctx, p.cid.KeyString(), p.id);
    } else if (p.mode == pin::Mode::kDirect) {
      (void)tmp_d.Add(ctx, p.cid.KeyString(), p.id);
    }
    if (!p.name.empty()) {
      (void)tmp_n.Add(ctx, p.name, p.id);
      has_names = true;
    }
  }
  bool changed = false;
  if (Error err = dsindex::SyncIndex(ctx, tmp_r, cid_rindex_, &changed)) {
    return Errorf("cannot sync indexes: %v", err);
  }
  if (changed) Log().Info("invalid recursive indexes detected - rebuilt");
  if (Error err = dsindex::SyncIndex(ctx, tmp_d, cid_dindex_, &changed)) {
    return Errorf("cannot sync indexes: %v", err);
  }
  if (changed) Log().Info("invalid direct indexes detected - rebuilt");
  if (has_names) {
    if (Error err = dsindex::SyncIndex(ctx, tmp_n, name_index_, &changed)) {
      return Errorf("cannot sync name indexes: %v", err);
    }
    if (changed) Log().Info("invalid name indexes detected - rebuilt");
  }
  return Flush(ctx);
}

// The order matters: the pinned data and then the pin state are made durable before the marker is
// cleared. A crash in between leaves the marker at 1, so the next open repairs again. A DAG
// service that is no SyncDAGService is passed over.
Error DsPinner::Flush(const ContextPtr&) {
  std::unique_lock<std::shared_mutex> l(lock_);
  if (auto* syncer = dynamic_cast<SyncDAGService*>(dserv_.get())) {
    if (Error err = syncer->Sync()) return Errorf("cannot sync pinned data: %v", err);
  }
  if (Error err = dstore_->Sync(PinStatePrefix())) return Errorf("cannot sync pin state: %v", err);
  SetClean();
  return Error();
}

void DsPinner::SetClean() {
  if (clean_ == dirty_) return;
  clean_ = dirty_;
  WriteMarker(false);
}

void DsPinner::WriteMarker(bool dirty) {
  const char byte = dirty ? 1 : 0;
  // A failed marker write leaves the store dirty for the next open, which
  // repairs it again; nothing is lost.
  if (dstore_->Put(DirtyKey(), std::string_view(&byte, 1))) return;
  (void)dstore_->Sync(DirtyKey());
}

// An index entry's key is a CID's binary form and its value a pin id, so two pins of one CID give
// two entries, which the set folds into one. `keys` is assigned only once the whole listing went
// through.
Error DsPinner::ListIndex(const ContextPtr& ctx, dsindex::Indexer& index, std::vector<Cid>* keys) {
  std::shared_lock<std::shared_mutex> l(lock_);
  cid::Set set;
  Error parse_err;
  Error err = index.ForEach(ctx, "", [&](const std::string& key, const std::string&) {
    Cid c;
    if (Error e = cid::Cast(key, &c)) {
      parse_err = e;
      return false;
    }
    set.Add(c);
    return true;
  });
  // The callback can only stop the listing, not fail it, so a CID that does not parse is carried
  // out in parse_err; otherwise a listing cut short could pass for a full one.
  if (parse_err) return parse_err;
  if (err) return err;
  *keys = set.Keys();
  return Error();
}

Error DsPinner::RecursiveKeys(const ContextPtr& ctx, std::vector<Cid>* keys) {
  return ListIndex(ctx, cid_rindex_, keys);
}

Error DsPinner::DirectKeys(const ContextPtr& ctx, std::vector<Cid>* keys) {
  return ListIndex(ctx, cid_dindex_, keys);
}

Error DsPinner::InternalPins(const ContextPtr&, std::vector<Cid>* keys) {
  keys->clear();
  return Error();
}

}  // namespace nolt::dspinner
