/*
 * Inflates a zlib stream piece by piece into the caller's buffer. The z_stream carries the
 * position from one Read to the next, while done_ and err_ make the end or a failure stick, so
 * later calls repeat it without entering zlib again. When one call yields bytes and also meets the
 * end or an error, the bytes are returned first and the next Read reports the rest.
 */
#include "plugin/plugins/git/zlib_reader.h"

#include <algorithm>
#include <limits>

#include "base/format.h"

namespace nolt::plugin {

ZlibReader::ZlibReader(std::string_view data) {
  // zlib counts input in 32-bit units; git objects are far smaller.
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(
      std::min<size_t>(data.size(), std::numeric_limits<uInt>::max()));
  if (inflateInit(&zs_) == Z_OK) {
    open_ = true;
  } else {
    // A constructor has no result to return, so the error waits here for the first Read.
    err_ = Errorf("zlib: %s", zs_.msg != nullptr ? zs_.msg : "cannot start the inflater");
  }
}

ZlibReader::~ZlibReader() {
  if (open_) inflateEnd(&zs_);
}

Error ZlibReader::Read(char* buf, size_t cap, size_t* n) {
  *n = 0;
  if (err_) return err_;
  if (done_) return gitnode::ErrEOF;
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(std::min<size_t>(cap, std::numeric_limits<uInt>::max()));
  const int rc = inflate(&zs_, Z_NO_FLUSH);
  *n = static_cast<size_t>(reinterpret_cast<char*>(zs_.next_out) - buf);
  switch (rc) {
    case Z_OK:
      return Error();
    case Z_STREAM_END:
      done_ = true;
      return *n > 0 ? Error() : gitnode::ErrEOF;
    case Z_BUF_ERROR:
      // No progress possible: the input ended inside the stream.
      if (zs_.avail_in == 0) {
        err_ = gitnode::ErrUnexpectedEOF;
        return *n > 0 ? Error() : err_;
      }
      return Error();
    default:
      err_ = Errorf("zlib: %s", zs_.msg != nullptr ? zs_.msg : "invalid data");
      return *n > 0 ? Error() : err_;
  }
}

}  // namespace nolt::plugin
