// Cast and CidFromBytes over arbitrary bytes: never crash, and every CID
// that parses must give back its bytes and survive its own text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "blockkeys/cid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nolt::Cid;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Cid c;
  size_t used = 0;
  if (nolt::cid::CidFromBytes(in, &c, &used).ok()) {
    if (used > size || c.Bytes() != in.substr(0, used)) std::abort();
  }
  if (!nolt::cid::Cast(in, &c).ok()) return 0;
  if (c.Bytes() != in) std::abort();
  (void)c.Prefix();
  (void)c.Type();
  Cid back;
  if (!nolt::cid::Decode(c.String(), &back).ok() || !(back == c)) std::abort();
  return 0;
}
