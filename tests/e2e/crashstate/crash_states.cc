/*
 * Replays an strace log over a model of a directory tree to work out which trees a crash could
 * leave on disk. Load takes the starting tree from the real directory, which must still be as it
 * was before the traced run, and turns the successful calls into an ordered list of changes. Each
 * change knows the trace line where it completed and, if a later sync covered it, the line from
 * which it is durable. StateAt and StateWith rebuild a tree for a crash after a given line from
 * the durable changes and a choice of pending ones. Materialize writes such a tree to disk, and
 * Fingerprint lets equal trees be recognized.
 */
#include "crash_states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/powercut/strace_events.h"
#include "testutil/files.h"

namespace nolt::crashstate {

namespace {

// `path` must contain a slash: "/a/b" gives "/a", while "/a" gives "/".
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The leading decimal number of `s` ("5</r/x>" gives 5); -1 when none.
long long LeadingNumber(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
  // A minus sign is no digit, so a failed result such as "-1 ENOENT" also comes out as -1.
  if (n == 0) return -1;
  return std::atoll(std::string(s.substr(0, n)).c_str());
}

// Where the argument list of a call ends: its ')' before " = result"
// (strace pads the space between them to line results up).
size_t EndOfArgs(std::string_view text) {
  // The last " = " is taken because written data may contain one too: in write(3</r/x>, "a = b",
  // 5) = 5 the first lies inside the string.
  const size_t eq = text.rfind(" = ");
  if (eq == std::string_view::npos) return std::string_view::npos;
  size_t p = eq;
  while (p > 0 && text[p - 1] == ' ') p--;
  return p > 0 && text[p - 1] == ')' ? p - 1 : std::string_view::npos;
}

// What a call returned.
std::string_view Result(std::string_view text) {
  const size_t end = EndOfArgs(text);
  if (end == std::string_view::npos) return std::string_view();
  // Searching from the closing parenthesis steps over the padding and over whatever the arguments
  // hold.
  const size_t eq = text.find("= ", end);
  return eq == std::string_view::npos ? std::string_view() : text.substr(eq + 2);
}

std::vector<std::string> Args(const std::string& text) {
  const size_t open = text.find('(');
  const size_t close = EndOfArgs(text);
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return powercut::SplitArgs(std::string_view(text).substr(open + 1, close - open - 1));
}

// Carries out one change on a tree. It is used both for the live tree in Load and for partial
// replays, where earlier changes may be left out, so it must cope with names that are missing or
// bound to another file. For writes and truncations t.data must already have a slot for c.inode.
void Apply(Tree& t, const Change& c) {
  switch (c.type) {
    case Change::kWrite: {
      std::string& d = t.data[c.inode];
      // A write beyond the end fills the gap with zeros: 3 bytes at offset 10 of a 4-byte file
      // give size 13, with bytes 4 to 9 zero.
      if (d.size() < c.offset + c.data.size()) d.resize(c.offset + c.data.size());
      std::copy(c.data.begin(), c.data.end(), d.begin() + static_cast<long>(c.offset));
      break;
    }
    // Works both ways: a larger offset grows the file with zeros.
    case Change::kTruncate: t.data[c.inode].resize(c.offset); break;
    case Change::kCreate:
    case Change::kLink: t.names[c.path] = c.inode; break;
    case Change::kUnlink: {
      auto it = t.names.find(c.path);
      // The name may by now belong to another file, if a change in between was replayed and this
      // one came late; then it stays. The data is kept too, as other names may still lead to it.
      if (it != t.names.end() && it->second == c.inode) t.names.erase(it);
      break;
    }
    case Change::kRename: {
      auto it = t.names.find(c.path);
      if (it != t.names.end() && it->second == c.inode) t.names.erase(it);
      // Binds the new name even if the old one was not there, since the rename may be replayed
      // without the create before it. A file that had the new name loses it.
      t.names[c.path2] = c.inode;
      break;
    }
    case Change::kMkdir: t.dirs.insert(c.path); break;
    case Change::kRmdir: t.dirs.erase(c.path); break;
  }
}

}  // namespace

bool Trace::Load(const std::string& root, const std::string& trace_text, std::string* why) {
  namespace fs = std::filesystem;
  root_ = powercut::CleanJoin("/", root);
  initial_ = Tree();
  initial_.dirs.insert(root_);
  // Maps real inode numbers to indexes into Tree::data, so that hard links found at the start
  // share one slot.
  std::map<ino_t, int> inodes;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string p = it->path().string();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      initial_.dirs.insert(p);
    } else if (S_ISREG(st.st_mode)) {
      // The next free index is proposed; if the inode was seen under another name, emplace keeps
      // the old one and `fresh` is false.
      auto [in, fresh] = inodes.emplace(st.st_ino, static_cast<int>(initial_.data.size()));
      if (fresh) {
        initial_.data.push_back(testutil::ReadFileOrEmpty(p));
      }
      initial_.names[p] = in->second;
    }
  }

  // The tree as the running program sees it, with every change applied at once, durable or not.
  // Sizes, append offsets and name lookups come from here.
  Tree cur = initial_;
  struct Open {
    int inode = -1;  // -1: a directory
    std::string path;
    // Position for plain write calls; pwrite64 leaves it alone.
    uint64_t offset = 0;
    bool append = false;
  };
  // Keyed by descriptor alone, not by pid, so the traced tasks are taken to share one descriptor
  // table.
  std::map<long long, Open> fds;
  // The pending lists hold indexes into changes_, not pointers, because changes_ grows and may
  // move its elements.
  std::map<int, std::vector<size_t>> data_pending;           // by inode
  std::map<std::string, std::vector<size_t>> name_pending;  // by directory
  std::map<int, size_t> started;                            // by pid: start of its unfinished call
  // The added slash keeps "/r2" from counting as inside "/r".
  auto under = [&](const std::string& p) { return p == root_ || p.starts_with(root_ + "/"); };
  // Records a change and applies it to `cur`. `dir` matters for name changes alone, as it picks
  // the directory whose sync will cover them; data changes pass "".
  auto add = [&](Change c, const std::string& dir, size_t line) {
    c.done = line;
    changes_.push_back(std::move(c));
    const size_t idx = changes_.size() - 1;
    if (changes_[idx].type == Change::kWrite || changes_[idx].type == Change::kTruncate) {
      data_pending[changes_[idx].inode].push_back(idx);
    } else {
      name_pending[dir].push_back(idx);
    }
    Apply(cur, changes_[idx]);
  };
  // A sync that started at line `from` and completed at `line` covers the
  // changes of `pending` that completed before it started.
  auto cover = [&](std::vector<size_t>& pending, size_t from, size_t line) {
    std::erase_if(pending, [&](size_t idx) {
      if (changes_[idx].done >= from) return false;
      changes_[idx].durable = line;
      return true;
    });
  };

  powercut::StraceReader reader;
  std::istringstream in(trace_text);
  size_t line_no = 0;
  for (std::string line; std::getline(in, line);) {
    line_no++;
    const int pid = static_cast<int>(LeadingNumber(line));
    // Remembered so that a sync split over two lines counts from its start, not from the line
    // where it resumes.
    if (line.ends_with("<unfinished ...>")) started[pid] = line_no;
    const bool resumed = line.find("<... ") != std::string::npos;
    std::optional<powercut::Event> ev = reader.Feed(line);
    // A failed call changed nothing, and a failed sync makes nothing durable.
    if (!ev || ev->failed) continue;
    const size_t from = resumed && started.count(pid) ? started[pid] : line_no;
    const std::vector<std::string> a = Args(ev->text);
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    using powercut::Kind;
    if (ev->syscall == "close") {
      fds.erase(LeadingNumber(arg(0)));
      continue;
    }
    switch (ev->kind) {
      case Kind::kOpen: {
        const long long fd = LeadingNumber(Result(ev->text));
        // The number is in use again, so an old entry is stale even if the new file lies outside
        // the root; otherwise writes to that file would land in the old one.
        fds.erase(fd);
        if (!under(ev->path)) break;
        if (fd < 0) {
          *why = "an open whose descriptor the model cannot read: " + ev->text;
          return false;
        }
        Open o;
        o.path = ev->path;
        // Directories keep inode -1; their descriptors matter for syncs, which look up the path.
        if (ev->text.find("O_DIRECTORY") != std::string::npos || cur.dirs.count(ev->path)) {
          fds[fd] = o;
          break;
        }
        if (!cur.names.count(ev->path)) {
          if (!ev->create) {
            *why = "opened a file the model does not have: " + ev->text;
            return false;
          }
          Change c(Change::kCreate);
          c.inode = static_cast<int>(cur.data.size());
          c.path = ev->path;
          // The data slot must exist before the create is added, since `cur` is indexed by the new
          // number right after.
          cur.data.emplace_back();
          add(c, Parent(ev->path), ev->line);
        }
        o.inode = cur.names[ev->path];
        o.append = ev->text.find("O_APPEND") != std::string::npos;
        // Truncation is a data change, separate from a create in the same open, so a crash may
        // keep either one without the other.
        if (ev->truncate) {
          Change c(Change::kTruncate);
          c.inode = o.inode;
          add(c, "", ev->line);
        }
        fds[fd] = o;
        break;
      }
      case Kind::kWrite: {
        auto it = fds.find(LeadingNumber(arg(0)));
        if (a.empty() && under(ev->path)) {
          *why = "a write whose arguments the model cannot read: " + ev->text;
          return false;
        }
        // Writes elsewhere are ignored, but one inside the root that has no known file ends the
        // load, as the states built later would be wrong.
        if (it == fds.end() || it->second.inode < 0) {
          if (under(ev->path)) {
            *why = "a write the model cannot place: " + ev->text;
            return false;
          }
          break;
        }
        Open& o = it->second;
        if (ev->syscall == "ftruncate") {
          Change c(Change::kTruncate);
          c.inode = o.inode;
          c.offset = static_cast<uint64_t>(LeadingNumber(arg(1)));
          add(c, "", ev->line);
          break;
        }
        if (ev->syscall == "fallocate") {
          // Space kept beyond the size changes nothing a reader sees; space
          // that grows the file reads as zeros.
          const std::string& mode = arg(1);
          if (mode.find("FALLOC_FL_KEEP_SIZE") != std::string::npos &&
              mode.find("FALLOC_FL_PUNCH_HOLE") == std::string::npos) {
            break;
          }
          const uint64_t off = static_cast<uint64_t>(LeadingNumber(arg(2)));
          const uint64_t len = static_cast<uint64_t>(LeadingNumber(arg(3)));
          const uint64_t size = cur.data[o.inode].size();
          if (mode == "0") {
            // Space inside the current size changes no bytes. Past it the file grows: size 100,
            // offset 50 and length 100 give a truncation to 150.
            if (off + len <= size) break;
            Change c(Change::kTruncate);
            c.inode = o.inode;
            c.offset = off + len;
            add(c, "", ev->line);
          } else if (mode.find("FALLOC_FL_PUNCH_HOLE") != std::string::npos) {
            if (off >= size) break;
            Change c(Change::kWrite);
            c.inode = o.inode;
            c.offset = off;
            // The hole is cut off at the end of the file, so it cannot grow it: size 100, offset
            // 80 and length 50 write 20 zeros.
            c.data.assign(std::min(len, size - off), '\0');
            add(c, "", ev->line);
          } else {
            *why = "a kind of fallocate the model does not know: " + ev->text;
            return false;
          }
          break;
        }
        if (ev->syscall != "write" && ev->syscall != "pwrite64") {
          *why = "a kind of write the model does not know: " + ev->text;
          return false;
        }
        const std::string& raw = arg(1);
        const std::optional<std::string> data = powercut::QuotedString(raw);
        if (!data || raw.ends_with("...")) {
          *why = "strace cut the data of a write short: " + ev->text.substr(0, 200);
          return false;
        }
        const long long ret = LeadingNumber(Result(ev->text));
        Change c(Change::kWrite);
        c.inode = o.inode;
        // Keeps what the call reported as written: a write of 10 bytes that returned 4 stores the
        // first 4.
        c.data = data->substr(0, static_cast<size_t>(std::max(ret, 0LL)));
        if (ev->syscall == "pwrite64") {
          c.offset = static_cast<uint64_t>(LeadingNumber(arg(3)));
        } else {
          // With O_APPEND the current size counts, not this descriptor's position, since other
          // descriptors may have grown the file.
          c.offset = o.append ? cur.data[o.inode].size() : o.offset;
          o.offset = c.offset + c.data.size();
        }
        // Must be worked out before add, which applies the write and moves the end of the file.
        c.append = c.offset >= cur.data[o.inode].size() && !c.data.empty();
        add(c, "", ev->line);
        break;
      }
      case Kind::kSync: {
        auto it = fds.find(LeadingNumber(arg(0)));
        if (it == fds.end()) break;
        // As the model has it, syncing a directory covers the names changed in it, and syncing a
        // file covers its data but not its name.
        if (it->second.inode < 0) {
          cover(name_pending[it->second.path], from, ev->line);
        } else {
          cover(data_pending[it->second.inode], from, ev->line);
        }
        sync_points_.push_back(ev->line);
        break;
      }
      case Kind::kSyncFs: {
        for (auto& [inode, pending] : data_pending) cover(pending, from, ev->line);
        for (auto& [dir, pending] : name_pending) cover(pending, from, ev->line);
        sync_points_.push_back(ev->line);
        break;
      }
      case Kind::kRename:
      case Kind::kLink: {
        if (!under(ev->path) && !under(ev->path2)) break;
        // Both ends must lie in the root and the source must be a known file, so renames of
        // directories and exchanges end the load.
        if (!under(ev->path) || !under(ev->path2) || !cur.names.count(ev->path) || ev->exchange) {
          *why = "a rename or link the model does not know: " + ev->text;
          return false;
        }
        Change c(ev->kind == Kind::kRename ? Change::kRename : Change::kLink);
        c.inode = cur.names[ev->path];
        if (c.type == Change::kRename) {
          c.path = ev->path;
          c.path2 = ev->path2;
        } else {
          c.path = ev->path2;
        }
        // Filed under the directory of the new name, so a rename between two directories becomes
        // durable as a whole when the target directory is synced.
        add(c, Parent(ev->path2), ev->line);
        break;
      }
      case Kind::kUnlink: {
        if (!under(ev->path)) break;
        Change c(Change::kUnlink);
        c.path = ev->path;
        if (cur.dirs.count(ev->path)) {
          c.type = Change::kRmdir;
        } else if (cur.names.count(ev->path)) {
          c.inode = cur.names[ev->path];
        } else {
          *why = "removed a name the model does not have: " + ev->text;
          return false;
        }
        add(c, Parent(ev->path), ev->line);
        break;
      }
      case Kind::kMkdir: {
        if (!under(ev->path)) break;
        Change c(Change::kMkdir);
        c.path = ev->path;
        add(c, Parent(ev->path), ev->line);
        break;
      }
      case Kind::kNewName:
        if (under(ev->path2)) {
          *why = "a kind of name the model does not know: " + ev->text;
          return false;
        }
        break;
      case Kind::kOther: break;
    }
  }
  last_line_ = line_no;
  // Counts the files of the whole trace, so that replays can make room for all of them up front.
  inodes_ = cur.data.size();
  return true;
}

