// FlagSet: the command-line parser of the driver.
//
// Written here rather than taken from a library because the tool's users
// and scripts rely on its exact conventions and texts: one or two dashes,
// boolean spellings after "=", a string flag taking the next argument
// whatever it looks like, parsing stopping at the first non-flag or after
// "--", the failure messages and the usage text laid out entry by entry.
// Not safe for concurrent use.
#ifndef NOLT_TOOLS_MIGRATE_FLAG_SET_H_
#define NOLT_TOOLS_MIGRATE_FLAG_SET_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/stump/writer.h"

namespace nolt::migrate {

class FlagSet {
 public:
  enum class Outcome {
    kOk,     // parsed; Args() holds what follows the flags
    kHelp,   // "-h" was given; the usage text has been written
    kError,  // the message and the usage text have been written
  };

  // `program` heads the usage text; messages go to `out`.
  FlagSet(std::string program, stump::Writer* out) : program_(std::move(program)), out_(out) {}

  // Registers a flag; the target keeps its value as the default.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);

  // Parses the arguments that follow the program name.
  Outcome Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and one entry per flag in lexical order.
  std::string Usage() const;

 private:
  struct Flag {
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string usage;
  };

  Outcome Fail(const std::string& message);

  const std::string program_;
  stump::Writer* const out_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name
  std::vector<std::string> rest_;
};

// Reads a boolean flag value: "1", "t", "T", "TRUE", "true", "True" and
// "0", "f", "F", "FALSE", "false", "False". False for anything else.
bool ParseBoolValue(std::string_view text, bool* value);

}  // namespace nolt::migrate

#endif  // NOLT_TOOLS_MIGRATE_FLAG_SET_H_
