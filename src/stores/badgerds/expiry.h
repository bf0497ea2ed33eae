// The encoding of the engine's side column families: eight bytes,
// big-endian; expiry times are seconds since the epoch, sizes are bytes.
// Stateless.
#ifndef NOLT_STORES_BADGERDS_EXPIRY_H_
#define NOLT_STORES_BADGERDS_EXPIRY_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::badgerds {

inline std::string EncodeUint64(uint64_t seconds) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<char>(seconds & 0xff);
    seconds >>= 8;
  }
  return out;
}

// 0 for a malformed entry (for an expiry: never).
inline uint64_t DecodeUint64(std::string_view in) {
  if (in.size() != 8) return 0;
  uint64_t v = 0;
  for (unsigned char c : in) v = (v << 8) | c;
  return v;
}

// Whole seconds since the epoch at `now` (0 before it).
inline uint64_t Seconds(std::chrono::system_clock::time_point now) {
  const int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// An entry has expired once its second has come; 0 never expires.
inline bool IsExpiredAt(uint64_t expires_at, uint64_t now) {
  return expires_at != 0 && expires_at <= now;
}

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_EXPIRY_H_
