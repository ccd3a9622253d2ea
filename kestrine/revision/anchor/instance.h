// Instance registration: each working copy of a repository store carries a
// 16-byte identifier in the file `instance` of its dot directory and is
// registered in the repository's mutable store (key "instance-metadata",
// class 6) with a metadata blob of its identifier, normalised path and
// registration time. Registrations let a working copy whose `instance` file
// was lost find its identifier (and its anchors) again by path, retire
// working copies that have gone or been replaced, and tell a sync about
// other working copies on the same branch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::anchor {

using RegistrationError = error_set::InstanceError;
template <class T>
using RegistrationResult = std::expected<T, RegistrationError>;

inline constexpr std::string_view INSTANCE_FILE = "instance";
inline constexpr std::string_view INSTANCE_LOG_TARGET = "kestrine_revision::instance";
inline constexpr std::string_view REPOSITORY_LOG_TARGET = "kestrine_revision::repository";
inline constexpr std::string_view WRITE_INSTANCE_FAILED =
    "Failed to write local repository state: failed to write instance ID";

// What is wrong with a small file of a dot directory (its identity, instance
// or configuration file) whose read failed with `error`: one of the damage
// words of `error_set::RepositoryDamaged` ("missing", "not a file",
// "cut short", "unreadable"), told from the entry at `path` itself.
std::string_view small_file_damage(const std::filesystem::path& path, const io::IoError& error);

// Whether the store holds a non-zero branch head of the repository
// `partition` (zero: of any repository): revisions were made in it. Reads
// every bucket of the store.
boost::asio::awaitable<repository::RepositoryResult<bool>> store_holds_branch_head(
    storage::MutableStore& store, base::AddressContext partition = base::AddressContext{});

// A new instance identifier: `base::new_time_ordered_id`'s bytes.
base::InstanceId new_instance_id();

// Exactly the first 16 bytes of the file; a shorter file is an
// unexpected-end-of-file error; a link at the path is refused.
io::IoTask<base::InstanceId> read_instance_file(std::filesystem::path path);
// Writes the 16 bytes as the whole file, through a new temporary file that is
// synced and renamed into place (links replaced, never followed), then syncs
// the folder.
io::IoTask<void> write_instance_id_file(std::filesystem::path path, base::InstanceId id);

struct InstanceRecord {
  std::string path;       // empty when the blob holds no readable path
  base::InstanceId id;    // zero when the blob's identifier is missing or not 16 bytes
  std::uint64_t created = 0;
  base::Hash hash;        // the registration blob's hash
};

enum class InstanceStatus { Active, PathMissing, Superseded, CheckoutMissing };
std::string_view instance_status_text(InstanceStatus status);

struct InstanceReport {
  base::AddressContext branch;
  std::string branch_name;
  base::Hash revision;
};

struct StaleInstance {
  InstanceRecord record;
  InstanceStatus status = InstanceStatus::Active;
  std::optional<InstanceReport> report;
};

struct PruneResult {
  std::vector<InstanceRecord> active;
  std::vector<StaleInstance> stale;  // filled only when collecting reports
};

// The identifier of the working copy at `working_path` with its dot
// directory `dot`: the `instance` file, else the newest registration at the
// same normalised path, else — `stores_are_own`: the stores serve this
// working copy alone, so every registration in them is one of its own under
// an earlier path — the newest registration whose current anchor branch is
// recorded; written back to `instance`. `context` is the repository opened
// over the same stores (its registrations are scanned).
// - A missing file with no registration to take gets a new identifier.
// - A file that is there but cut short, a folder (an empty one is removed)
//   or unreadable is rebuilt the same way; with no registration to take
//   while the stores hold revisions it fails with `RepositoryDamaged` naming
//   the file (a new identifier would stand on none of the working copy's
//   anchors).
// - With own stores, a whole file whose identifier the stores know nothing
//   of (no registration, no anchors) is rebuilt from a registration that can
//   be taken; with none, and stores that hold branch heads of other
//   repositories only, it fails with `RepositoryDamaged` naming the identity
//   file "id" beside it (the identifier the stores do not know is the
//   repository's).
// Each rebuild is logged as a warning and sent as a `repositoryFileRebuilt`
// event. Without disk access a missing file fails with "Repository requires
// migration, open with disk access first", and any other damage with
// `RepositoryDamaged` (rebuildable).
boost::asio::awaitable<repository::RepositoryResult<base::InstanceId>> resolve_instance_id(
    const repository::RepositoryContext& context, const std::filesystem::path& working_path, bool disk_access,
    bool stores_are_own = false);

// Registers `id` at `path` and retires other registrations of that path.
boost::asio::awaitable<RegistrationResult<void>> set_instance_id(const repository::RepositoryContext& context,
                                                                 base::InstanceId id,
                                                                 const std::filesystem::path& path);
boost::asio::awaitable<repository::RepositoryResult<std::vector<InstanceRecord>>> list_instances(
    const repository::RepositoryContext& context);
boost::asio::awaitable<repository::RepositoryResult<InstanceRecord>> read_instance_metadata(
    const repository::RepositoryContext& context, base::Hash hash);
boost::asio::awaitable<repository::RepositoryResult<PruneResult>> prune_instances(
    const repository::RepositoryContext& context, bool retire_missing, bool collect_reports);
// Clears the registration and the three anchor records of `id`; false,
// doing nothing, without write access.
boost::asio::awaitable<bool> retire_instance(const repository::RepositoryContext& context, base::InstanceId id);
boost::asio::awaitable<InstanceReport> describe_instance(const repository::RepositoryContext& context,
                                                         const InstanceRecord& record);
// After a sync onto `branch`: one "branchMultipleInstance" event naming the
// other active working copies on the same branch, if any.
boost::asio::awaitable<repository::RepositoryResult<void>> check_branch_instances(
    const repository::RepositoryContext& context, base::AddressContext branch);

}  // namespace kestrine::revision::anchor
