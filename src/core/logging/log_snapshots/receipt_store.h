// The installer receipt store in the install-lineage folder: the installer's hand-off is taken
// over into a pending record (prepared in a staging folder, synced, read back, then renamed into
// place), fresh receipts reserve at most eight delivery attempts through exclusively created
// markers, and the record is cleared after a final answer. Every change runs under a lock on the
// first byte of the store's lock file (another process holding it fails the change at once), and
// no link anywhere in the store is followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/logging/log_snapshots/log_snapshots.h"

namespace vellumo::core::logging::log_snapshots {

inline constexpr std::string_view kReceiptLockFile = "pending-receipt-publication-v1.lock";
inline constexpr std::string_view kReceiptStagingFolder = "pending-receipt-staging-v1";
inline constexpr std::string_view kReceiptPendingFolder = "pending-receipt-v1";
inline constexpr std::string_view kReceiptStateFile = "state.json";
inline constexpr std::string_view kCommittedFolder = "committed";
inline constexpr std::string_view kHandoffFile = "installer_receipt_handoff_v1";
inline constexpr std::string_view kEverInstalledFile = "ever_installed_v1";
inline constexpr std::size_t kPendingStateMaxBytes = 2048;
inline constexpr std::int64_t kReceiptExpirySeconds = 2'592'000;

/// Three dot-separated parts of 1 to 3 digits without leading zeros, at most 11 characters.
bool is_artifact_version(std::string_view version);
/// 1 to 1,024 printable ASCII characters.
bool is_receipt_text(std::string_view text);

class FileReceiptStore final : public ReceiptStore {
 public:
  explicit FileReceiptStore(std::filesystem::path root) : root_(std::move(root)) {}
  std::expected<TakenReceipt, std::string> take_pending_receipt(std::string_view app_version,
                                                                std::int64_t now) override;
  std::expected<std::optional<PendingReceipt>, std::string> reserve_receipt_attempt(std::int64_t now,
                                                                                    bool stale_allowed) override;
  std::expected<void, std::string> clear_pending_receipt() override;

 private:
  std::filesystem::path root_;
};

}  // namespace vellumo::core::logging::log_snapshots
