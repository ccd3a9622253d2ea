#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/digest/sha256.h"
#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/installer/installer_internal.h"
#include "src/core/logging/handled_report.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/logging/blender_report_scopes.h"

namespace vellumo::core::blender::installer {

namespace {

// The most entries looked at in one repository or configuration folder.
constexpr std::size_t kMaxListedEntries = 4096;
constexpr std::size_t kCopyChunkBytes = 65536;

}  // namespace

std::string detail::random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  std::FILE* random = std::fopen("/dev/urandom", "rbe");
  if (random == nullptr || std::fread(bytes, 1, sizeof bytes, random) != sizeof bytes) {
    for (auto& byte : bytes) byte = static_cast<unsigned char>(std::rand());
  }
  if (random != nullptr) std::fclose(random);
  std::string out;
  for (const unsigned char byte : bytes) out.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
  return out;
}

namespace {

using common::digest::Sha256;

struct Digest {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Reads the file to its end; the error number of a failed open or read.
std::expected<Digest, int> digest_file(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  Sha256 sha;
  Digest out;
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(got));
    out.bytes += static_cast<std::uint64_t>(got);
  }
  out.sha256 = sha.hex();
  return out;
}

}  // namespace

std::string detail::sha256_hex(std::string_view text) {
  Sha256 sha;
  sha.update(text.data(), text.size());
  return sha.hex();
}

void detail::add_breadcrumb(std::string_view category, std::string_view data) {
  nlohmann::json fields = nlohmann::json::parse(data, nullptr, false);
  if (!fields.is_object()) fields = nlohmann::json{{"text", std::string(data)}};
  core::logging::add_report_breadcrumb(category, category, "info", std::move(fields));
}

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

enum class CopyFailure { none, source, destination };
struct CopyAttempt {
  CopyFailure failure = CopyFailure::none;
  int error = 0;
  Digest digest;
};

CopyAttempt copy_once(const fs::path& source, const fs::path& destination) {
  CopyAttempt attempt;
  common::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return {CopyFailure::source, errno, {}};
  common::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return {CopyFailure::destination, errno, {}};
  Sha256 sha;
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return {CopyFailure::source, errno, {}};
    }
    if (got == 0) break;
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) return {CopyFailure::destination, errno, {}};
    sha.update(buffer.data(), static_cast<std::size_t>(got));
    attempt.digest.bytes += static_cast<std::uint64_t>(got);
  }
  if (::fsync(out.get()) != 0) return {CopyFailure::destination, errno, {}};
  attempt.digest.sha256 = sha.hex();
  return attempt;
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view path) {
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

fs::path default_target_folder(const fs::path& config_root, MajorMinor version) {
  return locator::blender_version_config_dir(config_root, version.first, version.second) / "extensions" /
         std::string(kDefaultRepoModule);
}

std::optional<InstallTarget> default_install_target(const std::optional<fs::path>& config_root,
                                                    std::optional<MajorMinor> version,
                                                    const std::optional<InstallTarget>& explicit_target) {
  if (!version) return std::nullopt;
  if (explicit_target) return explicit_target;
  if (!config_root) return std::nullopt;
  return InstallTarget{std::string(kDefaultRepoModule), default_target_folder(*config_root, *version).string()};
}

fs::path install_targets_path(const fs::path& app_data_folder) {
  return app_data_folder / std::string(records::kInstallTargetsFileName);
}

records::InstallTargets load_install_targets(const fs::path& targets_file) {
  auto loaded = records::load_install_targets(targets_file);
  if (loaded.warning) spdlog::warn("{}", *loaded.warning);
  return std::move(loaded.targets);
}

std::optional<InstallTarget> stored_install_target(const fs::path& targets_file, MajorMinor version) {
  auto targets = load_install_targets(targets_file);
  auto found = targets.find(records::install_target_key(version.first, version.second));
  if (found == targets.end() || !is_module_identifier(found->second.module)) return std::nullopt;
  return found->second;
}

std::expected<void, std::string> save_install_target(const fs::path& targets_file, MajorMinor version,
                                                     const InstallTarget& target, const fs::path& default_folder) {
  auto targets = load_install_targets(targets_file);
  const std::string key = records::install_target_key(version.first, version.second);
  const bool is_default = target.module == kDefaultRepoModule && common::text::is_valid_utf8(default_folder.string()) &&
                          fs::path(target.directory).compare(default_folder) == 0;
  if (is_default) {
    if (targets.erase(key) == 0) return {};
  } else {
    auto [place, inserted] = targets.try_emplace(key, target);
    if (!inserted) {
      if (place->second == target) return {};
      place->second = target;
    }
  }
  fs::path folder = targets_file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("create \"{}\": {}", folder.string(), common::os_error_text(error)));
  auto text = records::write_install_targets(targets);
  if (!text) return std::unexpected(fmt::format("write \"{}\": {}", targets_file.string(), text.error()));
  if (auto written = fs_atomic::write_file_atomic(targets_file, *text); !written) {
    return std::unexpected(fmt::format("write \"{}\": {}", targets_file.string(), written.error().message()));
  }
  return {};
}

