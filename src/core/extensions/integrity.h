// The proof of the built-in agent extension: the archive is read once (at most 64 MiB) and
// checked against the digest compiled into the program; a manifest of every entry is built from
// those bytes; the installed folder must hold exactly the manifest's entries with equal sizes and
// digests. An installed copy that fails is moved aside to a quarantine folder and a fresh copy is
// unpacked into a staging folder, proven, and moved into place by a rename that never replaces.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "src/core/extensions/builtin_extensions.h"

namespace vellumo::core::extensions::integrity {

inline constexpr std::size_t kMaxArchiveBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kMarkerName = ".tgz_fingerprint";
inline constexpr std::string_view kDiagnosticSchema = "desktop_extension_integrity_v1";

enum class Reason {
  missing_bundle, bundle_digest_mismatch, archive_read, unsafe_entry, duplicate_path, case_collision,
  invalid_package_manifest, wrong_package, missing_file, missing_directory, modified_file, unexpected_file,
  unexpected_directory, type_changed, io
};
std::string_view reason_name(Reason reason);

enum class MarkerState { current, valid_but_previous, missing_or_invalid, not_checked };
std::string_view marker_state_name(MarkerState state);

struct PromotionOutcome {
  enum class Status { success, failure, no_rename };
  Status status = Status::no_rename;
  std::optional<int> os_error;
  std::uint16_t attempts = 0;
  std::string kind = "other";
  // "io_error_kind={} os_error_code={} attempt_count={} retry_count={}".
  std::string text() const;
};

struct IntegrityError {
  std::uint64_t expected_entries = 0;
  std::uint64_t observed_entries = 0;
  PromotionOutcome promotion;
  std::optional<std::string_view> trust_stage;
  Reason reason = Reason::io;
};

struct ManifestEntry {
  bool directory = false;
  std::uint64_t size = 0;
  std::string sha256;  // hex
};

struct PackageManifest {
  std::map<std::string, ManifestEntry> entries;
  std::string main;
  std::string description;
  std::string version;
  std::string product_name;
};

// Components joined by "/"; a root, drive, ".." or non-UTF-8 name is `unsafe_entry`; with
// `strip_package` a first component "package" is dropped.
std::expected<std::string, Reason> normalize_entry_path(std::string_view path, bool strip_package);

// The manifest of a gzip-compressed tar archive held in memory.
std::expected<PackageManifest, IntegrityError> build_package_manifest(std::string_view bytes);

// Exactly the manifest's entries below `root`, nothing followed, every file re-hashed.
std::expected<TreeCounts, IntegrityError> verify_tree_exact(const std::filesystem::path& root,
                                                            const PackageManifest& manifest);

MarkerState read_extension_marker(const std::filesystem::path& folder, std::string_view fingerprint);
bool write_extension_marker(const std::filesystem::path& folder, std::string_view fingerprint);

// Renames `from` onto `to` without replacing anything; a busy or denied rename is tried again
// after 25, 50 and 100 ms (four attempts at most).
PromotionOutcome promote_directory(const std::filesystem::path& from, const std::filesystem::path& to,
                                   const common::Clock& clock = common::system_clock());

// The digest of the shipped agent archive this build was made with.
std::string_view compiled_agent_digest();

// The real services: the trust root, the install-or-repair run and the final proof.
class ArchiveIntegrityServices final : public IntegrityServices {
 public:
  explicit ArchiveIntegrityServices(std::string expected_digest = std::string(compiled_agent_digest()),
                                    const common::Clock* clock = &common::system_clock());
  std::expected<AgentArchive, IntegrityRecord> locate_agent_archive(const std::filesystem::path& pre_install) override;
  std::expected<AgentVerification, IntegrityRecord> verify_agent_extension(
      const AgentArchive& archive, const std::filesystem::path& extensions_folder) override;
  std::expected<TreeCounts, IntegrityRecord> reverify_agent_extension_tree(
      const std::filesystem::path& extensions_folder, const std::filesystem::path& agent_folder,
      const AgentVerification& verification) override;
  void record_extension_integrity_diagnostic(const IntegrityRecord& record) override;

 private:
  std::string expected_digest_;
  const common::Clock* clock_;
  std::mutex mutex_;
  // The bytes of the archive proven last, with its manifest: every later step reads these.
  std::string bytes_;
  std::string fingerprint_;
  std::optional<PackageManifest> manifest_;
};

// The process-wide real services.
IntegrityServices& builtin_integrity_services();

}  // namespace vellumo::core::extensions::integrity
