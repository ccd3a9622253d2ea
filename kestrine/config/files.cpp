/*
 * Configuration records travel between TOML files and memory in coroutines that await the I/O
 * driver, apart from one reader that uses plain system calls. Loads end in the same UTF-8 check
 * and parse, and saves go through one temporary-file-and-rename routine. That routine takes no
 * lock, so an update of a global record has to load it with the "for update" function, keep the
 * returned lock, and release it only after the save has finished.
 */
#include "kestrine/config/files.h"

#include "common/text/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/io/driver/driver.h"

namespace kestrine::config {

namespace fs = std::filesystem;

namespace {

ConfigError message(std::string text, std::source_location site = std::source_location::current()) {
  return error_set::traced_error_owned(std::move(text), site);
}

// Awaits the task and adds the context to its result. The context is held as a bare pointer until
// the task ends, so pass text that lives that long, such as a string literal.
template <typename T>
ConfigTask<T> contextual(ConfigTask<T> task, const char* context) {
  auto r = co_await std::move(task);
  co_return error_set::with_context<ConfigError>(std::move(r), context);
}

}  // namespace

// The suffix is appended rather than replacing the extension: "config.toml" gives
// "config.toml.tmp". The result stays in the same folder, so the later rename does not cross
// folders.
fs::path temp_path_for(const fs::path& path) {
  fs::path out = path;
  out += ".tmp";
  return out;
}

std::string recovery_hint(const fs::path& path) {
  fs::path tmp = temp_path_for(path);
  struct stat st;
  // This call can change errno, so an error that depends on errno must be captured before asking
  // for the hint.
  if (::stat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return ", an interrupted save left " + tmp.string() + " which may hold a recoverable copy";
  }
  return "";
}

ConfigError config_path_error(const fs::path& path, const io::IoError& error) {
  return message("failed to read config " + path.string() + ": " + error.to_string() + recovery_hint(path));
}

// Invalid UTF-8 is refused before the TOML reader sees the bytes. Both failures carry the recovery
// hint, because a leftover temporary file may help when the file itself is damaged.
template <typename T>
ConfigResult<T> parse_config_bytes(std::string_view bytes, const fs::path& path) {
  if (!vellumo::common::text::is_valid_utf8(bytes)) {
    return std::unexpected(message("config " + path.string() + " is not valid UTF-8" + recovery_hint(path)));
  }
  auto record = TomlCodec<T>::read(bytes);
  if (!record) {
    return std::unexpected(
        message("failed to parse config " + path.string() + ": " + record.error() + recovery_hint(path)));
  }
  return std::move(*record);
}

// The path is taken by value, so the coroutine keeps its own copy while suspended.
template <typename T>
ConfigTask<T> load_config_file(fs::path path) {
  auto op = io::read_file(path);
  auto bytes = co_await std::move(op);
  if (!bytes) {
    // Only absence becomes the empty record. A file that exists but cannot be read or parsed stays
    // an error, so a caller does not mistake it for unset settings and save over it.
    if (io::is_absent(bytes.error())) co_return T{};
    co_return std::unexpected(config_path_error(path, bytes.error()));
  }
  co_return parse_config_bytes<T>(bytes->text(), path);
}

template <typename T>
ConfigTask<void> write_config(fs::path path, T record) {
  // Formatting comes before any file is touched: a record that cannot be written as TOML leaves
  // both the file and any earlier temporary copy as they were.
  auto text = TomlCodec<T>::write(record);
  if (!text) co_return std::unexpected(message("failed to format config " + path.string() + " as TOML: " + text.error()));
  fs::path tmp = temp_path_for(path);
  auto write = io::write_file(tmp, io::SharedBytes::copy_of(*text), true);
  auto written = co_await std::move(write);
  if (!written) {
    co_return std::unexpected(message("failed to write config " + tmp.string() + ": " + written.error().to_string() +
                                      ", " + path.string() + " is unchanged"));
  }
  // Reached only once the temporary file is written. If the rename fails, that file is left in
  // place, where the recovery hint looks for it.
  auto move = io::rename(tmp, path);
  auto renamed = co_await std::move(move);
  if (!renamed) {
    co_return std::unexpected(message("failed to rename " + tmp.string() + " onto " + path.string() + ": " +
                                      renamed.error().to_string() + ", the new configuration is in the temporary file"));
  }
  // The new file is already in place here, so an error from this step does not mean that the old
  // configuration was kept.
  auto sync = io::sync_folder_of(path);
  auto synced = co_await std::move(sync);
  if (!synced) {
    co_return std::unexpected(message("failed to sync the folder of " + path.string() + ": " +
                                      synced.error().to_string()));
  }
  co_return ConfigResult<void>{};
}

ConfigTask<io::FileLock> lock_config(fs::path path) {
  auto op = io::acquire_file_lock(path, true);
  auto lock = co_await std::move(op);
  if (!lock) {
    co_return std::unexpected(message("failed to lock config " + path.string() + ": " + lock.error().to_string()));
  }
  co_return std::move(*lock);
}

// The map is walked in key order and emplace never replaces an entry. If keys "a" and "b" both
// reduce to "r", the value of "a" is kept under "r" and that of "b" is dropped.
void rekey_default_shared_stores(GlobalConfig& config) {
  std::map<std::string, DefaultSharedStoreConfigValue> rekeyed;
  for (auto& [key, value] : config.default_shared_stores) {
    rekeyed.emplace(std::string(remote_store_key(key)), std::move(value));  // the first wins
  }
  config.default_shared_stores = std::move(rekeyed);
}

// The path is resolved when the task is awaited, and a failure there is returned without the
// "Loading global config" context.
ConfigTask<GlobalConfig> load_global_config() {
  auto path = global_config_path();
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto op = load_config_file<GlobalConfig>(*path);
  auto config = co_await std::move(op);
  if (config) rekey_default_shared_stores(*config);
  co_return error_set::with_context<ConfigError>(std::move(config), "Loading global config");
}

namespace {

// The lock is taken before the read, so no other holder of it can save between this read and the
// caller's own save. The lock travels in the pair with the record; dropping it early would let
// another update slip in and be overwritten.
template <typename T>
ConfigTask<std::pair<io::FileLock, T>> load_global_record_for_update(ConfigResult<fs::path> path) {
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto lock_op = lock_config(*path);
  auto lock = co_await std::move(lock_op);
  if (!lock) co_return error_set::with_context<ConfigError>(ConfigResult<std::pair<io::FileLock, T>>(
                           std::unexpected(std::move(lock.error()))),
                       "Loading global config");
  auto read_op = load_config_file<T>(*path);
  auto record = co_await std::move(read_op);
  if (!record) {
    // The lock is released before the error is returned.
    lock->release();
    co_return error_set::with_context<ConfigError>(
        ConfigResult<std::pair<io::FileLock, T>>(std::unexpected(std::move(record.error()))), "Loading global config");
  }
  // Chosen at compile time, because the other record type used here is not a GlobalConfig and
  // could not be passed to this function.
  if constexpr (std::is_same_v<T, GlobalConfig>) rekey_default_shared_stores(*record);
  co_return std::pair<io::FileLock, T>(std::move(*lock), std::move(*record));
}

// Expects the caller to hold the lock from the matching load, and takes none itself. The error
// context is the same for the registry as for the global configuration.
template <typename T>
ConfigTask<void> save_global_record(ConfigResult<fs::path> path, T record) {
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto op = write_config<T>(*path, std::move(record));
  auto r = co_await std::move(op);
  co_return error_set::with_context<ConfigError>(std::move(r), "saving global config");
}

}  // namespace

// Not a coroutine itself: the path is resolved, and its folder created if need be, during this
// call and before the task is awaited. The three functions after it work the same way.
ConfigTask<std::pair<io::FileLock, GlobalConfig>> load_global_config_for_update() {
  return load_global_record_for_update<GlobalConfig>(global_config_path());
}

ConfigTask<void> save_global_config(GlobalConfig config) {
  return save_global_record<GlobalConfig>(global_config_path(), std::move(config));
}

ConfigTask<std::pair<io::FileLock, SharedStoreRegistry>> load_registry_for_update() {
  return load_global_record_for_update<SharedStoreRegistry>(shared_store_registry_path());
}

ConfigTask<void> save_registry(SharedStoreRegistry registry) {
  return save_global_record<SharedStoreRegistry>(shared_store_registry_path(), std::move(registry));
}

ConfigResult<RepositoryConfig> load_repository_config(const fs::path& path) {
  // This read runs on the calling task's thread: a path cut short by a NUL
  // byte, or a FIFO or device that would block the open or the reads, is
  // refused as the driver refuses them.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(
        config_path_error(path, io::IoError::custom(io::IoErrorKind::InvalidInput, io::kNulInPathText)));
  }
  // Never through a link: a link in the file's place (to nothing, to itself, to a file elsewhere)
  // fails the open (ELOOP), and is neither read as the file nor taken for a missing one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    auto err = io::IoError::last_os_error();
    if (io::is_absent(err)) return RepositoryConfig{};
    return std::unexpected(config_path_error(path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The structure starts zeroed, so a zero mode means that fstat itself failed and errno holds
    // the reason. A folder is reported as EISDIR and anything else that is not a regular file as
    // invalid input. The error is built before the close, which could change errno.
    auto err = st.st_mode == 0        ? io::IoError::last_os_error()
               : S_ISDIR(st.st_mode) ? io::IoError::from_errno(EISDIR)
                                     : io::IoError::custom(io::IoErrorKind::InvalidInput, "not a regular file");
    ::close(fd);
    return std::unexpected(config_path_error(path, err));
  }
  std::string bytes;
  char buffer[65536];
  // A read may return less than the buffer holds, so the loop goes on until a read gives 0. An
  // interrupted read is simply repeated, and any other failure discards what was gathered.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = io::IoError::last_os_error();
      ::close(fd);
      return std::unexpected(config_path_error(path, err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_config_bytes<RepositoryConfig>(bytes, path);
}

// The path and record are moved into the inner task, which owns them until the save ends.
ConfigTask<void> save_repository_config(fs::path path, RepositoryConfig config) {
  return contextual(write_config<RepositoryConfig>(std::move(path), std::move(config)), "Failed to save config file");
}

ConfigTask<LayerConfig> load_layer_config(fs::path path) {
  return contextual(load_config_file<LayerConfig>(std::move(path)), "Failed to load configuration");
}

ConfigTask<void> save_layer_config(fs::path path, LayerConfig config) {
  return contextual(write_config<LayerConfig>(std::move(path), std::move(config)), "Failed to save configuration");
}

// The templates are defined in this source file, so other sources can link only against the types
// listed below. A new record type needs its own line here.
#define KCFG_INSTANTIATE(T)                                                              \
  template ConfigResult<T> parse_config_bytes<T>(std::string_view, const fs::path&);     \
  template ConfigTask<T> load_config_file<T>(fs::path);                                  \
  template ConfigTask<void> write_config<T>(fs::path, T);
KCFG_INSTANTIATE(RepositoryConfig)
KCFG_INSTANTIATE(LayerConfig)
KCFG_INSTANTIATE(GlobalConfig)
KCFG_INSTANTIATE(SharedStoreConfig)
KCFG_INSTANTIATE(SharedStoreRegistry)
#undef KCFG_INSTANTIATE

}  // namespace kestrine::config
