/*
 * Path text is cleaned, joined and split here by plain string work. CleanPath does the main part:
 * it splits the path at slashes into a stack of views, resolves "." and ".." on that stack and
 * joins what is left. JoinPath and DirName pass their results through it, while DirPart only cuts
 * the view and so needs a path that is already clean.
 */
#include "base/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os_error.h"

namespace nolt {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a name above the kept ".." elements can be popped: "a/../../b" drops a, keeps the
      // second ".." and ends as "../b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdots++;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string_view DirPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/a" yield "/"; cut before it, the empty rest would be cleaned to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string ResolvePath(std::string_view dir, std::string_view path) {
  if (IsAbsPath(path)) return std::string(path);
  return JoinPath(dir, path);
}

Error AbsPath(std::string_view path, std::string* out) {
  if (IsAbsPath(path)) {
    *out = CleanPath(path);
    return Error();
  }
  // glibc sizes the buffer itself, so no length limit applies.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return PathError("getwd", ".", errno);
  *out = JoinPath(cwd, path);
  std::free(cwd);
  return Error();
}

}  // namespace nolt
