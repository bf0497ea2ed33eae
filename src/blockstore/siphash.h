// SipHash-2-4: a keyed 64-bit hash, used by the presence filter.
//
// Written out here (it is twenty lines) because the filter hashes on every
// block lookup: the library MAC interfaces set up and free a context per
// call, which costs more than the hash itself. Stateless; safe for
// concurrent use.
#ifndef NOLT_BLOCKSTORE_SIPHASH_H_
#define NOLT_BLOCKSTORE_SIPHASH_H_

#include <cstdint>
#include <string_view>

namespace nolt::blockstore {

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace nolt::blockstore

#endif  // NOLT_BLOCKSTORE_SIPHASH_H_
