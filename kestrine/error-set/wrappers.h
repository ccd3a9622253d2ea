// Context wrappers: at a call site that passes an error on, convert the error
// into the caller's error set and append the call site's location with its
// context message. A success passes through untouched (one test and one move).
#pragma once

#include <expected>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "kestrine/base/types.h"
#include "kestrine/error-set/error_set.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::error_set {

// A context template written at the call site; captures the call site's
// location where it is written.
struct ContextTemplate {
  std::string_view text;
  std::source_location site;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval ContextTemplate(const S& t, std::source_location s = std::source_location::current())
      : text(t), site(s) {}
};

// How an argument of a formatted message is shown: texts and paths as their
// text, hashes as 64 hex digits, contexts and 16-byte identifiers as 32 hex
// digits, addresses as "<64 hex>-<32 hex>".
inline std::string display_arg(std::string_view text) { return std::string(text); }
inline std::string display_arg(const std::string& text) { return text; }
inline std::string display_arg(const char* text) { return std::string(text); }
inline std::string display_arg(const std::filesystem::path& path) { return path.string(); }
inline std::string display_arg(const base::Hash& hash) { return base::fmt_hash(hash); }
inline std::string display_arg(const base::AddressContext& context) {
  return base::fmt_context(context);
}
inline std::string display_arg(const base::Address& address) { return base::fmt_address(address); }
inline std::string display_arg(const base::InstanceId& id) { return base::fmt_hex(id.data); }
template <class T>
  requires std::is_arithmetic_v<T>
std::string display_arg(T value) {
  return fmt::format("{}", value);
}

namespace detail {
// Fills each "{}" of `text` with the next argument's display text.
std::string fill_template(std::string_view text, std::initializer_list<std::string> args);
}  // namespace detail

// Message from the call site.
template <class Target, class T, class Source>
std::expected<T, Target> with_context(std::expected<T, Source>&& result, std::string_view message,
                                      std::source_location site = std::source_location::current()) {
  if (result.has_value()) [[likely]] {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(convert_error_with_location<Target>(
      std::move(result.error()), Location::with_context(site, message)));
}

// Formatted message: the template's placeholders filled with the display texts
// of the arguments, on the error path only.
template <class Target, class T, class Source, class... Args>
std::expected<T, Target> with_context_fmt(std::expected<T, Source>&& result,
                                          ContextTemplate context, const Args&... args) {
  if (result.has_value()) [[likely]] {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  std::string message = detail::fill_template(context.text, {display_arg(args)...});
  return std::unexpected(convert_error_with_location<Target>(
      std::move(result.error()), Location::with_context(context.site, message)));
}

// A foreign error that carries no trace (an operating-system I/O error, a text
// conversion error) into the lone Internal: a new trace with one location whose
// context is the message, and the error as the shared source.
template <class E>
LoneInternal foreign_into_internal(E error, std::string_view message, const std::source_location& site) {
  Trace trace = new_trace();
  push_trace_location(trace, Location::with_context(site, message));
  return LoneInternal{Internal{share_foreign_error(std::move(error))}, std::move(trace)};
}

template <class T, class E>
std::expected<T, LoneInternal> io_context(std::expected<T, E>&& result, std::string_view message,
                                          std::source_location site = std::source_location::current()) {
  if (result.has_value()) [[likely]] {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(foreign_into_internal(std::move(result.error()), message, site));
}

template <class T, class E, class... Args>
std::expected<T, LoneInternal> io_context_fmt(std::expected<T, E>&& result, ContextTemplate context,
                                              const Args&... args) {
  if (result.has_value()) [[likely]] {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  std::string message = detail::fill_template(context.text, {display_arg(args)...});
  return std::unexpected(foreign_into_internal(std::move(result.error()), message, context.site));
}

// Not-found mapping: the source's not-found kinds become a fresh error of the
// target's not-found kind carrying `name` (a new trace of one location); any
// other kind gains the call site's location and a second, fixed one.
namespace detail {
template <class Source, class... NotFoundKinds>
bool holds_any(const Source& value) {
  return (value.template holds<NotFoundKinds>() || ...);
}
}  // namespace detail

template <class Target, class TargetKind, class... NotFoundKinds, class T, class Source>
std::expected<T, Target> map_not_found(std::expected<T, Source>&& result, std::string_view message,
                                       std::string_view name, std::string_view fixed_message,
                                       const std::source_location& site,
                                       const std::source_location& new_error_site,
                                       const std::source_location& fixed_site) {
  if (result.has_value()) [[likely]] {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  Classified<Source> pushed = push_error_context(std::move(result.error()), message, site);
  if (auto* dynamic = std::get_if<DynTraced>(&pushed)) {
    return std::unexpected(traced_into_internal<Target>(std::move(*dynamic)));
  }
  Source& value = std::get<Source>(pushed);
  if (detail::holds_any<Source, NotFoundKinds...>(value)) {
    return std::unexpected(Target::make(TargetKind{std::string(name)}, new_error_site));
  }
  return std::unexpected(convert_error_with_location<Target>(
      std::move(value), Location::with_context(fixed_site, fixed_message)));
}

// The four not-found mappings of the library.
template <class T>
std::expected<T, BranchError> branch_not_found_from_transport(
    std::expected<T, TransportError>&& result, std::string_view name,
    std::source_location site = std::source_location::current()) {
  return map_not_found<BranchError, BranchNotFound, NotFound>(
      std::move(result), "Failed to get information from remote", name,
      "Failed to get information from remote", site, std::source_location::current(),
      std::source_location::current());
}

template <class T>
std::expected<T, LibraryErrorKind> revision_not_found_from_branch(
    std::expected<T, BranchError>&& result, std::string_view name,
    std::source_location site = std::source_location::current()) {
  return map_not_found<LibraryErrorKind, RevisionNotFound, BranchNotFound>(
      std::move(result), "Invalid branch specifier", name, "resolving branch for revision", site,
      std::source_location::current(), std::source_location::current());
}

template <class T>
std::expected<T, BranchError> branch_not_found_from_mutable_store(
    std::expected<T, LocalStoreError>&& result, std::string_view name,
    std::source_location site = std::source_location::current()) {
  return map_not_found<BranchError, BranchNotFound, AddressNotFound, PayloadNotFound>(
      std::move(result), "Failed to load data from mutable store", name,
      "Failed to load data from mutable store", site, std::source_location::current(),
      std::source_location::current());
}

template <class T>
std::expected<T, BranchError> branch_not_found_from_branch_name(
    std::expected<T, LocalStoreError>&& result, std::string_view name,
    std::source_location site = std::source_location::current()) {
  return map_not_found<BranchError, BranchNotFound, AddressNotFound, PayloadNotFound>(
      std::move(result), "Failed to resolve branch name", name, "Failed to resolve branch name",
      site, std::source_location::current(), std::source_location::current());
}

}  // namespace kestrine::error_set
