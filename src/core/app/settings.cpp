#include "src/core/app/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "src/core/app/copy_tree.h"
#include "src/core/app/known_folders.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::app {

namespace fs = std::filesystem;

namespace {

std::string quoted_path(const fs::path& path) { return fmt::format("{:?}", path.string()); }

// Decodes one UTF-8 character at `pos`; nothing for an invalid or overlong sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{value, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8(text, pos);
    if (!decoded) return false;
    pos += decoded->second;
  }
  return true;
}

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes white space from both ends of a valid UTF-8 text.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8(text, pos);
    const std::size_t length = decoded ? decoded->second : 1;
    if (!decoded || !is_white_space(decoded->first)) {
      begin = std::min(begin, pos);
      end = pos + length;
    }
    pos += length;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> app_name_from_environment() {
  const char* value = std::getenv(std::string(kAppNameVariable).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The whole file. A folder, or a file that cannot be opened or read, is an error (read() on a
// folder fails with EISDIR), never an empty text.
std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_os_error());
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = common::last_os_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::expected<void, std::string> write_configuration_file(const fs::path& path, const AppConfiguration& configuration,
                                                          const fs_atomic::Io& io) {
  auto text = to_compact_text(configuration);
  if (!text) return std::unexpected(text.error());
  if (auto written = fs_atomic::write_file_atomic(path, *text, {}, io); !written) {
    return std::unexpected(common::os_error_text(written.error().os_error));
  }
  return {};
}

fs::path configuration_file_in(const fs::path& folder) {
  if (auto recovered = recover_legacy_configuration(folder); !recovered) {
    spdlog::warn("Legacy app config migration skipped: {}", common::os_error_text(recovered.error()));
  }
  return folder / kConfigurationFileName;
}

}  // namespace

std::expected<fs::path, std::string> configuration_folder() {
  auto roaming = roaming_app_data_folder();
  if (roaming) return *roaming / kConfigurationFolderName;
  spdlog::error("Failed to get data directory: {}. Using home directory instead.", roaming.error());
  const auto profile = user_profile_folder();
  if (!profile) return std::unexpected(std::string(kHomeDirectoryUnknownText));
  return *profile / kConfigurationFolderName;
}

std::expected<void, std::error_code> recover_legacy_configuration(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  const fs::path file = folder / kConfigurationFileName;
  if (fs::exists(file, ec)) return {};
  const auto roaming = roaming_app_data_folder();
  if (!roaming) return {};
  const fs::path legacy = *roaming / kAppIdentifier / kConfigurationFileName;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  if (!fs::is_regular_file(legacy, ec)) return {};
  spdlog::info("Recovering app configuration from {} to {}", legacy.string(), file.string());
  auto bytes = read_whole_file(legacy);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = fs_atomic::write_file_atomic(file, *bytes); !written) {
    return std::unexpected(written.error().os_error);
  }
  return {};
}

std::optional<std::string> salvage_data_folder(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  // The plain parser keeps the last of repeated keys, as a map would.
  const auto it = value.find("data_folder");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string folder = trim_white_space(it->get_ref<const std::string&>());
  if (folder.empty()) return std::nullopt;
  return folder;
}

void report_app_config_failure(std::string_view failure, bool salvaged, std::string_view error) {
  logging::report_handled_error_with_detail("app_config", failure, error,
                                            logging::ReportMap{{"salvaged_data_folder", salvaged}});
}

std::string default_data_folder_path() {
  fs::path base;
  if (auto roaming = roaming_app_data_folder()) {
    base = *roaming;
  } else {
    spdlog::error("Failed to get data directory: {}. Falling back to home directory.", roaming.error());
    base = user_profile_folder().value_or(fs::path("."));
  }
  const std::string app_name = app_name_from_environment().value_or(std::string(kDefaultAppName));
  return (base / app_name / kDataFolderName).string();
}

std::expected<std::string, std::string> get_configuration_file_path() {
  auto folder = configuration_folder();
  if (!folder) return std::unexpected(folder.error());
  return configuration_file_in(*folder).string();
}

