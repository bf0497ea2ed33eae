// PersonInfo: the name, e-mail, date and time zone of an author, committer
// or tagger line of a git object ("author Jo Doe <jo@x.org> 1700000000 +0100").
#ifndef NOLT_GITNODE_PERSON_INFO_H_
#define NOLT_GITNODE_PERSON_INFO_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::gitnode {

struct PersonInfo {
  std::string name;
  std::string email;
  std::string date;
  std::string timezone;

  bool operator==(const PersonInfo&) const = default;
};

// Parses a whole line, keyword included. A line of fewer than three
// space-separated elements is also written to standard output, as stored
// objects have always been reported.
Error ParsePersonInfo(std::string_view line, PersonInfo* out);

}  // namespace nolt::gitnode

#endif  // NOLT_GITNODE_PERSON_INFO_H_
