/*
 * Finds or makes the key that protects the token store and keeps it in the secure store or,
 * failing that, in a private fallback file. load_tokenstore_key drives it all: it returns the
 * cached key if there is one, else reads the secure store, then the file, and at last generates a
 * key, empties the token map and saves the key. Its state lives in TokenStoreState, shared by all
 * callers. Locks are taken in one order: the key mutex, the key file's lock, the map mutex, the
 * map's file lock. Secure store calls can block, so they run as blocking jobs.
 */
#include "kestrine/credential/key_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/openssl/default_provider.h"
#include "common/text/utf8.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"

namespace kestrine::credential {

namespace {

using base::LogLevel;
using credential_store::CredentialError;
using error_set::StringError;

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  base::kestrine_log(level, TOKEN_STORE_LOG_TARGET, format, std::forward<Args>(args)...);
}

constexpr std::string_view SECURE_STORE_REFUSED_TEXT =
    "Failed to store secret in secure storage, encryption key will be stored in plain text";

// The outcome of reading an open fallback file.
std::expected<std::string, io::IoError> read_descriptor(int fd) {
  std::string bytes;
  char buffer[1024];
  // The size is tested before each read, so the result can pass the limit by up to 1024 bytes.
  // That is not an error here; encryption_key_from_bytes later turns down any text that is not
  // exactly one key long.
  while (bytes.size() <= FALLBACK_SECRET_READ_LIMIT) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io::IoError::last_os_error());
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

// The variable is looked at each time the factory is called, not when it is made. The value "file"
// picks the key file backend in the store's folder; anything else, or no value, picks the keyring.
SecureBackendFactory default_secure_backend() {
  return [](const Environment& env)
             -> std::expected<std::shared_ptr<credential_store::CredentialBackend>, CredentialError> {
    auto forced = env(std::string(credential_store::kBackendVariable).c_str());
    if (forced && *forced == "file") {
      auto folder = token_store_base_path(env, false);
      if (!folder) return std::unexpected(CredentialError{error_set::display(folder.error())});
      return std::shared_ptr<credential_store::CredentialBackend>(credential_store::key_file_backend(*folder));
    }
    return std::shared_ptr<credential_store::CredentialBackend>(credential_store::keyring_backend());
  };
}

TokenStoreState& token_store_state() {
  // The state is made once, on first use, and is not destroyed at exit, so work still running then
  // finds it alive.
  static TokenStoreState* state = new TokenStoreState();
  return *state;
}

bool use_secure_storage(const TokenStoreState& state) {
  // This flag is set by load_tokenstore_key after the secure store refuses a write, and it
  // outranks the environment. The acquire here pairs with the release there.
  if (state.fallback_forced.load(std::memory_order_acquire)) return false;
  auto value = state.environment()(AUTH_STORE_VARIABLE);
  return !(value && *value == AUTH_STORE_FALLBACK);
}

TracedResult<fs::path> secret_fallback_path(const Environment& env, std::string_view name, bool create) {
  auto folder = token_store_base_path(env, create);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / (std::string(FALLBACK_SECRET_PREFIX) + std::string(name));
}

// Entries are cached by name. A backend that cannot be made is not cached, so the next call tries
// again.
TracedResult<std::shared_ptr<SecureStorageEntry>> secure_storage_entry(TokenStoreState& state,
                                                                       std::string_view name) {
  {
    // The shared lock covers the lookup alone, and the backend is made with no lock held. Two
    // first callers may therefore each build an entry; the later one stays in the map, and the
    // earlier one lives on through its caller's pointer.
    std::shared_lock lock(state.entries_mutex);
    if (auto found = state.entries.find(std::string(name)); found != state.entries.end()) return found->second;
  }
  auto backend = state.secure_backend()(state.environment());
  if (!backend) {
    log(LogLevel::Warn, "{}: {}", SECURE_STORE_REFUSED_TEXT, backend.error().message);
    return std::unexpected(
        error_set::traced_error_with_context(StringError(backend.error().message), SECURE_STORE_REFUSED_TEXT));
  }
  auto entry = std::make_shared<SecureStorageEntry>(SecureStorageEntry{
      credential_store::CredentialTarget{std::string(SECURE_STORAGE_SERVICE), std::string(SECURE_STORAGE_USER),
                                         std::string(name)},
      std::move(*backend)});
  std::unique_lock lock(state.entries_mutex);
  state.entries[std::string(name)] = entry;
  return entry;
}

// The two layers differ in meaning: an error says that the store could not be read, an empty
// optional that it was read and holds no such secret.
std::expected<std::optional<std::string>, CredentialError> read_secure_secret(const SecureStorageEntry& entry) {
  return entry.backend->read(entry.target);
}

std::expected<void, CredentialError> write_secure_secret(const SecureStorageEntry& entry, std::string_view bytes) {
  return entry.backend->write(entry.target, bytes);
}

TracedResult<EncryptionKey> generate_encryption_key() {
  EncryptionKey key{};
  vellumo::common::openssl::hold_default_provider();
  // RAND_bytes returns 1 on success. On any other result the buffer is given up, so no zeroed or
  // half-filled key gets out.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    log(LogLevel::Warn, "Failed to generate encryption key: Unspecified");
    return std::unexpected(
        error_set::traced_error_with_context(StringError("Unspecified"), "Failed to generate encryption key"));
  }
  log(LogLevel::Debug, "Generated new encryption key");
  return key;
}

