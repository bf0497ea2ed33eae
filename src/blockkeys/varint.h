// Unsigned varints: the little-endian base-128 form that multihashes and
// CIDs use for their numbers. Seven bits per byte, least significant group
// first, the top bit set on every byte but the last.
//
// The reader accepts at most 9 bytes (values below 2^63) and only the
// shortest encoding of a value. Stateless; safe for concurrent use.
#ifndef NOLT_BLOCKKEYS_VARINT_H_
#define NOLT_BLOCKKEYS_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt {

// The input ends inside the number.
extern const Error ErrVarintBuffSmall;
// A ninth byte with its top bit set.
extern const Error ErrVarintTooBig;
// A number whose last byte is 0x00 after at least one byte.
extern const Error ErrNotMinimal;

// Longest varint the reader accepts.
inline constexpr size_t kMaxVarintLen = 9;

// Number of bytes that AppendUvarint writes for `v`.
size_t UvarintSize(uint64_t v);

// Appends the varint form of `v` to `*dst`.
void AppendUvarint(std::string* dst, uint64_t v);

// Writes the varint form of `v` into `buf` (room for 10 bytes) and returns
// the number of bytes written.
size_t PutUvarint(uint8_t* buf, uint64_t v);

// Reads one varint from the front of `data`. On success stores the value in
// `*value` and the number of bytes it took in `*used`.
Error ReadUvarint(std::string_view data, uint64_t* value, size_t* used);

}  // namespace nolt

#endif  // NOLT_BLOCKKEYS_VARINT_H_
