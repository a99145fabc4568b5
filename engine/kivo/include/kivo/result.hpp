// Failures as values: every operation returns its result or an Error with a display text.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace kivo {

// What went wrong, for callers that decide by it; the text says it for people.
enum class ErrorKind {
  kInternal,     // everything without a kind of its own: a bad answer, a bug, a refused input
  kUnavailable,  // a program the operation needs cannot be started
  kTimeout,      // a peer did not answer in time, or ended its output before it did
  kIo,           // a system call failed (os_code holds its errno) or a stream was unreadable
};

// A failure: its kind, for an I/O failure the system's code, and its display text. Only the
// text reaches a client, and only that of the error that reaches the edge.
struct Error {
  ErrorKind kind = ErrorKind::kInternal;
  int os_code = 0;  // 0 when the failure has no system code
  std::string message;

  Error() = default;
  explicit Error(std::string text, ErrorKind k = ErrorKind::kInternal, int code = 0)
      : kind(k), os_code(code), message(std::move(text)) {}

  const std::string& display() const { return message; }
};

inline Error unavailable_error(std::string text) {
  return Error(std::move(text), ErrorKind::kUnavailable);
}
inline Error timeout_error(std::string text) { return Error(std::move(text), ErrorKind::kTimeout); }
// An I/O failure without a system code ("stream did not contain valid UTF-8").
inline Error io_error(std::string text) { return Error(std::move(text), ErrorKind::kIo); }

// Holds no value type, so one fail(...) can be returned from functions with different Result
// types.
template <class E>
struct Failure {
  E error;
};

// Decay drops references and const, so the Failure owns its error; pass an rvalue to move instead
// of copy.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Failure<Error> fail(std::string text) { return {Error(std::move(text))}; }
// A literal picks this overload over the template, whose bare const char* would not convert to
// Error, as that constructor is explicit.
inline Failure<Error> fail(const char* text) { return {Error(std::string(text))}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  requires std::is_convertible_v<F, E> Result(Failure<F> f)
      : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first: std::get throws std::bad_variant_access when the other alternative is held.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  requires std::is_convertible_v<F, E> Result(Failure<F> f)
      : err_(std::make_unique<E>(std::move(f.error))) {}

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // Valid only after ok() returned false; on success this dereferences null rather than throwing.
  E& error() { return *err_; }
  const E& error() const { return *err_; }

 private:
  std::unique_ptr<E> err_;
};

using Status = Result<void, Error>;

}  // namespace kivo
