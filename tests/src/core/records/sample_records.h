// Small records that exercise every shape the record layer offers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::records::samples {

// The plain case: two required strings, with unknown keys ignored. Equality is defaulted so that
// values can be compared directly.
struct Header {
  std::string header;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
// The order of the field calls is a contract: it is the order of writing and the order of elements
// when the record is read from an array.
constexpr auto describe(Tag<Header>) {
  using R = Header;
  return record<R>("Header", field("header", &R::header), field("value", &R::value));
}

// desktop_features is optional but not defaulted, so an array must still hold a fifth element, if
// only null.
struct Token {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::string scope;
  std::optional<Json> desktop_features;
};
constexpr auto describe(Tag<Token>) {
  using R = Token;
  return record<R>("Token", field("access_token", &R::access_token),
                   field("token_type", &R::token_type), field("expires_in", &R::expires_in),
                   field("scope", &R::scope), field("desktop_features", &R::desktop_features));
}

struct Session {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
constexpr auto describe(Tag<Session>) {
  using R = Session;
  // The defaulted fields come last, which lets a shorter array such as `["tok"]` read.
  return record<R>("Session", field("access_token", &R::access_token),
                   field("refresh_token", &R::refresh_token).defaulted(),
                   field("expires_in", &R::expires_in).defaulted());
}

// The one field is a RawString, which refuses text containing escapes.
struct Wire {
  RawString method;
};
constexpr auto describe(Tag<Wire>) {
  using R = Wire;
  return record<R>("Wire", field("method", &R::method)).refuse_unknown_keys();
}

// One field for each number width under test; f is defaulted so that rows about the integers can
// leave it out.
struct Widths {
  std::uint32_t n = 0;
  std::int64_t i = 0;
  std::uint8_t b = 0;
  double f = 0;
};
constexpr auto describe(Tag<Widths>) {
  using R = Widths;
  return record<R>("Widths", field("n", &R::n), field("i", &R::i), field("b", &R::b),
                   field("f", &R::f).defaulted());
}

struct Outcome {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::vector<std::string> notes;
};
// Puts three presence rules side by side: error is written even when absent, code is dropped when
// absent, notes is dropped when its predicate says so.
constexpr auto describe(Tag<Outcome>) {
  using R = Outcome;
  return record<R>(
      "Outcome", field("ok", &R::ok), field("error", &R::error),
      field("code", &R::code).omit_when_absent(),
      field("notes", &R::notes).defaulted().skip_when([](const std::vector<std::string>& v) {
        // Governs writing alone; defaulted() is what lets the key be missing on reading.
        return v.empty();
      }));
}

struct Settings {
  std::string data_folder;
  std::map<std::string, Json> other;
};
constexpr auto describe(Tag<Settings>) {
  using R = Settings;
  // rest() gathers the undeclared keys, so unknown keys survive a rewrite instead of being lost.
  return record<R>("Settings", field("data_folder", &R::data_folder), rest(&R::other));
}

enum class Color { red, dark_blue };
// The names pair with the enumerators by position, so a new enumerator needs its name at the same
// place.
constexpr auto describe(Tag<Color>) { return enumeration<Color>("Color", "red", "dark_blue"); }

struct Palette {
  Color main = Color::red;
  std::vector<Color> others;
  std::map<std::string, std::uint32_t> counts;
};
constexpr auto describe(Tag<Palette>) {
  using R = Palette;
  return record<R>("Palette", field("main", &R::main), field("others", &R::others),
                   field("counts", &R::counts).defaulted());
}

struct Health {};
constexpr auto describe(Tag<Health>) {
  // With no fields declared and unknown keys refused, a single extra key yields "there are no
  // fields".
  return record<Health>("Action::Health").variant_body().refuse_unknown_keys();
}
struct Reserve {
  std::string key;
  std::string digest;
};
constexpr auto describe(Tag<Reserve>) {
  using R = Reserve;
  return record<R>("Action::Reserve", field("key", &R::key), field("digest", &R::digest))
      .variant_body()
      .refuse_unknown_keys();
}
// Deriving from the variant makes a distinct type that describe can be chosen by; the inherited
// constructors keep Action(Health{}) working.
struct Action : std::variant<Health, Reserve> {
  using variant::variant;
};
constexpr auto describe(Tag<Action>) {
  // The two names after the tag key follow the order of the alternatives: health is Health,
  // reserve is Reserve.
  return internally_tagged<Action>("Action", "action", "health", "reserve");
}

// A string and a byte list differ in their JSON form, so no tag is needed to tell them apart.
struct WriteData : std::variant<std::string, std::vector<std::uint8_t>> {
  using variant::variant;
};
constexpr auto describe(Tag<WriteData>) { return untagged<WriteData>("WriteData"); }

struct Ended {
  std::optional<std::int32_t> code;
};
constexpr auto describe(Tag<Ended>) {
  using R = Ended;
  return record<R>("Ended", field("code", &R::code));
}
struct StdioEvent : std::variant<std::vector<std::uint8_t>, Ended, Unit> {
  using variant::variant;
};
constexpr auto describe(Tag<StdioEvent>) {
  // Closed stands for Unit and is written without a payload.
  return adjacently_tagged<StdioEvent>("StdioEvent", "event", "payload", "Stdout", "Terminated",
                                       "Closed");
}

// Unit is written as the bare name "Empty", Header as an object with the single key Pair.
struct Shape : std::variant<Unit, Header> {
  using variant::variant;
};
constexpr auto describe(Tag<Shape>) { return externally_tagged<Shape>("Shape", "Empty", "Pair"); }

}  // namespace vellumo::core::records::samples
