/*
 * Turns the text lines of an strace log into Events with a kind and absolute paths. Feed strips
 * the process number, joins a call that strace split into an unfinished and a resumed half, cuts
 * out the argument list and maps the call's name to a kind; the helpers above it do the cutting,
 * unquoting and path cleaning. The line count and the waiting halves live in the reader, so one
 * reader must get the lines of a trace in order. Writes and syncs take their path from the text
 * strace prints beside a descriptor, and have an empty path without it.
 */
#include "strace_events.h"

#include <cctype>
#include <cstdlib>

namespace nolt::powercut {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Index just past the ')' that closes the '(' at `open`, or npos.
size_t CloseParen(std::string_view s, size_t open) {
  // The three kinds of bracket share one counter, which the '(' at `open` raises to 1, so the
  // first return to 0 is its match. Brackets inside strings are skipped.
  int depth = 0;
  bool in_string = false;
  for (size_t i = open; i < s.size(); i++) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') i++;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '(': case '[': case '{': depth++; break;
      case ')': case ']': case '}':
        if (--depth == 0) return i + 1;
        break;
      case '<':
        // An fd's path, as in 8</r/x>: skip to its '>'.
        if (i > 0 && std::isalnum(static_cast<unsigned char>(s[i - 1]))) {
          // A path may hold brackets, quotes or commas that are not part of the call's syntax.
          const size_t end = s.find('>', i);
          if (end == std::string_view::npos) return std::string_view::npos;
          i = end;
        }
        break;
      default: break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Splits at commas outside strings, brackets and descriptor paths: 3</r/a, b.log>, "x,y", {a, b}
// gives three arguments. The skipping must stay in step with CloseParen, which decides where the
// list ends.
std::vector<std::string> SplitArgs(std::string_view args) {
  std::vector<std::string> out;
  int depth = 0;
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < args.size(); i++) {
    const char c = args[i];
    if (in_string) {
      if (c == '\\') i++;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '(' || c == '[' || c == '{') depth++;
    else if (c == ')' || c == ']' || c == '}') depth--;
    else if (c == '<' && i > 0 && std::isalnum(static_cast<unsigned char>(args[i - 1]))) {
      const size_t end = args.find('>', i);
      if (end != std::string_view::npos) i = end;
    } else if (c == ',' && depth == 0) {
      out.emplace_back(Trim(args.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last argument has no comma behind it. Text without arguments gives an empty list, while
  // "a," gives "a" and an empty one.
  if (!Trim(args.substr(start)).empty() || !out.empty()) out.emplace_back(Trim(args.substr(start)));
  return out;
}

// Gives nothing for an argument that is not a string, such as NULL, or that never closes. It
// returns at the closing quote, so the dots strace puts after a shortened string are ignored.
std::optional<std::string> QuotedString(std::string_view arg) {
  arg = Trim(arg);
  if (arg.size() < 2 || arg.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < arg.size(); i++) {
    char c = arg[i];
    if (c == '"') return out;
    if (c != '\\' || i + 1 >= arg.size()) {
      out.push_back(c);
      continue;
    }
    c = arg[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'x': {
        const std::string hex(arg.substr(i + 1, 2));
        out.push_back(static_cast<char>(std::strtol(hex.c_str(), nullptr, 16)));
        i += 2;
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          // Takes one to three octal digits. For \12 before a closing quote, v goes 1, then 10,
          // and i stops on the quote; the step back below leaves i on the 2, so that the loop's
          // own increment reaches the quote.
          int v = 0, n = 0;
          while (n < 3 && i < arg.size() && arg[i] >= '0' && arg[i] <= '7') {
            v = v * 8 + (arg[i++] - '0');
            n++;
          }
          i--;
          out.push_back(static_cast<char>(v));
        } else {
          out.push_back(c);
        }
    }
  }
  return std::nullopt;
}

std::string FdPath(std::string_view arg) {
  arg = Trim(arg);
  if (auto q = QuotedString(arg)) return *q;
  const size_t lt = arg.find('<');
  // The test for '<' comes first, so back() is not reached on an empty argument.
  if (lt == std::string_view::npos || arg.back() != '>') return "";
  std::string_view p = arg.substr(lt + 1, arg.size() - lt - 2);
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) return "";  // no longer has a name
  if (p.empty() || p.front() != '/') return "";  // pipe:[..], socket:[..]
  return std::string(p);
}

// Works on the text alone and follows no symbolic links. An absolute `path` ignores `dir`, a ".."
// at the root is dropped, and a result without parts is "/".
std::string CleanJoin(const std::string& dir, const std::string& path) {
  const std::string full = !path.empty() && path.front() == '/' ? path : dir + "/" + path;
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::optional<Event> StraceReader::Feed(std::string_view raw) {
  // Counted before any return, so an event's line is its position in the trace even after skipped
  // lines.
  line_no_++;
  std::string_view line = Trim(raw);
  int pid = 0;
  if (line.starts_with("[pid ")) {
    line.remove_prefix(5);
    pid = std::atoi(std::string(line.substr(0, line.find(']'))).c_str());
    line.remove_prefix(line.find(']') + 1);
  } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line.front()))) {
    size_t n = 0;
    while (n < line.size() && std::isdigit(static_cast<unsigned char>(line[n]))) n++;
    pid = std::atoi(std::string(line.substr(0, n)).c_str());
    line.remove_prefix(n);
  }
  line = Trim(line);
  if (line.empty() || line.starts_with("---") || line.starts_with("+++")) return std::nullopt;
  std::string call;
  size_t start = line_no_;
  constexpr std::string_view kUnfinished = "<unfinished ...>";
  if (line.starts_with("<... ")) {
    auto it = unfinished_.find(pid);
    const size_t gt = line.find("resumed>");
    if (it == unfinished_.end() || gt == std::string_view::npos) return std::nullopt;
    // The 8 is the length of "resumed>". The halves fdatasync(3</r/x> and ) = 0 join into a whole
    // call that is parsed like an unsplit one.
    call = it->second.text + std::string(line.substr(gt + 8));
    start = it->second.line;
    unfinished_.erase(it);
  } else if (line.ends_with(kUnfinished)) {
    // One slot for each pid is enough, because a thread is inside one system call at a time.
    unfinished_[pid] =
        Unfinished{std::string(Trim(line.substr(0, line.size() - kUnfinished.size()))), line_no_};
    return std::nullopt;
  } else {
    call = std::string(line);
  }

  Event e;
  e.pid = pid;
  e.line = line_no_;
  e.start_line = start;
  e.text = call;
  const size_t open = call.find('(');
  if (open == std::string::npos) return e;
  e.syscall = call.substr(0, open);
  const size_t close = CloseParen(call, open);
  if (close == std::string::npos) return e;
  // `close` is one past the ')', hence the 2: for "sync() = 0", open is 4 and close is 6, which
  // leaves length 0 and no arguments.
  const std::vector<std::string> a = SplitArgs(std::string_view(call).substr(open + 1, close - open - 2));
  std::string_view result = std::string_view(call).substr(close);
  const size_t eq = result.find("= ");
  result = eq == std::string_view::npos ? std::string_view() : Trim(result.substr(eq + 2));
  // strace prints -1 for an error and ? when it saw no return value; neither shows that the change
  // took place.
  e.failed = result.empty() || result.front() == '-' || result.front() == '?';
  auto arg = [&](size_t i) -> std::string { return i < a.size() ? a[i] : std::string(); };
  // The directory an *at call resolves relative names against.
  auto at = [&](size_t dirfd, size_t name) {
    const auto q = QuotedString(arg(name));
    if (!q) return std::string();
    // A descriptor without a usable path falls back to the root. A linkat from an unnamed file
    // with an empty name therefore gets "/" as its source path.
    std::string dir = FdPath(arg(dirfd));
    return CleanJoin(dir.empty() ? std::string("/") : dir, *q);
  };
  auto plain = [&](size_t name) {
    const auto q = QuotedString(arg(name));
    return q ? CleanJoin("/", *q) : std::string();
  };
  const std::string& s = e.syscall;
  auto flags_have = [](const std::string& flags, std::string_view f) {
    return flags.find(f) != std::string::npos;
  };
  if (s == "open" || s == "openat" || s == "openat2" || s == "creat") {
    e.kind = Kind::kOpen;
    std::string flags;
    if (s == "open") {
      e.path = plain(0);
      flags = arg(1);
    } else if (s == "creat") {
      e.path = plain(0);
      flags = "O_CREAT|O_TRUNC";
    } else {
      e.path = at(0, 1);
      flags = arg(2);
    }
    // The result names the file as the kernel resolved it.
    if (const std::string r = FdPath(result); !e.failed && !r.empty()) e.path = r;
    // A plain text search, so it also finds the flags inside the structure that openat2 prints as
    // its third argument.
    e.create = flags_have(flags, "O_CREAT");
    e.exclusive = flags_have(flags, "O_EXCL");
    e.truncate = flags_have(flags, "O_TRUNC");
  } else if (s == "write" || s == "pwrite64" || s == "writev" || s == "pwritev" ||
             s == "pwritev2" || s == "ftruncate" || s == "fallocate" || s == "sendfile") {
    e.kind = Kind::kWrite;
    e.path = FdPath(arg(0));
  } else if (s == "copy_file_range") {
    e.kind = Kind::kWrite;
    // The target is the third argument here, after the source descriptor and its offset.
    e.path = FdPath(arg(2));
  } else if (s == "truncate") {
    e.kind = Kind::kWrite;
    e.path = plain(0);
  } else if (s == "fsync" || s == "fdatasync") {
    e.kind = Kind::kSync;
    e.path = FdPath(arg(0));
  } else if (s == "syncfs" || s == "sync") {
    e.kind = Kind::kSyncFs;
    e.path = FdPath(arg(0));
  } else if (s == "rename") {
    e.kind = Kind::kRename;
    e.path = plain(0);
    e.path2 = plain(1);
  } else if (s == "renameat" || s == "renameat2") {
    e.kind = Kind::kRename;
    e.path = at(0, 1);
    e.path2 = at(2, 3);
    // renameat has only four arguments; arg(4) is then empty and exchange is false.
    e.exchange = flags_have(arg(4), "RENAME_EXCHANGE");
  } else if (s == "link") {
    e.kind = Kind::kLink;
    e.path = plain(0);
    e.path2 = plain(1);
  } else if (s == "linkat") {
    e.kind = Kind::kLink;
    e.path = at(0, 1);
    e.path2 = at(2, 3);
  } else if (s == "unlink" || s == "rmdir") {
    e.kind = Kind::kUnlink;
    e.path = plain(0);
  } else if (s == "unlinkat") {
    e.kind = Kind::kUnlink;
    e.path = at(0, 1);
  } else if (s == "mkdir") {
    e.kind = Kind::kMkdir;
    e.path = plain(0);
  } else if (s == "mkdirat") {
    e.kind = Kind::kMkdir;
    e.path = at(0, 1);
  } else if (s == "symlink") {
    // Only the new name is recorded, since the link's target is mere text and no change to that
    // file.
    e.kind = Kind::kNewName;
    e.path2 = plain(1);
  } else if (s == "symlinkat") {
    e.kind = Kind::kNewName;
    e.path2 = at(1, 2);
  } else if (s == "mknod") {
    e.kind = Kind::kNewName;
    e.path2 = plain(0);
  } else if (s == "mknodat") {
    e.kind = Kind::kNewName;
    e.path2 = at(0, 1);
  }
  return e;
}

}  // namespace nolt::powercut
