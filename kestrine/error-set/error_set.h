// Error sets: closed enumerations of kinds, each variant a Traced value of its
// kind, and the per-set operations that move an error from any set into any
// other without losing its trace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>

#include "kestrine/error-set/kinds.h"
#include "kestrine/error-set/traced.h"

namespace kestrine::error_set {

namespace detail {

template <class T, class... Ts>
inline constexpr bool one_of = (std::is_same_v<T, Ts> || ...);

template <class... Ts>
struct last_of;
template <class T>
struct last_of<T> {
  using type = T;
};
template <class T, class... Ts>
struct last_of<T, Ts...> {
  using type = typename last_of<Ts...>::type;
};

// A kind's value as an error object of the kind's own type.
template <class K>
class KindBox final : public ErrorObject {
 public:
  explicit KindBox(K value) : value_(std::move(value)) {}
  std::string display() const override { return value_.display(); }
  std::string debug() const override { return value_.debug(); }
  std::type_index type() const override { return typeid(K); }
  K& value() { return value_; }

 private:
  K value_;
};

std::string internal_display(const Internal& internal, const Trace& trace);
std::string traced_debug(const std::string& inner_debug, const Trace& trace);

}  // namespace detail

// The display text of a lone Internal.
std::string display(const LoneInternal& error);
std::string debug(const LoneInternal& error);

// An error set: `Tag` names it (and keeps sets with the same kinds apart);
// `Kinds` are its kinds, Internal last.
template <class Tag, class... Kinds>
class ErrorSet {
  static_assert(std::is_same_v<typename detail::last_of<Kinds...>::type, Internal>,
                "every error set has Internal as its last kind");

 public:
  using Variant = std::variant<Traced<Kinds>...>;
  using tag_type = Tag;
  static constexpr std::string_view set_name = Tag::name;

  template <class K>
  static constexpr bool admits = detail::one_of<K, Kinds...>;

  template <class K>
    requires detail::one_of<K, Kinds...>
  ErrorSet(Traced<K> value) : value_(std::move(value)) {}

  // A new error of kind K whose trace starts at the caller's location.
  template <class K>
    requires detail::one_of<K, Kinds...>
  static ErrorSet make(K kind, std::source_location site = std::source_location::current()) {
    Trace trace = new_trace();
    push_trace_location(trace, Location::at(site));
    return ErrorSet(Traced<K>{std::move(kind), std::move(trace)});
  }

  template <class K>
  bool holds() const {
    return std::holds_alternative<Traced<K>>(value_);
  }
  template <class K>
  const Traced<K>* get_if() const {
    return std::get_if<Traced<K>>(&value_);
  }
  template <class K>
  Traced<K>* get_if() {
    return std::get_if<Traced<K>>(&value_);
  }
  bool is_internal() const { return holds<Internal>(); }

  Variant& variant() { return value_; }
  const Variant& variant() const { return value_; }

  Trace& trace() {
    return std::visit([](auto& t) -> Trace& { return t.trace; }, value_);
  }
  const Trace& trace() const {
    return std::visit([](const auto& t) -> const Trace& { return t.trace; }, value_);
  }

  std::string_view kind_name() const {
    return std::visit([](const auto& t) { return decltype(t.inner)::kind_name; }, value_);
  }

  // The kind's fixed code; Internal gives -1.
  std::int32_t error_code() const {
    return std::visit([](const auto& t) { return decltype(t.inner)::code; }, value_);
  }

  // The kind's message; for Internal the trace's newest context, ": ", and the
  // source's text.
  std::string display() const {
    return std::visit(
        [](const auto& t) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(t.inner)>, Internal>) {
            return detail::internal_display(t.inner, t.trace);
          } else {
            return t.inner.display();
          }
        },
        value_);
  }

  // The kind's name, "(", the debug form of the Traced value, ")".
  std::string debug() const {
    return std::visit(
        [](const auto& t) -> std::string {
          return std::string(decltype(t.inner)::kind_name) + "(" +
                 detail::traced_debug(t.inner.debug(), t.trace) + ")";
        },
        value_);
  }

  // The source of Internal; none for every other kind.
  SharedError source() const {
    if (auto* internal = get_if<Internal>()) {
      return internal->inner.source;
    }
    return nullptr;
  }

 private:
  Variant value_;
};

template <class T>
struct is_error_set : std::false_type {};
template <class Tag, class... Kinds>
struct is_error_set<ErrorSet<Tag, Kinds...>> : std::true_type {};
template <class T>
inline constexpr bool is_error_set_v = is_error_set<std::decay_t<T>>::value;

// --------------------------------------------------------------------------
// Per-set operations.

// Appends one location to the trace of whichever kind the value holds.
template <class Set>
  requires is_error_set_v<Set>
void push_error_location(Set& value, Location location) {
  push_trace_location(value.trace(), std::move(location));
}
inline void push_error_location(LoneInternal& value, Location location) {
  push_trace_location(value.trace, std::move(location));
}

// A value of a set into the dynamic traced form: the trace moves unchanged; the
// kind is boxed as an object of its own type; Internal boxes its shared source
// without wrapping it again.
template <class Set>
  requires is_error_set_v<Set>
DynTraced convert_error_variant(Set&& value) {
  return std::visit(
      [](auto&& t) -> DynTraced {
        using K = std::decay_t<decltype(t.inner)>;
        if constexpr (std::is_same_v<K, Internal>) {
          return DynTraced{std::make_unique<SharedErrorBox>(std::move(t.inner.source)),
                           std::move(t.trace)};
        } else {
          return DynTraced{std::make_unique<detail::KindBox<K>>(std::move(t.inner)),
                           std::move(t.trace)};
        }
      },
      std::move(value.variant()));
}
DynTraced convert_error_variant(LoneInternal&& value);
inline DynTraced convert_error_variant(DynTraced&& value) { return std::move(value); }