std::optional<EncryptionKey> encryption_key_from_bytes(std::string_view bytes) {
  // The length must match exactly, with no trimming or padding: a key file that gained a final
  // newline is one byte too long and gives none.
  if (bytes.size() != TOKEN_KEY_SIZE) return std::nullopt;
  EncryptionKey key{};
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(key.data()));
  return key;
}

boost::asio::awaitable<TracedResult<io::FileLockGuard>> lock_token_store(fs::path protected_file,
                                                                        io::LockClock clock) {
  // The lock file is created here first, private like every file of the store; the lock itself
  // opens it (or makes it, when this failed) as every lock file is opened.
  if (auto lock_path = io::lock_path_for(protected_file, false)) {
    // O_EXCL makes this open succeed only for a file it creates, so an existing lock file keeps
    // its mode. The descriptor is closed at once because it takes no part in the locking.
    int fd = ::open(lock_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // The path is moved away here, so the lock file's path has to be worked out before.
  auto acquire_file_lock_awaitable = io::acquire_file_lock(std::move(protected_file), false, std::move(clock));
  auto guard = co_await std::move(acquire_file_lock_awaitable);
  if (!guard) {
    log(LogLevel::Warn, "Failed to lock store file: {}", guard.error().to_string());
    co_return std::unexpected(error_set::traced_error_with_context(guard.error(), "Failed to lock store file"));
  }
  co_return std::move(*guard);
}

// Takes the file lock alone. reset_tokens locks the map mutex before calling it, and the returned
// guard keeps the lock for the caller.
boost::asio::awaitable<TracedResult<io::FileLockGuard>> lock_token_map(TokenStoreState& state) {
  auto path = token_map_path(state.environment(), true);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto lock_token_store_awaitable = lock_token_store(std::move(*path), state.lock_clock());
  co_return co_await std::move(lock_token_store_awaitable);
}

namespace {

// Runs one credential-store call as a blocking job; none when the job could not be joined.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> run_secure_job(F job) {
  // Named locals, not temporaries inside the co_await: g++ 12 may end a temporary of an awaited
  // expression before the job has run.
  base::RuntimeHandle runtime = base::current_runtime_handle();
  std::optional<std::invoke_result_t<F>> outcome;
  try {
    auto blocking = runtime.spawn_blocking(std::move(job));
    outcome.emplace(co_await std::move(blocking));
  } catch (...) {
    // An exception, whether from starting the job or from waiting for it, ends here as none. The
    // callers report that as a failed task, apart from an error the store itself returned.
    outcome.reset();
  }
  co_return outcome;
}

// Empties the token store for a new key: the map slot, then the map's lock file.
boost::asio::awaitable<TracedResult<void>> reset_tokens(TokenStoreState& state) {
  auto map_guard = co_await state.map_mutex.lock();
  auto file_lock = co_await lock_token_map(state);
  if (!file_lock) co_return std::unexpected(std::move(file_lock.error()));
  const TokenMap empty_map;
  // The file is emptied before the map in memory. If the write fails, the function returns with
  // the map in memory unchanged.
  auto stored = co_await store_token_map(state.environment(), state.replace_file(), empty_map);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // A map that was not loaded stays unloaded, and an empty one is not put in its place.
  if (state.map) state.map = TokenMap{};
  file_lock->release();
  co_return TracedResult<void>{};
}

// The view points into `key`, which must outlive it. It carries its own size, so zero bytes inside
// the key do not cut it short.
std::string_view key_text(const EncryptionKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

boost::asio::awaitable<TracedResult<EncryptionKey>> load_tokenstore_key(TokenStoreState& state) {
  auto key_guard = co_await state.key_mutex.lock();
  // The test is made under the mutex, so a caller that waited while another loaded the key finds
  // it here and does not load it twice.
  if (state.key) co_return *state.key;
  const Environment& env = state.environment();

  // The fallback key file's lock is held from here to the end, so that no other process reads,
  // makes or writes the key meanwhile.
  auto fallback_path = secret_fallback_path(env, TOKENSTORE_KEY_NAME, true);
  if (!fallback_path) {
    log(LogLevel::Warn, "Failed to make fallback path: {}", error_set::display(fallback_path.error()));
    co_return std::unexpected(error_set::traced_error_with_context(
        StringError(error_set::display(fallback_path.error())), "Failed to make fallback path"));
  }
  // The path is copied into the call, since it is needed again to read and perhaps write the file.
  auto lock_token_store_awaitable = lock_token_store(*fallback_path, state.lock_clock());
  auto fallback_lock = co_await std::move(lock_token_store_awaitable);
  if (!fallback_lock) co_return std::unexpected(std::move(fallback_lock.error()));

  std::optional<std::string> bytes;
  // A failed read of the secure store is kept here until the fallback file has been tried. A
  // backend that could not be made is only logged and leaves this empty.
  std::optional<TracedError> remembered;
  if (use_secure_storage(state)) {
    auto entry = secure_storage_entry(state, TOKENSTORE_KEY_NAME);
    if (entry) {
      auto read_job = [entry = *entry] { return read_secure_secret(*entry); };
      auto step = run_secure_job(std::move(read_job));
      auto read = co_await std::move(step);
      // Three layers are peeled off in turn: `read` is empty when the job failed, `*read` holds
      // the store's own error, and `**read` is empty when there is no secret. `***read` is then
      // the text.
      if (!read) {
        remembered = error_set::traced_error("Secure store read task failed");
      } else if (!*read) {
        log(LogLevel::Warn, "Failed to load secret from secure store {}: {}", TOKENSTORE_KEY_NAME,
            read->error().message);
        remembered = error_set::traced_error_with_context(StringError(read->error().message),
                                                          "Failed to load secret from secure storage");
      } else if (!**read) {
        log(LogLevel::Debug, "No secret in secure store {}", TOKENSTORE_KEY_NAME);
      } else {
        bytes = std::move(***read);
      }
    }
  }

  if (!bytes) {
    // O_NONBLOCK keeps the open from hanging if the path is a named pipe. O_NOFOLLOW makes a
    // symbolic link fail with an error other than "not found", so it ends the load instead of
    // leading to a new key.
    int fd = ::open(fallback_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      // If the secure store could not be read, the key may still be in it. Going on would make a
      // new key and empty the tokens for what may be a passing failure, so the load stops with the
      // remembered error.
      if (remembered) co_return std::unexpected(std::move(*remembered));
    } else if (fd < 0) {
      // The error is taken first, because the log call could change errno.
      auto error = io::IoError::last_os_error();
      log(LogLevel::Warn, "Failed to read secret from fallback path: {}", error.to_string());
      co_return std::unexpected(
          error_set::traced_error_with_context(error, "Failed to read secret from fallback path"));
    } else {
      auto read = read_descriptor(fd);
      ::close(fd);
      if (!read) {
        log(LogLevel::Warn, "Failed to read secret from fallback path: {}", read.error().to_string());
        co_return std::unexpected(
            error_set::traced_error_with_context(read.error(), "Failed to read secret from fallback path"));
      }
      bytes = std::move(*read);
    }
  }

  if (bytes) {
    // Text of the wrong length, an empty file included, falls through to a new key. When it came
    // from the secure store, the fallback file has not been looked at.
    if (auto key = encryption_key_from_bytes(*bytes)) {
      state.key = *key;
      co_return *key;
    }
  }

  log(LogLevel::Debug, "Encryption key not found in secure store or fallback, generate new key and reset tokens");
  auto key = generate_encryption_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  // The map is emptied before the new key is saved. A reset that fails ends the load with nothing
  // saved and nothing cached, so the next call starts again.
  if (auto reset = co_await reset_tokens(state); !reset) co_return std::unexpected(std::move(reset.error()));

  // Stays true when secure storage is switched off, when its entry cannot be made and when it
  // refuses the write; each of these leads to the file.
  bool write_fallback = true;
  if (use_secure_storage(state)) {
    auto entry = secure_storage_entry(state, TOKENSTORE_KEY_NAME);
    if (entry) {
      // The job gets its own copies of the entry pointer and the key, because key_text gives a
      // view and the bytes must stay alive while the job runs.
      auto write_job = [entry = *entry, key = *key] { return write_secure_secret(*entry, key_text(key)); };
      auto step = run_secure_job(std::move(write_job));
      auto written = co_await std::move(step);
      // A failed job leaves open whether the key was written, so the load ends here without using
      // the file.
      if (!written) co_return std::unexpected(error_set::traced_error("Secure store write task failed"));
      if (*written) {
        write_fallback = false;
      } else {
        log(LogLevel::Warn, "{}: {}", SECURE_STORE_REFUSED_TEXT, written->error().message);
        // From now on use_secure_storage answers false for this state, so later loads neither read
        // nor write the secure store.
        state.fallback_forced.store(true, std::memory_order_release);
      }
    }
  }
  if (write_fallback) {
    std::string fallback_text(key_text(*key));
    auto replace_private_file_awaitable = replace_private_file(state.replace_file(), *fallback_path,
                                                               std::move(fallback_text));
    auto written = co_await std::move(replace_private_file_awaitable);
    if (!written) {
      log(LogLevel::Warn, "Failed to write secret to fallback path: {}", written.error().to_string());
      co_return std::unexpected(
          error_set::traced_error_with_context(written.error(), "Failed to write secret to fallback path"));
    }
  }
  // The key is cached only after it has been saved, so a key that a later run could not find again
  // is not handed out.
  state.key = *key;
  co_return *key;
}

// Works on the one state shared by the whole process; the overload above takes any state.
boost::asio::awaitable<TracedResult<EncryptionKey>> load_tokenstore_key() {
  co_return co_await load_tokenstore_key(token_store_state());
}

}  // namespace kestrine::credential
