// Files that a reader must find either whole or not at all: written to a
// temporary file beside the target, synced, renamed over it, and the
// directory synced. A crash or a SIGKILL at any moment leaves the earlier
// file (or none); a leftover temporary file is named ".<name>.tmp-<pid>"
// and never taken for the target.
//
// Stateless; safe for concurrent use on different targets.
#ifndef NOLT_TOOLS_REPORT_ATOMIC_FILE_H_
#define NOLT_TOOLS_REPORT_ATOMIC_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filesystem.h"

namespace nolt::report {

// Checks at start that `file` can be written later: its directory exists
// and takes a new file (a probe file is created and removed), and `file`
// is either missing or a regular file. On success *absolute holds the
// path made absolute, so that a later change of directory does not move
// it.
Error CheckWritable(FileSystem& fs, const std::string& file, std::string* absolute);

// Replaces `file` with `content` atomically, as described above.
Error WriteFileAtomically(FileSystem& fs, const std::string& file, std::string_view content);

}  // namespace nolt::report

#endif  // NOLT_TOOLS_REPORT_ATOMIC_FILE_H_
