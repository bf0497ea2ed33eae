// ZlibReader: the inflated bytes of a zlib stream held in memory, as a
// gitnode::Reader. The inflater is released with the reader. Not safe for
// concurrent use.
#ifndef NOLT_PLUGIN_PLUGINS_GIT_ZLIB_READER_H_
#define NOLT_PLUGIN_PLUGINS_GIT_ZLIB_READER_H_

#include <zlib.h>

#include <string_view>

#include "base/error.h"
#include "gitnode/reader.h"

namespace nolt::plugin {

class ZlibReader final : public gitnode::Reader {
 public:
  // `data` must outlive the reader.
  explicit ZlibReader(std::string_view data);
  ~ZlibReader() override;
  ZlibReader(const ZlibReader&) = delete;
  ZlibReader& operator=(const ZlibReader&) = delete;

  // ErrEOF after the end of the stream; a stream cut short gives
  // ErrUnexpectedEOF, corrupt data a "zlib: ..." error.
  Error Read(char* buf, size_t cap, size_t* n) override;

 private:
  z_stream zs_{};
  bool open_ = false;
  bool done_ = false;
  Error err_;
};

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_PLUGINS_GIT_ZLIB_READER_H_
