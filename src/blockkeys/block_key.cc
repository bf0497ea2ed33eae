/*
 * Converts between binary identifiers and datastore keys, and rewrites version-11 key text as
 * version-12 key text. The functions that take or return a Key all go through NewKeyFromBinary or
 * BinaryFromDsKey and differ in what they check afterwards. The Append functions work on plain
 * text instead: they decode the base32, check the CID, drop its leading varints and encode the
 * multihash that remains.
 */
#include "blockkeys/block_key.h"

#include "blockkeys/base32.h"
#include "blockkeys/multihash.h"
#include "blockkeys/varint.h"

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
  // remove_prefix(1) on an empty view is undefined, hence the test.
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

Error AppendV12Key(std::string_view v11_name, std::string* bytes, std::string* out) {
  if (Error err = Base32Decode(v11_name, bytes)) return err;
  uint64_t version = 0;
  if (Error err = cid::CheckBinary(*bytes, &version)) return err;
  // A view into `*bytes`, which must stay unchanged until the encoding below is done.
  std::string_view hash = *bytes;
  if (version == 1) {
    // The version and the codec come before the multihash; CheckBinary
    // has read both already.
    for (int i = 0; i < 2; i++) {
      uint64_t v = 0;
      size_t n = 0;
      (void)ReadUvarint(hash, &v, &n);  // checked by CheckBinary
      hash.remove_prefix(n);
    }
  }
  out->push_back('/');
  Base32AppendEncode(out, hash);
  return Error();
}

Error AppendV12KeyOf(std::string_view v11_key, std::string* bytes, std::string* out) {
  // For "/blocks/X" the slash is at 7, so "/blocks" is copied and "X" converted. Without a slash,
  // npos + 1 wraps to 0 and the whole text is the name.
  const size_t slash = v11_key.rfind('/');
  const size_t size = out->size();
  // A top-level key's parent "/" adds nothing before the name's own "/".
  out->append(v11_key.substr(0, slash == std::string_view::npos ? 0 : slash));
  if (Error err = AppendV12Key(v11_key.substr(slash + 1), bytes, out)) {
    // Takes back the parent appended above.
    out->resize(size);
    return err;
  }
  return Error();
}

}  // namespace nolt
