// Failures are values: every fallible function returns Result<T> carrying the top-level message.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qv {

// What went wrong, in words every platform shares: the engine decides on these, never on the
// numbers of one system.
enum class ErrorKind {
  Other = 0,
  NotFound,
  Exists,
  IsLink,        // a link met where none may be followed
  AccessDenied,
  NoSpace,
  Busy,          // held by another process
  NotAFolder,
  SpecialFile,   // a FIFO, socket or device where a regular file is needed
  SecondName,    // a file with more than one name where a record of the program's own is expected
};

struct Error {
  std::string message;  // French message of the system, or the OS / SQLite / JSON reader text
  int os_code = 0;      // errno of the failed system call, 0 when the error is not the system's
  ErrorKind kind = ErrorKind::Other;

  bool is(ErrorKind k) const { return kind == k; }
};

// A value or the error that took its place. Marked [[nodiscard]]: a result is always looked at.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), 0, ErrorKind::Other});
}
inline std::unexpected<Error> fail(std::string message, ErrorKind kind) {
  return std::unexpected(Error{std::move(message), 0, kind});
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The system's own errors for a missing entry and for a link met where none is followed, as the
// platform layer words them ("No such file or directory (os error 2)") with their kind.
Error not_found_error();
Error link_error();
// A file with more than one name where only a file of its own may be changed.
Error second_name_error();

}  // namespace qv

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Passes a failed Status / Result up in one line.
#define QV_RETURN_IF_ERROR(expr)                                            \
  do {                                                                      \
    auto qv_status_ = (expr);                                               \
    if (!qv_status_) return std::unexpected(std::move(qv_status_).error()); \
  } while (0)

// `QV_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                              \
  if (!tmp) return std::unexpected(std::move(tmp).error());       \
  lhs = std::move(tmp).value()
