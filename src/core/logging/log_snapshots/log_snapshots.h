// Log snapshots: the redacted tails of the application's four logs with the machine's OS,
// architecture and application version, posted to the services API's "/v1/logs/installation"
// once at start (the bootstrap snapshot, which may carry the installer's acquisition receipt)
// and every 900 seconds after. Every POST runs under `log_upload_lock` and is bounded at 60 s
// (a hung server must not hold the lock for ever); failures are logged and reported as handled
// warnings, never returned.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"

namespace vellumo::utils::http_client {
class HttpClient;
}

namespace vellumo::core::logging::log_snapshots {

inline constexpr std::string_view kInstallationPath = "/v1/logs/installation";
inline constexpr std::size_t kBootstrapTailBytes = 1'500'000;
inline constexpr std::size_t kPeriodicTailBytes = 262'144;
inline constexpr std::size_t kSnapshotBodyMaxBytes = 5'242'880;
inline constexpr std::chrono::seconds kSnapshotInterval{900};
inline constexpr std::chrono::seconds kSnapshotPostTimeout{60};
inline constexpr std::chrono::seconds kReceiptPostTimeout{5};
inline constexpr std::string_view kBootstrapSource = "bootstrap";
inline constexpr std::string_view kPeriodicSource = "periodic";
inline constexpr std::string_view kSnapshotSchema = "desktop_log_snapshot_v1";
inline constexpr std::int64_t kReceiptFreshSeconds = 900;
inline constexpr int kReceiptMaxAttempts = 8;

struct LogUploadIdentity {
  std::string install_id;
  std::string os;
  std::string arch;
  std::string app_version;
};

/// The four tails of a snapshot (nothing: the file is missing, unreadable or empty).
struct LogTails {
  std::optional<std::string> app_log;
  std::optional<std::string> openai_sdk_log;
  std::optional<std::string> blender_ext_log;
  std::optional<std::string> vudod_rollout_log;
};

// --- Log files -----------------------------------------------------------------------------------

enum class LogFileKind { application_log, companion_log, session_rollout, thread_map_backup };
struct LogFileEntry {
  LogFileKind kind = LogFileKind::companion_log;
  std::string upload_name;
  std::filesystem::path path;
};
/// "logs/app-<version>.log" when it exists, else "logs/app.log" when that exists, else the first.
std::filesystem::path app_log_path(const std::filesystem::path& logs_folder, std::string_view version);
/// The application log, the three companion logs, then the agent's newest session rollout and
/// the newest thread-map backup when there are any. Links are never followed.
std::vector<LogFileEntry> list_log_files(const std::filesystem::path& data_folder, std::string_view version);

/// At most the last `n` bytes of a file, invalid UTF-8 replaced; the flag says whether the file
/// was longer. Nothing when it cannot be read.
std::optional<std::pair<std::string, bool>> read_file_tail(const std::filesystem::path& path, std::size_t n);
std::optional<std::string> read_log_tail_redacted(const std::filesystem::path& path, std::size_t n);
std::optional<std::string> read_rollout_tail_redacted(const std::filesystem::path& path, std::size_t n);
LogTails read_log_tails(const std::filesystem::path& data_folder, std::string_view version, std::size_t n);

// --- Body ------------------------------------------------------------------------------------------

struct ReceiptForBody {
  std::string receipt;
  std::string artifact_version;
};
/// The JSON body; while it is above 5,242,880 bytes the largest tail (the later one on a tie) is
/// halved. `tails` is shortened in place.
std::string build_log_snapshot_body(const LogUploadIdentity& identity, bool periodic, LogTails& tails,
                                    const std::optional<ReceiptForBody>& receipt);

// --- Receipts --------------------------------------------------------------------------------------

struct PendingReceipt {
  std::string receipt;
  std::string artifact_version;
  std::int64_t consumed_at_unix_seconds = 0;
};
struct TakenReceipt {
  std::optional<PendingReceipt> pending;
  bool handoff_cleanup_failed = false;
};
/// The receipt store of the install-lineage folder; failures are the store's codes
/// ("pending_state_corrupt", "pending_state_io_failed", …).
class ReceiptStore {
 public:
  virtual ~ReceiptStore() = default;
  virtual std::expected<TakenReceipt, std::string> take_pending_receipt(std::string_view app_version,
                                                                        std::int64_t now) = 0;
  virtual std::expected<std::optional<PendingReceipt>, std::string> reserve_receipt_attempt(std::int64_t now,
                                                                                            bool stale_allowed) = 0;
  virtual std::expected<void, std::string> clear_pending_receipt() = 0;
};

enum class ReceiptOutcome { terminal, retry, unrecognized, non_204, request_failed };

// --- Cycles ----------------------------------------------------------------------------------------

struct SnapshotServices {
  std::shared_ptr<utils::http_client::HttpClient> http;
  /// The services API base URL (a trailing "/" is removed).
  std::string base_url;
  std::filesystem::path data_folder;
  const common::Clock* clock = nullptr;  // the system clock when null
  /// Null: no receipt store (no local application-data folder).
  std::shared_ptr<ReceiptStore> receipts;
};

/// The process-wide lock around every snapshot POST and receipt attempt.
common::async::AsyncMutex& log_upload_lock();

/// One cycle: read the tails, then post them (periodic), or deliver the receipt with them or post
/// them plainly (bootstrap).
boost::asio::awaitable<void> run_log_snapshot_cycle(SnapshotServices services, LogUploadIdentity identity,
                                                    bool periodic);
/// Posts a snapshot without receipt under the lock; logs and reports the outcome.
boost::asio::awaitable<void> post_log_snapshot(const SnapshotServices& services, const LogUploadIdentity& identity,
                                               LogTails tails, bool periodic);
/// Forever: wait 900 s, run a periodic cycle.
boost::asio::awaitable<void> run_periodic_log_snapshots(SnapshotServices services, LogUploadIdentity identity);

}  // namespace vellumo::core::logging::log_snapshots
