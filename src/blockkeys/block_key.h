// Block keys: the datastore key of a block is "/" followed by the upper-case
// unpadded base32 text of a binary identifier. In repository version 11 the
// identifier is the whole CID, in version 12 only its multihash; a
// version-0 CID is its multihash, so its key is the same in both.
// Stateless; safe for concurrent use.
#ifndef NOLT_BLOCKKEYS_BLOCK_KEY_H_
#define NOLT_BLOCKKEYS_BLOCK_KEY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "blockkeys/cid.h"
#include "datastore/key.h"

namespace nolt {

// "/" followed by the base32 text of `bytes` (no bytes give "/"). Never fails.
Key NewKeyFromBinary(std::string_view bytes);

// The base32 decoding of the key's text after its first character.
Error BinaryFromDsKey(const Key& key, std::string* out);

// The version-12 block key of a multihash.
Key MultihashToDsKey(std::string_view mh);

// BinaryFromDsKey, then checks that the bytes are one whole multihash.
Error DsKeyToMultihash(const Key& key, std::string* out);

// The version-11 block key of a CID: NewKeyFromBinary of its binary form.
inline Key CidToDsKey(const Cid& c) { return NewKeyFromBinary(c.KeyString()); }

// The CID a version-11 block key names: BinaryFromDsKey (either letter
// case), then the bytes parsed as one CID; the decoding or parsing failure
// otherwise.
Error DsKeyToCid(const Key& key, Cid* out);

// The 11-to-12 mapping on key text, for callers that convert keys by the
// million: `v11_name` is a version-11 block key without its "/" (the
// base32 text of a CID); appends "/" and the base32 text of the CID's
// multihash to `*out`, the same block's version-12 key. `*bytes` receives
// the decoded CID; a caller that keeps it from call to call allocates
// nothing here but what `*out` grows by. Fails, appending nothing, when
// the name is not base32 or not one whole CID (cid::Cast's errors).
Error AppendV12Key(std::string_view v11_name, std::string* bytes, std::string* out);
// The same for a whole clean version-11 key (`v11_key`, "/blocks/" + the
// CID's text): appends its version-12 key under the same parent. Fails,
// appending nothing, as AppendV12Key does.
Error AppendV12KeyOf(std::string_view v11_key, std::string* bytes, std::string* out);

}  // namespace nolt

#endif  // NOLT_BLOCKKEYS_BLOCK_KEY_H_
