#include "kestrine/revision/anchor/anchor.h"

#include <cerrno>
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "kestrine/base/log.h"
#include "kestrine/io/folder_identity.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/anchor/move_journal.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::anchor {

namespace {

using error_set::LibraryErrorKind;
using base::LogLevel;

bool is_zero(const storage::MutableValue& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

AnchorError dot_directory_missing() {
  return AnchorError::make(error_set::InvalidArguments{"repository context has no dot kestrine path"});
}

// The record's value, none when the key is missing or holds zero; any other
// failure of the store is the caller's failure.
boost::asio::awaitable<AnchorResult<std::optional<storage::MutableValue>>> load_record(
    const RepositoryContext& context, std::string_view name, std::string_view failure) {
  auto store = context.mutable_store();
  if (!store) co_return std::optional<storage::MutableValue>();
  keys::StoreKey key = anchor_key(name, context.instance_id());
  auto loaded = co_await store->load(context.id(), key.hash, key.kind);
  if (!loaded) co_return error_set::with_context<AnchorError>(std::move(loaded), failure);
  if (*loaded && is_zero(**loaded)) co_return std::optional<storage::MutableValue>();
  co_return std::move(*loaded);
}

boost::asio::awaitable<AnchorResult<void>> store_record(const RepositoryContext& context, std::string_view name,
                                                       storage::MutableValue value, std::string_view failure,
                                                       std::source_location site = std::source_location::current()) {
  keys::StoreKey key = anchor_key(name, context.instance_id());
  if (!context.has_write_access()) co_return std::unexpected(AnchorError::make(error_set::WriteRequired{}, site));
  auto store = context.mutable_store();
  if (!store) {
    co_return std::unexpected(
        AnchorError(error_set::traced_error_owned(std::string(failure) + ": repository has no mutable store", site)));
  }
  auto stored = co_await store->store(context.id(), key.hash, value, key.kind);
  co_return error_set::with_context<AnchorError>(std::move(stored), failure, site);
}

std::uint64_t generation_of(const std::optional<storage::MutableValue>& value) {
  if (!value) return 0;
  std::uint64_t generation = 0;
  for (std::size_t i = 0; i < 8; ++i) generation |= static_cast<std::uint64_t>((*value)[i]) << (8 * i);
  return generation;
}

storage::MutableValue generation_value(std::uint64_t generation) {
  storage::MutableValue value{};
  for (std::size_t i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(generation >> (8 * i));
  return value;
}

struct Generations {
  std::uint64_t record = 0;   // beside the anchor, in its bucket file
  std::uint64_t witness = 0;  // in another group's bucket file
};

boost::asio::awaitable<AnchorResult<Generations>> load_generations(const RepositoryContext& context,
                                                                   std::string_view name) {
  Generations out;
  auto store = context.mutable_store();
  if (!store) co_return out;
  const keys::StoreKey record_key = anchor_generation_key(name, context.instance_id());
  auto record = co_await store->load(context.id(), record_key.hash, record_key.kind);
  if (!record) {
    co_return std::unexpected(
        error_set::with_context<AnchorError>(std::move(record), "failed to load an anchor's generation").error());
  }
  const keys::StoreKey witness_key = anchor_witness_key(name, context.instance_id());
  auto witness = co_await store->load(context.id(), witness_key.hash, witness_key.kind);
  if (!witness) {
    co_return std::unexpected(
        error_set::with_context<AnchorError>(std::move(witness), "failed to load an anchor's witness").error());
  }
  out.record = generation_of(*record);
  out.witness = generation_of(*witness);
  co_return out;
}

// The anchor record `name` beside its generation, the next generation, and the witness of it
// once the store is synced.
boost::asio::awaitable<AnchorResult<void>> store_witnessed_record(
    const RepositoryContext& context, std::string_view name, storage::MutableValue value, std::string_view failure,
    std::source_location site = std::source_location::current());

// `RepositoryDamaged` naming the bucket file of the anchor record `name` when its generation is
// below its witness's.
boost::asio::awaitable<AnchorResult<void>> check_not_older(const RepositoryContext& context, std::string_view name) {
  auto generations = co_await load_generations(context, name);
  if (!generations) co_return std::unexpected(std::move(generations.error()));
  if (generations->record >= generations->witness) co_return AnchorResult<void>{};
  auto store = context.mutable_store();
  const keys::StoreKey key = anchor_key(name, context.instance_id());
  std::optional<std::filesystem::path> file = co_await store->bucket_file_of(key.hash, key.kind);
  const std::string named = file ? file->string() : std::string("the keyed store");
  const std::string_view loss =
      name == ANCHOR_CURRENT_KEY ? error_set::DAMAGED_CURRENT_ANCHOR : std::string_view("current anchor branch");
  base::kestrine_log(LogLevel::Error, ANCHOR_LOG_TARGET,
                     "The {} record in {} is at generation {} while the keyed store's witness names {}: the file "
                     "is an older copy",
                     loss, named, generations->record, generations->witness);
  co_return std::unexpected(AnchorError::make(
      error_set::RepositoryDamaged{named, std::string(loss), std::string(DAMAGE_OLDER_THAN_WITNESS), false, true}));
}

storage::MutableValue hash_value(const base::Hash& hash) {
  storage::MutableValue value{};
  std::copy(hash.bytes.begin(), hash.bytes.end(), value.begin());
  return value;
}

base::Hash value_hash(const storage::MutableValue& value) {
  base::Hash hash;
  std::copy(value.begin(), value.end(), hash.bytes.begin());
  return hash;
}

// Whether the file at `path` exists (a link counts, as the file system sees
// it): one lstat on the calling task's thread, cheaper than a hand-off.
io::IoResult<bool> file_exists(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, io::kNulInPathText));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return false;
  return std::unexpected(io::IoError::from_errno(error));
}

// Whether a working copy whose branch record is there and whose current record is not (or holds
// zero) surely stands on no revision yet: a create writes only the branch record, and the first
// commit or sync writes the other. It is sure when the branch has no head (nothing of its history
// can be hidden), when a commit or a move journal of the working copy is still there (its roll
// forward reads the anchors as they are and writes them), and when a remote is configured or
// another working copy is registered in the repository (it may have moved the branch before this
// one stood on any revision).
// Anything else is a lost record: reading it as the empty state would hide the branch's history
// and make the next commit start a new one.
boost::asio::awaitable<AnchorResult<bool>> stands_on_no_revision(const RepositoryContext& context,
                                                                 base::AddressContext branch) {
  auto head = co_await branch::load_branch_head(context, branch);
  if (!head) {
    if (head.error().holds<error_set::BranchNotFound>()) co_return true;
    co_return error_set::with_context<AnchorError>(std::move(head), "failed to load the current branch's head");
  }
  if (base::is_zero_hash(*head)) co_return true;
  for (const std::string_view journal : {COMMIT_JOURNAL_KEY, MOVE_JOURNAL_KEY}) {
    auto present = co_await load_record(context, journal, "failed to load a journal of the working copy");
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (*present) co_return true;
  }
  if (branch::remote_configured(context)) co_return true;
  auto listed = co_await list_instances(context);
  if (!listed) co_return error_set::with_context<AnchorError>(std::move(listed), "failed to list the working copies");
  for (const InstanceRecord& record : *listed) {
    if (record.id != base::InstanceId{} && record.id != context.instance_id()) {
      co_return true;
    }
  }
  co_return false;
}

AnchorError current_record_lost(const RepositoryContext& context,
                                std::source_location site = std::source_location::current()) {
  std::string folder = "the keyed store";
  if (auto store = context.mutable_store(); store && store->directory()) {
    folder = store->directory()->string();
  } else if (auto dot = context.dot_kestrine_folder()) {
    folder = (*dot / "mutable").string();
  }
  return AnchorError::make(error_set::RepositoryDamaged{folder, std::string(error_set::DAMAGED_CURRENT_ANCHOR),
                                                        std::string(error_set::DAMAGE_RECORD_LOST), false, true},
                           site);
}

}  // namespace

