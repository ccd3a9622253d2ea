// How a front-end value is decoded from the argument object: through the record layer, so
// type errors read as its word table says ("invalid type: integer `5`, expected a string").
#pragma once

#include <expected>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "src/core/records/records.h"

namespace vellumo::app {

template <class T>
struct ValueDecoder {
  static std::expected<T, std::string> decode(const nlohmann::json& value) {
    auto read = core::records::read_value<T>(value);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
  }
};

// A JSON value taken whole (null included).
template <>
struct ValueDecoder<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> decode(const nlohmann::json& value) { return value; }
};

template <>
struct ValueDecoder<core::records::Json> {
  static std::expected<core::records::Json, std::string> decode(const nlohmann::json& value) {
    return core::records::Json(value);
  }
};

}  // namespace vellumo::app
