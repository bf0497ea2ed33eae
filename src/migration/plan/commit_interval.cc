/*
 * Scans the mount table once, keeping the interval of the best covering mount so far, with a
 * default wherever no usable value is found.
 */
#include "migration/plan/commit_interval.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/strconv.h"

namespace nolt::migration {

namespace {

constexpr double kDefaultCommit = 5;

// The pieces are views into s, which must outlive them. Empty pieces between separators are kept,
// so positions hold, but a trailing separator adds none.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The "commit=" option among a mountinfo line's option fields (from the
// sixth on), else the default.
double CommitOption(const std::vector<std::string_view>& fields) {
  double interval = kDefaultCommit;
  for (size_t f = 5; f < fields.size(); f++) {
    for (std::string_view opt : Split(fields[f], ',')) {
      if (!opt.starts_with("commit=")) continue;
      int64_t n = 0;
      // ParseInt's result tests true on failure, so a malformed, zero or negative value leaves the
      // interval as it was.
      if (!ParseInt(opt.substr(7), &n) && n > 0) interval = static_cast<double>(n);
    }
  }
  return interval;
}

}  // namespace

double CommitInterval(FileSystem& fs, const std::string& dir) {
  std::string info;
  if (ReadFile(fs, "/proc/self/mountinfo", &info)) return kDefaultCommit;
  size_t best = 0;
  double interval = kDefaultCommit;
  size_t pos = 0;
  while (pos < info.size()) {
    size_t end = info.find('\n', pos);
    if (end == std::string::npos) end = info.size();
    const std::string_view line(info.data() + pos, end - pos);
    pos = end + 1;
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS"
    const std::vector<std::string_view> fields = Split(line, ' ');
    if (fields.size() < 5) continue;
    const std::string_view mount = fields[4];
    // The slash test stops /data from covering /database, while /data/x still matches.
    const bool covers = mount == "/" || dir == mount ||
                        (dir.starts_with(mount) && dir.size() > mount.size() &&
                         dir[mount.size()] == '/');
    // Equal lengths pass, so of two mounts on one point the later line wins.
    if (!covers || mount.size() < best) continue;
    best = mount.size();
    // Set even without a commit option, so a shorter mount's value does not carry over to a deeper
    // one.
    interval = CommitOption(fields);
  }
  return interval;
}

}  // namespace nolt::migration
