/*
 * Builds errors from a table entry and an optional immutable Detail, renders their text and
 * searches their causes. Copies of an Error share the Detail, so passing a cause chain on copies
 * no text.
 */
#include "foundation/cust_error/error.h"

#include <fmt/format.h>

namespace cust_error {

// The header's extern gives each domain one address in the program; numbered() and Is() compare
// addresses, not names.
const ErrorDomain kServerErrors{"server"};
const ErrorDomain kPlainErrors{"plain"};

namespace {
// Context() returns a reference, so the empty case needs an object that outlives the call.
const std::string kEmpty;
}

Error Error::Plain(std::string text) { return Plain(std::move(text), Error()); }

Error Error::WithContext(const ErrorEntry& entry, std::string context) {
  return WithContext(entry, std::move(context), Error());
}

Error Error::Plain(std::string text, Error cause) {
  Error e;
  e.detail_ = std::make_shared<const Detail>(Detail{std::move(text), std::move(cause)});
  return e;
}

Error Error::WithContext(const ErrorEntry& entry, std::string context, Error cause) {
  Error e(entry);
  e.detail_ = std::make_shared<const Detail>(Detail{std::move(context), std::move(cause)});
  return e;
}

Error Error::Wrap(const ErrorEntry& entry, Error cause) {
  return WithContext(entry, std::string(), std::move(cause));
}

std::string Error::Text() const {
  if (entry_ == nullptr) return detail_ ? detail_->text : std::string();
  // A sentinel prints its bare message even with a context or cause attached.
  if (!entry_->numbered()) return std::string(entry_->message);
  if (detail_ && !detail_->text.empty()) {
    return fmt::format("{}: #{} {}", detail_->text, entry_->code, entry_->message);
  }
  return fmt::format("#{} {}", entry_->code, entry_->message);
}

const std::string& Error::Context() const {
  return entry_ != nullptr && detail_ ? detail_->text : kEmpty;
}

const Error* Error::Cause() const {
  // An empty cause counts as none, which ends the walk in Is().
  return detail_ && detail_->cause ? &detail_->cause : nullptr;
}

bool Is(const Error& err, const ErrorEntry& entry) {
  for (const Error* e = &err; e != nullptr && *e; e = e->Cause()) {
    const ErrorEntry* own = e->Entry();
    // Plain text errors have no entry but may wrap one, so the walk goes on.
    if (own == nullptr) continue;
    if (own == &entry) return true;
    if (entry.numbered() && &own->domain == &entry.domain && own->code == entry.code) return true;
  }
  return false;
}

}  // namespace cust_error
