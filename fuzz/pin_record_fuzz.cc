// The pin record decoder over arbitrary bytes: never crash; a record that
// decodes survives being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pinner/dspinner/pin_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  nolt::dspinner::Pin p;
  if (nolt::dspinner::DecodePin(in, &p)) return 0;
  // Records this system never writes (no "cid", other modes) still read
  // back the same after a round trip when they have a CID.
  if (!p.cid.Defined() || static_cast<int64_t>(p.mode) < 0) return 0;
  nolt::dspinner::Pin again;
  if (nolt::dspinner::DecodePin(nolt::dspinner::EncodePin(p), &again)) std::abort();
  if (!(again.cid == p.cid) || again.mode != p.mode || again.name != p.name ||
      again.metadata != p.metadata) {
    std::abort();
  }
  return 0;
}
