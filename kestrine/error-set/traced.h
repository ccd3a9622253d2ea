// Traced errors: an error value together with the ordered list of source
// locations it passed through (at most 16, the oldest dropped first), each
// location optionally carrying the context message written at that call site.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <vector>

#include "common/os_error/os_error.h"
#include "kestrine/base/kestrine_string.h"

namespace kestrine::error_set {

// Number of locations a trace keeps; the 17th push drops the oldest.
inline constexpr std::size_t TRACE_LOCATION_LIMIT = 16;
// Room reserved by a new trace.
inline constexpr std::size_t TRACE_INITIAL_CAPACITY = 8;

// One trace entry. `file` is static text fixed at build time; `context` is an
// immutable shared text (absent when the call site gave no message).
struct Location {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::shared_ptr<const std::string> context;

  static Location here(std::source_location site = std::source_location::current()) {
    return Location{site.file_name(), site.line(), site.column(), nullptr};
  }
  static Location at(const std::source_location& site) {
    return Location{site.file_name(), site.line(), site.column(), nullptr};
  }
  // A location with a copy of `message` as its context.
  static Location with_context(const std::source_location& site, std::string_view message) {
    return Location{site.file_name(), site.line(), site.column(),
                    std::make_shared<const std::string>(message)};
  }
  std::string debug() const;
};

struct Trace {
  std::vector<Location> locations;  // oldest first
  bool overflow = false;
  std::string debug() const;
};

Trace new_trace();
// Appends a location; when 16 are held already, the oldest is dropped first and
// `overflow` is set.
void push_trace_location(Trace& trace, Location location);
// The newest context message of the trace, if any location carries one.
const std::string* newest_context(const Trace& trace);

// ---------------------------------------------------------------------------
// Dynamic error objects: any error behind a pointer, with its type identity.

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // The identity of the error's own type (for a shared dynamic error held in a
  // box: the shared-error type itself).
  virtual std::type_index type() const = 0;
  virtual std::shared_ptr<const ErrorObject> source() const { return nullptr; }
};

// A shared dynamic error (atomic reference count; safe to share between threads).
using SharedError = std::shared_ptr<const ErrorObject>;
// A boxed dynamic error (single owner).
using BoxedError = std::unique_ptr<ErrorObject>;

// An error that is only a message.
class StringError final : public ErrorObject {
 public:
  explicit StringError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;
  std::type_index type() const override { return typeid(StringError); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A box that holds a shared dynamic error; its type identity is that of the
// shared error itself, so it is never wrapped a second time.
class SharedErrorBox final : public ErrorObject {
 public:
  explicit SharedErrorBox(SharedError shared) : shared_(std::move(shared)) {}
  std::string display() const override { return shared_ ? shared_->display() : std::string(); }
  std::string debug() const override { return shared_ ? shared_->debug() : std::string("None"); }
  std::type_index type() const override { return typeid(SharedError); }
  std::shared_ptr<const ErrorObject> source() const override {
    return shared_ ? shared_->source() : nullptr;
  }
  SharedError take() { return std::move(shared_); }

 private:
  SharedError shared_;
};

// Display text of a foreign error (one outside the error sets). Types with a
// `to_string()` member use it; std::error_code gives "<description> (os error N)"
// (the common formatter; codes of other categories give their own message);
// anything convertible to a text is shown as that text.
template <class E>
std::string foreign_error_text(const E& error) {
  if constexpr (std::is_same_v<E, std::error_code>) {
    return vellumo::common::os_error_text(error);
  } else if constexpr (requires { error.to_string(); }) {
    return std::string(error.to_string());
  } else if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return std::string(std::string_view(error));
  }
}

// Any foreign error as an error object.
template <class E>
class ForeignError final : public ErrorObject {
 public:
  explicit ForeignError(E value) : value_(std::move(value)) {}
  std::string display() const override { return foreign_error_text(value_); }
  std::string debug() const override;
  std::type_index type() const override { return typeid(E); }
  const E& value() const { return value_; }

 private:
  E value_;
};

using base::debug_quoted;

template <class E>
std::string ForeignError<E>::debug() const {
  return "Error(" + debug_quoted(foreign_error_text(value_)) + ")";
}

// A shared dynamic error made from any foreign error.
template <class E>
SharedError share_foreign_error(E error) {
  if constexpr (std::is_same_v<E, SharedError>) {
    return error;
  } else if constexpr (std::is_base_of_v<ErrorObject, E>) {
    return std::make_shared<const E>(std::move(error));
  } else {
    return std::make_shared<const ForeignError<E>>(std::move(error));
  }
}

SharedError make_string_error(std::string message);

// ---------------------------------------------------------------------------
// Traced values.

template <class Inner>
struct Traced {
  Inner inner;
  Trace trace;
};

// The dynamic traced form: a trace and one boxed error of any type. The common
// currency of every conversion between error sets.
struct DynTraced {
  BoxedError inner;
  Trace trace;
  std::string debug() const;
  std::string display() const;
};

}  // namespace kestrine::error_set
