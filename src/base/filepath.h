// Lexical path helpers for slash-separated file system paths: cleaning,
// joining and the absolute-path test. They never touch the file system.
// Stateless; safe for concurrent use.
#ifndef NOLT_BASE_FILEPATH_H_
#define NOLT_BASE_FILEPATH_H_

#include <string>
#include <string_view>

namespace nolt {

// The shortest lexically equal path: repeated slashes become one, "."
// elements go, ".." removes the element before it (and is dropped right
// after the root), and no trailing slash stays except for the root. An
// empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);

// All but the last element, cleaned: "a/b/c" gives "a/b", "/a" gives "/",
// a path without a slash gives ".".
std::string DirName(std::string_view path);

// The same as DirName for a clean path, without a copy (a view into `path`,
// or a static "." or "/"): for hot paths that take many directories of
// paths they built themselves.
std::string_view DirPart(std::string_view path);

// True when the path begins with "/".
inline bool IsAbsPath(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace nolt

#endif  // NOLT_BASE_FILEPATH_H_
