#include "kestrine/api/service/service_use.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/text/ascii.h"
#include "kestrine/api/service/service.h"
#include "kestrine/base/log.h"

namespace kestrine::api::service {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at the front of `text` and its length in bytes (none for a
// byte that does not begin a well-formed sequence).
std::optional<std::pair<char32_t, std::size_t>> front_code_point(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return std::nullopt;
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || text.size() < n) return std::nullopt;
  char32_t c = b0 & (n == 2 ? 0x1F : 0x0F);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{c, n};
}

// The length of the white space code point that ends `text`, or 0.
std::size_t back_space_length(std::string_view text) {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    auto point = front_code_point(text.substr(text.size() - n));
    if (point && point->second == n) return is_unicode_space(point->first) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  for (;;) {
    auto point = front_code_point(text);
    if (!point || !is_unicode_space(point->first)) break;
    text.remove_prefix(point->second);
  }
  for (;;) {
    std::size_t n = back_space_length(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<std::string> nonblank_env_value(const std::optional<std::string>& value) {
  if (!value || trim_unicode_space(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> nonblank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

config::ServiceConfig effective_service_config(config::ServiceConfig section) {
  section.executable = nonblank_trimmed(section.executable);
  return section;
}

bool resolve_service_use_from(const config::ServiceConfig& section, const std::optional<std::string>& use_service,
                              const std::optional<std::string>& service_executable) {
  bool named = nonblank_env_value(service_executable).has_value() || nonblank_trimmed(section.executable).has_value();
  bool on = section.use_automatically.value_or(false);
  if (auto value = nonblank_env_value(use_service)) {
    std::string lowered(trim_unicode_space(*value));
    for (char& c : lowered) c = vellumo::common::text::ascii_lower(c);
    on = !(lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off");
  }
  if (on && !named) {
    base::kestrine_log(base::LogLevel::Warn, SERVICE_LOG_TARGET,
                       "{} is on with no service executable named, so this call runs here rather than on the service",
                       USE_AUTOMATICALLY_KEY);
    return false;
  }
  return on;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool resolve_service_use(const config::ServiceConfig& section) {
  auto use_service = environment_value(USE_SERVICE_VARIABLE);
  auto executable = environment_value(SERVICE_EXECUTABLE_VARIABLE);
  return resolve_service_use_from(section, use_service, executable);
}

std::string service_program_file_name() { return "kestrine"; }

ServiceResult<std::filesystem::path> service_executable_path(
    const std::optional<std::string>& env_value, const std::optional<std::string>& configured,
    const std::expected<std::filesystem::path, std::error_code>& running_program) {
  if (auto value = nonblank_env_value(env_value)) return std::filesystem::path(*value);
  if (auto value = nonblank_trimmed(configured)) return std::filesystem::path(*value);
  if (!running_program) {
    auto error = ServiceCallError::failure(vellumo::common::os_error_text(running_program.error()));
    error.context("reading the running program's path");
    return std::unexpected(std::move(error));
  }
  const std::filesystem::path& running = *running_program;
  const std::string name = service_program_file_name();
  if (vellumo::common::text::iequals(running.filename().string(), name)) return running;
  std::filesystem::path beside = running;
  beside.replace_filename(name);
  struct stat info {};
  if (::stat(beside.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return beside;
  return std::unexpected(ServiceCallError::failure(
      fmt::format("no {} to start one with beside {}; name one under {} in the global config, or in {}", name,
                  running.string(), EXECUTABLE_KEY, SERVICE_EXECUTABLE_VARIABLE)));
}

std::expected<std::filesystem::path, std::error_code> running_program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path;
}

}  // namespace kestrine::api::service
