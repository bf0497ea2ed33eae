/*
 * Builds, parses and takes apart CIDs in their binary form. Parsing bytes rests on CidLength,
 * which tells the version from the leading bytes and measures one CID; CidFromBytes copies that
 * many bytes, while Cast and CheckBinary also refuse leftovers. Text decoding ends in NewCidV0 for
 * the 46-character form and in Cast for multibase. A Cid stores nothing but its bytes, so the
 * accessors walk the varints of a version-1 CID again on each call.
 */
#include "blockkeys/cid.h"

#include "base/fatal.h"
#include "base/format.h"
#include "blockkeys/base32.h"
#include "blockkeys/multibase.h"
#include "blockkeys/multihash.h"
#include "blockkeys/radix.h"
#include "blockkeys/varint.h"

namespace nolt::cid {

const Error ErrCidTooShort = Error::New("cid too short");

namespace {

const Error ErrNotEnoughV0 = Error::New("not enough bytes for cid v0");
const Error ErrTrailing = Error::New("trailing bytes in data buffer passed to cid Cast");
const Error ErrInvalidMultihashText = Error::New("input isn't valid multihash");
const Error ErrInvalidV0Prefix = Error::New("invalid v0 prefix");
const Error ErrInvalidVersion = Error::New("invalid cid version");

// Skips one varint at the front of `s`; a malformed one leaves `s` empty.
uint64_t TakeUvarint(std::string_view* s) {
  uint64_t v = 0;
  size_t n = 0;
  // Emptying the view makes later reads in the same walk yield 0 too, so the accessors need no
  // error path for an undefined or malformed CID.
  if (ReadUvarint(*s, &v, &n)) {
    *s = std::string_view();
    return 0;
  }
  s->remove_prefix(n);
  return v;
}

}  // namespace

uint64_t Cid::Type() const {
  // Version 0 has no version or codec varint to skip; its first byte, 0x12, is already the hash
  // code.
  if (IsV0()) return kDagProtobuf;
  std::string_view s = str_;
  TakeUvarint(&s);
  return TakeUvarint(&s);
}

std::string_view Cid::HashView() const {
  if (IsV0()) return str_;
  std::string_view s = str_;
  TakeUvarint(&s);
  TakeUvarint(&s);
  return s;
}

Prefix Cid::Prefix() const {
  if (IsV0()) return nolt::cid::Prefix{0, kDagProtobuf, multihash::kSha2_256, 32};
  std::string_view s = str_;
  nolt::cid::Prefix p;
  p.version = TakeUvarint(&s);
  p.codec = TakeUvarint(&s);
  p.mh_type = TakeUvarint(&s);
  // ReadUvarint accepts only values below 2^63, so the cast cannot give a negative length.
  p.mh_length = static_cast<int64_t>(TakeUvarint(&s));
  return p;
}

std::string Cid::String() const {
  if (str_.empty()) return std::string();
  if (IsV0()) return Base58Encode(str_, Base58Alphabet::kBTC);
  std::string out = "b";
  Base32AppendEncode(&out, str_, Base32Alphabet::kStd, /*lower=*/true, /*pad=*/false);
  return out;
}

std::string Prefix::Bytes() const {
  std::string out;
  AppendUvarint(&out, version);
  AppendUvarint(&out, codec);
  AppendUvarint(&out, mh_type);
  AppendUvarint(&out, static_cast<uint64_t>(mh_length));
  return out;
}

Error Prefix::Sum(std::string_view data, Cid* out) const {
  *out = Cid();
  // For version 0 a length of -1 is as good as 32, the default digest size of SHA-256. The codec
  // is not tested, as version 0 has no place to store it.
  if (version == 0 && (mh_type != multihash::kSha2_256 || (mh_length != 32 && mh_length != -1))) {
    return ErrInvalidV0Prefix;
  }
  // An identity digest is the data itself, so mh_length is ignored rather than used to cut it.
  const int64_t length = mh_type == multihash::kIdentity ? -1 : mh_length;
  std::string mh;
  if (Error err = multihash::Sum(data, mh_type, length, &mh)) return err;
  // The version is looked at only after hashing, so a hashing error is reported ahead of
  // ErrInvalidVersion.
  switch (version) {
    case 0: return NewCidV0(mh, out);
    case 1: *out = NewCidV1(codec, mh); return Error();
    default: return ErrInvalidVersion;
  }
}

Error NewCidV0(std::string_view mh, Cid* out) {
  *out = Cid();
  multihash::Decoded d;
  if (Error err = multihash::Decode(mh, &d)) return err;
  if (d.code != multihash::kSha2_256 || d.length != 32) {
    return Errorf("invalid hash for cidv0 %d-%d", d.code, d.length);
  }
  *out = Cid::FromBinary(std::string(mh));
  return Error();
}

Cid MustNewCidV0(std::string_view mh) {
  Cid c;
  if (Error err = NewCidV0(mh, &c)) Fatal(err.message());
  return c;
}

Cid NewCidV1(uint64_t codec, std::string_view mh) {
  std::string b;
  b.reserve(1 + UvarintSize(codec) + mh.size());
  b.push_back(1);
  AppendUvarint(&b, codec);
  b.append(mh);
  return Cid::FromBinary(std::move(b));
}

namespace {

// The length of the CID at the front of `data`, checked but not copied.
Error CidLength(std::string_view data, size_t* used) {
  *used = 0;
  // The two forms cannot be confused: a version-1 CID begins with 0x01, and 0x12 read as a version
  // would be 18, which is refused below.
  if (data.size() > 2 && data[0] == 0x12 && data[1] == 0x20) {
    if (data.size() < 34) return ErrNotEnoughV0;
    multihash::Decoded d;
    // Decode rejects bytes after the digest, so it is given exactly 34 even when `data` goes on.
    if (Error err = multihash::Decode(data.substr(0, 34), &d)) return err;
    *used = 34;
    return Error();
  }
  uint64_t version = 0, codec = 0;
  size_t n1 = 0, n2 = 0, n3 = 0;
  if (Error err = ReadUvarint(data, &version, &n1)) return err;
  if (version != 1) return Errorf("expected 1 as the cid version number, got: %d", version);
  if (Error err = ReadUvarint(data.substr(n1), &codec, &n2)) return err;
  multihash::Decoded d;
  // Read, unlike Decode, allows bytes after the digest. For 01 55 12 20 and a 32-byte digest, n1
  // and n2 are 1 and n3 is 34, giving 36 in all.
  if (Error err = multihash::Read(data.substr(n1 + n2), &d, &n3)) return err;
  *used = n1 + n2 + n3;
  return Error();
}

}  // namespace

Error CidFromBytes(std::string_view data, Cid* out, size_t* used) {
  *out = Cid();
  if (Error err = CidLength(data, used)) return err;
  *out = Cid::FromBinary(std::string(data.substr(0, *used)));
  return Error();
}

Error CheckBinary(std::string_view data, uint64_t* version) {
  size_t used = 0;
  if (Error err = CidLength(data, &used)) return err;
  // The length alone would not settle the version: a version-1 CID with one-byte varints and a
  // 30-byte digest is also 34 bytes long, so the leading bytes are compared as well.
  if (used != data.size()) return ErrTrailing;
  *version = used == 34 && data[0] == 0x12 && data[1] == 0x20 ? 0 : 1;
  return Error();
}

Error Cast(std::string_view data, Cid* out) {
  size_t used = 0;
  if (Error err = CidFromBytes(data, out, &used)) return err;
  if (used != data.size()) {
    *out = Cid();
    return ErrTrailing;
  }
  return Error();
}

Error Decode(std::string_view text, Cid* out) {
  *out = Cid();
  if (text.size() < 2) return ErrCidTooShort;
  // This form carries no multibase prefix, so it must be caught before multibase::Decode takes "Q"
  // for one.
  if (text.size() == 46 && text[0] == 'Q' && text[1] == 'm') {
    std::string mh;
    if (Base58Decode(text, &mh, Base58Alphabet::kBTC)) return ErrInvalidMultihashText;
    multihash::Decoded d;
    if (Error err = multihash::Decode(mh, &d)) return err;
    return NewCidV0(mh, out);
  }
  std::string bytes;
  if (Error err = multibase::Decode(text, &bytes)) return err;
  // The binary form decides the version here, so a multibase text of a bare 34-byte SHA-256
  // multihash gives a version-0 CID.
  return Cast(bytes, out);
}

}  // namespace nolt::cid
