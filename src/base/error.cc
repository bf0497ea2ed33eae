/*
 * Builds immutable errors behind a shared pointer, with null as success. Wrap and Join store their
 * inputs in the same causes list, and the joined flag decides whether Unwrap or Members exposes
 * it. Is follows both routes to find a target by identity, not by text.
 */
#include "base/error.h"

namespace nolt {

namespace {
const std::string& EmptyText() {
  // Never freed, so returned references stay valid during static destruction.
  static const std::string* empty = new std::string();
  return *empty;
}
const std::vector<Error>& NoErrors() {
  static const std::vector<Error>* none = new std::vector<Error>();
  return *none;
}
}  // namespace

Error Error::New(std::string_view text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::string(text);
  return Error(std::move(rep));
}

Error Error::Wrap(Error cause, std::string_view text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::string(text);
  if (cause) rep->causes.push_back(std::move(cause));
  return Error(std::move(rep));
}

Error Error::Join(const std::vector<Error>& errs) {
  std::vector<Error> members;
  for (const Error& e : errs) {
    if (e) members.push_back(e);
  }
  if (members.empty()) return Error();
  // Returned as it is, so it still compares equal to the original.
  if (members.size() == 1) return members[0];
  auto rep = std::make_shared<Rep>();
  for (size_t i = 0; i < members.size(); i++) {
    if (i > 0) rep->text += "; ";
    rep->text += members[i].message();
  }
  rep->causes = std::move(members);
  rep->joined = true;
  return Error(std::move(rep));
}

const std::string& Error::message() const {
  return rep_ ? rep_->text : EmptyText();
}

Error Error::Unwrap() const {
  if (rep_ == nullptr || rep_->joined || rep_->causes.empty()) return Error();
  return rep_->causes[0];
}

const std::vector<Error>& Error::Members() const {
  if (rep_ == nullptr || !rep_->joined) return NoErrors();
  return rep_->causes;
}

bool Is(const Error& err, const Error& target) {
  // Comes before the success check, so two successes match.
  if (err == target) return true;
  if (!err) return false;
  // A wrapping error has no members, so returning here skips nothing.
  if (Error inner = err.Unwrap(); inner) return Is(inner, target);
  for (const Error& m : err.Members()) {
    if (Is(m, target)) return true;
  }
  return false;
}

}  // namespace nolt
