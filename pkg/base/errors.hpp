#pragma once
// Errors are values: a text, an optional cause and the place they were made.
// Wrapping prefixes a context ("control pool dial: " + cause) and keeps the
// cause reachable, so callers can test the whole text or walk the chain.

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrel::errs {

class Error {
 public:
  // A new error with exactly `text` as its message.
  explicit Error(std::string text, std::source_location where = std::source_location::current());

  // The full message: for a wrapped error "context: " followed by the cause's message.
  const std::string& message() const noexcept { return node_->message; }
  // The wrapped error, or nullptr for a leaf.
  const Error* cause() const noexcept { return node_->cause.get(); }
  // The context text of a wrapped error, the whole text of a leaf.
  const std::string& text() const noexcept { return node_->text; }
  const std::source_location& where() const noexcept { return node_->where; }

  bool contains(std::string_view needle) const noexcept {
    return message().find(needle) != std::string::npos;
  }

  friend Error wrap(std::string_view context, Error cause, std::source_location where);

 private:
  struct Node {
    std::string text;
    std::string message;
    std::shared_ptr<const Error> cause;  // null for a leaf
    std::source_location where;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "context: " + cause's message; the cause stays reachable through cause().
Error wrap(std::string_view context, Error cause,
           std::source_location where = std::source_location::current());

// An operation that may fail without a value.
using MaybeError = std::optional<Error>;

// The two errors of a dispatcher-facing operation: the user-facing text first,
// the technical detail second.
struct Errors2 {
  MaybeError user;
  MaybeError detail;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}               // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}           // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavrel::errs
