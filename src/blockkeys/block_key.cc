#include "blockkeys/block_key.h"

#include "blockkeys/base32.h"
#include "blockkeys/multihash.h"

namespace nolt {

Key NewKeyFromBinary(std::string_view bytes) {
  std::string text;
  text.reserve(1 + Base32EncodedLen(bytes.size()));
  text.push_back('/');
  Base32AppendEncode(&text, bytes);
  // Base32 output never contains "/", so the raw-key check always holds.
  return RawKey(std::move(text));
}

Error BinaryFromDsKey(const Key& key, std::string* out) {
  std::string_view text = key.String();
  if (!text.empty()) text.remove_prefix(1);
  return Base32Decode(text, out);
}

Key MultihashToDsKey(std::string_view mh) { return NewKeyFromBinary(mh); }

Error DsKeyToMultihash(const Key& key, std::string* out) {
  if (Error err = BinaryFromDsKey(key, out)) {
    out->clear();
    return err;
  }
  multihash::Decoded d;
  if (Error err = multihash::Decode(*out, &d)) {
    out->clear();
    return err;
  }
  return Error();
}

Error DsKeyToCid(const Key& key, Cid* out) {
  std::string bytes;
  if (Error err = BinaryFromDsKey(key, &bytes); err) return err;
  return cid::Cast(bytes, out);
}

}  // namespace nolt
