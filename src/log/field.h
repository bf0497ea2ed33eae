// Field: one key-value pair attached to a library log line. The value is
// captured like a formatting argument: strings, numbers, booleans, errors
// (as their text) and anything with a String() operation.
#ifndef NOLT_LOG_FIELD_H_
#define NOLT_LOG_FIELD_H_

#include <string>
#include <string_view>

#include "base/format.h"

namespace nolt::log {

struct Field {
  Field(std::string_view k, FmtArg v) : key(k), value(std::move(v)) {}

  std::string key;
  FmtArg value;
};

}  // namespace nolt::log

#endif  // NOLT_LOG_FIELD_H_