// The dynamic traced form into a value of `Set` when one of its kinds (Internal
// excepted) has the boxed object's type; otherwise the dynamic form unchanged.
template <class Set>
using Classified = std::variant<Set, DynTraced>;

namespace detail {
template <class Set, class K, class... Rest>
bool try_claim(DynTraced& dynamic, std::optional<Set>& out) {
  if constexpr (!std::is_same_v<K, Internal>) {
    if (dynamic.inner && dynamic.inner->type() == std::type_index(typeid(K))) {
      auto* box = static_cast<KindBox<K>*>(dynamic.inner.get());
      out.emplace(Traced<K>{std::move(box->value()), std::move(dynamic.trace)});
      dynamic.inner.reset();
      return true;
    }
  }
  if constexpr (sizeof...(Rest) > 0) {
    return try_claim<Set, Rest...>(dynamic, out);
  } else {
    return false;
  }
}

template <class Set>
struct set_kinds;
template <class Tag, class... Kinds>
struct set_kinds<ErrorSet<Tag, Kinds...>> {
  static bool claim(DynTraced& dynamic, std::optional<ErrorSet<Tag, Kinds...>>& out) {
    return try_claim<ErrorSet<Tag, Kinds...>, Kinds...>(dynamic, out);
  }
};
}  // namespace detail

template <class Set>
  requires is_error_set_v<Set>
Classified<Set> classify_error(DynTraced&& dynamic) {
  std::optional<Set> claimed;
  if (detail::set_kinds<Set>::claim(dynamic, claimed)) {
    return std::move(*claimed);
  }
  return std::move(dynamic);
}

// A boxed error as a shared one: a box that already holds a shared dynamic
// error gives that one up; any other box moves into a new shared holder.
SharedError share_boxed_error(BoxedError boxed);

// The dynamic traced form into the lone Internal, keeping the trace.
LoneInternal share_traced_error(DynTraced&& dynamic);

// The dynamic traced form into the Internal kind of `Set`, keeping the trace.
template <class Set>
  requires is_error_set_v<Set>
Set traced_into_internal(DynTraced&& dynamic) {
  return Set(Traced<Internal>{Internal{share_boxed_error(std::move(dynamic.inner))},
                              std::move(dynamic.trace)});
}

// Converts a value of any set (or the lone Internal, or the dynamic form) into
// `Target` (a set or LoneInternal) and then appends `location` as the newest
// location. A kind the target lacks becomes the target's Internal.
template <class Target, class Source>
Target convert_error_with_location(Source&& source, Location location) {
  if constexpr (std::is_same_v<std::decay_t<Source>, Target>) {
    if constexpr (std::is_same_v<Target, LoneInternal>) {
      push_error_location(source, std::move(location));
    } else {
      push_error_location(source, std::move(location));
    }
    return std::move(source);
  } else {
    DynTraced dynamic = convert_error_variant(std::forward<Source>(source));
    if constexpr (std::is_same_v<Target, LoneInternal>) {
      push_trace_location(dynamic.trace, std::move(location));
      return share_traced_error(std::move(dynamic));
    } else {
      Classified<Target> classified = classify_error<Target>(std::move(dynamic));
      if (auto* claimed = std::get_if<Target>(&classified)) {
        push_error_location(*claimed, std::move(location));
        return std::move(*claimed);
      }
      DynTraced& rest = std::get<DynTraced>(classified);
      push_trace_location(rest.trace, std::move(location));
      return traced_into_internal<Target>(std::move(rest));
    }
  }
}

// Appends the call site's location with a copy of the message; the kind stays,
// except that an Internal comes back in the dynamic traced form (for the
// caller's set to classify).
template <class Set>
  requires is_error_set_v<Set>
Classified<Set> push_error_context(Set&& value, std::string_view message,
                                   std::source_location site = std::source_location::current()) {
  Location location = Location::with_context(site, message);
  if (value.is_internal()) {
    DynTraced dynamic = convert_error_variant(std::move(value));
    push_trace_location(dynamic.trace, std::move(location));
    return dynamic;
  }
  push_error_location(value, std::move(location));
  return std::move(value);
}

// --------------------------------------------------------------------------
// Constructors used at call sites.

// The lone Internal whose source is a StringError holding a copy of `message`.
LoneInternal traced_error(std::string_view message,
                          std::source_location site = std::source_location::current());
// The same, taking over an owned message.
LoneInternal traced_error_owned(std::string message,
                                std::source_location site = std::source_location::current());
// The lone Internal whose source is `source` (any error), with `context` on the
// first location.
template <class E>
LoneInternal traced_error_with_context(E source, std::string_view context,
                                       std::source_location site = std::source_location::current()) {
  Trace trace = new_trace();
  push_trace_location(trace, Location::with_context(site, context));
  return LoneInternal{Internal{share_foreign_error(std::move(source))}, std::move(trace)};
}
// The Internal kind of a set with the same inner error.
template <class Set>
  requires is_error_set_v<Set>
Set internal_of(LoneInternal&& lone) {
  return Set(std::move(lone));
}
template <class Set>
  requires is_error_set_v<Set>
Set traced_error_in(std::string_view message,
                    std::source_location site = std::source_location::current()) {
  return Set(traced_error(message, site));
}
template <class Set, class E>
  requires is_error_set_v<Set>
Set traced_error_with_context_in(E source, std::string_view context,
                                 std::source_location site = std::source_location::current()) {
  return Set(traced_error_with_context(std::move(source), context, site));
}

}  // namespace kestrine::error_set