// The tree after a crash just after `line`: what is durable by then plus the first `extra` pending
// changes in trace order. With `skip_renames`, pending renames are left out, while durable ones
// still apply.
Tree Trace::StateAt(size_t line, size_t extra, bool skip_renames) const {
  Tree t = initial_;
  t.data.resize(inodes_);
  size_t taken = 0;
  for (const Change& c : changes_) {
    // Stopping early relies on changes_ being in order of completion.
    if (c.done > line) break;
    // 0 means that no sync covered the change; a line beyond `line` means that the sync came after
    // the crash.
    if (c.durable != 0 && c.durable <= line) {
      Apply(t, c);
    } else if (taken < extra) {
      // A skipped rename still uses up one of the `extra`, so the same number reaches equally far
      // with and without `skip_renames`.
      taken++;
      if (skip_renames && c.type == Change::kRename) continue;
      Apply(t, c);
    }
  }
  return t;
}

// Gives the largest useful `extra` for StateAt at the same line.
size_t Trace::PendingAt(size_t line) const {
  size_t n = 0;
  for (const Change& c : changes_) {
    if (c.done > line) break;
    if (c.durable == 0 || c.durable > line) n++;
  }
  return n;
}

// Returns indexes into changes_, in the order in which StateWith reads its `take`.
std::vector<size_t> Trace::PendingChanges(size_t line) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < changes_.size() && changes_[i].done <= line; i++) {
    if (changes_[i].durable == 0 || changes_[i].durable > line) out.push_back(i);
  }
  return out;
}