RepoProbe probe_repository_dir(const fs::path& folder) {
  RepoProbe probe;
  std::error_code error;
  probe.temp_dir_present = fs::symlink_status(folder / (std::string(kExtensionId) + "@"), error).type() !=
                           fs::file_type::not_found;
  const std::string relocated_prefix = "." + std::string(kExtensionId) + ".~temp~";
  std::size_t seen = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end && seen < kMaxListedEntries;
       it.increment(error), ++seen) {
    if (it->path().filename().string().starts_with(relocated_prefix)) {
      probe.relocated_dir_present = true;
      break;
    }
  }
  if (!fs::is_directory(folder, error)) return probe;
  const fs::path probe_file = folder / (std::string(kWriteProbePrefix) + detail::random_suffix());
  common::UniqueFd fd(::open(probe_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  probe.repo_dir_writable = static_cast<bool>(fd);
  if (fd) ::unlink(probe_file.c_str());
  return probe;
}

fs::path extension_dir_in(const fs::path& repository_folder) { return repository_folder / std::string(kExtensionId); }

bool extension_present_in_repositories(const fs::path& config_root, MajorMinor version, std::string_view id) {
  const fs::path extensions = locator::blender_version_config_dir(config_root, version.first, version.second) / "extensions";
  std::error_code error;
  std::size_t seen = 0;
  for (fs::directory_iterator it(extensions, error), end; !error && it != end && seen < kMaxListedEntries;
       it.increment(error), ++seen) {
    std::error_code file_error;
    if (fs::is_regular_file(it->path() / std::string(id) / "blender_manifest.toml", file_error)) return true;
  }
  return false;
}

InstalledCopy probe_installed_copy(const std::optional<fs::path>& config_root, std::optional<MajorMinor> version,
                                   const std::optional<InstallTarget>& explicit_target,
                                   std::string_view expected_version) {
  const auto target = default_install_target(config_root, version, explicit_target);
  if (!target) return {};
  const fs::path copy = extension_dir_in(target->directory);
  std::error_code error;
  if (!fs::is_directory(copy, error)) return {};
  if (auto problem = inspect_installed_extension(copy, expected_version)) {
    return {InstalledCopy::Kind::problem, std::move(*problem)};
  }
  return {InstalledCopy::Kind::sound, {}};
}

std::vector<std::string> remote_install_args(std::string_view repository, std::string_view package) {
  return {"--online-mode", "--command", "extension", "install", "-s", "-e",
          fmt::format("{}.{}", repository, package)};
}

fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

StagingFolder::~StagingFolder() {
  std::error_code error;
  fs::remove_all(path_, error);
}

fs::path system_temp_folder() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? fs::path(value) : fs::path("/tmp");
}

std::expected<StagedArchive, records::ArchiveStagingError> stage_extension_archive(const fs::path& source,
                                                                                  const common::Clock& clock,
                                                                                  const fs::path& temp_folder) {
  using records::ArchiveStagingError;
  std::string pattern = (temp_folder / (std::string(kStagingFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(ArchiveStagingError::destination(common::os_error_kind(errno)));
  }
  auto folder = std::make_shared<const StagingFolder>(fs::path(pattern));
  const fs::path copy = folder->path() / std::string(kStagedArchiveName);
  CopyAttempt attempt;
  for (int index = 0; index < kStagingAttempts; ++index) {
    attempt = copy_once(source, copy);
    if (attempt.failure != CopyFailure::source || index + 1 == kStagingAttempts) break;
    clock.sleep_for(kStagingRetryPause);
  }
  if (attempt.failure == CopyFailure::source) {
    return std::unexpected(ArchiveStagingError::source(records::IoError::from_errno(attempt.error)));
  }
  if (attempt.failure == CopyFailure::destination) {
    return std::unexpected(ArchiveStagingError::destination(common::os_error_kind(attempt.error)));
  }
  auto again = digest_file(copy);
  if (!again || again->sha256 != attempt.digest.sha256 || again->bytes != attempt.digest.bytes) {
    return std::unexpected(ArchiveStagingError::verification());
  }
  return StagedArchive{copy, std::move(folder), attempt.digest.sha256, attempt.digest.bytes};
}

bool file_reads_to_end(const fs::path& path) { return digest_file(path).has_value(); }

std::variant<StagedArchive, records::InstallStatus> prepare_install_archive(const fs::path& source,
                                                                           const common::Clock& clock,
                                                                           const fs::path& temp_folder) {
  auto staged = stage_extension_archive(source, clock, temp_folder);
  if (staged) return std::move(*staged);
  const auto& failure = staged.error();
  if (failure.variant != records::ArchiveStagingError::Variant::source) {
    spdlog::warn("[blender-installer] archive staging failed: {}; using bundled path", failure.debug_text());
    // The staging runs on a worker, away from the flow's later reports: the kind of a failed
    // destination travels on a report of its own.
    if (failure.variant == records::ArchiveStagingError::Variant::destination) {
      logging::report_zip_staging_failed(failure.destination_kind, redact_paths(failure.debug_text()));
    }
    return StagedArchive{source, nullptr, {}, 0};
  }
  spdlog::warn("[blender-installer] archive source read failed: {}",
               common::os_error_kind_name(failure.source_error.kind));
  logging::report_source_zip_unreadable(source, std::nullopt, "source_read");
  return records::InstallStatus(
      records::InstallFailed{"Blender could not open the bundled extension archive.",
                             records::InstallFailureCode::source_zip_unreadable});
}

std::optional<fs::path> resolve_bundled_archive(const fs::path& resource_folder) {
  const fs::path archive = resource_folder / std::string(kBundledArchiveResource);
  std::error_code error;
  if (!fs::is_regular_file(archive, error)) return std::nullopt;
  return archive;
}

}  // namespace vellumo::core::blender::installer
