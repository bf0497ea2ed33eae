// Byte-level fixtures for the DAG tests: CIDs of given bytes, dag-pb
// messages encoded field by field, CBOR items encoded head by head.
#ifndef NOLT_TESTS_FORMAT_DAG_FIXTURES_H_
#define NOLT_TESTS_FORMAT_DAG_FIXTURES_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"
#include "blockkeys/varint.h"

namespace nolt::dagtest {

inline std::string Sha256(std::string_view data) {
  std::string mh;
  (void)multihash::Sum(data, multihash::kSha2_256, -1, &mh);  // sha2-256 at full length cannot fail
  return mh;
}

// The version-1 CID of `data` (SHA-256) with `codec`.
inline Cid CidV1(uint64_t codec, std::string_view data) {
  return cid::NewCidV1(codec, Sha256(data));
}
inline Cid CidV0(std::string_view data) { return cid::MustNewCidV0(Sha256(data)); }

// --- dag-pb wire pieces.
inline std::string Varint(uint64_t v) {
  std::string s;
  AppendUvarint(&s, v);
  return s;
}
inline std::string PbKey(uint64_t field, int wire_type) {
  return Varint((field << 3) | static_cast<uint64_t>(wire_type));
}
inline std::string PbBytes(uint64_t field, std::string_view payload) {
  return PbKey(field, 2) + Varint(payload.size()) + std::string(payload);
}
inline std::string PbVarint(uint64_t field, uint64_t v) { return PbKey(field, 0) + Varint(v); }
// A PBLink message; an empty hash or name leaves that field out when
// `with_*` is false.
inline std::string PbLink(const Cid& c, std::string_view name, uint64_t tsize) {
  return PbBytes(1, c.KeyString()) + PbBytes(2, name) + PbVarint(3, tsize);
}
// A PBNode with the given (already encoded) links and data.
inline std::string PbNode(std::initializer_list<std::string> links, std::string_view data) {
  std::string out;
  for (const std::string& l : links) out += PbBytes(2, l);
  out += PbBytes(1, data);
  return out;
}

// --- CBOR pieces.
inline std::string CborHead(int major, uint64_t v) {
  std::string s;
  const char m = static_cast<char>(major << 5);
  if (v < 24) {
    s += static_cast<char>(m | static_cast<char>(v));
  } else if (v <= 0xff) {
    s += static_cast<char>(m | 24);
    s += static_cast<char>(v);
  } else if (v <= 0xffff) {
    s += static_cast<char>(m | 25);
    for (int i = 1; i >= 0; i--) s += static_cast<char>(v >> (8 * i));
  } else if (v <= 0xffffffffULL) {
    s += static_cast<char>(m | 26);
    for (int i = 3; i >= 0; i--) s += static_cast<char>(v >> (8 * i));
  } else {
    s += static_cast<char>(m | 27);
    for (int i = 7; i >= 0; i--) s += static_cast<char>(v >> (8 * i));
  }
  return s;
}
inline std::string CborUint(uint64_t v) { return CborHead(0, v); }
inline std::string CborBytes(std::string_view b) { return CborHead(2, b.size()) + std::string(b); }
inline std::string CborText(std::string_view t) { return CborHead(3, t.size()) + std::string(t); }
inline std::string CborArray(std::initializer_list<std::string> items) {
  std::string s = CborHead(4, items.size());
  for (const std::string& i : items) s += i;
  return s;
}
// Pairs given flat: key, value, key, value, ...
inline std::string CborMap(std::initializer_list<std::string> kv) {
  std::string s = CborHead(5, kv.size() / 2);
  for (const std::string& i : kv) s += i;
  return s;
}
inline std::string CborTag(uint64_t tag, std::string_view item) {
  return CborHead(6, tag) + std::string(item);
}
// A tag-42 link to `c`: bytes 0x00 followed by the CID.
inline std::string CborLink(const Cid& c) {
  return CborTag(42, CborBytes(std::string(1, '\0') + c.KeyString()));
}

}  // namespace nolt::dagtest

#endif  // NOLT_TESTS_FORMAT_DAG_FIXTURES_H_
