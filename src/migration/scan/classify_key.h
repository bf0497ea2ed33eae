// ClassifyKey: what the scan makes of a listed key, as one of KeyKind.
#ifndef NOLT_MIGRATION_SCAN_CLASSIFY_KEY_H_
#define NOLT_MIGRATION_SCAN_CLASSIFY_KEY_H_

#include <string>
#include <string_view>

namespace nolt::migration {

// Whether the last element of the clean key text is the base32 text of a
// CID, and of which version. `scratch` is reused from call to call, so that
// a scan decodes without allocating. Stateless apart from `scratch`.
enum class KeyKind { kVersion1, kVersion0, kNotACid };
KeyKind ClassifyKey(std::string_view clean_key, std::string* scratch);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_CLASSIFY_KEY_H_
