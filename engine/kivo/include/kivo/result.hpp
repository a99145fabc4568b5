// Failures as values: every operation returns its result or an Error with a display text.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace kivo {

// An error carries its own display text and optionally the error it wraps.
// Only the outermost text ever reaches a client.
struct Error {
  std::string message;
  // Null when nothing is wrapped. Copies of an Error share the same immutable cause.
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, Error wrapped)
      : message(std::move(text)), cause(std::make_shared<const Error>(std::move(wrapped))) {}

  const std::string& display() const { return message; }
};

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
  // Selecting the alternative by index keeps value and error apart even when T and E are the same
  // type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
    requires std::is_convertible_v<F, E>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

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

// Success is a null pointer, so only a failure allocates. Moving a failed Status away leaves the
// source null, and it then reports ok.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
    requires std::is_convertible_v<F, E>
  Result(Failure<F> f) : err_(std::make_unique<E>(std::move(f.error))) {}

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
