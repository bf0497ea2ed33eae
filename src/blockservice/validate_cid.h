// ValidateCid: refuses CIDs whose hash function is not considered safe, or
// whose digest is too short to be safe. Stateless; safe for concurrent use.
#ifndef NOLT_BLOCKSERVICE_VALIDATE_CID_H_
#define NOLT_BLOCKSERVICE_VALIDATE_CID_H_

#include "base/error.h"
#include "blockkeys/cid.h"

namespace nolt::blockservice {

// "potentially insecure hash functions not allowed"
extern const Error ErrPossiblyInsecureHashFunction;
// "hashes must be at 20 least bytes long"
extern const Error ErrBelowMinimumHashLength;

inline constexpr int kMinimumHashLength = 20;

Error ValidateCid(const Cid& cid);

}  // namespace nolt::blockservice

#endif  // NOLT_BLOCKSERVICE_VALIDATE_CID_H_
