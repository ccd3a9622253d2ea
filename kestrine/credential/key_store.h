// The token store's encryption key and its lock files. The key (32 bytes) lives in the user's
// credential store (service "org.kestrine", user "identity", secret `tokenstore_encryption_key`)
// or, when that is not wanted or refuses it, in the fallback file "sec-tokenstore_encryption_key"
// beside `tokenstore.toml`. `load_tokenstore_key` reads it once per process and makes a new one
// (emptying the token store, whose tokens the new key cannot open) when neither place holds a
// usable key.
//
// Everything the loader keeps between calls (the key slot, the token-map slot, the cache of
// credential-store entries, the "fallback forced" flag and the environment it reads) is one
// TokenStoreState; the process has one, tests make their own.
//
// Lock order: the key slot, the fallback key file's lock file, the token-map slot, the lock file
// of `tokenstore.toml`. On a key-slot miss the fallback key file's lock is held across the whole
// load-or-create, so two processes never both make a key. Nobody who holds the token-map slot
// or the map's lock file waits for the key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "common/async/semaphore.h"
#include "kestrine/credential/token_store.h"
#include "kestrine/io/file_lock.h"
#include "platform/credential_store/credential_store.h"

namespace kestrine::credential {

namespace credential_store = vellumo::platform::credential_store;

inline constexpr std::string_view TOKENSTORE_KEY_NAME = "tokenstore_encryption_key";
inline constexpr std::string_view SECURE_STORAGE_SERVICE = "org.kestrine";
inline constexpr std::string_view SECURE_STORAGE_USER = "identity";
inline constexpr const char* AUTH_STORE_VARIABLE = "KESTRINE_AUTH_STORE";
inline constexpr std::string_view AUTH_STORE_FALLBACK = "fallback";
inline constexpr std::string_view FALLBACK_SECRET_PREFIX = "sec-";
// A fallback secret file longer than this is not read further (it is no key either way).
inline constexpr std::size_t FALLBACK_SECRET_READ_LIMIT = 4096;

using EncryptionKey = std::array<std::uint8_t, TOKEN_KEY_SIZE>;

// One credential-store entry: where a secret lives and the back end that holds it.
struct SecureStorageEntry {
  credential_store::CredentialTarget target;
  std::shared_ptr<credential_store::CredentialBackend> backend;
};

// Makes the back end for credential-store entries (the seam tests fake).
using SecureBackendFactory = std::function<
    std::expected<std::shared_ptr<credential_store::CredentialBackend>, credential_store::CredentialError>(
        const Environment& env)>;
// The key file in the token store's folder when VELLUMO_CREDENTIAL_BACKEND is "file", else the
// keyring (each of its calls limited to 5 s).
SecureBackendFactory default_secure_backend();

struct TokenStoreOptions {
  Environment environment = process_environment();
  SecureBackendFactory secure_backend = default_secure_backend();
  FileReplacer replace_file = driver_file_replacer();
  io::LockClock lock_clock = {};
};

class TokenStoreState {
 public:
  explicit TokenStoreState(TokenStoreOptions options = {}) : options_(std::move(options)) {}
  TokenStoreState(const TokenStoreState&) = delete;
  TokenStoreState& operator=(const TokenStoreState&) = delete;

  const Environment& environment() const { return options_.environment; }
  const FileReplacer& replace_file() const { return options_.replace_file; }
  const SecureBackendFactory& secure_backend() const { return options_.secure_backend; }
  const io::LockClock& lock_clock() const { return options_.lock_clock; }

  // The key slot (encryption_key_cache): filled once the key is loaded or made.
  vellumo::common::async::AsyncMutex key_mutex;
  std::optional<EncryptionKey> key;
  // The token-map slot (token_map_cache).
  vellumo::common::async::AsyncMutex map_mutex;
  std::optional<TokenMap> map;
  // The credential-store entries by secret name.
  std::shared_mutex entries_mutex;
  std::unordered_map<std::string, std::shared_ptr<SecureStorageEntry>> entries;
  // Set when the credential store refused the key: the fallback file is used from then on, as if
  // KESTRINE_AUTH_STORE were "fallback" (the process environment is never written).
  std::atomic<bool> fallback_forced{false};

 private:
  TokenStoreOptions options_;
};

// The process's state, made on first use with the process environment.
TokenStoreState& token_store_state();

// False when the fallback is forced or KESTRINE_AUTH_STORE is exactly "fallback".
bool use_secure_storage(const TokenStoreState& state);
// The token store's folder joined with "sec-" and the name.
TracedResult<fs::path> secret_fallback_path(const Environment& env, std::string_view name, bool create);
TracedResult<std::shared_ptr<SecureStorageEntry>> secure_storage_entry(TokenStoreState& state,
                                                                       std::string_view name);
// Blocking: run them as blocking jobs.
std::expected<std::optional<std::string>, credential_store::CredentialError> read_secure_secret(
    const SecureStorageEntry& entry);
std::expected<void, credential_store::CredentialError> write_secure_secret(const SecureStorageEntry& entry,
                                                                          std::string_view bytes);
TracedResult<EncryptionKey> generate_encryption_key();
std::optional<EncryptionKey> encryption_key_from_bytes(std::string_view bytes);

// The lock file beside `protected_file` (its canonical folder joined with its name and ".lock"),
// waited for without a deadline; failures are wrapped in "Failed to lock store file".
boost::asio::awaitable<TracedResult<io::FileLockGuard>> lock_token_store(fs::path protected_file,
                                                                        io::LockClock clock = {});
// The lock of `tokenstore.toml` (its folder is created).
boost::asio::awaitable<TracedResult<io::FileLockGuard>> lock_token_map(TokenStoreState& state);

// The key: from the slot, the credential store, the fallback file, or new (tokens reset).
boost::asio::awaitable<TracedResult<EncryptionKey>> load_tokenstore_key(TokenStoreState& state);
boost::asio::awaitable<TracedResult<EncryptionKey>> load_tokenstore_key();

}  // namespace kestrine::credential
