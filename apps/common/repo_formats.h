// Independent encoders for the sample-repository tools: base32, varints,
// CIDs, the flat-file layout and the manifest. Written apart from the tool's
// own code on purpose, so that the tools check the tool and not themselves.
#ifndef NOLT_APPS_COMMON_REPO_FORMATS_H_
#define NOLT_APPS_COMMON_REPO_FORMATS_H_

#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sample {

inline std::string Base32Upper(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

inline std::string Base64Url(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kAlphabet[(buffer >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

inline void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

inline std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

inline std::string Hex(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// sha2-256 multihash of the content.
inline std::string Multihash(std::string_view content) {
  std::string mh = "\x12\x20";
  mh += Sha256(content);
  return mh;
}

constexpr uint64_t kRaw = 0x55, kDagPb = 0x70, kDagCbor = 0x71;

// Binary CID: version 0 is the multihash itself.
inline std::string CidBytes(int version, uint64_t codec, const std::string& mh) {
  if (version == 0) return mh;
  std::string out;
  PutVarint(&out, 1);
  PutVarint(&out, codec);
  out += mh;
  return out;
}

// Next-to-last/2 shard directory of a flat-file key text (without "/").
inline std::string ShardDir(std::string_view k) {
  std::string s = "___";
  s.append(k);
  return s.substr(s.size() - 3, 2);
}

}  // namespace sample

#endif  // NOLT_APPS_COMMON_REPO_FORMATS_H_
