/*
 * Builds a Config from variables fetched through the caller's lookup function. Nothing here fails:
 * a bad level, output or label adds a notice and parsing goes on. The steps depend on their order,
 * because the file setting changes the default output before the output list is applied on top of
 * it.
 */
#include "log/config.h"

#include <string_view>

#include "base/format.h"

namespace nolt::log {

namespace {

// Folds an unset variable into the empty string, so callers need to test only for empty.
std::string Lookup(const EnvLookup& getenv, const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The first of the two variables that is set.
std::string LookupEither(const EnvLookup& getenv, const char* first, const char* second) {
  // An empty first variable counts as unset and lets the second one decide.
  std::string v = Lookup(getenv, first);
  if (v.empty()) v = Lookup(getenv, second);
  return v;
}

// Yields at least one part, since "" gives one empty part. The parts are views into `s`, so
// callers must keep the string in a variable while they use them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

Config ConfigFromEnv(const EnvLookup& getenv, std::string* notices) {
  Config cfg;
  const std::string format = LookupEither(getenv, kEnvFormat, kEnvFormatFallback);
  if (format == "json") {
    cfg.format = Encoding::kJSON;
  } else if (format == "nocolor") {
    cfg.format = Encoding::kNoColor;
  }

  const std::string level = LookupEither(getenv, kEnvLevel, kEnvLevelFallback);
  if (!level.empty()) {
    // A bad name is reported and leaves the facility at info, so that the
    // user who asked for more output gets some.
    Level parsed = Level::kInfo;
    Error err = ParseLevel(level, &parsed);
    if (err) notices->append(Format("error setting log levels: %s\n", err));
    cfg.level = parsed;
  }

  cfg.file = Lookup(getenv, kEnvFile);
  // Must come before the output list, which can turn standard error on again: a file plus
  // "stderr+file" writes to both.
  if (!cfg.file.empty()) cfg.to_stderr = false;
  cfg.url = Lookup(getenv, kEnvURL);

  const std::string output = Lookup(getenv, kEnvOutput);
  // Names here only switch outputs on, so "stdout" alone leaves standard error as it was. "file"
  // and "url" are merely checked, as the variables themselves select those outputs.
  for (std::string_view opt : Split(output, '+')) {
    if (opt == "stdout") {
      cfg.to_stdout = true;
    } else if (opt == "stderr") {
      cfg.to_stderr = true;
    } else if (opt == "file" && cfg.file.empty()) {
      notices->append(Format("log output \"file\" needs %s to name the file\n", kEnvFile));
    } else if (opt == "url" && cfg.url.empty()) {
      notices->append(Format("log output \"url\" needs %s to name the URL\n", kEnvURL));
    }
  }

  const std::string labels = Lookup(getenv, kEnvLabels);
  // Without this test an unset variable would yield one empty label and a false notice.
  if (!labels.empty()) {
    for (std::string_view label : Split(labels, ',')) {
      // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c".
      const size_t eq = label.find('=');
      if (eq == std::string_view::npos) {
        notices->append(Format("invalid log label %q: want key=value\n", label));
        continue;
      }
      cfg.labels.emplace_back(std::string(label.substr(0, eq)),
                              std::string(label.substr(eq + 1)));
    }
  }
  return cfg;
}

}  // namespace nolt::log
