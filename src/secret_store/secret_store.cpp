/*
 * Keeps named secrets in memory and in one sealed snapshot file, so that both change together or
 * not at all. Opening settles the master key first, then the data folder, then the snapshot, and
 * only then builds the store and tells the authority which session it found. Reads copy from the
 * map in memory. Writes and deletions build a changed copy of that map, seal it to disk and swap
 * it in after the disk write succeeded. A change that touches the session token is wrapped in a
 * begin and finish call to the authority, all under one mutex.
 */
#include "src/secret_store/secret_store.h"

#include "common/text/ascii.h"

#include "common/os_error/os_error.h"

#include "common/text/utf8.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/credential_store/credential_store.h"
#include "src/secret_store/snapshot_vault.h"

namespace vellumo::secret_store {

namespace {

using detail::GuardedKey;

SecretStoreError keyring_error(std::string message) { return {SecretStoreError::Kind::keyring, std::move(message)}; }
SecretStoreError store_error(std::string message) { return {SecretStoreError::Kind::store, std::move(message)}; }

// Needs libsodium to be initialised, which open does before anything else.
std::string fresh_key_bytes() {
  std::string bytes(kMasterKeySize, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

std::string SecretStoreError::text() const {
  switch (kind) {
    case Kind::keyring:
      return fmt::format("keyring error: {}", message);
    case Kind::store:
      return fmt::format("vezivuzare error: {}", message);
    case Kind::io:
      return fmt::format("io error: {}", message);
  }
  // Reached only by a kind outside the three enumerators; the switch has no default case.
  return message;
}

// An empty callback gives none just as bytes that are not UTF-8 do, so a store opened without
// identity_of_token treats every token as having no identity.
std::optional<SessionIdentity> session_identity_from_stored(const SessionIdentityOfToken& identity_of_token,
                                                            std::string_view stored) {
  if (!identity_of_token || !vellumo::common::text::is_valid_utf8(stored)) return std::nullopt;
  return identity_of_token(common::text::trim(stored));
}

std::expected<SecretStore::Opened, SecretStoreError> SecretStore::open(const std::filesystem::path& data_folder,
                                                                       SecretStoreOptions options) {
  if (sodium_init() < 0) return std::unexpected(store_error("libsodium could not be initialised"));
  const auto snapshot_path = data_folder / kSnapshotFileName;
  auto credentials = std::move(options.credentials);
  // The default credential store is built only when the caller brought none; key_folder has no use
  // otherwise.
  if (!credentials) {
    credentials = platform::credential_store::default_credential_store(options.key_folder,
                                                                        data_folder / kMarkerFileName, snapshot_path);
  }
  const platform::credential_store::CredentialTarget target{std::string(kCredentialService),
                                                            std::string(kCredentialUser)};

  // The master key.
  std::optional<SecretStoreRecovery> key_note;
  auto stored_key = credentials->read(target);
  // A failed read is kept apart from a read that found no key. Generating a key here would
  // overwrite one that is merely unreachable now, and the snapshot sealed under it could no longer
  // be opened.
  if (!stored_key) return std::unexpected(keyring_error(stored_key.error().message));
  std::string key_bytes;
  // Size is the only test a key must pass here. A 32-byte key with the wrong content goes through
  // and shows up later as a snapshot that fails to decrypt.
  if (*stored_key && (*stored_key)->size() == kMasterKeySize) {
    key_bytes = std::move(**stored_key);
  } else {
    key_bytes = fresh_key_bytes();
    // The new key has to be in the credential store before anything is sealed with it. If this
    // write fails, opening stops, since a snapshot written under a key held only in memory would
    // be unreadable after a restart.
    if (auto written = credentials->write(target, key_bytes); !written) {
      sodium_memzero(key_bytes.data(), key_bytes.size());
      return std::unexpected(keyring_error(written.error().message));
    }
    // No key at all is an ordinary first start and leaves no note. A key of, say, 31 bytes is
    // replaced, wiped and reported.
    if (*stored_key) {
      const std::size_t found = (*stored_key)->size();
      sodium_memzero((*stored_key)->data(), found);
      spdlog::warn("[secret-store] master key in OS keychain was corrupt ({} bytes, expected {}); regenerated", found,
                   kMasterKeySize);
      key_note = SecretStoreRecovery{"master_key_corrupt",
                                     fmt::format("keychain master key had {} bytes (expected {}); regenerated", found,
                                                 kMasterKeySize)};
    }
  }

  // The data folder.
  std::error_code folder_error;
  std::filesystem::create_directories(data_folder, folder_error);
  if (folder_error) {
    sodium_memzero(key_bytes.data(), key_bytes.size());
    return std::unexpected(SecretStoreError{SecretStoreError::Kind::io,
                                            common::os_error_text(folder_error)});
  }

  if (const auto removed = detail::remove_snapshot_leftovers(snapshot_path); removed > 0) {
    spdlog::info("[secret-store] removed {} temporary snapshot file(s) of unfinished writes", removed);
  }

  // Applies to later writes only; loading takes the factor from the file itself.
  detail::set_work_factor(kSnapshotWorkFactor);
  auto key = GuardedKey::from_bytes(key_bytes);
  // The plain copy is wiped before the result is checked, so it is gone whether or not the guarded
  // copy could be made.
  sodium_memzero(key_bytes.data(), key_bytes.size());
  if (!key) return std::unexpected(store_error(key.error()));

  // The snapshot.
  std::optional<SecretStoreRecovery> snapshot_note;
  detail::Client client;
  auto loaded = detail::load_client(snapshot_path, kClientName, **key);
  if (loaded) {
    // A missing snapshot takes neither branch: the client stays empty, no note is made and no file
    // appears until the first write.
    client = std::move(*loaded);
  } else if (loaded.error().kind != detail::LoadFailure::missing) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.clock->wall_now().time_since_epoch()).count();
    auto quarantine = snapshot_path;
    // With a clock at 1700000000 seconds the file becomes secrets.vezivuzare.corrupt.1700000000; a
    // clock before 1970 gives 0.
    quarantine += fmt::format(".corrupt.{}", seconds < 0 ? 0 : seconds);
    std::error_code rename_error;
    std::filesystem::rename(snapshot_path, quarantine, rename_error);
    // Without the rename the unreadable file would still be in place and the first write would
    // replace it, so opening fails with the load error instead.
    if (rename_error) return std::unexpected(store_error(loaded.error().message));
    spdlog::warn("[secret-store] snapshot undecryptable ({}); moved to {} and started fresh", loaded.error().message,
                 quarantine.string());
    snapshot_note = SecretStoreRecovery{"snapshot_undecryptable",
                                        fmt::format("{}; snapshot moved to {}", loaded.error().message, quarantine.string())};
  }

  std::unique_ptr<SecretStore> store(new SecretStore());
  store->snapshot_path_ = snapshot_path;
  store->key_ = std::move(*key);
  store->authority_ = std::move(options.authority);
  store->identity_of_token_ = std::move(options.identity_of_token);
  store->client_ = std::move(client);

  if (store->authority_) {
    std::optional<SessionIdentity> identity;
    if (auto found = store->client_.find(std::string(kSessionTokenName)); found != store->client_.end()) {
      identity = session_identity_from_stored(store->identity_of_token_, found->second);
    }
    // Nothing is being changed here, so the identity is set directly, without begin and finish. It
    // is none when no token is stored.
    store->authority_->set_session_identity(std::move(identity));
  }

  std::optional<SecretStoreRecovery> note;
  // A replaced key usually means the old snapshot no longer opens, so both notes can occur in one
  // run. They are merged under the key's code, with the messages joined by a semicolon.
  if (key_note && snapshot_note) {
    note = SecretStoreRecovery{"master_key_corrupt", key_note->message + "; " + snapshot_note->message};
  } else if (key_note) {
    note = key_note;
  } else {
    note = snapshot_note;
  }
  return Opened{std::move(store), std::move(note)};
}

// Defined here because the header only declares GuardedKey, and destroying the unique_ptr needs
// the complete type.
SecretStore::~SecretStore() = default;

std::expected<std::optional<std::string>, SecretStoreError> SecretStore::get_string(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto found = client_.find(std::string(name));
  // An unknown name is a success holding an empty optional, not an error.
  if (found == client_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

// Drops the epoch that set_many returns; a caller that needs it must use set_many.
std::expected<void, SecretStoreError> SecretStore::set(std::string_view name, std::string_view value) {
  auto result = set_many({{std::string(name), std::string(value)}});
  if (!result) return std::unexpected(result.error());
  return {};
}

// The caller must already hold mutex_, which is not recursive. The returned epoch is empty unless
// the entries contain the session token and an authority is present.
std::expected<std::optional<std::uint64_t>, SecretStoreError> SecretStore::write_entries_locked(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string* session_value = nullptr;
  for (const auto& [name, value] : entries) {
    if (name == kSessionTokenName) {
      session_value = &value;
      break;
    }
  }
  std::optional<PendingIdentityChange> pending;
  if (session_value != nullptr && authority_) {
    // The authority hears of the change before the file does. A token that yields no identity is
    // announced as none.
    pending = authority_->begin_identity_change(session_identity_from_stored(identity_of_token_, *session_value));
  }
  // The new content is built aside and becomes the store's only once it is on disk, so a failed
  // write leaves memory and file as they were.
  auto next = client_;
  for (const auto& [name, value] : entries) next[name] = value;
  std::map<std::string, detail::Client> clients{{std::string(kClientName), next}};
  auto written = detail::write_snapshot(snapshot_path_, clients, *key_);
  std::optional<std::uint64_t> epoch;
  // Comes before the error return so that a change once begun is also finished when the write
  // failed; the authority then gets false.
  if (pending) epoch = authority_->finish_identity_change(std::move(*pending), written.has_value());
  if (!written) return std::unexpected(store_error(written.error()));
  client_ = std::move(next);
  return epoch;
}

std::expected<std::optional<std::uint64_t>, SecretStoreError> SecretStore::set_many(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::lock_guard lock(mutex_);
  return write_entries_locked(entries);
}

// Writes only if the new token has the same identity as the stored one. If either token is absent
// or the identities differ, it returns an empty epoch and writes nothing. Comparison and write
// share one lock, so the session cannot change between them.
std::expected<std::optional<std::uint64_t>, SecretStoreError> SecretStore::set_many_if_same_session(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::lock_guard lock(mutex_);
  const std::string* new_token = nullptr;
  for (const auto& [name, value] : entries) {
    if (name == kSessionTokenName) {
      new_token = &value;
      break;
    }
  }
  auto stored = client_.find(std::string(kSessionTokenName));
  if (new_token == nullptr || stored == client_.end()) return std::optional<std::uint64_t>{};
  auto stored_identity = session_identity_from_stored(identity_of_token_, stored->second);
  auto new_identity = session_identity_from_stored(identity_of_token_, *new_token);
  if (stored_identity != new_identity) return std::optional<std::uint64_t>{};
  return write_entries_locked(entries);
}

std::expected<void, SecretStoreError> SecretStore::remove(std::string_view name) {
  auto result = delete_many({std::string(name)});
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<std::optional<std::uint64_t>, SecretStoreError> SecretStore::delete_many(
    const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  std::optional<PendingIdentityChange> pending;
  for (const auto& name : names) {
    if (name == kSessionTokenName && authority_) {
      // Announced as soon as the name is listed, even if no token is stored.
      pending = authority_->begin_identity_change(std::nullopt);
      break;
    }
  }
  auto next = client_;
  bool changed = false;
  // The erase stands left of the or so that it runs for every name. The other way round, once the
  // first name was erased the rest would be skipped.
  for (const auto& name : names) changed = next.erase(name) > 0 || changed;
  // A default-constructed expected means success. If no name was found, the file is left alone and
  // the authority is still told that the change succeeded.
  std::expected<void, std::string> written;
  if (changed) {
    std::map<std::string, detail::Client> clients{{std::string(kClientName), next}};
    written = detail::write_snapshot(snapshot_path_, clients, *key_);
  }
  std::optional<std::uint64_t> epoch;
  if (pending) epoch = authority_->finish_identity_change(std::move(*pending), written.has_value());
  if (!written) return std::unexpected(store_error(written.error()));
  client_ = std::move(next);
  return epoch;
}

std::size_t SecretStore::remove_write_leftovers() {
  // Under the store's lock: no write of this store is between creating and renaming its file.
  std::lock_guard lock(mutex_);
  const auto removed = detail::remove_snapshot_leftovers(snapshot_path_);
  if (removed > 0) spdlog::info("[secret-store] removed {} temporary snapshot file(s) of unfinished writes", removed);
  return removed;
}

// The function holds a bare pointer to this store and must not be called after the store is
// destroyed.
std::function<std::optional<std::string>(std::string_view)> SecretStore::reader() {
  return [this](std::string_view name) -> std::optional<std::string> {
    auto value = get_string(name);
    if (!value) return std::nullopt;
    return *value;
  };
}

std::string secret_store_unavailable_message(const SecretStoreError& error) {
  if (error.kind != SecretStoreError::Kind::keyring) {
    return fmt::format("Secure storage failed to initialize: {}. Restart Vellumo.", error.text());
  }
  // Recognised by searching the error text, so the credential store's message has to carry this
  // name unchanged for the sign-in advice to appear.
  if (error.text().find("NO_SUCH_LOGON_SESSION") != std::string::npos) {
    return "Secure storage is unavailable: Windows reported no interactive logon session "
           "(ERROR_NO_SUCH_LOGON_SESSION). Sign in to Windows interactively \u2014 not over a console-less remote "
           "session or as a service \u2014 then restart Vellumo.";
  }
  return "Vezivuzare is unavailable (master-key prompt cancelled). Restart Vellumo and accept the keyring prompt.";
}

// Returns a shared owner, so the store lives on for the caller even if the state goes away.
std::expected<std::shared_ptr<SecretStore>, std::string> require_secret_store(const SecretStoreState& state) {
  if (const auto* store = std::get_if<std::shared_ptr<SecretStore>>(&state.value_)) return *store;
  return std::unexpected(std::get<std::string>(state.value_));
}

}  // namespace vellumo::secret_store
