// The archiver's one result type: what a step gives back, its value or
// the error that stopped it, looked at where it is given. The seam's calls
// fail with a SystemError (the errno of a failed system call), the ZIP
// container's with a ZipError (zip_format.h), the run's with a
// PkzipFailure (pkzip_status.h); a step that gives no value gives a
// SystemResult, a ZipResult or a PkzipResult.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace tolvare {

template <typename Error, typename Value = void>
class [[nodiscard]] Result {
 public:
  // A value or an error is a result: `return facts;`, `return
  // SystemError{errno};`, each reads as it means.
  Result(Value value) : held_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : held_(std::in_place_index<1>, std::move(error)) {}

  bool succeeded() const { return held_.index() == 0; }
  bool failed() const { return held_.index() == 1; }
  // Only when succeeded().
  Value& value() & { return std::get<0>(held_); }
  const Value& value() const& { return std::get<0>(held_); }
  Value&& value() && { return std::get<0>(std::move(held_)); }
  // Only when failed().
  const Error& error() const { return std::get<1>(held_); }

 private:
  std::variant<Value, Error> held_;
};

// A step that gives nothing but whether it succeeded.
template <typename Error>
class [[nodiscard]] Result<Error, void> {
 public:
  static Result success() { return Result(); }
  Result(Error error) : error_(std::move(error)) {}

  bool succeeded() const { return !error_.has_value(); }
  bool failed() const { return error_.has_value(); }
  // Only when failed().
  const Error& error() const { return *error_; }

 private:
  Result() = default;
  std::optional<Error> error_;
};

// A system call's failure: its errno.
struct SystemError {
  int number;
};

using SystemResult = Result<SystemError>;

// 0 or an errno, as the C library's calls tell it, as a result.
inline SystemResult system_result(int error) {
  if (error == 0) return SystemResult::success();
  return SystemError{error};
}

}  // namespace tolvare
