#pragma once
// The one error convention of the code base: functions that can fail return
// Result<T> (or Status for no value). Errors carry the user-facing English text
// and an optional numeric code. Exceptions never cross a module boundary.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace voxlet {

struct Error {
  std::string message;
  int code = 0;

  Error() = default;
  explicit Error(std::string text, int errorCode = 0) : message(std::move(text)), code(errorCode) {}
  bool operator==(const Error&) const = default;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(data_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> data_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(implicit)
  static Status success() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace voxlet

// Returns the error of `expr` from the enclosing function, else yields its value.
// (A GNU statement expression; __extension__ keeps -Wpedantic quiet.)
#define VOXLET_TRY(expr)                                   \
  __extension__({                                                       \
    auto voxlet_try_result_ = (expr);                      \
    if (!voxlet_try_result_.ok())                          \
      return std::move(voxlet_try_result_).error();        \
    std::move(voxlet_try_result_).value();                 \
  })

// Returns the error of a Status-returning `expr` from the enclosing function.
#define VOXLET_TRY_STATUS(expr)                            \
  do {                                                     \
    auto voxlet_try_status_ = (expr);                      \
    if (!voxlet_try_status_.ok())                          \
      return voxlet_try_status_.error();                   \
  } while (false)
