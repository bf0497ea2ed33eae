// The stored form of one pin: a CBOR map with the text keys "cid" (byte
// string, a CID's binary form), "metadata" (map of text keys to any
// values; only when not empty), "mode" (unsigned integer) and "name" (text;
// only when not empty). Decoding is strict: any other key, a value of
// another type or a "cid" that does not parse makes the record unreadable.
// Stateless; safe for concurrent use.
#ifndef NOLT_PINNER_DSPINNER_PIN_RECORD_H_
#define NOLT_PINNER_DSPINNER_PIN_RECORD_H_

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "blockkeys/cid.h"
#include "pinner/pinner.h"

namespace nolt::dspinner {

struct Pin {
  std::string id;  // from the record's key, not from the value
  nolt::Cid cid;
  // Values are kept as their CBOR bytes; this system does not read them.
  std::map<std::string, std::string> metadata;
  pin::Mode mode = pin::Mode::kRecursive;
  std::string name;
};

// Decodes a record's value into `*p` (its Id is left alone).
Error DecodePin(std::string_view value, Pin* p);

// Encodes a record as written by the node (keys in the order above,
// metadata keys sorted); used by tests and tools.
std::string EncodePin(const Pin& p);

}  // namespace nolt::dspinner

#endif  // NOLT_PINNER_DSPINNER_PIN_RECORD_H_
