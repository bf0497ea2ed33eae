/*
 * Splits a person line at single spaces and walks the elements once with a shared index: the
 * keyword is skipped, then come the name, the e-mail, the date and the time zone. The name runs
 * until an element that starts with "<", the e-mail until one that ends with ">". When a later
 * step fails, *out may already hold the name and part of the e-mail.
 */
#include "gitnode/person_info.h"

#include <vector>

#include "base/format.h"
#include "tools/stump/writer.h"

namespace nolt::gitnode {

namespace {

// Splits at every single space, keeping empty elements.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

}  // namespace

Error ParsePersonInfo(std::string_view line, PersonInfo* out) {
  *out = PersonInfo();
  const std::vector<std::string_view> parts = SplitSpaces(line);
  if (parts.size() < 3) {
    std::string text(line);
    text.push_back('\n');
    stump::Stdout()->Write(text);
    return Error::New("incorrectly formatted person info line");
  }
  const Error invalid = Errorf("invalid personInfo: %s\n", line);

  size_t i = 1;  // the keyword is skipped
  bool begun = false;
  // Elements "Jo", "", "Doe" give "Jo  Doe": the empty one adds a space and "Doe" its own
  // separator. Empty elements before the first word add nothing.
  for (; i < parts.size() && !parts[i].starts_with('<'); i++) {
    if (parts[i].empty()) {
      // Doubled spaces inside a name are kept.
      if (begun) out->name.push_back(' ');
      continue;
    }
    if (begun) out->name.push_back(' ');
    out->name.append(parts[i]);
    begun = true;
  }
  if (i == parts.size()) return invalid;

  bool closed = false;
  for (bool first = true; i < parts.size(); i++, first = false) {
    std::string_view e = parts[i];
    // "<>" passes and gives an empty e-mail.
    if (e.empty() || e == "<") return invalid;
    if (e.starts_with('<')) e.remove_prefix(1);
    const bool last = e.ends_with('>');
    if (last) e.remove_suffix(1);
    if (!first) out->email.push_back(' ');
    out->email.append(e);
    if (last) {
      closed = true;
      i++;
      break;
    }
  }
  if (!closed) return invalid;
  // Both are optional: a line that ends after the e-mail leaves them empty.
  if (i < parts.size()) out->date = parts[i++];
  if (i < parts.size()) out->timezone = parts[i];
  return Error();
}

}  // namespace nolt::gitnode
