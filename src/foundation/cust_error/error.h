// The one error type of the server: a numbered error (code and message from an
// immortal table entry, an optional context and cause) or a plain text error.
// A default-constructed Error means "no error"; `if (err)` tests for a failure,
// as with std::error_code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cust_error {

// A family of numbered errors. The server's table and the document store's
// table are distinct domains: equal codes in two domains are different errors.
struct ErrorDomain {
  std::string_view name;
};

extern const ErrorDomain kServerErrors;
// Sentinel plain errors (fixed texts that callers recognise, such as "invalid
// type" or the end of a file) are entries without a domain.
extern const ErrorDomain kPlainErrors;

// One immortal entry: a numbered error of a table or a sentinel plain error.
// Entries are never copied; errors refer to them by address.
struct ErrorEntry {
  const ErrorDomain& domain;
  int64_t code;
  std::string_view name;
  std::string_view message;

  constexpr ErrorEntry(const ErrorDomain& d, int64_t c, std::string_view n, std::string_view m)
      : domain(d), code(c), name(n), message(m) {}
  ErrorEntry(const ErrorEntry&) = delete;
  ErrorEntry& operator=(const ErrorEntry&) = delete;
  bool numbered() const { return &domain != &kPlainErrors; }
};

class Error {
 public:
  Error() = default;
  // The bare table instance (or sentinel); allocates nothing.
  Error(const ErrorEntry& entry) : entry_(&entry) {}  // NOLINT: implicit by design

  // A plain text error, optionally wrapping a cause (kept for recognition only;
  // the text is exactly `text`).
  static Error Plain(std::string text);
  static Error Plain(std::string text, Error cause);
  // A numbered error with a context prefix: "context: #code message".
  static Error WithContext(const ErrorEntry& entry, std::string context);
  static Error WithContext(const ErrorEntry& entry, std::string context, Error cause);
  // A numbered error wrapping a cause; its text is that of the entry.
  static Error Wrap(const ErrorEntry& entry, Error cause);

  explicit operator bool() const { return entry_ != nullptr || detail_ != nullptr; }

  // "#%v %v", "%s: #%v %v" for numbered errors, the text for plain ones.
  std::string Text() const;
  // Code of a numbered error, 0 for plain errors and for no error.
  int64_t Code() const { return entry_ != nullptr && entry_->numbered() ? entry_->code : 0; }
  const ErrorEntry* Entry() const { return entry_; }
  const std::string& Context() const;
  // The wrapped error, or null.
  const Error* Cause() const;

  // Identity: this is the very table instance (no context, no cause).
  bool IsInstance(const ErrorEntry& entry) const { return entry_ == &entry && detail_ == nullptr; }

 private:
  struct Detail;
  const ErrorEntry* entry_ = nullptr;
  std::shared_ptr<const Detail> detail_;
};

struct Error::Detail {
  std::string text;  // context of a numbered error, whole text of a plain one
  Error cause;
};

inline bool operator==(const Error& err, const ErrorEntry& entry) { return err.IsInstance(entry); }

// True when `err` or any error in its cause chain is `entry`: by domain and
// code for numbered errors, by identity for sentinels.
bool Is(const Error& err, const ErrorEntry& entry);

}  // namespace cust_error
