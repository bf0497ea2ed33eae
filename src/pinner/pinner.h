// Pinner: the stored pin set as the reachability walk reads it. Only the
// listings (and Flush, which the repair pass on open uses) are offered;
// this system never creates, changes or removes a pin.
#ifndef NOLT_PINNER_PINNER_H_
#define NOLT_PINNER_PINNER_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "blockkeys/cid.h"

namespace nolt::pin {

// Pin modes as stored (only Recursive and Direct ever are).
enum class Mode : int64_t {
  kRecursive = 0,
  kDirect = 1,
  kIndirect = 2,
  kInternal = 3,
  kNotPinned = 4,
  kAny = 5,
};

// "recursive", "direct", "indirect", "internal", "not pinned", "any".
std::string_view ModeName(Mode mode);

class Pinner {
 public:
  virtual ~Pinner() = default;

  // The distinct directly pinned CIDs, in no defined order.
  virtual Error DirectKeys(const ContextPtr& ctx, std::vector<Cid>* keys) = 0;
  // Makes the pin state durable and marks the store clean.
  virtual Error Flush(const ContextPtr& ctx) = 0;
  // The internal pins (none in this pin store).
  virtual Error InternalPins(const ContextPtr& ctx, std::vector<Cid>* keys) = 0;
  // The distinct recursively pinned CIDs, in no defined order.
  virtual Error RecursiveKeys(const ContextPtr& ctx, std::vector<Cid>* keys) = 0;
};

}  // namespace nolt::pin

#endif  // NOLT_PINNER_PINNER_H_
