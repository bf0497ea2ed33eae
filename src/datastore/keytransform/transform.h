// KeyTransform: a two-way mapping between the keys a user sees and the keys
// a child datastore stores. PrefixTransform puts a prefix in front of every
// key ("/CIQA" <-> "/blocks/CIQA"); inverting a key outside the prefix is a
// programming error. Immutable; safe for concurrent use.
#ifndef NOLT_DATASTORE_KEYTRANSFORM_TRANSFORM_H_
#define NOLT_DATASTORE_KEYTRANSFORM_TRANSFORM_H_

#include "datastore/key.h"

namespace nolt::keytransform {

class KeyTransform {
 public:
  virtual ~KeyTransform() = default;
  // From the user's view to the child's.
  virtual Key ConvertKey(const Key& k) const = 0;
  // Back from the child's view.
  virtual Key InvertKey(const Key& k) const = 0;
};

class PrefixTransform : public KeyTransform {
 public:
  explicit PrefixTransform(Key prefix) : prefix(std::move(prefix)) {}

  // prefix.Child(k): one concatenation and a raw-key check.
  Key ConvertKey(const Key& k) const override;
  // k without the prefix; stops the process ("expected prefix not found")
  // unless the prefix is strictly above k. The prefix "/" changes nothing.
  Key InvertKey(const Key& k) const override;

  const Key prefix;
};

}  // namespace nolt::keytransform

#endif  // NOLT_DATASTORE_KEYTRANSFORM_TRANSFORM_H_
