// Cid: a content identifier, naming a block's codec and carrying the
// multihash of its bytes. An immutable value holding the binary form.
//
// Version 0 is a bare 34-byte SHA-256 multihash (codec dag-pb); version 1 is
// varint 1, varint codec, then the multihash. A CID is version 0 exactly when
// its binary form is 34 bytes long and begins with 0x12 0x20.
// Cid values are safe for concurrent reads.
#ifndef NOLT_BLOCKKEYS_CID_H_
#define NOLT_BLOCKKEYS_CID_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::cid {

// Codecs.
inline constexpr uint64_t kRaw = 0x55;
inline constexpr uint64_t kDagProtobuf = 0x70;
inline constexpr uint64_t kDagCBOR = 0x71;
inline constexpr uint64_t kGitRaw = 0x78;

extern const Error ErrCidTooShort;  // "cid too short"

class Cid;

// The metadata of a CID.
struct Prefix {
  uint64_t version = 0;
  uint64_t codec = 0;
  uint64_t mh_type = 0;
  int64_t mh_length = -1;  // -1: the hash function's default length

  // The four fields as varints, in field order.
  std::string Bytes() const;

  // Computes the CID of `data` under this prefix.
  Error Sum(std::string_view data, Cid* out) const;

  bool operator==(const Prefix&) const = default;
};

class Cid {
 public:
  // Undef: the empty CID.
  Cid() = default;

  // Wraps a binary form that is already known to be a CID (or that the
  // caller deliberately takes as one). No checks.
  static Cid FromBinary(std::string binary) { return Cid(std::move(binary)); }

  bool Defined() const { return !str_.empty(); }

  // 0 when the version-0 test holds, else 1.
  uint64_t Version() const { return IsV0() ? 0 : 1; }
  // The codec: dag-pb for version 0, else the second varint.
  uint64_t Type() const;
  // The multihash: the whole binary form for version 0, the bytes after the
  // version and codec varints for version 1.
  std::string Hash() const { return std::string(HashView()); }
  std::string_view HashView() const;
  nolt::cid::Prefix Prefix() const;

  std::string Bytes() const { return str_; }
  // The binary form, usable as a map key.
  const std::string& KeyString() const { return str_; }
  size_t ByteLen() const { return str_.size(); }

  bool Equals(const Cid& other) const { return str_ == other.str_; }
  bool operator==(const Cid& other) const { return str_ == other.str_; }
  bool operator<(const Cid& other) const { return str_ < other.str_; }

  // Version 0: base58btc of the 34 bytes (starts "Qm"). Version 1: "b"
  // followed by lower-case unpadded base32 of the binary form. Undef: "".
  std::string String() const;

 private:
  explicit Cid(std::string binary) : str_(std::move(binary)) {}
  bool IsV0() const {
    return str_.size() == 34 && str_[0] == 0x12 && str_[1] == 0x20;
  }

  std::string str_;
};

inline const Cid Undef;

// The version-0 CID of `mh`: it must decode with code 0x12 and length 32,
// else "invalid hash for cidv0 %d-%d".
Error NewCidV0(std::string_view mh, Cid* out);
// NewCidV0 of a hash the caller has just computed; failure is fatal.
Cid MustNewCidV0(std::string_view mh);
// 0x01, varint codec, then the multihash bytes unchanged.
Cid NewCidV1(uint64_t codec, std::string_view mh);

// Reads one CID from the front of `data`; `*used` is the number of bytes it
// took.
Error CidFromBytes(std::string_view data, Cid* out, size_t* used);
// CidFromBytes that must use all of `data`.
Error Cast(std::string_view data, Cid* out);
// Succeeds exactly when Cast does, without building the Cid, and gives its
// version; for scans that only need to know.
Error CheckBinary(std::string_view data, uint64_t* version);
// The CID written as text: the 46-character "Qm..." form or a multibase text.
Error Decode(std::string_view text, Cid* out);

}  // namespace nolt::cid

namespace nolt {
using cid::Cid;
}  // namespace nolt

template <>
struct std::hash<nolt::cid::Cid> {
  size_t operator()(const nolt::cid::Cid& c) const noexcept {
    return std::hash<std::string>()(c.KeyString());
  }
};

#endif  // NOLT_BLOCKKEYS_CID_H_
