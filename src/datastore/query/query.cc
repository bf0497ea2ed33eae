/*
 * Evaluates the parts of a query against single entries and renders a query as text. The compare
 * filters turn a byte-string comparison into a yes or no through ApplyOp, and the orders reduce
 * theirs to a sign that Less reads. Sort hands Less to std::sort, so entries are ranked by the
 * first order with a preference and then by key.
 */
#include "datastore/query/query.h"

#include <algorithm>

#include "base/fatal.h"
#include "base/format.h"

namespace nolt::query {

namespace {

// std::string::compare promises only the sign of its result, while Less matches exactly -1 and 1,
// so a -7 has to become -1 here.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Applies a compare operator to the sign of a byte-string comparison;
// false when `op` is unknown, with *known cleared.
bool ApplyOp(std::string_view op, int c, bool* known) {
  *known = true;
  if (op == op::Equal) return c == 0;
  if (op == op::NotEqual) return c != 0;
  if (op == op::GreaterThan) return c > 0;
  if (op == op::GreaterThanOrEqual) return c >= 0;
  if (op == op::LessThan) return c < 0;
  if (op == op::LessThanOrEqual) return c <= 0;
  *known = false;
  return false;
}

}  // namespace

bool FilterKeyPrefix::Accept(const Entry& e) const { return e.key.starts_with(prefix); }

std::string FilterKeyPrefix::String() const { return Format("PREFIX(%q)", prefix); }

// Bytes are compared, not numbers: "/a10" is less than "/a9" because '1' comes before '9'.
bool FilterKeyCompare::Accept(const Entry& e) const {
  bool known;
  const bool r = ApplyOp(op, e.key.compare(key), &known);
  if (!known) Fatal(Format("unknown op '%s'", op));
  return r;
}

std::string FilterKeyCompare::String() const { return Format("KEY %s %q", op, key); }

bool FilterValueCompare::Accept(const Entry& e) const {
  bool known;
  const bool r = ApplyOp(op, e.value.compare(value), &known);
  if (!known) Fatal(Format("unknown operation: %s", op));
  return r;
}

std::string FilterValueCompare::String() const { return Format("VALUE %s %q", op, value); }

int OrderByKey::Compare(const Entry& a, const Entry& b) const { return Sign(a.key.compare(b.key)); }

int OrderByKeyDescending::Compare(const Entry& a, const Entry& b) const {
  return -Sign(a.key.compare(b.key));
}

int OrderByValue::Compare(const Entry& a, const Entry& b) const {
  return Sign(a.value.compare(b.value));
}

int OrderByValueDescending::Compare(const Entry& a, const Entry& b) const {
  return -Sign(a.value.compare(b.value));
}

// Every part ends with a space, and the one after the column list is unconditional, so pop_back
// always has a space to remove. A keys-only query with prefix "/a" and limit 5 gives SELECT keys
// FROM "/a" LIMIT 5.
std::string Query::String() const {
  std::string s = "SELECT keys";
  if (!keys_only) s += ",vals";
  if (return_expirations) s += ",exps";
  s += " ";
  if (!prefix.empty()) s += "FROM " + Quote(prefix) + " ";
  if (!filters.empty()) {
    s += "FILTER [";
    for (size_t i = 0; i < filters.size(); i++) {
      if (i > 0) s += ", ";
      s += filters[i]->String();
    }
    s += "] ";
  }
  if (!orders.empty()) {
    s += "ORDER [";
    for (size_t i = 0; i < orders.size(); i++) {
      if (i > 0) s += ", ";
      s += orders[i]->String();
    }
    s += "] ";
  }
  if (offset > 0) s += Format("OFFSET %d ", offset);
  if (limit > 0) s += Format("LIMIT %d ", limit);
  s.pop_back();
  return s;
}

bool Less(const std::vector<OrderPtr>& orders, const Entry& a, const Entry& b) {
  for (const OrderPtr& o : orders) {
    switch (o->Compare(a, b)) {
      case -1:
        return true;
      case 1:
        return false;
      default:
        break;  // anything else counts as no preference
    }
  }
  // Makes the result definite when the orders tie or there are none; entries with equal keys stay
  // equivalent, as std::sort's strict ordering requires.
  return a.key < b.key;
}

void Sort(const std::vector<OrderPtr>& orders, std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return Less(orders, a, b); });
}

}  // namespace nolt::query