std::expected<AppConfiguration, std::string> get_app_configurations(const fs_atomic::Io& io) {
  auto folder = configuration_folder();
  if (!folder) return std::unexpected(folder.error());
  const fs::path file = configuration_file_in(*folder);
  const std::string default_folder = default_data_folder_path();

  std::error_code ec;
  if (!fs::exists(file, ec)) {
    spdlog::info("App config not found, creating default config at {}", quoted_path(file));
    AppConfiguration configuration{default_folder, {}};
    if (auto written = write_configuration_file(file, configuration, io); !written) {
      spdlog::error("Failed to create default config: {}", written.error());
    }
    return configuration;
  }

  auto text = read_whole_file(file);
  if (!text) {
    const std::string error = common::os_error_text(text.error());
    spdlog::error("Failed to read app config at {}, returning default config instead. Error: {}", quoted_path(file), error);
    report_app_config_failure("config_read_failed", false, error);
    return AppConfiguration{default_folder, {}};
  }

  auto parsed = parse_app_configuration(*text);
  if (parsed) return std::move(*parsed);

  const auto salvaged = salvage_data_folder(*text);
  spdlog::error("Failed to parse app config at {} (salvaged_data_folder={}). Error: {}", quoted_path(file),
                salvaged.has_value(), parsed.error());
  report_app_config_failure("config_parse_failed", salvaged.has_value(), parsed.error());
  return AppConfiguration{salvaged.value_or(default_folder), {}};
}

std::expected<fs::path, std::string> get_tovra_data_folder_path() {
  auto configuration = get_app_configurations();
  if (!configuration) return std::unexpected(configuration.error());
  return fs::path(configuration->data_folder);
}

std::expected<std::string, std::string> get_user_home_path() {
  auto configuration = get_app_configurations();
  if (!configuration) return std::unexpected(configuration.error());
  return configuration->data_folder;
}

std::expected<void, std::string> update_app_configuration(const AppConfiguration& configuration,
                                                          const fs_atomic::Io& io) {
  auto path = get_configuration_file_path();
  if (!path) return std::unexpected(path.error());
  spdlog::info("update_app_configuration, configuration_file: {}", quoted_path(*path));
  return write_configuration_file(*path, configuration, io);
}

std::expected<void, std::string> change_app_data_folder(std::string_view new_data_folder, const fs_atomic::Io& io) {
  // The system calls would see only the part before a NUL byte: refused before any of them.
  if (common::safe_path::has_nul_byte(new_data_folder)) {
    return std::unexpected(
        fmt::format("Failed to create new data folder: {}", common::os_error_text(common::os_error_code(EINVAL))));
  }
  auto current = get_tovra_data_folder_path();
  if (!current) return std::unexpected(current.error());
  const fs::path new_folder{std::string(new_data_folder)};

  std::error_code ec;
  const bool current_exists = fs::exists(*current, ec);
  // Decided before the new folder is created, with links resolved before ".." is removed: a
  // folder inside the current one would receive a copy of itself, over and over.
  const bool inside_current = current_exists && common::safe_path::is_same_or_inside(new_folder, *current);
  if (!inside_current && !fs::exists(new_folder, ec)) {
    fs::create_directories(new_folder, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create new data folder: {}", common::os_error_text(ec)));
  }

  if (current_exists) {
    spdlog::info("Copying data from {} to {}", quoted_path(*current), quoted_path(new_folder));
    if (inside_current) return std::unexpected(std::string(kNewFolderInsideCurrentText));
    if (auto copied = copy_dir_excluding(*current, new_folder, kDataFolderCopyExclusions); !copied) {
      return std::unexpected(
          fmt::format("Failed to copy data to new folder: {}", common::os_error_text(copied.error())));
    }
  } else {
    spdlog::info("Current data folder does not exist, nothing to copy");
  }

  auto configuration = get_app_configurations(io);
  if (!configuration) return std::unexpected(configuration.error());
  configuration->data_folder = std::string(new_data_folder);
  return update_app_configuration(*configuration, io);
}

std::expected<fs::path, std::string> app_data_dir_or_error() {
  auto roaming = roaming_app_data_folder();
  if (!roaming) return std::unexpected(fmt::format("app data directory is unavailable: {}", roaming.error()));
  return *roaming / kAppIdentifier;
}

}  // namespace vellumo::core::app
