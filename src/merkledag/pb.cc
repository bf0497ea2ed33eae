/*
 * Decodes the protobuf wire format of PBNode and PBLink in one forward pass. The two Unmarshal
 * functions loop over keys with a shared cursor style: each helper takes the position by pointer
 * and moves it past what it consumed. Known fields must have the expected wire type; others are
 * measured and stepped over. The first error ends the parse and is returned, leaving what was
 * decoded so far in the output.
 */
#include "merkledag/pb.h"

#include <limits>

#include "base/format.h"

namespace nolt::merkledag {

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrIntOverflow = Error::New("proto: integer overflow");
const Error ErrInvalidLength = Error::New("proto: negative length found during unmarshaling");
const Error ErrUnexpectedEndOfGroup = Error::New("proto: unexpected end of group");

namespace {

// Positions are signed 64-bit like the lengths on the wire, so that a
// length that would run past the end is caught without overflow.
using Pos = int64_t;

// Reads a varint of up to 64 bits; a tenth byte keeps only its low bit, an
// eleventh is an overflow.
Error ReadVarint(std::string_view data, Pos* i, uint64_t* v) {
  const Pos l = static_cast<Pos>(data.size());
  *v = 0;
  // Seven bits per byte, lowest group first: AC 02 gives 0x2C | 2 << 7 = 300. The overflow test
  // comes before the end test, so ten continuation bytes at the end of the data report an
  // overflow.
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return ErrIntOverflow;
    if (*i >= l) return ErrUnexpectedEOF;
    const uint8_t b = static_cast<uint8_t>(data[*i]);
    (*i)++;
    *v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return Error();
  }
}

// Reads a length prefix and the bytes it covers.
Error ReadBytes(std::string_view data, Pos* i, std::string_view* out) {
  uint64_t raw;
  if (Error err = ReadVarint(data, i, &raw)) return err;
  const Pos len = static_cast<Pos>(raw);
  if (len < 0) return ErrInvalidLength;
  const Pos l = static_cast<Pos>(data.size());
  // Compared with what is left instead of adding to the position, which could wrap: with 5 bytes
  // left, a length of 6 fails here.
  if (len > l - *i) return ErrUnexpectedEOF;
  *out = data.substr(*i, len);
  *i += len;
  return Error();
}

// Length of the unknown field starting at the front of `data` (groups
// included as a whole).
Error SkipField(std::string_view data, Pos* n) {
  const Pos l = static_cast<Pos>(data.size());
  // `depth` counts open groups; the field ends when it is back at 0. For 0B 08 01 0C the group
  // opens, a varint field is passed inside it, and the group closes, giving 4.
  Pos i = 0;
  int depth = 0;
  while (i < l) {
    uint64_t wire;
    if (Error err = ReadVarint(data, &i, &wire)) return err;
    const int wire_type = static_cast<int>(wire & 0x7);
    switch (wire_type) {
      case 0: {
        uint64_t ignored;
        if (Error err = ReadVarint(data, &i, &ignored)) return err;
        break;
      }
      case 1:
        // Not checked against the end here: inside a group an overrun ends the loop as an
        // unexpected EOF, outside one SkipUnknown compares the length with the data.
        i += 8;
        break;
      case 2: {
        uint64_t raw;
        if (Error err = ReadVarint(data, &i, &raw)) return err;
        const Pos len = static_cast<Pos>(raw);
        if (len < 0) return ErrInvalidLength;
        // Where the sum would wrap, the position counts as negative.
        if (len > std::numeric_limits<Pos>::max() - i) return ErrInvalidLength;
        i += len;
        break;
      }
      case 3:
        depth++;
        break;
      case 4:
        if (depth == 0) return ErrUnexpectedEndOfGroup;
        depth--;
        break;
      case 5:
        i += 4;
        break;
      default:
        return Errorf("proto: illegal wireType %d", wire_type);
    }
    if (depth == 0) {
      *n = i;
      return Error();
    }
  }
  return ErrUnexpectedEOF;
}

// `pre` is the position of the field's key, not of its value, because SkipField reads the key
// again to learn the wire type.
Error SkipUnknown(std::string_view data, Pos pre, Pos* i) {
  Pos skippy = 0;
  if (Error err = SkipField(data.substr(pre), &skippy)) return err;
  if (skippy > static_cast<Pos>(data.size()) - pre) return ErrUnexpectedEOF;
  *i = pre + skippy;
  return Error();
}

// Reads a field key; rejects end-group keys and field numbers below 1 with
// the message's name in the text.
Error ReadKey(std::string_view data, Pos* i, const char* message, int32_t* field,
              int* wire_type) {
  // The low three bits are the wire type, the rest the field number: 0x12 gives field 2, wire type
  // 2.
  uint64_t wire;
  if (Error err = ReadVarint(data, i, &wire)) return err;
  *field = static_cast<int32_t>(wire >> 3);
  *wire_type = static_cast<int>(wire & 0x7);
  if (*wire_type == 4) {
    return Errorf("proto: %s: wiretype end group for non-group", message);
  }
  if (*field <= 0) {
    return Errorf("proto: %s: illegal tag %d (wire type %d)", message, *field, wire);
  }
  return Error();
}

Error WrongWireType(int wire_type, const char* field) {
  return Errorf("proto: wrong wireType = %d for field %s", wire_type, field);
}

}  // namespace

