/*
 * Takes the text after the last slash, so "/blocks/ABC" gives "ABC", and sorts it by the CID
 * version in its decoded bytes.
 */
#include "migration/scan/classify_key.h"

#include <cstdint>

#include "blockkeys/base32.h"
#include "blockkeys/cid.h"

namespace nolt::migration {

KeyKind ClassifyKey(std::string_view clean_key, std::string* scratch) {
  const size_t slash = clean_key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? clean_key
                                                                : clean_key.substr(slash + 1);
  uint64_t version = 0;
  // The order matters: CheckBinary reads what Base32Decode has just put into scratch.
  if (Base32Decode(name, scratch) || cid::CheckBinary(*scratch, &version)) {
    return KeyKind::kNotACid;
  }
  return version == 0 ? KeyKind::kVersion0 : KeyKind::kVersion1;
}

}  // namespace nolt::migration