// `take[k]` decides on the k-th change that PendingChanges gives for the same line; changes beyond
// its end are left out. `torn` is an index into changes_, not into `take`, and has an effect just
// on a pending change that is taken.
Tree Trace::StateWith(size_t line, const std::vector<bool>& take, size_t torn) const {
  Tree t = initial_;
  t.data.resize(inodes_);
  size_t pending = 0;
  for (size_t i = 0; i < changes_.size() && changes_[i].done <= line; i++) {
    const Change& c = changes_[i];
    if (c.durable != 0 && c.durable <= line) {
      Apply(t, c);
      continue;
    }
    if (pending >= take.size() || !take[pending++]) continue;
    if (i != torn) {
      Apply(t, c);
      continue;
    }
    Change half = c;
    // Keeps the first half, rounded down: 9 bytes become 4. A change without data is applied
    // unaltered.
    half.data.resize(c.data.size() / 2);
    Apply(t, half);
  }
  return t;
}

uint64_t Fingerprint(const Tree& tree) {
  // FNV-1a over every directory, name and the data of every named file.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    // Ends each string with an extra step, so that "ab", "c" and "a", "bc" mix differently.
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const std::string& d : tree.dirs) mix(d);
  mix("");
  for (const auto& [name, inode] : tree.names) {
    mix(name);
    // The number tells two hard links to one file from two files with equal data.
    mix(std::to_string(inode));
    mix(tree.data[inode]);
  }
  return h;
}

