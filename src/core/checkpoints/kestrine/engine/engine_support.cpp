/*
 * Reads store files whole under a size cap, hands writes to the temporary-file helper, and turns
 * failures into reports and log lines. A read checks the path first and then the opened
 * descriptor, since the file may change in between. A missing file is an empty optional, which
 * callers can tell from an error code. Nothing here takes the lock it hands out; that is left to
 * the caller.
 */
#include "src/core/checkpoints/kestrine/engine/engine_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "src/core/checkpoints/paths/store_paths.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints::kestrine::engine::support {

namespace {
constexpr std::string_view kArea = "checkpoints";
constexpr std::string_view kVersion = "v0.10.0";
}  // namespace

// Built on the first call. std::mutex is not recursive, so a thread that holds it must not lock it
// again.
std::mutex& engine_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::optional<std::string>, std::error_code> read_store_file(const fs::path& path,
                                                                           std::uintmax_t most_bytes) {
  // The engine writes its files in place of whatever stands there; it never reads through a link
  // (to nothing, to itself, or to a copy elsewhere): one in a file's place is no file it wrote.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // O_NONBLOCK keeps the open from waiting on a pipe put there since the lstat; O_NOFOLLOW makes a
  // link fail with ELOOP.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Gone since it was looked at: missing; a link put in its place since: not a plain file.
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // Takes the error by value, so errno is read before close can change it.
  auto fail = [fd](std::error_code error) {
    ::close(fd);
    return std::unexpected(error);
  };
  // Asked of the descriptor, because the path may by now name another file than the one lstat saw.
  if (::fstat(fd, &st) != 0) return fail(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  // A larger `most_bytes` cannot raise the cap; a file of exactly the limit passes.
  if (size > std::min(most_bytes, kMaxStoreFileBytes)) return fail(std::make_error_code(std::errc::file_too_large));
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::error_code(errno, std::generic_category()));
    // The file shrank after fstat: with 100 bytes expected and 60 left, `got` stays 60 and the
    // resize drops the 40 unused zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

std::expected<void, CheckpointEngineError> write_json_file_atomic(const fs::path& target, const std::string& text,
                                                                  fs_atomic::FileOps& ops) {
  auto written = paths::write_file_via_tmp(target, text, ops);
  if (!written) return std::unexpected(CheckpointEngineError::io(written.error()));
  return {};
}

// Passed as an argument, so braces in the line are printed, not parsed as a format.
void warn(const std::string& line) { spdlog::warn("{}", line); }

void breadcrumb(std::string_view message) { spdlog::debug("[checkpoints] breadcrumb: {}", message); }

void report_engine_failure(const CheckpointEngineError& error, std::string_view code) {
  logging::ReportMap extras{{"failure", std::string(code)}, {"kestrine-version", std::string(kVersion)}};
  // The library's code is added for an Op failure alone; other kinds go out without this key.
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
