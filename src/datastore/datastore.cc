/*
 * Defines the shared datastore errors and forwards optional operations: a dynamic cast finds
 * whether the store offers one, and a store without it yields plain success.
 */
#include "datastore/datastore.h"

namespace nolt {

const Error ErrNotFound = Error::New("datastore: key not found");
const Error ErrBatchUnsupported = Error::New("this datastore does not support batching");

bool IsNotFound(const Error& err) { return Is(err, ErrNotFound); }

Error DiskUsage(Datastore* ds, uint64_t* bytes) {
  *bytes = 0;
  if (PersistentDatastore* p = AsPersistent(ds)) return p->DiskUsage(bytes);
  return Error();
}

Error CheckIfOffered(Datastore* ds) {
  // Success may also mean that nothing was checked.
  if (CheckedDatastore* c = AsChecked(ds)) return c->Check();
  return Error();
}

Error ScrubIfOffered(Datastore* ds) {
  if (ScrubbedDatastore* s = AsScrubbed(ds)) return s->Scrub();
  return Error();
}

Error CollectGarbageIfOffered(Datastore* ds) {
  if (GCDatastore* g = AsGC(ds)) return g->CollectGarbage();
  return Error();
}

}  // namespace nolt
