#include "src/core/checkpoints/kestrine/engine/engine_support.h"

#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "src/core/checkpoints/paths/store_paths.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints::kestrine::engine::support {

namespace {
constexpr std::string_view kArea = "checkpoints";
constexpr std::string_view kVersion = "v0.10.0";
}  // namespace

std::mutex& engine_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::optional<std::string>, std::error_code> read_store_file(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    if (!error || error == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(error);
  }
  if (!fs::is_regular_file(status)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(error);
  if (size > kMaxStoreFileBytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return std::optional<std::string>(std::move(text));
}

std::expected<void, CheckpointEngineError> write_json_file_atomic(const fs::path& target, const std::string& text,
                                                                  fs_atomic::FileOps& ops) {
  auto written = paths::write_file_via_tmp(target, text, ops);
  if (!written) return std::unexpected(CheckpointEngineError::io(written.error()));
  return {};
}

void warn(const std::string& line) { spdlog::warn("{}", line); }

void breadcrumb(std::string_view message) { spdlog::debug("[checkpoints] breadcrumb: {}", message); }

void report_engine_failure(const CheckpointEngineError& error, std::string_view code) {
  logging::ReportMap extras{{"failure", std::string(code)}, {"kestrine-version", std::string(kVersion)}};
  if (error.kind() == CheckpointEngineError::Kind::Op) extras["kestrine-code"] = error.code();
  logging::report_handled_error_unflagged(kArea, code, std::nullopt, std::nullopt, extras);
}

void report_project_event(std::string_view project, std::string_view code, std::string_view detail) {
  logging::ReportMap extras{{"project-hash", std::string(project)}, {"kestrine-version", std::string(kVersion)}};
  logging::report_handled_error_with_detail(kArea, code, detail, std::nullopt, extras);
}

void report_with_detail(std::string_view code, std::string_view detail) {
  logging::report_handled_error_with_detail(kArea, code, detail);
}

}  // namespace vellumo::core::checkpoints::kestrine::engine::support
