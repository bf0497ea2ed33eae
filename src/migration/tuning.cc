/*
 * Turns the text of four environment variables into the process-wide tuning values. LoadTuning
 * fetches each text through a lookup, parses it strictly, checks the range of the numbers and
 * keeps the result in a local; the globals are assigned together at the end. The parsers return an
 * error rather than fall back to a default, so a mistyped setting is reported.
 */
#include "migration/tuning.h"

#include <cstdlib>

#include "base/format.h"

namespace nolt::migration {

int64_t NWorkers = kDefaultNWorkers;
uint64_t SyncSize = kDefaultSyncSize;
bool EnableFlatFSFastPath = kDefaultEnableFlatFSFastPath;
bool SkipSpaceCheck = false;

namespace {

// Decimal digits only; the texts of the rejections are our own.
Error ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return Errorf("parsing %q: invalid syntax", text);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Errorf("parsing %q: invalid syntax", text);
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing it, since the product could wrap. With max
    // 9223372036854775807 and v 922337203685477580, the digit 7 still fits and 8 does not. The
    // loop goes on after an overflow because a later non-digit must turn the result into invalid
    // syntax.
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return Errorf("parsing %q: value out of range", text);
  *out = v;
  return Error();
}

Error ParseSigned(const std::string& text, int64_t* out) {
  std::string digits = text;
  bool negative = false;
  // At most one sign is removed: in "+-5" the remaining "-5" is rejected as a non-digit.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is not.
  const uint64_t max = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  if (Error err = ParseUnsigned(digits, max, &v); err) {
    // The message names the whole value, sign included.
    if (err.message().ends_with("out of range")) {
      return Errorf("parsing %q: value out of range", text);
    }
    return Errorf("parsing %q: invalid syntax", text);
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return Error();
}

Error ParseBool(const std::string& text, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return *out = true, Error();
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return *out = false, Error();
  }
  return Errorf("parsing %q: invalid syntax for a boolean", text);
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Error LoadTuning(const EnvLookup& lookup) {
  const EnvLookup get = lookup ? lookup : EnvLookup(ProcessEnv);
  // Starting from the current values lets an unset variable keep what is there. A variable set to
  // empty text is still parsed, and rejected.
  int64_t workers = NWorkers;
  uint64_t sync_size = SyncSize;
  bool fast_path = EnableFlatFSFastPath;
  bool skip_space = SkipSpaceCheck;
  if (auto v = get(kNWorkersEnv)) {
    if (Error err = ParseSigned(*v, &workers); err) return err;
    if (workers < 1) return Error::New("number of workers must be at least 1");
  }
  if (auto v = get(kSyncSizeEnv)) {
    if (Error err = ParseUnsigned(*v, UINT64_MAX, &sync_size); err) return err;
    if (sync_size == 0) return Error::New("sync size bytes must be at least 1");
  }
  if (auto v = get(kFastPathEnv)) {
    if (Error err = ParseBool(*v, &fast_path); err) return err;
  }
  if (auto v = get(kSkipSpaceCheckEnv)) {
    if (Error err = ParseBool(*v, &skip_space); err) {
      return Errorf("%s: %w", kSkipSpaceCheckEnv, err);
    }
  }
  NWorkers = workers;
  SkipSpaceCheck = skip_space;
  SyncSize = sync_size;
  EnableFlatFSFastPath = fast_path;
  return Error();
}

}  // namespace nolt::migration
