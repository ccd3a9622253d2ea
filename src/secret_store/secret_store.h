// The encrypted secret store: the application's named secrets (session and refresh tokens, the
// chosen Blender path, plug-in secrets) in one sealed snapshot file "secrets.vezivuzare" in the
// data folder, under a 32-byte master key kept in the per-user credential store. Opening repairs
// what it can (a master key of the wrong size, a snapshot that cannot be decrypted) and returns
// each repair as a recovery note. Every write or deletion of "session_token" is announced to the
// relay-key authority, which revokes the keys of a session that ends or changes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock/clock.h"
#include "platform/credential_store/credential_store.h"

namespace vellumo::secret_store {

namespace detail {
class GuardedKey;
}

inline constexpr std::string_view kSnapshotFileName = "secrets.vezivuzare";
inline constexpr std::string_view kMarkerFileName = "secrets.vezivuzare.keystore";
inline constexpr std::string_view kClientName = "vellumo";
inline constexpr std::string_view kCredentialService = "vellumo";
inline constexpr std::string_view kCredentialUser = "vezivuzare-master-key";
inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::uint8_t kSnapshotWorkFactor = 7;
inline constexpr std::string_view kSessionTokenName = "session_token";
inline constexpr std::string_view kRefreshTokenName = "refresh_token";

struct SecretStoreError {
  enum class Kind { keyring, store, io };
  Kind kind = Kind::store;
  std::string message;
  // "keyring error: {}", "vezivuzare error: {}" or "io error: {}".
  std::string text() const;
};

struct SecretStoreRecovery {
  std::string code;
  std::string message;
};

// The session identity the store hands to the relay-key authority.
struct SessionIdentity {
  std::string sub;
  std::string session_id;
  bool operator==(const SessionIdentity&) const = default;
};

struct PendingIdentityChange {
  std::optional<SessionIdentity> identity;
  std::uint64_t epoch = 0;
};

// The relay-key authority as the store sees it. Called with the store's lock held; the
// authority takes its own lock briefly and never calls back into the store.
class SessionAuthority {
 public:
  virtual ~SessionAuthority() = default;
  virtual void set_session_identity(std::optional<SessionIdentity> identity) = 0;
  virtual PendingIdentityChange begin_identity_change(std::optional<SessionIdentity> identity) = 0;
  // Returns the new identity epoch when `succeeded`.
  virtual std::optional<std::uint64_t> finish_identity_change(PendingIdentityChange pending, bool succeeded) = 0;
};

// The identity of a session token (trimmed text); none when it has none.
using SessionIdentityOfToken = std::function<std::optional<SessionIdentity>(std::string_view token)>;

struct SecretStoreOptions {
  // Where the credential store's key file lives (the configuration folder).
  std::filesystem::path key_folder;
  // Overrides the default credential store (tests, or a caller that built its own).
  std::unique_ptr<platform::credential_store::CredentialStore> credentials;
  // The relay-key authority; none: identity changes are not announced.
  std::shared_ptr<SessionAuthority> authority;
  SessionIdentityOfToken identity_of_token;
  const common::Clock* clock = &common::system_clock();
};

// Stored bytes → identity: none when not UTF-8; else trimmed and passed to `identity_of_token`.
std::optional<SessionIdentity> session_identity_from_stored(const SessionIdentityOfToken& identity_of_token,
                                                            std::string_view stored);

class SecretStore {
 public:
  using Opened = std::pair<std::unique_ptr<SecretStore>, std::optional<SecretStoreRecovery>>;
  static std::expected<Opened, SecretStoreError> open(const std::filesystem::path& data_folder,
                                                      SecretStoreOptions options);
  ~SecretStore();

  std::expected<std::optional<std::string>, SecretStoreError> get_string(std::string_view name);
  std::expected<void, SecretStoreError> set(std::string_view name, std::string_view value);
  std::expected<std::optional<std::uint64_t>, SecretStoreError> set_many(
      const std::vector<std::pair<std::string, std::string>>& entries);
  std::expected<std::optional<std::uint64_t>, SecretStoreError> set_many_if_same_session(
      const std::vector<std::pair<std::string, std::string>>& entries);
  std::expected<void, SecretStoreError> remove(std::string_view name);  // "delete"
  std::expected<std::optional<std::uint64_t>, SecretStoreError> delete_many(const std::vector<std::string>& names);
  // Removes the temporary files of snapshot writes that a killed process left (each holds an
  // older snapshot the current key opens); opening does it too. Returns how many were removed.
  std::size_t remove_write_leftovers();
  // A read function over the store; every failure reads as none.
  std::function<std::optional<std::string>(std::string_view)> reader();

  const std::filesystem::path& snapshot_path() const { return snapshot_path_; }

 private:
  SecretStore() = default;
  std::expected<std::optional<std::uint64_t>, SecretStoreError> write_entries_locked(
      const std::vector<std::pair<std::string, std::string>>& entries);

  std::filesystem::path snapshot_path_;
  std::unique_ptr<detail::GuardedKey> key_;
  std::shared_ptr<SessionAuthority> authority_;
  SessionIdentityOfToken identity_of_token_;
  std::mutex mutex_;  // the store's lock; held for whole operations including the snapshot write
  std::map<std::string, std::string> client_;
};

// The user message for a failed open.
std::string secret_store_unavailable_message(const SecretStoreError& error);

// The managed state: the opened store, or the message that explains why it is unavailable.
class SecretStoreState {
 public:
  explicit SecretStoreState(std::unique_ptr<SecretStore> store) : value_(std::shared_ptr<SecretStore>(std::move(store))) {}
  explicit SecretStoreState(std::shared_ptr<SecretStore> store) : value_(std::move(store)) {}
  explicit SecretStoreState(std::string failure) : value_(std::move(failure)) {}
  bool ready() const { return std::holds_alternative<std::shared_ptr<SecretStore>>(value_); }

 private:
  friend std::expected<std::shared_ptr<SecretStore>, std::string> require_secret_store(const SecretStoreState& state);
  std::variant<std::shared_ptr<SecretStore>, std::string> value_;
};

std::expected<std::shared_ptr<SecretStore>, std::string> require_secret_store(const SecretStoreState& state);

}  // namespace vellumo::secret_store
