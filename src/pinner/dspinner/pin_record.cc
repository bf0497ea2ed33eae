/*
 * Turns a pin record's CBOR bytes into a Pin and back. DecodePin has the reader split the value
 * into a flat list of tokens and steps from pair to pair by each token's `next`; EncodePin writes
 * the bytes directly with the two Append helpers. Metadata values pass through both as raw CBOR,
 * neither interpreted nor re-encoded.
 */
#include "pinner/dspinner/pin_record.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/format.h"
#include "cbornode/cbor_reader.h"

namespace nolt::dspinner {

namespace {

using cbornode::Token;
using Kind = Token::Kind;

// Writes a CBOR head: the major type in the top three bits, then the value in its shortest form,
// big-endian. Major 2 with 300 gives 59 01 2c; a value below 24 fits in the first byte, so major 3
// with 3 is the single byte 63.
void AppendHead(std::string* out, int major, uint64_t v) {
  const char m = static_cast<char>(major << 5);
  if (v < 24) {
    *out += static_cast<char>(m | static_cast<char>(v));
    return;
  }
  int bytes = 8;
  char info = 27;
  if (v <= 0xff) {
    bytes = 1;
    info = 24;
  } else if (v <= 0xffff) {
    bytes = 2;
    info = 25;
  } else if (v <= 0xffffffffULL) {
    bytes = 4;
    info = 26;
  }
  *out += static_cast<char>(m | info);
  for (int i = bytes - 1; i >= 0; i--) *out += static_cast<char>(v >> (8 * i));
}

void AppendText(std::string* out, std::string_view s) {
  AppendHead(out, 3, s.size());
  out->append(s);
}

}  // namespace

Error DecodePin(std::string_view value, Pin* p) {
  std::vector<Token> tokens;
  if (Error err = cbornode::ReadCbor(value, &tokens)) return err;
  const Token& root = tokens[0];
  if (root.kind != Kind::kMap) return Error::New("cbor: pin record is not a map");
  size_t i = 1;
  for (uint64_t pair = 0; pair < root.value; pair++) {
    const std::string& key = tokens[i].str;
    const size_t vi = i + 1;
    const Token& v = tokens[vi];
    // `next` is the index just past the value and everything nested in it, so a metadata map is
    // stepped over as a whole.
    i = v.next;
    if (key == "cid") {
      if (v.kind != Kind::kBytes) return Error::New("cbor: pin record \"cid\" is not a byte string");
      if (Error err = cid::Cast(v.str, &p->cid)) return err;
    } else if (key == "metadata") {
      if (v.kind != Kind::kMap) return Error::New("cbor: pin record \"metadata\" is not a map");
      p->metadata.clear();
      for (size_t j = vi + 1; j < v.next;) {
        const Token& mk = tokens[j];
        const Token& mv = tokens[j + 1];
        p->metadata[mk.str] = std::string(value.substr(mv.begin, mv.end - mv.begin));
        j = mv.next;
      }
    } else if (key == "mode") {
      // CBOR stores a negative integer as n, meaning -1 - n, so 0 stands for -1. The bound keeps
      // both casts in range: n = INT64_MAX gives INT64_MIN.
      if (v.kind == Kind::kUint && v.value <= static_cast<uint64_t>(INT64_MAX)) {
        p->mode = static_cast<pin::Mode>(static_cast<int64_t>(v.value));
      } else if (v.kind == Kind::kNegint && v.value <= static_cast<uint64_t>(INT64_MAX)) {
        p->mode = static_cast<pin::Mode>(-1 - static_cast<int64_t>(v.value));
      } else {
        return Error::New("cbor: pin record \"mode\" is not an integer");
      }
    } else if (key == "name") {
      if (v.kind != Kind::kText) return Error::New("cbor: pin record \"name\" is not a text string");
      p->name = v.str;
    } else {
      return Errorf("cbor: unknown field %q in pin record", key);
    }
  }
  return Error();
}

std::string EncodePin(const Pin& p) {
  std::string out;
  // The head carries the number of pairs before they are written, so this must count the same
  // optional fields as the code below. A pin with a name but no metadata has 3 and starts with a3.
  const uint64_t fields = 2 + (p.metadata.empty() ? 0 : 1) + (p.name.empty() ? 0 : 1);
  AppendHead(&out, 5, fields);
  AppendText(&out, "cid");
  AppendHead(&out, 2, p.cid.ByteLen());
  out += p.cid.KeyString();
  if (!p.metadata.empty()) {
    AppendText(&out, "metadata");
    AppendHead(&out, 5, p.metadata.size());
    for (const auto& [k, v] : p.metadata) {
      AppendText(&out, k);
      out += v;
    }
  }
  AppendText(&out, "mode");
  AppendHead(&out, 0, static_cast<uint64_t>(p.mode));
  if (!p.name.empty()) {
    AppendText(&out, "name");
    AppendText(&out, p.name);
  }
  return out;
}

}  // namespace nolt::dspinner
