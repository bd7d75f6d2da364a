#pragma once
// Errors as values. Library code returns Result<T> (a value or an Error)
// across module boundaries and never throws; only the command turns an
// Error into an "Error ..." line and an exit status.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// A failure described by a short lower-case message ("open config: ...").
struct Error {
  std::string message;
};

// Returns `err` with `prefix` put in front of its message.
inline Error Wrap(std::string_view prefix, const Error& err) {
  return Error{std::string(prefix) + err.message};
}

// Holds either a T or an Error. The caller checks OK() before value().
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : state_(std::move(err)) {}  // NOLINT: implicit on purpose

  [[nodiscard]] bool OK() const { return std::holds_alternative<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace platform
