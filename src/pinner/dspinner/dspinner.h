// The datastore-backed pin store, opened for reading. Pins live below
// "/pins": one record per pin under /pins/pin/<id>, the recursive, direct
// and name indexes below /pins/index, and the one-byte dirty marker
// /pins/state/dirty. Opening a store whose marker is 1 first repairs the
// indexes from the records and marks the store clean; that is the only
// write this system makes.
//
// Safe for concurrent use: listings hold the store's lock shared, Flush
// exclusively.
#ifndef NOLT_PINNER_DSPINNER_DSPINNER_H_
#define NOLT_PINNER_DSPINNER_DSPINNER_H_

#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "format/node_getter.h"
#include "pinner/dsindex/indexer.h"
#include "pinner/dspinner/pin_record.h"
#include "pinner/pinner.h"

namespace nolt::dspinner {

// Key paths of the pin state.
const Key& PinKeyPath();       // /pins/pin
const Key& IndexKeyPath();     // /pins/index
const Key& DirtyKey();         // /pins/state/dirty
const Key& PinStatePrefix();   // /pins

// A DAG service that can make its data durable offers this.
class SyncDAGService {
 public:
  virtual ~SyncDAGService() = default;
  virtual Error Sync() = 0;
};

class DsPinner final : public pin::Pinner {
 public:
  Error DirectKeys(const ContextPtr& ctx, std::vector<Cid>* keys) override;
  Error Flush(const ContextPtr& ctx) override;
  Error InternalPins(const ContextPtr& ctx, std::vector<Cid>* keys) override;
  Error RecursiveKeys(const ContextPtr& ctx, std::vector<Cid>* keys) override;

 private:
  friend Error New(const ContextPtr&, std::shared_ptr<Datastore>, std::shared_ptr<DAGService>,
                   std::shared_ptr<pin::Pinner>*);
  DsPinner(std::shared_ptr<Datastore> ds, std::shared_ptr<DAGService> dserv);

  Error LoadAllPins(const ContextPtr& ctx, std::vector<Pin>* pins);
  Error RebuildIndexes(const ContextPtr& ctx, const std::vector<Pin>& pins);
  Error ListIndex(const ContextPtr& ctx, dsindex::Indexer& index, std::vector<Cid>* keys);
  void SetClean();
  void WriteMarker(bool dirty);

  std::shared_mutex lock_;
  const std::shared_ptr<DAGService> dserv_;
  const std::shared_ptr<Datastore> dstore_;
  dsindex::Indexer cid_dindex_, cid_rindex_, name_index_;
  int64_t clean_ = 0;
  int64_t dirty_ = 0;
};

// Opens the pin store over the repository datastore; `dserv` is kept for
// Flush. The context is only used for cancellation tests of the repair.
Error New(const ContextPtr& ctx, std::shared_ptr<Datastore> dstore,
          std::shared_ptr<DAGService> dserv, std::shared_ptr<pin::Pinner>* out);

}  // namespace nolt::dspinner

#endif  // NOLT_PINNER_DSPINNER_DSPINNER_H_
