/*
 * Passes the library's log records to an spdlog logger. Installation sets the minimum level and
 * registers forward_record with a pointer to a kept logger. For each record that callback maps the
 * level, asks the logger whether it wants it, and only then builds and redacts the line.
 */
#include "src/app/kestrine_log_forwarding.h"

#include <memory>

#include <spdlog/spdlog.h>

#include "src/core/logging/log_redaction.h"

namespace vellumo::app {

namespace {

void forward_record(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                    std::size_t message_len, void* user_data) {
  auto* logger = static_cast<std::shared_ptr<spdlog::logger>*>(user_data);
  const spdlog::level::level_enum mapped = kestrine_log_level(level);
  // Checked first to spare skipped records the building and redaction. The line is logged as an
  // argument to "{}", so braces in a message are not read as format fields.
  if (!(*logger)->should_log(mapped)) return;
  (*logger)->log(mapped, "{}",
                 kestrine_log_line(std::string_view(target, target_len), std::string_view(message, message_len)));
}

}  // namespace

spdlog::level::level_enum kestrine_log_level(std::uint32_t level) {
  switch (static_cast<kestrine::base::LogLevel>(level)) {
    case kestrine::base::LogLevel::Trace:
      return spdlog::level::trace;
    case kestrine::base::LogLevel::Debug:
      return spdlog::level::debug;
    case kestrine::base::LogLevel::Info:
      return spdlog::level::info;
    case kestrine::base::LogLevel::Warn:
      return spdlog::level::warn;
    default:
      return spdlog::level::err;
  }
}

std::string kestrine_log_line(std::string_view target, std::string_view message) {
  std::string line = "[kestrine] target=";
  line.append(target);
  line.push_back(' ');
  line.append(message);
  // Redaction runs over the joined line, so the target is covered as well as the message.
  return core::logging::redact_text(line);
}

// The static is set on the first call only; a later call registers the same logger again.
void install_kestrine_log_forwarding() {
  // Never destroyed: the library's threads may log until the process ends.
  static auto* logger = new std::shared_ptr<spdlog::logger>(spdlog::default_logger());
  kestrine::base::set_minimum_log_level(static_cast<std::uint32_t>(kKestrineForwardedLevel));
  kestrine::base::set_host_log_callback(&forward_record, logger);
}

}  // namespace vellumo::app
