// `AppConfiguration`: the application's settings record, the content of settings.json.
// "data_folder" is the one setting the core knows; every other member is carried through
// unchanged and written back after it in ascending (byte) order of its key. There is no
// positional form: an array is refused with the type error naming "struct AppConfiguration".
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "src/core/records/records.h"

namespace vellumo::core::app {

struct AppConfiguration {
  std::string data_folder;
  std::map<std::string, records::Json> other;  // ordered by key bytes

  bool operator==(const AppConfiguration&) const = default;
};

constexpr auto describe(records::Tag<AppConfiguration>) {
  using R = AppConfiguration;
  return records::record<R>("AppConfiguration", records::field("data_folder", &R::data_folder),
                            records::rest(&R::other));
}

// Reads the record from JSON text: an object with a string "data_folder", nothing but white
// space after it. The error is the record reader's text, with its line and column.
std::expected<AppConfiguration, std::string> parse_app_configuration(std::string_view text);

// Reads the record from a JSON value (a command argument). The error is the reader's text.
std::expected<AppConfiguration, std::string> app_configuration_from_json(const records::Json& value);

// The record as a JSON value: "data_folder" first, then the other members by key.
records::Json to_json(const AppConfiguration& configuration);

// Compact JSON text (no spaces or line breaks), as settings.json holds it. The error is the
// serialiser's text (a string that is not valid UTF-8).
std::expected<std::string, std::string> to_compact_text(const AppConfiguration& configuration);

}  // namespace vellumo::core::app
