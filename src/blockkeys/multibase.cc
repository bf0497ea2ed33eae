/*
 * Writes and reads texts that carry their own base as the first character. Both directions switch
 * on that character and hand the rest to the base32, base64 or radix codecs. Encode has no error
 * result, while Decode passes on the error of the chosen codec. The rest is cut off before the
 * codec sees it, so a byte position in such an error counts from the character after the prefix.
 */
#include "blockkeys/multibase.h"

#include "blockkeys/base32.h"
#include "blockkeys/base64.h"
#include "blockkeys/radix.h"

namespace nolt::multibase {

const Error ErrUnsupportedEncoding = Error::New("selected encoding not supported");
const Error ErrEmptyText = Error::New("cannot decode multibase for zero length string");

// No data gives the prefix alone. Example: kBase16 with the byte 0x4f gives "f4f". The switch has
// no default, so a value outside the enum also gives just its own character.
std::string Encode(Encoding base, std::string_view data) {
  std::string out(1, static_cast<char>(base));
  switch (base) {
    case Encoding::kIdentity: out.append(data); break;
    case Encoding::kBase2: out += Base2Encode(data); break;
    case Encoding::kBase16: out += Base16Encode(data, false); break;
    case Encoding::kBase16Upper: out += Base16Encode(data, true); break;
    // The last two flags are lower and pad; the base32 forms differ only in these and in the
    // alphabet.
    case Encoding::kBase32: Base32AppendEncode(&out, data, Base32Alphabet::kStd, true, false); break;
    case Encoding::kBase32Upper: Base32AppendEncode(&out, data, Base32Alphabet::kStd, false, false); break;
    case Encoding::kBase32Pad: Base32AppendEncode(&out, data, Base32Alphabet::kStd, true, true); break;
    case Encoding::kBase32PadUpper: Base32AppendEncode(&out, data, Base32Alphabet::kStd, false, true); break;
    case Encoding::kBase32Hex: Base32AppendEncode(&out, data, Base32Alphabet::kHex, true, false); break;
    case Encoding::kBase32HexUpper: Base32AppendEncode(&out, data, Base32Alphabet::kHex, false, false); break;
    case Encoding::kBase32HexPad: Base32AppendEncode(&out, data, Base32Alphabet::kHex, true, true); break;
    case Encoding::kBase32HexPadUpper: Base32AppendEncode(&out, data, Base32Alphabet::kHex, false, true); break;
    case Encoding::kBase36: out += Base36Encode(data, false); break;
    case Encoding::kBase36Upper: out += Base36Encode(data, true); break;
    case Encoding::kBase58BTC: out += Base58Encode(data, Base58Alphabet::kBTC); break;
    case Encoding::kBase58Flickr: out += Base58Encode(data, Base58Alphabet::kFlickr); break;
    case Encoding::kBase64: out += Base64Encode(data, Base64Alphabet::kStd, false); break;
    case Encoding::kBase64Pad: out += Base64Encode(data, Base64Alphabet::kStd, true); break;
    case Encoding::kBase64URL: out += Base64Encode(data, Base64Alphabet::kURL, false); break;
    case Encoding::kBase64URLPad: out += Base64Encode(data, Base64Alphabet::kURL, true); break;
  }
  return out;
}

// Empty text or an unknown prefix leaves *out as it was, while a codec failure clears it. *base is
// written only on success.
Error Decode(std::string_view text, std::string* out, Encoding* base) {
  if (text.empty()) return ErrEmptyText;
  const std::string_view rest = text.substr(1);
  // Stays a success for the identity case, which cannot fail.
  Error err;
  switch (text[0]) {
    // The prefix here is the zero byte, not the character "0", which means base 2.
    case 0x00: out->assign(rest); break;
    case '0': err = Base2Decode(rest, out); break;
    // Where both cases of a letter share a label, they go to one decoder, so the prefix does not
    // bind the case of the digits: "F4f" decodes like "f4f".
    case 'b': case 'B': err = Base32Decode(rest, out, Base32Alphabet::kStd); break;
    case 'c': case 'C': err = Base32DecodePadded(rest, out, Base32Alphabet::kStd); break;
    case 'v': case 'V': err = Base32Decode(rest, out, Base32Alphabet::kHex); break;
    case 't': case 'T': err = Base32DecodePadded(rest, out, Base32Alphabet::kHex); break;
    case 'f': case 'F': err = Base16Decode(rest, out); break;
    case 'k': case 'K': err = Base36Decode(rest, out); break;
    // From here on the case of the prefix matters: it selects the alphabet for "z" and "Z", and
    // the padding for "m" and "M" or "u" and "U".
    case 'z': err = Base58Decode(rest, out, Base58Alphabet::kBTC); break;
    case 'Z': err = Base58Decode(rest, out, Base58Alphabet::kFlickr); break;
    case 'm': err = Base64Decode(rest, out, Base64Alphabet::kStd); break;
    case 'M': err = Base64DecodePadded(rest, out, Base64Alphabet::kStd); break;
    case 'u': err = Base64Decode(rest, out, Base64Alphabet::kURL); break;
    case 'U': err = Base64DecodePadded(rest, out, Base64Alphabet::kURL); break;
    default: return ErrUnsupportedEncoding;
  }
  if (err) {
    out->clear();
    return err;
  }
  // The default case has turned away other characters, so this is always a named Encoding value.
  if (base != nullptr) *base = static_cast<Encoding>(text[0]);
  return Error();
}

}  // namespace nolt::multibase
