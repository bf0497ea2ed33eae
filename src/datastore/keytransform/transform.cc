/*
 * Adds the prefix by joining keys and removes it by cutting its length from the text.
 */
#include "datastore/keytransform/transform.h"

#include "base/fatal.h"

namespace nolt::keytransform {

Key PrefixTransform::ConvertKey(const Key& k) const { return prefix.Child(k); }

Key PrefixTransform::InvertKey(const Key& k) const {
  // Cutting one byte for "/" would remove the leading slash that RawKey requires.
  if (prefix.String() == "/") return k;
  if (!prefix.IsAncestorOf(k)) Fatal("expected prefix not found");
  return RawKey(std::string_view(k.String()).substr(prefix.String().size()));
}

}  // namespace nolt::keytransform
