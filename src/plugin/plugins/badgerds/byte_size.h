// ParseBytes: reads a human-readable byte size such as "1GiB", "512 kB" or
// "1073741823": a number (a fraction allowed) and an optional unit, in
// either case. Decimal units (k, kB, M, MB, G, GB, T, TB, P, PB, E, EB)
// count in powers of 1000, binary ones (Ki, KiB, Mi, MiB, ...) in powers
// of 1024; no unit, or B, means bytes. Written here because the accepted
// forms and messages are fixed by the description format. Stateless.
#ifndef NOLT_PLUGIN_PLUGINS_BADGERDS_BYTE_SIZE_H_
#define NOLT_PLUGIN_PLUGINS_BADGERDS_BYTE_SIZE_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace nolt::plugins {

Error ParseBytes(std::string_view text, uint64_t* bytes);

}  // namespace nolt::plugins

#endif  // NOLT_PLUGIN_PLUGINS_BADGERDS_BYTE_SIZE_H_
