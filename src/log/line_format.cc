/*
 * Lays out a log record as one JSON object or as tab-separated console columns. Both forms share
 * the time text and pass labels, then fields, through AddFields; the console forms put these in a
 * JSON object in a last column, left out when there are none.
 */
#include "log/line_format.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace nolt::log {

namespace {

// Numbers and booleans keep their JSON type instead of becoming text. With no default case, a
// compiler can warn when a new kind is not handled.
nlohmann::json FieldValue(const FmtArg& v) {
  using K = FmtArg::Kind;
  switch (v.kind()) {
    case K::kString:
      return v.str();
    case K::kInt:
      return v.i();
    case K::kUint:
      return v.u();
    case K::kDouble:
      return v.d();
    case K::kBool:
      return v.u() != 0;
    case K::kError:
      return v.err().message();
    case K::kNil:
      return nullptr;
  }
  return nullptr;
}

// A repeated key keeps its first position and takes the last value, so a field overrides a label
// of the same name.
void AddFields(nlohmann::ordered_json* obj, std::span<const Field> fields) {
  for (const Field& f : fields) (*obj)[f.key] = FieldValue(f.value);
}

std::string Dump(const nlohmann::ordered_json& j) {
  // Invalid UTF-8 in a message must not stop the line from being written.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Terminal colours of the level column.
std::string_view Colour(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[35m";
    case Level::kInfo:
      return "\x1b[34m";
    case Level::kWarn:
      return "\x1b[33m";
    // Error and the levels above it share red.
    default:
      return "\x1b[31m";
  }
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division rounds toward zero, so a time before 1970 needs a borrow: -1 ms gives 0 s and -1 ms,
  // corrected to -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = Format("%s.%03d", buf, millis);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that hours and minutes are both positive: -12600 seconds
    // gives a = 12600 and "-0330".
    const long a = off < 0 ? -off : off;
    out += Format("%s%02d%02d", off < 0 ? "-" : "+", a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string ShortCaller(std::string_view file, unsigned line) {
  size_t cut = file.rfind('/');
  // "/a/b/c.cc" becomes "b/c.cc", while "log/log.cc", with a single slash, stays whole. The test
  // for cut > 0 keeps cut - 1 from wrapping around when the only slash comes first.
  if (cut != std::string_view::npos && cut > 0) {
    const size_t dir = file.rfind('/', cut - 1);
    if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
  }
  return Format("%s:%d", file, line);
}

std::string FormatLine(Encoding format, const Record& r) {
  const std::string ts = FormatTime(r.time);
  if (format == Encoding::kJSON) {
    // An ordered object writes its keys in insertion order, so the assignments below fix the order
    // of the columns.
    nlohmann::ordered_json obj;
    obj["ts"] = ts;
    obj["level"] = LevelName(r.level);
    obj["logger"] = r.logger;
    obj["caller"] = r.caller;
    obj["msg"] = r.message;
    AddFields(&obj, r.labels);
    AddFields(&obj, r.fields);
    std::string line = Dump(obj);
    line.push_back('\n');
    return line;
  }
  std::string line = ts;
  line.push_back('\t');
  if (format == Encoding::kColor) {
    line += Colour(r.level);
    line += LevelCapitalName(r.level);
    line += "\x1b[0m";
  } else {
    line += LevelCapitalName(r.level);
  }
  line.push_back('\t');
  line += r.logger;
  line.push_back('\t');
  line += r.caller;
  line.push_back('\t');
  line += r.message;
  if (!r.labels.empty() || !r.fields.empty()) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    AddFields(&obj, r.labels);
    AddFields(&obj, r.fields);
    line.push_back('\t');
    line += Dump(obj);
  }
  line.push_back('\n');
  return line;
}

}  // namespace nolt::log
