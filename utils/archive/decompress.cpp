/*
 * Resolves the archive and output paths, creates the output folder, opens the archive and passes
 * the descriptor to the tar or zip extractor. Both paths are resolved before the disk is changed,
 * so a refused path leaves no folder behind. Later failures, including an unsupported ending, do
 * leave the created folder in place.
 */
#include "utils/archive/decompress.h"
#include "common/unique_fd/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "utils/archive/extract.h"
#include "utils/archive/path_helpers.h"

namespace vellumo::utils::archive {

namespace {

using FileDescriptor = common::UniqueFd;

}  // namespace

std::expected<void, std::string> decompress(std::string_view path, std::string_view output_dir,
                                            const ScopedPathResolver& resolve_scoped_path) {
  auto archive = resolve_scoped_path(path);
  if (!archive) return std::unexpected(archive.error());
  auto output = resolve_scoped_path(output_dir);
  if (!output) return std::unexpected(output.error());
  const std::filesystem::path& archive_path = archive->second;
  const std::filesystem::path& output_path = output->second;
  // The C calls below stop at the first NUL and would act on a shorter path than the one that was
  // resolved.
  if (common::safe_path::has_nul_byte(archive_path.native()) || common::safe_path::has_nul_byte(output_path.native())) {
    return std::unexpected(std::string("path holds a NUL byte"));
  }

  std::error_code error;
  std::filesystem::create_directories(output_path, error);
  if (error) {
    return std::unexpected(fmt::format("Failed to create output directory {}: {}", output_path.string(),
                                       common::os_error_text(error)));
  }

  // The short name is used when there is one; otherwise the resolved path is opened directly.
  const auto short_name = short_path_name(archive_path.native());
  const FileDescriptor fd(::open(short_name ? short_name->c_str() : archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(common::last_os_error_text());

  if (path.ends_with(".tar.gz")) return extract_tar_gz(fd.get(), output_path);
  if (path.ends_with(".zip")) return extract_zip(fd.get(), output_path);
  // This is reached only after a successful open, so a missing file with an unsupported ending
  // reports the open error instead.
  return std::unexpected(std::string(kUnsupportedFormatText));
}

}  // namespace vellumo::utils::archive
