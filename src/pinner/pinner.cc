/*
 * Maps a pin mode to its display text; a number outside the enum's values gives an empty string.
 */
#include "pinner/pinner.h"

namespace nolt::pin {

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kRecursive: return "recursive";
    case Mode::kDirect: return "direct";
    case Mode::kIndirect: return "indirect";
    case Mode::kInternal: return "internal";
    case Mode::kNotPinned: return "not pinned";
    case Mode::kAny: return "any";
  }
  return "";
}

}  // namespace nolt::pin