keys::StoreKey anchor_key(std::string_view name, const base::InstanceId& instance) {
  return keys::instance_store_key(KEY_NAMESPACE, name, instance);
}

keys::StoreKey anchor_generation_key(std::string_view name, const base::InstanceId& instance) {
  const keys::StoreKey anchor = anchor_key(name, instance);
  keys::StoreKey key = keys::instance_store_key(KEY_NAMESPACE, std::string(name) + "-generation", instance);
  // The group (first byte) and the bucket at every level (second byte) of the anchor itself.
  key.hash.bytes[0] = anchor.hash.bytes[0];
  key.hash.bytes[1] = anchor.hash.bytes[1];
  key.kind = anchor.kind;
  return key;
}

keys::StoreKey anchor_witness_key(std::string_view name, const base::InstanceId& instance) {
  const keys::StoreKey anchor = anchor_key(name, instance);
  keys::StoreKey key = keys::instance_store_key(KEY_NAMESPACE, std::string(name) + "-witness", instance);
  // Never the anchor's own group, so never its file.
  if (key.hash.bytes[0] == anchor.hash.bytes[0]) key.hash.bytes[0] ^= 0x80;
  return key;
}

namespace {

boost::asio::awaitable<AnchorResult<void>> store_witnessed_record(const RepositoryContext& context,
                                                                  std::string_view name, storage::MutableValue value,
                                                                  std::string_view failure,
                                                                  std::source_location site) {
  if (!context.has_write_access()) co_return std::unexpected(AnchorError::make(error_set::WriteRequired{}, site));
  auto generations = co_await load_generations(context, name);
  if (!generations) co_return std::unexpected(std::move(generations.error()));
  const std::uint64_t next = std::max(generations->record, generations->witness) + 1;
  auto stored = co_await store_record(context, name, value, failure, site);
  if (!stored) co_return stored;
  auto store = context.mutable_store();
  const keys::StoreKey record_key = anchor_generation_key(name, context.instance_id());
  auto record = co_await store->store(context.id(), record_key.hash, generation_value(next), record_key.kind);
  if (!record) co_return error_set::with_context<AnchorError>(std::move(record), failure, site);
  const keys::StoreKey witness_key = anchor_witness_key(name, context.instance_id());
  auto witness =
      co_await store->store_after_sync(context.id(), witness_key.hash, generation_value(next), witness_key.kind);
  co_return error_set::with_context<AnchorError>(std::move(witness), failure, site);
}

}  // namespace

