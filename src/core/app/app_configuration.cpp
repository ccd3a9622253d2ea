#include "src/core/app/app_configuration.h"

namespace vellumo::core::app {

std::expected<AppConfiguration, std::string> parse_app_configuration(std::string_view text) {
  return records::read_text_or_message<AppConfiguration>(text);
}

std::expected<AppConfiguration, std::string> app_configuration_from_json(const records::Json& value) {
  auto read = records::read_value<AppConfiguration>(value);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

records::Json to_json(const AppConfiguration& configuration) { return records::to_json(configuration); }

std::expected<std::string, std::string> to_compact_text(const AppConfiguration& configuration) {
  try {
    return records::write_compact(to_json(configuration));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace vellumo::core::app
