// Turns the text that `strace -f -yy` writes into one record per completed
// system call. Only the calls that change or sync files are interpreted;
// every other line is returned as an event of kind kOther and ignored by
// the checker.
//
// Lines look like
//   1234  rename("/r/a", "/r/b") = 0
//   1234  fsync(8</r/blocks>) = 0
//   1234  write(3</r/x>, ""..., 12 <unfinished ...>
//   1234  <... write resumed>) = 12
// A call split over an "unfinished" and a "resumed" line is joined and
// reported once, where it completed, with the line where it started. Not
// safe for concurrent use.
#ifndef NOLT_TESTS_E2E_POWERCUT_STRACE_EVENTS_H_
#define NOLT_TESTS_E2E_POWERCUT_STRACE_EVENTS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::powercut {

enum class Kind {
  kOther,
  kOpen,      // path; create/truncate flags
  kWrite,     // path: the file's data changes
  kSync,      // path: fsync or fdatasync of a file or a directory
  kSyncFs,    // syncfs(2) or sync(2): everything reaches the disk
  kRename,    // path -> path2 (exchange: both ways)
  kLink,      // path2 becomes another name of path
  kUnlink,    // path (a file or, with rmdir, a directory)
  kMkdir,     // path
  kNewName,   // path2 is a new name (symlink, mknod)
};

struct Event {
  Kind kind = Kind::kOther;
  std::string syscall;
  int pid = 0;
  size_t line = 0;        // 1-based line where the call completed
  size_t start_line = 0;  // where it started: `line` unless split
  std::string path, path2;
  bool create = false;    // kOpen with O_CREAT
  bool exclusive = false; // kOpen with O_EXCL
  bool truncate = false;  // kOpen with O_TRUNC
  bool exchange = false;  // kRename with RENAME_EXCHANGE
  bool failed = false;    // the call returned an error
  std::string text;       // the whole call, for messages
};

// Splits the arguments of a call at its top-level commas.
std::vector<std::string> SplitArgs(std::string_view args);

// Path of an argument such as `8</r/x>`, `AT_FDCWD</r>` or `"/r/x"`
// (unescaped); empty when it names none.
std::string FdPath(std::string_view arg);
std::optional<std::string> QuotedString(std::string_view arg);

// Joins a directory and a possibly relative path and removes ".", ".."
// and repeated slashes.
std::string CleanJoin(const std::string& dir, const std::string& path);

class StraceReader {
 public:
  // Returns the completed event of this line, if the line completes one.
  std::optional<Event> Feed(std::string_view line);

 private:
  size_t line_no_ = 0;
  struct Unfinished {
    std::string text;  // up to "<unfinished ...>"
    size_t line;
  };
  std::map<int, Unfinished> unfinished_;  // by pid
};

}  // namespace nolt::powercut

#endif  // NOLT_TESTS_E2E_POWERCUT_STRACE_EVENTS_H_
