// Query: what a caller wants listed from a datastore (a key prefix,
// filters, orders, offset, limit, whether values are wanted), and the
// records a listing yields: Entry (one key with its value) and Result (an
// entry or an error). Filters and orders are small immutable objects shared
// by pointer. All types here are plain values; safe for concurrent reads.
#ifndef NOLT_DATASTORE_QUERY_QUERY_H_
#define NOLT_DATASTORE_QUERY_QUERY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nolt::query {

struct Entry {
  std::string key;    // a key's text
  std::string value;  // empty for keys-only queries
  std::chrono::system_clock::time_point expiration{};  // zero unless asked for
  int64_t size = -1;  // the value's length, or -1 when not reported

  Entry() = default;
  Entry(std::string k, std::string v, int64_t sz = -1)
      : key(std::move(k)), value(std::move(v)), size(sz) {}
};

// An entry, or an error (then the entry fields are not meaningful except
// `key`, which wrappers may set to say where the error came from).
struct Result : Entry {
  Error error;

  Result() = default;
  explicit Result(Entry e) : Entry(std::move(e)) {}
  explicit Result(Error err) : error(std::move(err)) {}
  const Entry& entry() const { return *this; }
};

// Keeps an entry when Accept is true.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Accept(const Entry& e) const = 0;
  // The form used in a query's text form.
  virtual std::string String() const = 0;
};

// Compare operators; the left operand is the entry's key or value.
namespace op {
inline constexpr std::string_view Equal = "==";
inline constexpr std::string_view NotEqual = "!=";
inline constexpr std::string_view GreaterThan = ">";
inline constexpr std::string_view GreaterThanOrEqual = ">=";
inline constexpr std::string_view LessThan = "<";
inline constexpr std::string_view LessThanOrEqual = "<=";
}  // namespace op

// Keys whose text begins with `prefix`, byte for byte ("/a" keeps "/ab").
class FilterKeyPrefix : public Filter {
 public:
  explicit FilterKeyPrefix(std::string prefix) : prefix(std::move(prefix)) {}
  bool Accept(const Entry& e) const override;
  std::string String() const override;
  const std::string prefix;
};

// Key text compared with `key` as byte strings. An unknown operator is a
// programming error and stops the process.
class FilterKeyCompare : public Filter {
 public:
  FilterKeyCompare(std::string_view op, std::string key) : op(op), key(std::move(key)) {}
  bool Accept(const Entry& e) const override;
  std::string String() const override;
  const std::string op;
  const std::string key;
};

// Value compared with `value` as byte strings.
class FilterValueCompare : public Filter {
 public:
  FilterValueCompare(std::string_view op, std::string value)
      : op(op), value(std::move(value)) {}
  bool Accept(const Entry& e) const override;
  std::string String() const override;
  const std::string op;
  const std::string value;
};

// Negative: a first; positive: b first; 0: no preference.
class Order {
 public:
  virtual ~Order() = default;
  virtual int Compare(const Entry& a, const Entry& b) const = 0;
  virtual std::string String() const = 0;
};

// Key orders compare the plain key texts (not the element order of Key).
class OrderByKey : public Order {
 public:
  int Compare(const Entry& a, const Entry& b) const override;
  std::string String() const override { return "KEY"; }
};
class OrderByKeyDescending : public Order {
 public:
  int Compare(const Entry& a, const Entry& b) const override;
  std::string String() const override { return "desc(KEY)"; }
};
class OrderByValue : public Order {
 public:
  int Compare(const Entry& a, const Entry& b) const override;
  std::string String() const override { return "VALUE"; }
};
class OrderByValueDescending : public Order {
 public:
  int Compare(const Entry& a, const Entry& b) const override;
  std::string String() const override { return "desc(VALUE)"; }
};

using FilterPtr = std::shared_ptr<const Filter>;
using OrderPtr = std::shared_ptr<const Order>;

struct Query {
  std::string prefix;  // only keys below this path; empty: all keys
  std::vector<FilterPtr> filters;
  std::vector<OrderPtr> orders;  // most significant first
  int64_t limit = 0;             // 0: no limit
  int64_t offset = 0;            // 0: none
  bool keys_only = false;
  bool return_expirations = false;
  bool returns_sizes = false;

  // The text form used in log messages, e.g. SELECT keys FROM "/blocks".
  std::string String() const;
};

// Whether a sorts before b under `orders`; ties broken by key text.
bool Less(const std::vector<OrderPtr>& orders, const Entry& a, const Entry& b);
// Sorts entries by Less (not stable).
void Sort(const std::vector<OrderPtr>& orders, std::vector<Entry>& entries);

}  // namespace nolt::query

#endif  // NOLT_DATASTORE_QUERY_QUERY_H_
