// The installers' modes: the install lineage is staged and committed under the lineage root with
// exclusive file-system operations only (single-folder creation, create-new files flushed before
// any rename, one rename onto "committed"), so concurrent, interrupted or repeated installer runs
// never leave a half-written record that looks committed. A failure becomes one pending
// diagnostic marker, reported at the application's next start; the installers never fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumo::installer::lineage {

inline constexpr std::string_view kStageMsiFlag = "--install-lineage-stage-msi";
inline constexpr std::string_view kCommitMsiFlag = "--install-lineage-commit-msi";
inline constexpr std::string_view kCommitNsisFlag = "--install-lineage-commit-nsis";
inline constexpr std::string_view kCommittedFolder = "committed";
inline constexpr std::string_view kStagingFolder = "staging";
inline constexpr std::string_view kEverInstalledFile = "ever_installed_v1";
inline constexpr std::string_view kReceiptFile = "installer_receipt_handoff_v1";
inline constexpr std::size_t kMaxSweepRemovals = 16;
inline constexpr std::chrono::hours kStaleAttemptAge{24};
// The maker's download host the receipt's address must name.
inline constexpr std::string_view kDownloadHost = "download.vellumo.com";

enum class LineageFailure { IoFailure, MalformedState, InvalidArguments };
enum class CommitOutcome { Committed, AlreadyCommitted, NoAttempt };
enum class BackfillOutcome { Committed, AlreadyCommitted, Deferred };
enum class InstallerMode { StageMsi, CommitMsi, CommitNsis };
enum class RecordOutcome { Written, MalformedState, IoFailure };

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The canonical lower-case form of "{uuid}"; none for anything else.
std::optional<std::string> parse_braced_product_code(std::string_view text);
// Whether `name` is `prefix` followed by a canonical lower-case UUID.
bool has_uuid_suffix(std::string_view name, std::string_view prefix);

std::expected<bool, LineageFailure> read_commit_state(const std::filesystem::path& root);
bool write_attempt_markers(const std::filesystem::path& attempt, const std::optional<std::string>& receipt);
std::expected<CommitOutcome, LineageFailure> commit_attempt(const std::filesystem::path& root,
                                                            const std::filesystem::path& attempt);
std::expected<std::size_t, LineageFailure> sweep_stale_attempts(const std::filesystem::path& root,
                                                                std::chrono::system_clock::time_point now);
std::expected<BackfillOutcome, LineageFailure> backfill_lineage(const std::filesystem::path& root,
                                                                const WallClock& clock = nullptr);
RecordOutcome record_pending_diagnostic(const std::filesystem::path& root, std::string_view code);

// The receipt of a first installation from the package's download mark, kept beside the package
// as the plain file "<package>:Zone.Identifier"; none in every other case.
std::optional<std::string> derive_installer_receipt(const std::optional<std::filesystem::path>& app_data,
                                                    const std::filesystem::path& package, std::string_view version,
                                                    const std::filesystem::path& installer_folder);

// The receipt named by the "HostUrl" line of a download mark's bytes (UTF-8, or UTF-16 with its
// byte-order mark), for the package of `version`; none for any other shape.
std::optional<std::string> receipt_from_mark(std::string_view bytes, std::string_view version);

struct ModeResult {
  std::optional<std::filesystem::path> diagnostic_root;
  std::optional<std::string_view> code;
};

// One mode; `arguments` start with the flag.
ModeResult run_installer_mode(std::span<const std::string> arguments, InstallerMode mode,
                              const std::optional<std::filesystem::path>& local_app_data,
                              const std::optional<std::filesystem::path>& app_data,
                              const std::filesystem::path& installer_folder, const WallClock& clock = nullptr);

// What the entry reads of its surroundings (tests replace it).
struct EntryEnvironment {
  std::function<const char*(const char*)> variable;
  std::optional<std::filesystem::path> executable;
  WallClock clock;
};
EntryEnvironment process_entry_environment();

// The entry's decision: true when the command line was an installer's and has been handled.
bool handle_install_lineage_arguments(std::span<const std::string> arguments, const EntryEnvironment& environment);

}  // namespace vellumo::installer::lineage
