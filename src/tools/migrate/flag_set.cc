/*
 * Parses dash-style arguments straight into variables owned by the caller. Registration ties a
 * name to a target pointer, and parsing looks each name up and writes through that pointer, so the
 * targets must outlive the parse. The same table yields the usage text, which also follows every
 * failure message.
 */
#include "tools/migrate/flag_set.h"

#include "base/format.h"
#include "base/strconv.h"

namespace nolt::migrate {

bool ParseBoolValue(std::string_view text, bool* value) { return ParseBool(text, value).ok(); }

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Flag f;
  f.b = target;
  f.usage = std::move(usage);
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Flag f;
  f.s = target;
  f.usage = std::move(usage);
  flags_[std::move(name)] = std::move(f);
}

std::string FlagSet::Usage() const {
  std::string text = Format("Usage of %s:\n", program_);
  for (const auto& [name, flag] : flags_) {
    // The length decides the layout: "  -f" has 4 characters and is followed by a tab, while "
    // -path string" puts its help on the next line.
    std::string entry = "  -" + name;
    if (flag.s != nullptr) entry += " string";
    // A one-letter boolean keeps its help on the same line.
    if (entry.size() <= 4) {
      entry += "\t";
    } else {
      entry += "\n    \t";
    }
    for (char c : flag.usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry.push_back(c);
      }
    }
    text += entry;
    text += "\n";
  }
  return text;
}

FlagSet::Outcome FlagSet::Fail(const std::string& message) {
  out_->Write(message + "\n");
  out_->Write(Usage());
  return Outcome::kError;
}

// Values are stored as they are met, so a failure does not undo earlier ones: "-f -bogus" fails
// with the target of -f already true. The remaining arguments are set only on success.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto finish = [&](size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
    return Outcome::kOk;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" and anything without a dash ends the flags.
    if (s.size() < 2 || s[0] != '-') return finish(i);
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) return finish(i + 1);  // "--"
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Format("bad flag syntax: %s", s));
    }
    // Moves past the flag now, so that args[i] below is the argument after it.
    i++;
    bool has_value = false;
    std::string value;
    // Splits at the first "=" only: "-path=a=b" gives the name "path" and the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not registered; a program that defines its own "help" gets
      // it as an ordinary flag.
      if (name == "h" || name == "help") {
        out_->Write(Usage());
        return Outcome::kHelp;
      }
      return Fail(Format("flag provided but not defined: -%s", name));
    }
    Flag& flag = it->second;
    if (flag.b != nullptr) {
      // A boolean never takes the next argument as its value.
      if (!has_value) {
        *flag.b = true;
      } else if (!ParseBoolValue(value, flag.b)) {
        return Fail(Format("invalid boolean value %q for -%s: %v", value, name, "parse error"));
      }
      continue;
    }
    if (!has_value) {
      // Only the end of the list counts as a missing value: "-path -f" stores "-f" as the path and
      // does not set the boolean.
      if (i >= args.size()) return Fail(Format("flag needs an argument: -%s", name));
      value = args[i++];
    }
    *flag.s = value;
  }
  return finish(i);
}

}  // namespace nolt::migrate