boost::asio::awaitable<AnchorResult<bool>> renew_older_current_anchor(const RepositoryContext& context) {
  if (!context.has_write_access()) co_return std::unexpected(AnchorError::make(error_set::WriteRequired{}));
  auto store = context.mutable_store();
  if (!store) co_return false;
  bool renewed = false;
  for (const std::string_view name : {ANCHOR_CURRENT_KEY, ANCHOR_CURRENT_BRANCH_KEY}) {
    auto generations = co_await load_generations(context, name);
    if (!generations) co_return std::unexpected(std::move(generations.error()));
    if (generations->record >= generations->witness) continue;
    const keys::StoreKey key = anchor_key(name, context.instance_id());
    std::optional<std::filesystem::path> file = co_await store->bucket_file_of(key.hash, key.kind);
    const std::string named = file ? file->string() : std::string("the keyed store");
    const std::uint64_t next = generations->witness + 1;
    const keys::StoreKey record_key = anchor_generation_key(name, context.instance_id());
    auto record = co_await store->store(context.id(), record_key.hash, generation_value(next), record_key.kind);
    if (!record) {
      co_return error_set::with_context<AnchorError>(std::move(record), "failed to renew the current anchor");
    }
    const keys::StoreKey witness_key = anchor_witness_key(name, context.instance_id());
    auto witness =
        co_await store->store_after_sync(context.id(), witness_key.hash, generation_value(next), witness_key.kind);
    if (!witness) {
      co_return error_set::with_context<AnchorError>(std::move(witness), "failed to renew the current anchor");
    }
    const std::string_view loss =
        name == ANCHOR_CURRENT_KEY ? error_set::DAMAGED_CURRENT_ANCHOR : std::string_view("current anchor branch");
    base::kestrine_log(LogLevel::Warn, ANCHOR_LOG_TARGET,
                       "The {} record in {} was an older copy (generation {}, its witness names {}); its branch "
                       "head was reset, and it is taken as it stands at generation {}",
                       loss, named, generations->record, generations->witness, next);
    renewed = true;
  }
  co_return renewed;
}

io::IoTask<base::Address> read_legacy_anchor_file(std::filesystem::path path) {
  auto read_file_awaitable = io::read_file(std::move(path));
  auto bytes = co_await std::move(read_file_awaitable);
  if (!bytes) co_return std::unexpected(bytes.error());
  if (bytes->size() < LEGACY_ANCHOR_SIZE) {
    co_return std::unexpected(io::IoError::custom(io::IoErrorKind::UnexpectedEof, std::string(ANCHOR_FILE_TOO_SHORT)));
  }
  base::Address address;
  const std::uint8_t* data = bytes->data();
  std::copy(data, data + 32, address.hash.bytes.begin());
  std::copy(data + 32, data + 48, address.context.bytes.begin());
  co_return address;
}

