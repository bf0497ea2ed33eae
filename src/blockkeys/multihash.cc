/*
 * Reads, writes and computes multihashes. Read parses the two varints and checks the digest length
 * against the bytes at hand; Decode adds that nothing may follow. Sum picks an OpenSSL digest by
 * code, runs it through Digest, trims the result when a length was asked for and frames it with
 * Encode, while identity data goes straight to Encode. The parsers do not copy the digest, so a
 * Decoded is usable only while the bytes it was read from live.
 */
#include "blockkeys/multihash.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "blockkeys/varint.h"

namespace nolt::multihash {

const Error ErrTooShort = Error::New("multihash too short. must be >= 2 bytes");
const Error ErrDigestTooLong = Error::New("digest too long, supporting only <= 2^31-1");
const Error ErrLengthTooLarge =
    Error::New("length greater than remaining number of bytes in buffer");
const Error ErrInconsistentLen = Error::New("multihash length inconsistent");

Error Read(std::string_view data, Decoded* out, size_t* used) {
  // The shortest multihash is one byte of code and one of length, with an empty digest.
  if (data.size() < 2) return ErrTooShort;
  uint64_t code = 0, length = 0;
  size_t n1 = 0, n2 = 0;
  if (Error err = ReadUvarint(data, &code, &n1)) return err;
  if (Error err = ReadUvarint(data.substr(n1), &length, &n2)) return err;
  // The limit also keeps the later cast to int64_t exact.
  if (length > 0x7fffffff) return ErrDigestTooLong;
  const size_t head = n1 + n2;
  // substr would silently cut a digest that runs past the end, so the length is checked first: 12
  // 20 followed by 31 bytes leaves 33 - 2 = 31, less than 32, and fails.
  if (data.size() - head < length) return ErrLengthTooLarge;
  out->code = code;
  out->length = static_cast<int64_t>(length);
  out->digest = data.substr(head, length);
  *used = head + length;
  return Error();
}

Error Decode(std::string_view mh, Decoded* out) {
  size_t used = 0;
  // Read has already filled *out when bytes are found after the digest, so a caller may use *out
  // only on success.
  if (Error err = Read(mh, out, &used)) return err;
  if (used != mh.size()) {
    return Error::Wrap(ErrInconsistentLen,
                       Format("multihash length inconsistent: %d bytes after a digest of %d",
                              mh.size() - used, out->length));
  }
  return Error();
}

std::string Encode(uint64_t code, std::string_view digest) {
  std::string out;
  out.reserve(UvarintSize(code) + UvarintSize(digest.size()) + digest.size());
  AppendUvarint(&out, code);
  AppendUvarint(&out, digest.size());
  out.append(digest);
  return out;
}

namespace {

const EVP_MD* DigestFor(uint64_t code) {
  switch (code) {
    case kSha1: return EVP_sha1();
    case kSha2_256: return EVP_sha256();
    // The same function as for kSha2_256; Sum runs it a second time for this code.
    case kDblSha2_256: return EVP_sha256();
    case kSha2_512: return EVP_sha512();
    case kSha3_512: return EVP_sha3_512();
    case kSha3_384: return EVP_sha3_384();
    case kSha3_256: return EVP_sha3_256();
    case kSha3_224: return EVP_sha3_224();
    case kShake256: return EVP_shake256();
    case kBlake2b512: return EVP_blake2b512();
    case kBlake2s256: return EVP_blake2s256();
    case kMd5: return EVP_md5();
    default: return nullptr;
  }
}

// One-shot digest; extendable-output functions give `xof_len` bytes.
bool Digest(const EVP_MD* md, std::string_view data, size_t xof_len, std::string* out) {
  // From here failures are carried in ok instead of returning, so that ctx is freed on each path.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, data.data(), data.size()) == 1;
  if (ok) {
    // An extendable-output function has no fixed size and must be told how many bytes to give; for
    // the others xof_len is ignored.
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
      out->resize(xof_len);
      ok = EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out->data()), xof_len) == 1;
    } else {
      unsigned int len = 0;
      // Makes room for the largest fixed digest, then cuts to len, the size really written.
      out->resize(EVP_MAX_MD_SIZE);
      ok = EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out->data()), &len) == 1;
      out->resize(len);
    }
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

Error Sum(std::string_view data, uint64_t code, int64_t length, std::string* out) {
  if (code == kIdentity) {
    // An identity digest cannot be truncated, as it would no longer be the data.
    if (length != -1 && static_cast<size_t>(length) != data.size()) {
      return Errorf("the length of the identity hash (%d) must be equal to the length of the data (%d)",
                    length, data.size());
    }
    *out = Encode(kIdentity, data);
    return Error();
  }
  const EVP_MD* md = DigestFor(code);
  if (md == nullptr) return Errorf("no hash function for multihash code %d", code);
  // shake-256 is used with a 64-byte output by default.
  const size_t xof_len = length == -1 ? 64 : static_cast<size_t>(length);
  std::string digest;
  if (!Digest(md, data, xof_len, &digest)) {
    return Errorf("hash function of multihash code %d failed", code);
  }
  if (code == kDblSha2_256) {
    // Moved to its own string because Digest resizes its output, which must not be the input too.
    // The 0 is unused, as SHA-256 has a fixed size.
    std::string inner = std::move(digest);
    if (!Digest(md, inner, 0, &digest)) {
      return Errorf("hash function of multihash code %d failed", code);
    }
  }
  // SHA-256 with length 20 has its 32 bytes cut to 20, giving 12 14 and then those 20 bytes.
  // Length 40 fails for SHA-256, but not for shake-256, which was asked for 40 bytes above.
  if (length != -1) {
    if (length < 0 || static_cast<size_t>(length) > digest.size()) {
      return Errorf("requested digest length %d is not available for multihash code %d",
                    length, code);
    }
    digest.resize(static_cast<size_t>(length));
  }
  *out = Encode(code, digest);
  return Error();
}

}  // namespace nolt::multihash