// Writes the tree below `dir`, which must not exist yet, though its parent must. On failure, what
// was already written stays there.
bool Materialize(const Tree& tree, const std::string& root, const std::string& dir,
                 std::string* why) {
  namespace fs = std::filesystem;
  const std::string r = powercut::CleanJoin("/", root);
  // Swaps the root for `dir`: with root "/r", "/r/x/y" becomes `dir` plus "/x/y".
  auto map = [&](const std::string& p) { return dir + p.substr(r.size()); };
  auto present = [&](const std::string& p) {
    // A name exists only where every directory above it does.
    for (std::string d = Parent(p); d.size() >= r.size(); d = Parent(d)) {
      // Checks the directories above the name, not the name itself. A synced file is thus lost if
      // the mkdir of its directory did not survive.
      if (!tree.dirs.count(d)) return false;
      if (d == r) return true;
    }
    return false;
  };
  if (::mkdir(dir.c_str(), 0755) != 0) {
    *why = "mkdir " + dir;
    return false;
  }
  for (const std::string& d : tree.dirs) {  // sorted: parents first
    if (d == r || !present(d)) continue;
    if (::mkdir(map(d).c_str(), 0755) != 0) {
      *why = "mkdir " + map(d);
      return false;
    }
  }
  // The path at which each inode was first written; its further names become hard links to that,
  // so they share data as in the model.
  std::map<int, std::string> written;
  for (const auto& [name, inode] : tree.names) {
    if (!present(name)) continue;
    const std::string to = map(name);
    if (auto it = written.find(inode); it != written.end()) {
      if (::link(it->second.c_str(), to.c_str()) != 0) {
        *why = "link " + to;
        return false;
      }
      continue;
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << tree.data[inode];
    if (!out.good()) {
      *why = "write " + to;
      return false;
    }
    written[inode] = to;
  }
  return true;
}

}  // namespace nolt::crashstate
