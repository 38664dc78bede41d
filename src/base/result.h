#pragma once
// The one way code below the front ends reports failure: a Result holds
// either a value or an Error carrying a message a person can read (and the
// errno of a failed system call, when there was one). The front ends turn
// an Error into what their protocol shows: the {"ok": false, "error"}
// object of a tool or route, or a line on standard error and an exit code.
//
//   Result<Document> read = bm_read_json_file("config.json", Json::object());
//   if (!read) return read.error();
//   use(read->value);

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

struct Error {
  std::string message;
  int code = 0;  // errno of the failed call; 0 when none
};

// An Error with a formatted message.
template <typename... Args>
Error bm_error(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...), 0};
}

// An Error with a formatted message and the errno that caused it.
template <typename... Args>
Error bm_errno_error(int code, fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...), code};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // The error; only when !ok().
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> state_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;