boost::asio::awaitable<AnchorResult<base::Address>> load_current_anchor(const RepositoryContext& context,
                                                                       OlderAnchor older) {
  auto current = co_await load_record(context, ANCHOR_CURRENT_KEY, "failed to load current anchor");
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto branch = co_await load_record(context, ANCHOR_CURRENT_BRANCH_KEY, "failed to load current anchor branch");
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  for (const std::string_view name : {ANCHOR_CURRENT_KEY, ANCHOR_CURRENT_BRANCH_KEY}) {
    if (older == OlderAnchor::Allowed || (older == OlderAnchor::CurrentAllowed && name == ANCHOR_CURRENT_KEY)) continue;
    auto checked = co_await check_not_older(context, name);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  if (*branch) {
    base::Address anchor;
    std::copy((*branch)->begin(), (*branch)->begin() + 16, anchor.context.bytes.begin());
    if (*current) {
      anchor.hash = value_hash(**current);
      co_return anchor;
    }
    auto standing = co_await stands_on_no_revision(context, anchor.context);
    if (!standing) co_return std::unexpected(std::move(standing.error()));
    if (!*standing) co_return std::unexpected(current_record_lost(context));
    co_return anchor;
  }
  auto dot = context.dot_kestrine_folder();
  if (!dot) co_return std::unexpected(dot_directory_missing());
  std::filesystem::path path = *dot / LEGACY_CURRENT_FILE;
  auto exists = file_exists(path);
  if (!exists || !*exists) {
    co_return std::unexpected(AnchorError(error_set::traced_error(ANCHOR_BRANCH_MISSING)));
  }
  auto read_legacy_anchor_file_awaitable = read_legacy_anchor_file(path);
  auto legacy = co_await std::move(read_legacy_anchor_file_awaitable);
  if (!legacy) co_return std::unexpected(AnchorError(error_set::traced_error(ANCHOR_BRANCH_MISSING)));
  base::kestrine_log(LogLevel::Debug, ANCHOR_LOG_TARGET,
                     "Loaded current anchor from legacy file (mutable store keys absent)");
  co_return *legacy;
}

boost::asio::awaitable<AnchorResult<std::optional<base::Hash>>> load_staged_anchor(const RepositoryContext& context) {
  auto staged = co_await load_record(context, ANCHOR_STAGED_KEY, "failed to load staged anchor");
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  if (*staged) co_return std::optional<base::Hash>(value_hash(**staged));
  auto dot = context.dot_kestrine_folder();
  if (!dot) co_return std::unexpected(dot_directory_missing());
  std::filesystem::path path = *dot / LEGACY_STAGED_FILE;
  auto read_legacy_anchor_file_awaitable = read_legacy_anchor_file(path);
  auto legacy = co_await std::move(read_legacy_anchor_file_awaitable);
  if (!legacy) {
    // A file that is not there, or too short to hold an anchor, means nothing
    // is staged; a file that is there but cannot be read is a failure.
    auto kind = legacy.error().kind();
    if (kind == io::IoErrorKind::NotFound || kind == io::IoErrorKind::NotADirectory ||
        kind == io::IoErrorKind::UnexpectedEof) {
      co_return std::optional<base::Hash>();
    }
    co_return std::unexpected(
        AnchorError(error_set::foreign_into_internal(legacy.error(), "failed to read staged anchor file",
                                                      std::source_location::current())));
  }
  if (base::is_zero_hash(legacy->hash)) co_return std::optional<base::Hash>();
  base::kestrine_log(LogLevel::Debug, ANCHOR_LOG_TARGET,
                     "Loaded staged anchor from legacy file (mutable store key absent)");
  co_return std::optional<base::Hash>(legacy->hash);
}

// Clears a commit journal left behind by a crash before the current anchor
// moves elsewhere; a journal that is not there costs one look-up.
boost::asio::awaitable<AnchorResult<void>> drop_commit_journal(const RepositoryContext& context,
                                                               CommitJournalUse journal) {
  if (journal == CommitJournalUse::Keep || !context.has_write_access()) co_return AnchorResult<void>{};
  auto present = co_await load_record(context, COMMIT_JOURNAL_KEY, "failed to load commit journal");
  if (!present || !*present) co_return AnchorResult<void>{};
  const storage::MutableValue cleared{};
  co_return co_await store_record(context, COMMIT_JOURNAL_KEY, cleared, "failed to clear commit journal");
}

boost::asio::awaitable<AnchorResult<void>> store_current_anchor(const RepositoryContext& context, base::Hash state,
                                                                CommitJournalUse journal) {
  auto dropped = co_await drop_commit_journal(context, journal);
  if (!dropped) co_return dropped;
  co_return co_await store_witnessed_record(context, ANCHOR_CURRENT_KEY, hash_value(state),
                                            "failed to store current anchor");
}

boost::asio::awaitable<AnchorResult<void>> store_current_anchor_branch(const RepositoryContext& context,
                                                                       base::AddressContext branch,
                                                                       CommitJournalUse journal) {
  auto dropped = co_await drop_commit_journal(context, journal);
  if (!dropped) co_return dropped;
  storage::MutableValue value{};
  std::copy(branch.bytes.begin(), branch.bytes.end(), value.begin());
  co_return co_await store_witnessed_record(context, ANCHOR_CURRENT_BRANCH_KEY, value,
                                            "failed to store current anchor branch");
}

boost::asio::awaitable<AnchorResult<void>> store_staged_anchor(const RepositoryContext& context, base::Hash state) {
  co_return co_await store_record(context, ANCHOR_STAGED_KEY, hash_value(state), "failed to store staged anchor");
}

boost::asio::awaitable<AnchorResult<void>> clear_staged_anchor(const RepositoryContext& context) {
  const base::Hash no_state{};
  co_return co_await store_staged_anchor(context, no_state);
}

boost::asio::awaitable<repository::RepositoryResult<void>> migrate_legacy_anchors(const RepositoryContext& context) {
  // A reader leaves the files where they are; the next writer moves them.
  if (!context.has_write_access()) co_return repository::RepositoryResult<void>{};
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return std::unexpected(std::move(dot.error()));
  const std::filesystem::path current_path = *dot / LEGACY_CURRENT_FILE;
  const std::filesystem::path staged_path = *dot / LEGACY_STAGED_FILE;
  bool current_migrated = false;
  bool staged_migrated = false;

  auto current_exists = file_exists(current_path);
  if (!current_exists) {
    co_return std::unexpected(LibraryErrorKind(error_set::foreign_into_internal(
        current_exists.error(), "Failed to deserialize repository anchor", std::source_location::current())));
  }
  if (*current_exists) {
    auto read_legacy_anchor_file_awaitable = read_legacy_anchor_file(current_path);
    auto legacy = co_await std::move(read_legacy_anchor_file_awaitable);
    if (!legacy) {
      co_return std::unexpected(LibraryErrorKind(error_set::foreign_into_internal(
          legacy.error(), "Failed to deserialize repository anchor", std::source_location::current())));
    }
    // The branch first: a reader between the two writes sees the new branch
    // with the old (absent) hash, never a hash on no branch.
    auto branch = co_await store_current_anchor_branch(context, legacy->context);
    if (!branch) {
      co_return error_set::with_context<LibraryErrorKind>(std::move(branch), "Failed to serialize repository anchor");
    }
    auto hash = co_await store_current_anchor(context, legacy->hash);
    if (!hash) {
      co_return error_set::with_context<LibraryErrorKind>(std::move(hash), "Failed to serialize repository anchor");
    }
    current_migrated = true;
  }

  auto staged_exists = file_exists(staged_path);
  if (staged_exists && *staged_exists) {
    auto read_legacy_anchor_file_awaitable = read_legacy_anchor_file(staged_path);
    auto legacy = co_await std::move(read_legacy_anchor_file_awaitable);
    if (!legacy) {
      base::kestrine_log(LogLevel::Warn, MIGRATION_LOG_TARGET,
                         "Failed to read file-based staged anchor for migration: {}", legacy.error().to_string());
    } else {
      auto stored = co_await store_staged_anchor(context, legacy->hash);
      if (!stored) {
        base::kestrine_log(LogLevel::Warn, MIGRATION_LOG_TARGET, "Failed to migrate staged anchor revision: {}",
                           stored.error().display());
      } else {
        staged_migrated = true;
      }
    }
  }

  if (!current_migrated && !staged_migrated) co_return repository::RepositoryResult<void>{};
  auto flushed = co_await repository::flush_stores(context);
  if (!flushed) co_return flushed;

  if (current_migrated) {
    auto remove_file_awaitable = io::remove_file(current_path);
    auto removed = co_await std::move(remove_file_awaitable);
    if (!removed) {
      base::kestrine_log(LogLevel::Warn, MIGRATION_LOG_TARGET, "Failed to remove old current anchor file: {}",
                         removed.error().to_string());
    }
    base::kestrine_log(LogLevel::Debug, MIGRATION_LOG_TARGET, "Migrated file-based current anchor to mutable store");
  }
  if (staged_migrated) {
    auto remove_file_awaitable = io::remove_file(staged_path);
    auto removed = co_await std::move(remove_file_awaitable);
    if (!removed) {
      base::kestrine_log(LogLevel::Warn, MIGRATION_LOG_TARGET, "Failed to remove old staged anchor file: {}",
                         removed.error().to_string());
    }
    base::kestrine_log(LogLevel::Debug, MIGRATION_LOG_TARGET, "Migrated file-based staged anchor to mutable store");
  }
  co_return repository::RepositoryResult<void>{};
}

boost::asio::awaitable<repository::RepositoryResult<AnchoredStates>> open_anchored_states(
    const RepositoryContext& context) {
  auto current = co_await load_current_anchor(context);
  if (!current) {
    co_return error_set::with_context<LibraryErrorKind>(
        AnchorResult<AnchoredStates>(std::unexpected(std::move(current.error()))), "Failed to deserialize anchor");
  }
  auto current_state = co_await state::read_state_data(context, current->hash);
  if (!current_state) co_return std::unexpected(std::move(current_state.error()));
  auto staged = co_await load_staged_anchor(context);
  if (!staged) {
    co_return error_set::with_context<LibraryErrorKind>(
        AnchorResult<AnchoredStates>(std::unexpected(std::move(staged.error()))), "Failed to deserialize anchor");
  }
  AnchoredStates states{std::move(*current_state), nullptr, current->context};
  if (*staged && **staged != current->hash) {
    auto staged_state = co_await state::read_state_data(context, **staged);
    if (!staged_state) co_return std::unexpected(std::move(staged_state.error()));
    states.staged = std::move(*staged_state);
  }
  co_return states;
}

namespace {

// What the deep check found: the revision reads whole, it stands in, or neither (a remote
// repository, the empty state, an anchor or a lost state that cannot be placed).
enum class CurrentFound { Whole, StandsIn, Untold };

boost::asio::awaitable<CurrentFound> check_current_through(RepositoryContext& context) {
  // A state a remote may still deliver is not lost.
  if (context.remote_connection_if_used()) co_return CurrentFound::Untold;
  auto current = co_await load_current_anchor(context);
  if (!current || base::is_zero_hash(current->hash)) co_return CurrentFound::Untold;
  const base::Hash revision = current->hash;
  if (auto standing = context.stand_in_revision(); standing && standing->address == revision) {
    co_return CurrentFound::StandsIn;
  }
  auto read = co_await state::read_state_data(context, revision);
  auto stand_in = std::make_shared<repository::StandInRevision>();
  stand_in->address = revision;
  std::string failure;
  if (read) {
    // The header reads, and names its parent and number: the tree, its list of blocks and the
    // blocks of nodes and of file metadata, which every comparison with the working files and
    // every commit on top start from, must read too.
    auto tree = co_await (*read)->read_tree();
    if (!tree) {
      failure = tree.error().display();
    } else {
      auto blocks = co_await (*read)->stored_node_block_addresses();
      if (!blocks) {
        failure = blocks.error().display();
      } else {
        // And each block of nodes, with its names.
        for (std::uint32_t index = 0; index < blocks->size() && failure.empty(); ++index) {
          auto block = co_await (*read)->load_block_names(index);
          if (!block) failure = block.error().display();
          if (!failure.empty()) break;
          auto file_metadata = co_await (*read)->load_file_metadata_block(index, false);
          if (!file_metadata) failure = file_metadata.error().display();
        }
        if (failure.empty()) co_return CurrentFound::Whole;
      }
    }
    const state::StateHeader header = (*read)->header();
    stand_in->parent = header.parent;
    stand_in->number = header.revision;
    base::kestrine_log(LogLevel::Warn, ANCHOR_LOG_TARGET,
                       "The tree of the working copy's revision {} cannot be read whole ({}); it stands in holding "
                       "nothing, so that the working files are compared with what they become whole",
                       base::fmt_hash(revision), failure);
    context.set_stand_in_revision(std::move(stand_in));
    co_return CurrentFound::StandsIn;
  }
  failure = read.error().display();
  auto placing = branch::place_unreadable_head(context, current->context, revision);
  const std::optional<branch::PlacedHead> placed = co_await std::move(placing);
  if (!placed) co_return CurrentFound::Untold;
  stand_in->number = placed->number;
  if (placed->before) stand_in->parent = *placed->before;
  base::kestrine_log(LogLevel::Warn, ANCHOR_LOG_TARGET,
                     "The state of the working copy's revision {} cannot be read ({}); it stands in as revision {} "
                     "after {}, holding nothing, so that the working files are compared with what they become whole",
                     base::fmt_hash(revision), failure, stand_in->number, base::fmt_hash(stand_in->parent));
  context.set_stand_in_revision(std::move(stand_in));
  co_return CurrentFound::StandsIn;
}

}  // namespace

boost::asio::awaitable<bool> stand_in_unreadable_current(RepositoryContext& context) {
  const CurrentFound found = co_await check_current_through(context);
  co_return found == CurrentFound::StandsIn;
}

namespace {

// Where a working copy lives, as the file system tells it: the dot directory's path and its
// identity on disk. A folder copied, restored or laid out again in its place is another one.
struct FolderIdentity {
  std::string path;
  io::FolderIdentity on_disk;
  bool operator==(const FolderIdentity&) const = default;
};

// None when the context has no dot directory or the file system does not tell a birth time:
// then nothing is remembered and every check reads through.
std::optional<FolderIdentity> folder_identity(const RepositoryContext& context) {
  auto dot = context.dot_kestrine_folder();
  if (!dot) return std::nullopt;
  auto on_disk = io::folder_identity(*dot);
  if (!on_disk || !on_disk->born_known) return std::nullopt;
  return FolderIdentity{dot->string(), *on_disk};
}

// One working copy's revision this process found whole (read through, or committed on top of
// one found whole from a state its own stage built), and the state its stage built from it.
struct KnownWhole {
  FolderIdentity folder;
  base::AddressContext repository;
  base::InstanceId instance;
  base::Hash whole;
  std::optional<base::Hash> staged;
};

// Bounded: the working copies a process turns over at once are few; the oldest goes first.
constexpr std::size_t KNOWN_WHOLE_LIMIT = 64;

struct KnownWholeTable {
  std::mutex lock;
  std::deque<KnownWhole> entries;  // under `lock`

  std::deque<KnownWhole>::iterator find_locked(const FolderIdentity& folder, const RepositoryContext& context) {
    return std::find_if(entries.begin(), entries.end(), [&](const KnownWhole& entry) {
      return entry.folder == folder && entry.repository == context.id() && entry.instance == context.instance_id();
    });
  }
  void put(KnownWhole entry, const RepositoryContext& context) {
    std::lock_guard hold(lock);
    auto at = find_locked(entry.folder, context);
    if (at != entries.end()) entries.erase(at);
    entries.push_back(std::move(entry));
    while (entries.size() > KNOWN_WHOLE_LIMIT) entries.pop_front();
  }
  std::optional<KnownWhole> get(const FolderIdentity& folder, const RepositoryContext& context) {
    std::lock_guard hold(lock);
    auto at = find_locked(folder, context);
    if (at == entries.end()) return std::nullopt;
    return *at;
  }
  // Every entry of the folder's path, whichever folder stood there.
  void forget(const std::string& path) {
    std::lock_guard hold(lock);
    std::erase_if(entries, [&](const KnownWhole& entry) { return entry.folder.path == path; });
  }
};

KnownWholeTable& known_whole() {
  static KnownWholeTable* table = new KnownWholeTable();  // lives as long as the process
  return *table;
}

void forget_folder(const RepositoryContext& context) {
  if (auto dot = context.dot_kestrine_folder()) known_whole().forget(dot->string());
}

boost::asio::awaitable<bool> damage_on_record(const RepositoryContext& context) {
  auto store = context.immutable_store();
  if (!store) co_return false;
  auto asking = store->damage_on_record();
  co_return co_await std::move(asking);
}

// The few small reads a remembered revision still gets: its header, its tree and the lists of its
// node and file metadata blocks (the first of those blocks with it). One of them lost has the
// revision read through, and stand in as that read has it.
boost::asio::awaitable<bool> structure_reads(const RepositoryContext& context, const base::Hash& revision) {
  auto read = co_await state::read_state_data(context, revision);
  if (!read) co_return false;
  auto tree = co_await (*read)->read_tree();
  if (!tree) co_return false;
  auto blocks = co_await (*read)->stored_node_block_addresses();
  if (!blocks) co_return false;
  if (tree->file_metadata_block_list != base::Hash{}) {
    auto first = co_await (*read)->load_file_metadata_block(0, false);
    if (!first) co_return false;
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<CurrentStanding> stand_in_unless_known_whole(RepositoryContext& context) {
  CurrentStanding standing;
  std::optional<FolderIdentity> folder;
  std::optional<base::Hash> revision;
  if (!context.remote_connection_if_used()) {
    auto current = co_await load_current_anchor(context);
    if (current && !base::is_zero_hash(current->hash)) revision = current->hash;
    folder = folder_identity(context);
  }
  // A store that knows of damage may hold it in a revision remembered whole: every check reads
  // through until the record is empty again.
  bool damaged = false;
  if (folder && revision) damaged = co_await damage_on_record(context);
  if (damaged) forget_folder(context);
  if (folder && revision && !damaged && !context.stand_in_revision()) {
    const std::optional<KnownWhole> known = known_whole().get(*folder, context);
    if (known && known->whole == *revision) {
      const bool structure = co_await structure_reads(context, *revision);
      if (structure) {
        standing.remembered = *revision;
        standing.whole = *revision;
        co_return standing;
      }
    }
  }
  const CurrentFound found = co_await check_current_through(context);
  standing.stands_in = found == CurrentFound::StandsIn;
  if (found == CurrentFound::Whole && revision) {
    standing.whole = *revision;
    if (folder && !damaged) {
      known_whole().put(KnownWhole{*folder, context.id(), context.instance_id(), *revision, std::nullopt}, context);
    }
  }
  if (found != CurrentFound::Whole) forget_folder(context);
  co_return standing;
}

void remember_staged(const RepositoryContext& context, const CurrentStanding& standing, const base::Hash& staged) {
  if (!standing.whole) return;
  const std::optional<FolderIdentity> folder = folder_identity(context);
  if (!folder) return;
  std::optional<KnownWhole> known = known_whole().get(*folder, context);
  if (!known || known->whole != *standing.whole) return;
  known->staged = staged;
  known_whole().put(std::move(*known), context);
}

boost::asio::awaitable<void> remember_committed(const RepositoryContext& context, const CurrentStanding& standing,
                                                const base::Hash& staged, const base::Hash& committed) {
  if (!standing.whole || committed == *standing.whole) co_return;
  const std::optional<FolderIdentity> folder = folder_identity(context);
  if (!folder) co_return;
  std::optional<KnownWhole> known = known_whole().get(*folder, context);
  bool ours = known && known->whole == *standing.whole && known->staged && *known->staged == staged;
  if (ours) {
    // A journal rolled forward first, or a merge, puts blocks of another revision under it.
    auto read = co_await state::read_state_data(context, committed);
    ours = read && (*read)->header().parent == *standing.whole && (*read)->header().other_parent == base::Hash{};
  }
  if (!ours) {
    // A state this process's stage did not build from the whole revision may hold blocks no check
    // read: the next call reads the new revision through.
    forget_folder(context);
    co_return;
  }
  known->whole = committed;
  known->staged.reset();
  known_whole().put(std::move(*known), context);
}

void forget_known_whole(const RepositoryContext& context) { forget_folder(context); }

boost::asio::awaitable<bool> stand_in_after_failure(RepositoryContext& context, const CurrentStanding& standing) {
  forget_folder(context);
  if (!standing.remembered) co_return false;
  auto current = co_await load_current_anchor(context);
  if (!current || current->hash != *standing.remembered) co_return false;
  auto journal = co_await load_record(context, COMMIT_JOURNAL_KEY, "failed to load commit journal");
  if (!journal || *journal) co_return false;
  const CurrentFound found = co_await check_current_through(context);
  co_return found == CurrentFound::StandsIn;
}

}  // namespace kestrine::revision::anchor
