/*
 * Gives a working copy its 16-byte identifier and keeps the repository's registrations of such
 * identifiers in step with what is on disk. A registration is a mutable-store record whose value
 * is the hash of a metadata blob holding identifier, path and creation time; the same identifier
 * also keys the anchors. `resolve_instance_id` turns the instance file into an identifier, falling
 * back on the registrations when the file cannot be used, and `set_instance_id` registers an
 * identifier and retires others at the same path. Pruning compares registrations with the instance
 * files at their paths and retires those another identifier has replaced. Records are cleared by
 * storing zeros, so readers here treat a zero value as no record.
 */
#include "kestrine/revision/anchor/instance.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/log.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/storage/mutable_store.h"
#include "kestrine/storage/rebuilt_files.h"

namespace kestrine::revision::anchor {

namespace {

using base::LogLevel;
using error_set::LibraryErrorKind;
using repository::RepositoryContext;
using repository::RepositoryResult;

// Both walks over the registrations list this kind, while single records are stored and loaded
// with the kind inside `keys::instance_metadata_key`. The two have to agree, or a stored
// registration would never be listed.
constexpr std::uint32_t INSTANCE_METADATA_CLASS = keys::kInstanceMetadataKind;

// Turns a failed result into the caller's error type with `message` as context. The result must
// hold an error, since `error()` is taken unchecked. The default argument is evaluated at the
// call, so the location recorded is the caller's and not this helper's.
template <class Target, class T, class Source>
std::unexpected<Target> failure(std::expected<T, Source>&& result, std::string_view message,
                                std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<Target>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

// Takes the text by value, so the caller's path stays as it was. Paths are compared for equality
// only after both sides have gone through here; comparing a raw one would miss a registration
// whose path is merely spelled differently.
std::string normalized(std::string text) {
  paths::normalize_os_path(text);
  return text;
}

// Wall-clock time, not a steady clock: the value is stored and compared across processes and
// restarts. The clock can be set back, so a later registration may carry a smaller number.
std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A zero identifier marks a record whose metadata gave no usable one. Such a record is never
// retired, recovered from or judged stale, because the keys derived from it would belong to no
// real working copy.
bool is_zero_id(const base::InstanceId& id) {
  return std::all_of(id.data.begin(), id.data.end(), [](std::uint8_t b) { return b == 0; });
}

std::string id_text(const base::InstanceId& id) { return base::fmt_hex(id.data); }

// The clearing write of one record; its outcome is dropped.
boost::asio::awaitable<void> clear_record(const RepositoryContext& context, keys::StoreKey key) {
  auto store = context.mutable_store();
  if (!store) co_return;
  // Value-initialized, hence all zeros. The key itself stays in the store with a zero value, which
  // is why the listings have to skip zero entries.
  storage::MutableValue cleared{};
  (void)co_await store->store(context.id(), key.hash, std::move(cleared), key.kind);
}

// The "anchor-current-branch" / "anchor-current" value of another instance;
// zero when absent or unreadable.
boost::asio::awaitable<storage::MutableValue> instance_record_value(const RepositoryContext& context,
                                                                    std::string_view name, base::InstanceId id) {
  auto store = context.mutable_store();
  if (!store) co_return storage::MutableValue{};
  keys::StoreKey key = anchor_key(name, id);
  auto loaded = co_await store->load(context.id(), key.hash, key.kind);
  // A failed load and an absent record both come back as zero, so a caller that must tell them
  // apart has to load the record itself, as `instance_is_known` does for the registration.
  if (!loaded || !*loaded) co_return storage::MutableValue{};
  co_return **loaded;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identifiers and the instance file.

base::InstanceId new_instance_id() {
  base::InstanceId id;
  base::AddressContext made = base::new_time_ordered_id();
  std::copy(made.bytes.begin(), made.bytes.end(), id.data.begin());
  return id;
}

// Reads the identifier from the first 16 bytes of the file and ignores anything after them. A
// shorter file, an empty one included, fails with UnexpectedEof, which `small_file_damage` later
// reads as a file cut short: 7 bytes give that error, 20 bytes give the first 16.
io::IoTask<base::InstanceId> read_instance_file(std::filesystem::path path) {
  io::IoOpenOptions options;
  options.read = true;
  options.no_follow = true;  // a link planted in its place is refused, never read through
  // Sixteen bytes: read on the calling task's thread, a hand-off would cost more.
  auto prefix = io::read_small_prefix_now(path, options, 16);
  if (!prefix) co_return std::unexpected(prefix.error());
  if (prefix->size() < 16) {
    co_return std::unexpected(io::IoError::custom(io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  base::InstanceId id;
  std::copy(prefix->data(), prefix->data() + 16, id.data.begin());
  co_return id;
}

io::IoTask<void> write_instance_id_file(std::filesystem::path path, base::InstanceId id) {
  // A new file made beside it (nothing standing at the temporary name, a
  // link included, is followed, replaced or removed: a free name beside it
  // is taken instead), synced, renamed over the file (a link there is
  // replaced), and the folder synced so that the rename itself survives a
  // crash. A failed write removes only the file it made.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  auto writing = io::write_made_then_rename(temporary, path,
                                            io::SharedBytes::copy_of(std::span<const std::uint8_t>(id.data)), true,
                                            false, nullptr, io::psync::TemporaryPlace::Beside);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error().error));
  auto syncing = io::sync_folder_of(path);
  co_return co_await std::move(syncing);
}

std::string_view instance_status_text(InstanceStatus status) {
  switch (status) {
    case InstanceStatus::Active: return "Active";
    case InstanceStatus::PathMissing: return "PathMissing";
    case InstanceStatus::Superseded: return "Superseded";
    case InstanceStatus::CheckoutMissing: return "CheckoutMissing";
  }
  // Reached only by a value outside the enumerators. With no `default` in the switch, a compiler
  // can still warn when a new status is left out.
  return "Active";
}

// ---------------------------------------------------------------------------
// Registrations.

boost::asio::awaitable<RepositoryResult<InstanceRecord>> read_instance_metadata(const RepositoryContext& context,
                                                                               base::Hash hash) {
  auto blob = co_await branch::load_metadata(context, hash);
  if (!blob) co_return failure<LibraryErrorKind>(std::move(blob), "failed to deserialize instance metadata");
  InstanceRecord record;
  record.hash = hash;
  // Fields that are absent do not fail the read. An `instance-id` of any length but 16 is passed
  // over and the record keeps its initial identifier, so callers test `is_zero_id` before they use
  // it as a key.
  if (auto id = metadata::metadata_find(*blob, "instance-id"); id && id->size() == 16) {
    std::copy(id->begin(), id->end(), record.id.data.begin());
  }
  if (auto path = metadata::metadata_find(*blob, "path")) {
    record.path.assign(reinterpret_cast<const char*>(path->data()), path->size());
  }
  if (auto created = metadata::metadata_get_u64(*blob, "created")) record.created = *created;
  co_return record;
}

// Reads every live registration of the repository. Without a mutable store the list is empty and
// the call succeeds, but a single registration whose metadata cannot be read fails the whole
// listing. `registration_to_take` walks the same entries itself because it has to get past such
// records.
boost::asio::awaitable<RepositoryResult<std::vector<InstanceRecord>>> list_instances(const RepositoryContext& context) {
  std::vector<InstanceRecord> records;
  auto store = context.mutable_store();
  if (!store) co_return records;
  auto stream = co_await store->list(context.id(), INSTANCE_METADATA_CLASS);
  auto entries = co_await stream.collect();
  if (!entries) co_return failure<LibraryErrorKind>(std::move(entries), "failed to list instances");
  for (const storage::MutableListEntry& entry : *entries) {
    base::Hash hash;
    std::copy(entry.value.begin(), entry.value.end(), hash.bytes.begin());
    // A zero hash is what `clear_record` leaves behind for a retired instance; it names no
    // metadata to load.
    if (base::is_zero_hash(hash)) continue;
    auto record = co_await read_instance_metadata(context, hash);
    if (!record) co_return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  co_return records;
}

// Clears the registration and the anchor records of `id`. False means no write access and nothing
// touched. True means the clearing writes were issued, not that each one succeeded, since
// `clear_record` drops their outcome. The metadata blob the registration pointed at is not removed
// here, and flushing the stores is left to the caller.
boost::asio::awaitable<bool> retire_instance(const RepositoryContext& context, base::InstanceId id) {
  if (!context.has_write_access()) co_return false;
  co_await clear_record(context, keys::instance_metadata_key(KEY_NAMESPACE, id));
  // The witnesses before the generations beside the anchors, so that no crash leaves a witness
  // above its anchor.
  for (const std::string_view name : {ANCHOR_CURRENT_KEY, ANCHOR_CURRENT_BRANCH_KEY}) {
    co_await clear_record(context, anchor_witness_key(name, id));
  }
  for (const std::string_view name : {ANCHOR_CURRENT_KEY, ANCHOR_CURRENT_BRANCH_KEY}) {
    co_await clear_record(context, anchor_generation_key(name, id));
    co_await clear_record(context, anchor_key(name, id));
  }
  co_await clear_record(context, anchor_key(ANCHOR_STAGED_KEY, id));
  co_return true;
}

// Registers `id` at `path`, then retires the other instances registered at that path. The order
// matters: the new record is stored first, and a failure up to that point returns before any older
// instance has lost its anchors.
boost::asio::awaitable<RegistrationResult<void>> set_instance_id(const RepositoryContext& context,
                                                                 base::InstanceId id,
                                                                 const std::filesystem::path& path) {
  const std::string normal = normalized(path.string());
  metadata::MetadataBlob blob = metadata::new_metadata();
  auto set_id = metadata::metadata_set_binary(blob, "instance-id", id.data);
  if (!set_id) co_return failure<RegistrationError>(std::move(set_id), "failed to set instance ID in metadata");
  auto set_path = metadata::metadata_set_bytes(blob, "path", normal);
  if (!set_path) co_return failure<RegistrationError>(std::move(set_path), "failed to set path in metadata");
  // Stamped anew at each registration, so registering the same identifier again makes it the
  // newest one for `registration_to_take`.
  auto set_created = metadata::metadata_set_u64(blob, "created", now_unix_millis());
  if (!set_created) co_return failure<RegistrationError>(std::move(set_created), "failed to set created in metadata");
  auto hash = co_await branch::store_metadata(context, blob);
  if (!hash) co_return failure<RegistrationError>(std::move(hash), "failed to serialize instance metadata");
  auto store = context.mutable_store();
  if (!context.has_write_access() || !store) {
    co_return std::unexpected(RegistrationError::make(error_set::WriteRequired{}));
  }
  keys::StoreKey key = keys::instance_metadata_key(KEY_NAMESPACE, id);
  // The record's value is the hash of the blob stored above, not the blob itself. The blob goes in
  // first so that the record never names metadata that was not yet written.
  storage::MutableValue value{};
  std::copy(hash->bytes.begin(), hash->bytes.end(), value.begin());
  auto stored = co_await store->store(context.id(), key.hash, value, key.kind);
  if (!stored) co_return failure<RegistrationError>(std::move(stored), "failed to store instance registration");
  base::kestrine_log(LogLevel::Debug, INSTANCE_LOG_TARGET, "Registered instance {} with metadata hash {}", id_text(id),
                     base::fmt_hash(*hash));

  // The registration stands by now, so a listing that fails is only logged and the call still
  // succeeds. Older registrations at the path then stay until a later registration or prune
  // retires them.
  auto listed = co_await list_instances(context);
  if (!listed) {
    base::kestrine_log(LogLevel::Warn, INSTANCE_LOG_TARGET, "Failed to list instances while registering {}: {}",
                       id_text(id), listed.error().display());
    co_return RegistrationResult<void>{};
  }
  for (const InstanceRecord& record : *listed) {
    // Passes over records without an identifier, the one just written, and those at other paths.
    // If A and B are both registered at one path and B is being set, only A is retired.
    if (is_zero_id(record.id) || record.id == id || normalized(record.path) != normal) continue;
    base::kestrine_log(LogLevel::Debug, INSTANCE_LOG_TARGET, "Retiring instance {} registered at {}, superseded by {}",
                       id_text(record.id), record.path, id_text(id));
    co_await retire_instance(context, record.id);
  }
  co_return RegistrationResult<void>{};
}

// Names what is wrong with the file after a read of it has failed with `error`. The kind of thing
// standing at the path is looked at before the error, because a link or a folder also makes the
// read fail, with an error that would not say why. The answer steers `resolve_instance_id`:
// DAMAGE_MISSING lets it hand out a new identifier, while the other answers first make it ask
// whether the stores hold revisions.
std::string_view small_file_damage(const std::filesystem::path& path, const io::IoError& error) {
  struct stat info {};
  // `lstat` describes a link itself rather than its target, so a dangling link is reported as a
  // link and not as a missing file.
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? error_set::DAMAGE_MISSING : error_set::DAMAGE_UNREADABLE;
  }
  if (S_ISLNK(info.st_mode)) return error_set::DAMAGE_LINK;
  if (!S_ISREG(info.st_mode)) return error_set::DAMAGE_NOT_A_FILE;
  if (error.kind() == io::IoErrorKind::UnexpectedEof) return error_set::DAMAGE_CUT_SHORT;
  // The file can appear between the failed read and the `lstat`; the read's own verdict of absence
  // then still holds.
  if (io::is_absent(error)) return error_set::DAMAGE_MISSING;
  return error_set::DAMAGE_UNREADABLE;
}

// Tells whether the partition has at least one branch head with a non-zero value. It takes entries
// one at a time and stops at the first hit, so a large store is not collected in full. An entry
// that cannot be read is an error and never a plain false, since callers take false to mean there
// are no revisions to lose.
boost::asio::awaitable<RepositoryResult<bool>> store_holds_branch_head(storage::MutableStore& store,
                                                                      base::AddressContext partition) {
  auto listing = store.list(partition, keys::branch_key_type("branch-head"));
  storage::MutableEntryStream heads = co_await std::move(listing);
  for (;;) {
    auto taking = heads.next();
    std::optional<storage::MutableListItem> item = co_await std::move(taking);
    if (!item) co_return false;
    if (!*item) co_return failure<LibraryErrorKind>(std::move(*item), "reading the repository's branch heads");
    const storage::MutableValue& value = (*item)->value;
    if (std::any_of(value.begin(), value.end(), [](std::uint8_t byte) { return byte != 0; })) co_return true;
  }
}

namespace {

// The registration whose identifier a working copy at `normal` takes: the
// newest at its path, else (`any_path`) the newest whose current anchor
// branch is recorded; none when there is none.
boost::asio::awaitable<std::optional<InstanceRecord>> registration_to_take(const RepositoryContext& context,
                                                                          const std::string& normal,
                                                                          bool any_path) {
  auto store = context.mutable_store();
  if (!store) co_return std::nullopt;
  auto stream = co_await store->list(context.id(), INSTANCE_METADATA_CLASS);
  auto entries = co_await stream.collect();
  if (!entries) co_return std::nullopt;
  // Orders by creation time and breaks a tie by the larger identifier, so the choice does not
  // depend on the order of the listing. With times 100 and 100 and identifiers ending in 05 and
  // 09, the one ending in 09 wins whichever comes first.
  auto newer = [](const InstanceRecord& record, const std::optional<InstanceRecord>& best) {
    return !best || record.created > best->created || (record.created == best->created && record.id > best->id);
  };
  std::optional<InstanceRecord> at_path;
  std::optional<InstanceRecord> anchored;
  for (const storage::MutableListEntry& entry : *entries) {
    base::Hash hash;
    std::copy(entry.value.begin(), entry.value.end(), hash.bytes.begin());
    if (base::is_zero_hash(hash)) continue;
    auto record = co_await read_instance_metadata(context, hash);
    // A registration that cannot be read is skipped, so that one bad record does not keep the file
    // from being recovered from a good one.
    if (!record || is_zero_id(record->id)) continue;
    if (normalized(record->path) == normal) {
      if (newer(*record, at_path)) at_path = *record;
      // A record at this path never competes as a fallback, even when a newer one at the path has
      // already been kept.
      continue;
    }
    // The cheap tests come first, so the branch record is loaded only for a registration that
    // would replace the best one so far.
    if (!any_path || !newer(*record, anchored)) continue;
    storage::MutableValue branch = co_await instance_record_value(context, ANCHOR_CURRENT_BRANCH_KEY, record->id);
    if (std::any_of(branch.begin(), branch.end(), [](std::uint8_t b) { return b != 0; })) anchored = *record;
  }
  // A match on the path wins over any fallback, however new: one created at 100 at this path is
  // taken before one created at 900 elsewhere.
  if (at_path) co_return at_path;
  co_return anchored;
}

// Whether the store holds a registration or a current anchor branch of `id`.
boost::asio::awaitable<bool> instance_is_known(const RepositoryContext& context, base::InstanceId id) {
  auto store = context.mutable_store();
  // With no store to ask, nothing speaks against the identifier in the file, so it is kept.
  if (!store) co_return true;
  const keys::StoreKey key = keys::instance_metadata_key(KEY_NAMESPACE, id);
  auto loading = store->load(context.id(), key.hash, key.kind);
  auto loaded = co_await std::move(loading);
  // An unreadable record is not taken for a missing one.
  if (!loaded) co_return true;
  if (*loaded && std::any_of((*loaded)->begin(), (*loaded)->end(), [](std::uint8_t b) { return b != 0; })) {
    co_return true;
  }
  storage::MutableValue branch = co_await instance_record_value(context, ANCHOR_CURRENT_BRANCH_KEY, id);
  co_return std::any_of(branch.begin(), branch.end(), [](std::uint8_t b) { return b != 0; });
}

// Builds the damage error for the instance file. `rebuildable` is true where an open with disk
// access would go on to the recovery steps, and false where the recovery itself has refused to
// replace the file.
std::unexpected<LibraryErrorKind> instance_damaged(const std::filesystem::path& file, std::string_view damage,
                                                   bool rebuildable,
                                                   std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind::make(
      error_set::RepositoryDamaged{file.string(), std::string(error_set::DAMAGED_INSTANCE), std::string(damage),
                                   rebuildable},
      site));
}

}  // namespace

// Finds the identifier of the working copy. A readable file normally settles it; otherwise the
// identifier comes from a registration, or a new one is made where no revisions could be orphaned,
// and the file is written again. Without `disk_access` nothing is written and the file is taken or
// refused as it stands. `stores_are_own` says the stores belong to this working copy, which allows
// checking the file against them and taking a registration from another path. Registering the
// result is left to `set_instance_id`.
boost::asio::awaitable<RepositoryResult<base::InstanceId>> resolve_instance_id(const RepositoryContext& context,
                                                                              const std::filesystem::path& working_path,
                                                                              bool disk_access, bool stores_are_own) {
  auto dot = context.dot_kestrine_path();
  if (!dot) co_return std::unexpected(std::move(dot.error()));
  const std::filesystem::path file = *dot / INSTANCE_FILE;
  auto read_instance_file_awaitable = read_instance_file(file);
  auto read = co_await std::move(read_instance_file_awaitable);
  std::string_view damage;
  if (read) {
    // The identifier is checked against the stores only when the file could be rebuilt and the
    // stores are this working copy's own; in shared stores an unknown identifier proves nothing
    // about the file.
    if (!disk_access || !stores_are_own) co_return *read;
    // A whole file whose identifier the stores know nothing of (neither a
    // registration nor anchors) while one of this working copy's own
    // registrations has anchors: its bytes were changed. Registering it
    // would retire the real identifier and clear its anchors.
    auto knowing = instance_is_known(context, *read);
    const bool known = co_await std::move(knowing);
    if (known) co_return *read;
    damage = error_set::DAMAGE_UNKNOWN;
  } else {
    damage = small_file_damage(file, read.error());
  }
  // The damage texts also select the case below. They are compared by content, so two kinds of
  // damage must never share a text.
  const bool missing = damage == error_set::DAMAGE_MISSING;
  if (missing && !disk_access) {
    co_return std::unexpected(
        LibraryErrorKind(error_set::traced_error("Repository requires migration, open with disk access first")));
  }
  if (!disk_access) co_return instance_damaged(file, damage, true);

  // Recovery from the registrations: the one at this path, else one of this
  // working copy's own under an earlier path.
  const std::string normal = normalized(working_path.string());
  // With stores shared between working copies, only a registration at this very path may be taken:
  // one from another path could be the identifier of a different, living working copy.
  auto choosing = registration_to_take(context, normal, stores_are_own);
  std::optional<InstanceRecord> best = co_await std::move(choosing);
  base::InstanceId id;
  if (best) {
    id = best->id;
    base::kestrine_log(LogLevel::Debug, INSTANCE_LOG_TARGET, "Recovered instance ID {} from {}", id_text(id),
                       normalized(best->path) == normal ? std::string("path match") : "registration at " + best->path);
  } else if (damage == error_set::DAMAGE_UNKNOWN) {
    // No other identifier to take: a working copy new to its stores, unless
    // the stores hold branch heads of other repositories and none of this
    // one's: then the repository's own identity file names a repository the
    // stores do not hold, and the instance is unknown only under it.
    auto store = context.mutable_store();
    if (store) {
      // Asks for this repository's own heads first and widens to the whole store only when there
      // are none. Own heads, or a store with no heads at all, both lead to keeping the identifier
      // that was read.
      auto checking_own = store_holds_branch_head(*store, context.id());
      auto own = co_await std::move(checking_own);
      if (!own) co_return std::unexpected(std::move(own.error()));
      if (!*own) {
        auto checking_any = store_holds_branch_head(*store);
        auto any = co_await std::move(checking_any);
        if (!any) co_return std::unexpected(std::move(any.error()));
        if (*any) {
          // The identity file is "id" beside the instance file.
          co_return std::unexpected(LibraryErrorKind::make(error_set::RepositoryDamaged{
              (*dot / "id").string(), std::string(error_set::DAMAGED_IDENTITY), std::string(error_set::DAMAGE_UNKNOWN),
              false}));
        }
      }
    }
    // The file is whole and its identifier is kept, so nothing is rewritten or reported as
    // rebuilt.
    co_return *read;
  } else if (!missing) {
    // A file that is there but damaged belongs to a working copy that had an
    // identifier: a new one would stand on none of its anchors.
    auto store = context.mutable_store();
    bool holds = false;
    if (store) {
      auto checking = store_holds_branch_head(*store);
      auto held = co_await std::move(checking);
      if (!held) co_return std::unexpected(std::move(held.error()));
      holds = *held;
    }
    // Revisions exist but no registration says which identifier was theirs, so the open is
    // refused. Where the store holds no heads, there are no anchored revisions to lose and a new
    // identifier will do.
    if (holds) co_return instance_damaged(file, damage, false);
    id = new_instance_id();
  } else {
    base::kestrine_log(LogLevel::Debug, REPOSITORY_LOG_TARGET,
                       "No matching instance found, generating new instance ID");
    id = new_instance_id();
  }
  // A link in the file's place is replaced by the file written below (the rename replaces the link
  // itself, never what it names).
  if (damage == error_set::DAMAGE_NOT_A_FILE) {
    // An empty folder in the file's place goes; anything else there is left
    // as it is, and the file is not rebuilt over it.
    struct stat info {};
    // `rmdir` removes only an empty directory, so its success is itself the test for emptiness,
    // with no gap between looking and removing. The `S_ISDIR` test keeps sockets, devices and the
    // like out of it.
    const bool empty_folder = ::lstat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::rmdir(file.c_str()) == 0;
    if (!empty_folder) {
      // Something else (a folder with entries) is left as it is: the open is
      // refused, as damage where the stores hold revisions.
      auto store = context.mutable_store();
      bool holds = false;
      if (store) {
        auto checking = store_holds_branch_head(*store);
        auto held = co_await std::move(checking);
        holds = held && *held;
      }
      if (holds) co_return instance_damaged(file, damage, false);
      // `read` surely holds an error here: DAMAGE_NOT_A_FILE comes only from `small_file_damage`,
      // which runs only after a failed read.
      co_return std::unexpected(LibraryErrorKind(
          error_set::foreign_into_internal(read.error(), "Repository not found", std::source_location::current())));
    }
  }
  auto write_instance_id_file_awaitable = write_instance_id_file(file, id);
  auto written = co_await std::move(write_instance_id_file_awaitable);
  if (!written) {
    co_return std::unexpected(LibraryErrorKind(
        error_set::foreign_into_internal(written.error(), WRITE_INSTANCE_FAILED, std::source_location::current())));
  }
  base::kestrine_log(LogLevel::Debug, REPOSITORY_LOG_TARGET, "Instance ID set to: {}", id_text(id));
  // A missing file with no registration to take is simply a new working copy and is not reported.
  // Every other path to this point replaced a damaged file or restored a lost one.
  if (best || !missing) {
    storage::report_file_rebuilt(file, error_set::DAMAGED_INSTANCE, damage, INSTANCE_LOG_TARGET,
                                 fmt::format("Rebuilt the instance file {} ({}) as {}", file.string(), damage,
                                             id_text(id)));
  }
  co_return id;
}

// Gathers the branch and revision an instance stood on. It reads the very records
// `retire_instance` clears, so it has to run before that. Records that are absent or unreadable
// leave zeros, and branch metadata that cannot be read leaves the name unset.
boost::asio::awaitable<InstanceReport> describe_instance(const RepositoryContext& context,
                                                         const InstanceRecord& record) {
  InstanceReport report;
  storage::MutableValue branch = co_await instance_record_value(context, ANCHOR_CURRENT_BRANCH_KEY, record.id);
  // The branch record is a full store value with the branch identifier in its first 16 bytes; the
  // revision record further down uses the whole value.
  std::copy(branch.begin(), branch.begin() + 16, report.branch.bytes.begin());
  if (!std::all_of(report.branch.bytes.begin(), report.branch.bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    if (auto blob = co_await branch::read_branch_metadata_record(context, report.branch)) {
      if (auto name = branch::branch_name(*blob)) report.branch_name = *name;
    }
  }
  storage::MutableValue revision = co_await instance_record_value(context, ANCHOR_CURRENT_KEY, record.id);
  std::copy(revision.begin(), revision.end(), report.revision.bytes.begin());
  co_return report;
}

boost::asio::awaitable<RepositoryResult<PruneResult>> prune_instances(const RepositoryContext& context,
                                                                     bool retire_missing, bool collect_reports) {
  auto listed = co_await list_instances(context);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  PruneResult result;
  bool retired_any = false;
  const base::InstanceId own = context.instance_id();
  for (InstanceRecord& record : *listed) {
    InstanceStatus status = InstanceStatus::Active;
    // This working copy, and records without an identifier or a path, are never judged and stay
    // Active.
    if (!is_zero_id(record.id) && record.id != own && !record.path.empty()) {
      const std::filesystem::path path(record.path);
      auto metadata_awaitable = io::metadata(path);
      auto info = co_await std::move(metadata_awaitable);
      if (!info) {
        // Only a path that is surely absent counts as missing. Any other failure, such as a denied
        // permission, leaves the instance Active, because retiring clears its anchors.
        if (io::is_absent(info.error())) status = InstanceStatus::PathMissing;
      } else {
        io::IoOpenOptions options;
        options.read = true;
        auto read_prefix_awaitable = io::read_prefix(path / ".kestrine" / INSTANCE_FILE, options, 16);
        auto prefix = co_await std::move(read_prefix_awaitable);
        if (!prefix) {
          if (io::is_absent(prefix.error())) status = InstanceStatus::CheckoutMissing;
        } else if (prefix->bytes.size() < 16) {
          status = InstanceStatus::CheckoutMissing;
        } else if (!std::equal(record.id.data.begin(), record.id.data.end(), prefix->bytes.data())) {
          // The folder is there but its file holds another identifier. If the record says A and
          // the file says B, A is Superseded.
          status = InstanceStatus::Superseded;
        }
      }
    }
    if (status == InstanceStatus::Active) {
      result.active.push_back(std::move(record));
      continue;
    }
    StaleInstance stale{record, status, std::nullopt};
    // A superseded instance is retired in any case, as its place is taken. One whose path or
    // instance file is absent goes only on request: the path may sit on a volume that is not
    // mounted just now.
    const bool retire = status == InstanceStatus::Superseded || retire_missing;
    if (retire) {
      if (collect_reports) stale.report = co_await describe_instance(context, record);
      base::kestrine_log(LogLevel::Debug, INSTANCE_LOG_TARGET, "Retiring {} instance {} registered at {}",
                         instance_status_text(status), id_text(record.id), record.path);
      if (co_await retire_instance(context, record.id)) retired_any = true;
    }
    // Stale instances are listed only when reports are wanted, and then also those left unretired,
    // which carry no report. With `collect_reports` false, `stale` stays empty even if instances
    // were retired.
    if (collect_reports) result.stale.push_back(std::move(stale));
  }
  // One flush covers all the retirements. Its outcome is dropped, so the prune still returns what
  // it found.
  if (retired_any) (void)co_await repository::flush_stores(context);
  co_return result;
}

boost::asio::awaitable<RepositoryResult<void>> check_branch_instances(const RepositoryContext& context,
                                                                     base::AddressContext branch) {
  // This check can write: pruning retires superseded instances even with both flags false, so that
  // they do not count as standing on the branch. Those whose path is missing stay registered and
  // are left out of the comparison below.
  auto pruned = co_await prune_instances(context, false, false);
  if (!pruned) co_return std::unexpected(std::move(pruned.error()));
  std::vector<base::InstanceId> ids;
  std::vector<base::KestrineString> paths;
  for (const InstanceRecord& record : pruned->active) {
    if (record.id == context.instance_id()) continue;
    storage::MutableValue value = co_await instance_record_value(context, ANCHOR_CURRENT_BRANCH_KEY, record.id);
    // Compares only as many bytes as a branch identifier has; an absent record reads as zero and
    // so matches no non-zero branch.
    if (!std::equal(branch.bytes.begin(), branch.bytes.end(), value.begin())) continue;
    // The two lists are filled in step: entry i of the identifiers and entry i of the paths
    // describe the same instance, and the event relies on that pairing.
    ids.push_back(record.id);
    paths.push_back(base::KestrineString::make(record.path));
  }
  if (ids.empty()) co_return RepositoryResult<void>{};
  api::KestrineBranchMultipleInstanceEventData data{};
  data.branch = branch;
  data.instanceIds = base::KestrineArray<base::InstanceId>::from_vec(std::move(ids));
  data.instancePaths = base::KestrineArray<base::KestrineString>::from_vec(std::move(paths));
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) {
    call->relay()->send(api::make_event(data));
  } else {
    // With no relay to send the event to, the arrays made by `from_vec` have to be released here.
    api::kestrine_release(data);
  }
  co_return RepositoryResult<void>{};
}

}  // namespace kestrine::revision::anchor
