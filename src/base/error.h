// Error: the result of a fallible operation. An empty Error means success.
//
// Errors are immutable and cheap to copy (one shared pointer). Shared error
// values such as ErrNotFound are created once and compared by identity with
// Is(), which also looks through wrapping (Wrap, Errorf with %w) and through
// the members of a joined error. Safe for concurrent use.
#ifndef NOLT_BASE_ERROR_H_
#define NOLT_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nolt {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error value with the given text; every call makes a distinct value.
  static Error New(std::string_view text);

  // An error whose text is `text` and which wraps `cause`, so that
  // Is(result, cause) holds. The text is used as given: callers put the
  // cause's text into it themselves (Errorf with %w does that).
  static Error Wrap(Error cause, std::string_view text);

  // Several failures as one: the text is the non-empty members' texts joined
  // with "; ". Empty members are dropped; no members gives success, one
  // member gives that member itself.
  static Error Join(const std::vector<Error>& errs);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The text; empty for success.
  const std::string& message() const;
  // Same as message(); lets errors print where a String() form is expected.
  const std::string& String() const { return message(); }

  // The wrapped error (empty when nothing is wrapped).
  Error Unwrap() const;
  // The members of a joined error (empty otherwise).
  const std::vector<Error>& Members() const;

  // Identity: true when both are the same value (or both success).
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;  // one for a wrap, several for a join
    bool joined = false;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` is `target`, or wraps or joins it at any depth.
bool Is(const Error& err, const Error& target);

}  // namespace nolt

#endif  // NOLT_BASE_ERROR_H_