// Starts from an empty PBLink, so nothing of an earlier decode survives and empty input succeeds.
// Fields may come in any order; a repeated one replaces the earlier value.
Error UnmarshalPBLink(std::string_view data, PBLink* link) {
  *link = PBLink();
  const Pos l = static_cast<Pos>(data.size());
  Pos i = 0;
  while (i < l) {
    // Kept because ReadKey moves `i` past the key, while SkipUnknown needs the key's start.
    const Pos pre = i;
    int32_t field;
    int wire_type;
    if (Error err = ReadKey(data, &i, "PBLink", &field, &wire_type)) return err;
    switch (field) {
      case 1: {
        if (wire_type != 2) return WrongWireType(wire_type, "Hash");
        std::string_view v;
        if (Error err = ReadBytes(data, &i, &v)) return err;
        link->hash = v;
        break;
      }
      case 2: {
        if (wire_type != 2) return WrongWireType(wire_type, "Name");
        std::string_view v;
        if (Error err = ReadBytes(data, &i, &v)) return err;
        link->name = v;
        break;
      }
      case 3: {
        if (wire_type != 0) return WrongWireType(wire_type, "Tsize");
        uint64_t v;
        if (Error err = ReadVarint(data, &i, &v)) return err;
        link->tsize = v;
        break;
      }
      default:
        if (Error err = SkipUnknown(data, pre, &i)) return err;
    }
  }
  return Error();
}

// Links are appended in wire order, whether they come before or after the data; a repeated data
// field replaces the earlier one.
Error UnmarshalPBNode(std::string_view data, PBNode* node) {
  *node = PBNode();
  const Pos l = static_cast<Pos>(data.size());
  Pos i = 0;
  while (i < l) {
    const Pos pre = i;
    int32_t field;
    int wire_type;
    if (Error err = ReadKey(data, &i, "PBNode", &field, &wire_type)) return err;
    switch (field) {
      case 2: {
        if (wire_type != 2) return WrongWireType(wire_type, "Links");
        std::string_view v;
        if (Error err = ReadBytes(data, &i, &v)) return err;
        // Added before decoding so that it is filled in place; a link that fails to decode
        // therefore remains as the last element when the error is returned.
        node->links.emplace_back();
        if (Error err = UnmarshalPBLink(v, &node->links.back())) return err;
        break;
      }
      case 1: {
        if (wire_type != 2) return WrongWireType(wire_type, "Data");
        std::string_view v;
        if (Error err = ReadBytes(data, &i, &v)) return err;
        node->data = v;
        break;
      }
      default:
        if (Error err = SkipUnknown(data, pre, &i)) return err;
    }
  }
  return Error();
}

}  // namespace nolt::merkledag
