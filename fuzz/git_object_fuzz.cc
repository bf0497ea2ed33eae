// ParseObject over arbitrary bytes: never crash; a parsed object's bytes are
// the input and its links are well-formed git CIDs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "blockkeys/cid.h"
#include "gitnode/parse.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser reports odd tag and person lines on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  nolt::NodePtr node;
  if (!nolt::gitnode::ParseObjectBytes(in, &node).ok()) return 0;
  if (node->RawData() != in) std::abort();
  for (const nolt::Link& l : node->Links()) {
    if (l.cid.Type() != nolt::cid::kGitRaw) std::abort();
  }
  return 0;
}
