// Go-style formatting: Format("%s has %d keys", name, n).
//
// Verbs: %s (text; errors and values with a String() operation print their
// text), %d (decimal), %q (double-quoted with Go string-literal escapes),
// %v (default form), %w (an error's text; Errorf keeps it as the cause),
// %x/%X (hex), %c, %f/%e/%g, %t and %%. Width, "-", "0", "+" and precision
// flags work as in Go for the common cases. A missing argument prints
// "%!v(MISSING)", a verb that does not fit prints "%!d(string=...)", and
// arguments beyond the format print as "%!(EXTRA type=value, ...)".
// Stateless; safe for concurrent use.
#ifndef NOLT_BASE_FORMAT_H_
#define NOLT_BASE_FORMAT_H_

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace nolt {

// One formatting argument, captured by value.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kNil };

  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), str_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(c), type_("int32") {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)), type_("int") {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)), type_("uint") {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kDouble), d_(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), err_(e) {}
  // Anything with a text form of its own (keys, CIDs, ...).
  template <typename T>
    requires(!std::convertible_to<const T&, std::string_view> &&
             !std::same_as<T, Error> &&
             requires(const T& t) {
               { t.String() } -> std::convertible_to<std::string>;
             })
  FmtArg(const T& v) : kind_(Kind::kString), str_(v.String()), type_("stringer") {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return err_; }
  // Go-like type name for the bad-verb and EXTRA notes.
  const char* type_name() const;

 private:
  Kind kind_;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  Error err_;
  const char* type_ = nullptr;
};

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> list{FmtArg(args)...};
  return FormatArgs(format, list);
}

// An error with the formatted text; the first %w argument becomes its cause.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> list{FmtArg(args)...};
  return ErrorfArgs(format, list);
}

// Go's strconv.Quote: double quotes, backslash escapes, \x for bad UTF-8.
std::string Quote(std::string_view s);

}  // namespace nolt

#endif  // NOLT_BASE_FORMAT_H_
