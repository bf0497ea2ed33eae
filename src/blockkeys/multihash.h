// Multihash: a self-describing digest. Its binary form is the hash function's
// code as a varint, the digest length as a varint, then the digest bytes.
// Multihashes are held as plain byte strings. Stateless; safe for concurrent
// use.
#ifndef NOLT_BLOCKKEYS_MULTIHASH_H_
#define NOLT_BLOCKKEYS_MULTIHASH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::multihash {

// Hash function codes.
inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha1 = 0x11;
inline constexpr uint64_t kSha2_256 = 0x12;
inline constexpr uint64_t kSha2_512 = 0x13;
inline constexpr uint64_t kSha3_512 = 0x14;
inline constexpr uint64_t kSha3_384 = 0x15;
inline constexpr uint64_t kSha3_256 = 0x16;
inline constexpr uint64_t kSha3_224 = 0x17;
inline constexpr uint64_t kShake256 = 0x19;
inline constexpr uint64_t kDblSha2_256 = 0x56;
inline constexpr uint64_t kBlake2b512 = 0xb240;
inline constexpr uint64_t kBlake2s256 = 0xb260;
inline constexpr uint64_t kMd5 = 0xd5;

extern const Error ErrTooShort;         // "multihash too short. must be >= 2 bytes"
extern const Error ErrDigestTooLong;    // "digest too long, supporting only <= 2^31-1"
extern const Error ErrLengthTooLarge;   // "length greater than remaining number of bytes in buffer"
// Wrapped by the error for bytes left after the digest of a whole multihash.
extern const Error ErrInconsistentLen;  // "multihash length inconsistent"

// A multihash taken apart. `digest` points into the decoded bytes.
struct Decoded {
  uint64_t code = 0;
  int64_t length = 0;
  std::string_view digest;
};

// Decodes a whole multihash: bytes after the digest are an error.
Error Decode(std::string_view mh, Decoded* out);

// Reads one multihash from the front of `data` (bytes after it are allowed)
// and stores the number of bytes it takes in `*used`.
Error Read(std::string_view data, Decoded* out, size_t* used);

// The multihash of a digest computed elsewhere.
std::string Encode(uint64_t code, std::string_view digest);

// Hashes `data` with the function `code` and returns the multihash in `*out`.
// `length` -1 asks for the function's default digest length; a shorter
// length truncates the digest. For identity the digest is the data itself.
Error Sum(std::string_view data, uint64_t code, int64_t length, std::string* out);

}  // namespace nolt::multihash

#endif  // NOLT_BLOCKKEYS_MULTIHASH_H_
