/*
 * Accepts or refuses a CID by the hash code and digest length in its prefix; no block data is read
 * or hashed. The code is tested first, so a CID that fails both tests gets
 * ErrPossiblyInsecureHashFunction.
 */
#include "blockservice/validate_cid.h"

#include "base/format.h"
#include "blockkeys/multihash.h"

namespace nolt::blockservice {

const Error ErrPossiblyInsecureHashFunction =
    Error::New("potentially insecure hash functions not allowed");
const Error ErrBelowMinimumHashLength =
    Errorf("hashes must be at %d least bytes long", kMinimumHashLength);

namespace {

bool GoodHash(uint64_t code) {
  switch (code) {
    case 0x00: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16:
    case 0x17: case 0x19: case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x56:
      return true;
    default:
      break;
  }
  // blake2b with 20 to 64 digest bytes, blake2s with 20 to 32.
  return (code >= 0xb214 && code <= 0xb240) || (code >= 0xb254 && code <= 0xb260);
}

}  // namespace

Error ValidateCid(const Cid& cid) {
  const cid::Prefix p = cid.Prefix();
  if (!GoodHash(p.mh_type)) return ErrPossiblyInsecureHashFunction;
  // An identity digest is the data itself and may be of any length. For the other functions 19
  // bytes fail and 20 pass.
  if (p.mh_type != multihash::kIdentity && p.mh_length < kMinimumHashLength) {
    return ErrBelowMinimumHashLength;
  }
  return Error();
}

}  // namespace nolt::blockservice
