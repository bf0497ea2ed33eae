// The multibase decoder over arbitrary texts: never crash; decoded bytes
// encode and decode again to the same bytes in the same base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "blockkeys/base32.h"
#include "blockkeys/multibase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  nolt::multibase::Encoding base;
  if (nolt::multibase::Decode(in, &out, &base).ok()) {
    std::string again;
    if (!nolt::multibase::Decode(nolt::multibase::Encode(base, out), &again).ok() ||
        again != out) {
      std::abort();
    }
  }
  // The block-key decoder sees the same text without a prefix.
  (void)nolt::Base32Decode(in, &out);
  return 0;
}
