// Decode of CID texts: never crash; a decoded CID's text decodes to it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "blockkeys/cid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nolt::Cid;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Cid c;
  if (!nolt::cid::Decode(in, &c).ok()) {
    if (c.Defined()) std::abort();
    return 0;
  }
  Cid back;
  if (!nolt::cid::Decode(c.String(), &back).ok() || !(back == c)) std::abort();
  return 0;
}
