// Result<T>: a value or an Error, for functions that can fail.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "foundation/cust_error/error.h"

namespace cust_error {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, Failed(std::move(err))) {}  // NOLINT
  Result(const ErrorEntry& entry) : Result(Error(entry)) {}                  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  // An empty Error would make a failure that names none, and a caller that
  // passes its error on would report success: it gets an error of its own.
  static Error Failed(Error err) {
    assert(err && "a failed Result needs its error");
    if (!err) return Error::Plain("internal error: a failure without its error");
    return err;
  }

  std::variant<T, Error> v_;
};

}  // namespace cust_error
