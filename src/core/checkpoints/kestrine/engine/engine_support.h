// Helpers shared by the engine's source files: the engine-wide lock, reading and writing the
// store's JSON files, the failure reports and the warning lines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "src/core/checkpoints/records/engine_errors.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::checkpoints::kestrine::engine::support {

namespace fs = std::filesystem;
using records::CheckpointEngineError;

// The engine-wide lock: one for the whole process.
std::mutex& engine_lock();

// The largest store JSON file the engine reads (checked before reading).
inline constexpr std::uintmax_t kMaxStoreFileBytes = 16u << 20;

// The file's text; nothing when it does not exist. Anything but a plain file in its place (a link
// too, which is never followed) is an error of its own (invalid argument); one larger than
// `most_bytes` (at most kMaxStoreFileBytes) is refused before anything is read (file too large).
std::expected<std::optional<std::string>, std::error_code> read_store_file(const fs::path& path,
                                                                           std::uintmax_t most_bytes = kMaxStoreFileBytes);

// Writes `text` through "{file}.tmp" (flushed, renamed, folder flushed).
std::expected<void, CheckpointEngineError> write_json_file_atomic(const fs::path& target, const std::string& text,
                                                                  fs_atomic::FileOps& ops);

void warn(const std::string& line);
void breadcrumb(std::string_view message);

void report_engine_failure(const CheckpointEngineError& error, std::string_view code);
void report_project_event(std::string_view project, std::string_view code, std::string_view detail);
void report_with_detail(std::string_view code, std::string_view detail);

}  // namespace vellumo::core::checkpoints::kestrine::engine::support
