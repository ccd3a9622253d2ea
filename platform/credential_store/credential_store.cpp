/*
 * Keeps a credential in one of several back ends and finds it again: the keyring, reached through
 * libsecret, or key files in a private folder. `CredentialStore::read` tries the back end named in
 * the marker file first, then the others in order, and remembers in `holder_` which one answered.
 * `write` begins with that holder, falls back to the others and records in the marker which one
 * took the secret. The key file back end checks type, owner and mode through open descriptors
 * before it uses a file's bytes, while keyring calls run on a worker thread with a time limit.
 */
#include "platform/credential_store/credential_store.h"
#include "common/unique_fd/unique_fd.h"

#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace vellumo::platform::credential_store {

namespace {


// Writes `content` under a fresh temporary name beside `path`, flushes it and renames it over
// `path`, then flushes the folder.
std::expected<void, CredentialError> write_private_file(const std::filesystem::path& path, std::string_view content) {
  std::random_device random;
  auto temp = path;
  // The temporary file sits in the same folder so that the rename stays within one file system and
  // replaces `path` in one step. `O_EXCL` makes the open fail if the name is already taken, and
  // the private mode applies from creation, before any byte is written.
  temp += fmt::format(".{:08x}{:08x}.tmp", random(), random());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(CredentialError{fmt::format("cannot create {}: {}", temp.string(), common::os_error_text(errno))});
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before `close` and `unlink`, which can change `errno`. A write that returns 0 sets
      // none, so it is reported as `EIO`.
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(CredentialError{fmt::format("cannot write {}: {}", temp.string(), common::os_error_text(error))});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(CredentialError{fmt::format("cannot flush {}: {}", temp.string(), common::os_error_text(error))});
  }
  // Comes after the flush, so a crash does not leave `path` naming a file whose content never
  // reached the disk. Until this point the old file is untouched.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(CredentialError{fmt::format("cannot replace {}: {}", path.string(), common::os_error_text(error))});
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Reads an open descriptor to its end; more than 1 MiB is refused.
std::expected<std::string, CredentialError> read_descriptor(int fd, const std::filesystem::path& path) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CredentialError{fmt::format("cannot read {}: {}", path.string(), common::os_error_text(errno))});
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so memory stays bounded even if the file grows while it is read.
    // Exactly 1048576 bytes pass; one more is refused.
    if (bytes.size() > (1u << 20)) return std::unexpected(CredentialError{fmt::format("{} is too large", path.string())});
  }
  return bytes;
}

std::expected<std::optional<std::string>, CredentialError> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return std::unexpected(CredentialError{fmt::format("cannot open {}: {}", path.string(), common::os_error_text(errno))});
  }
  auto bytes = read_descriptor(fd, path);
  ::close(fd);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>{std::move(*bytes)};
}

using Descriptor = common::UniqueFd;

// Keeps each credential in its own file in `folder_`. Reading and writing both go through
// `open_folder`, so no key file is touched before the folder has passed its check.
class KeyFileBackend final : public CredentialBackend {
 public:
  KeyFileBackend(std::filesystem::path folder, KeyFileOptions options)
      : folder_(std::move(folder)), options_(std::move(options)) {}
  std::string_view name() const override { return "file"; }

  std::expected<std::optional<std::string>, CredentialError> read(const CredentialTarget& target) override {
    auto folder = open_folder();
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::optional<std::string>{};
    auto named = path_of(target);
    if (!named) return std::unexpected(named.error());
    const auto path = *named;
    // Opened relative to the checked folder's descriptor, so the file comes from that very folder
    // even if its path has since been moved. `O_NONBLOCK` keeps a named pipe from stalling the
    // open until a writer appears; the type check then refuses it.
    Descriptor fd(::openat((*folder)->get(), path.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT) return std::optional<std::string>{};
      if (errno == ELOOP) return std::unexpected(CredentialError{fmt::format("key file {} is a link; not used", path.string())});
      return std::unexpected(CredentialError{fmt::format("cannot open {}: {}", path.string(), common::os_error_text(errno))});
    }
    // Asked of the open descriptor and not of the path, so the facts belong to the same file whose
    // bytes are read next.
    auto facts = options_.facts(fd.get(), path);
    if (!facts) return std::unexpected(CredentialError{fmt::format("cannot inspect {}: {}", path.string(), common::os_error_text(facts.error()))});
    if (auto refusal = key_file_refusal(*facts, options_.user, path)) return std::unexpected(CredentialError{*refusal});
    auto bytes = read_descriptor(fd.get(), path);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>{std::move(*bytes)};
  }

  std::expected<void, CredentialError> write(const CredentialTarget& target, std::string_view secret) override {
    std::error_code error;
    std::filesystem::path parent = folder_.parent_path();
    // Parents get the default mode, but the folder itself is made by `mkdir` so that it is private
    // from the start. An existing one is accepted here because `open_folder` checks it next.
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (!error && ::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) error = std::error_code(errno, std::generic_category());
    if (error) {
      return std::unexpected(
          CredentialError{fmt::format("cannot create {}: {}", folder_.string(), common::os_error_text(error))});
    }
    auto folder = open_folder();
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return std::unexpected(CredentialError{fmt::format("cannot create {}", folder_.string())});
    auto named = path_of(target);
    if (!named) return std::unexpected(named.error());
    return write_private_file(*named, secret);
  }

 private:
  // User `u` and service `s` give `u.s.key`; with target `t` the name is `u.s.t.key`. The parts
  // come from the caller, so the finished name is checked before it is joined to the folder.
  std::expected<std::filesystem::path, CredentialError> path_of(const CredentialTarget& target) const {
    std::string name = target.target.empty() ? fmt::format("{}.{}.key", target.user, target.service)
                                             : fmt::format("{}.{}.{}.key", target.user, target.service, target.target);
    if (!common::safe_path::is_safe_name(name)) {
      return std::unexpected(CredentialError{fmt::format("credential name \"{}\" is not a file name", name)});
    }
    return folder_ / name;
  }

  // The checked folder; null when it does not exist.
  std::expected<std::unique_ptr<Descriptor>, CredentialError> open_folder() const {
    const int opened = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    const int open_error = errno;
    auto fd = std::make_unique<Descriptor>(opened);
    if (!*fd) {
      if (open_error == ENOENT) return nullptr;
      // A link in place of the folder ends up here as well, since `O_NOFOLLOW` keeps the open from
      // following it.
      if (open_error == ENOTDIR || open_error == ELOOP) {
        return std::unexpected(CredentialError{fmt::format("key folder {} is not a folder; not used", folder_.string())});
      }
      return std::unexpected(CredentialError{fmt::format("cannot open {}: {}", folder_.string(), common::os_error_text(open_error))});
    }
    auto facts = options_.facts(fd->get(), folder_);
    if (!facts) {
      return std::unexpected(CredentialError{fmt::format("cannot inspect {}: {}", folder_.string(), common::os_error_text(facts.error()))});
    }
    // Runs before the mode is tightened, so the permissions of a folder that belongs to another
    // user are not changed.
    if (auto refusal = key_folder_refusal(*facts, options_.user, folder_)) return std::unexpected(CredentialError{*refusal});
    // Ours and writable by nobody else, but others may look in: closed, as a new folder is.
    if ((facts->mode & 077) != 0 && ::fchmod(fd->get(), 0700) != 0) {
      return std::unexpected(CredentialError{fmt::format("cannot close {} to others: {}", folder_.string(), common::os_error_text(errno))});
    }
    return fd;
  }

  std::filesystem::path folder_;
  KeyFileOptions options_;
};

const SecretSchema* keyring_schema() {
  // Static, so the returned pointer stays valid after the call. The attribute names must match the
  // keys set in `keyring_attributes`, and the null name ends the list. The schema name takes part
  // in lookups too, so items stored under another name are not found.
  static const SecretSchema schema = {
      "com.vellumo.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The item's attributes: service and user, and the target only when it is named (the
// application's items carry no target attribute).
GHashTable* keyring_attributes(const CredentialTarget& target) {
  // Built without free functions: the table borrows the string pointers, so `target` must outlive
  // it, and its last unref frees the table alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(target.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(target.user.c_str()));
  if (!target.target.empty()) {
    g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.target.c_str()));
  }
  return attributes;
}

std::string keyring_label(const CredentialTarget& target) {
  return target.target.empty() ? fmt::format("{}.{}", target.user, target.service)
                               : fmt::format("{}.{}.{}", target.user, target.service, target.target);
}

// Lets a secret with zero bytes survive libsecret's C strings. The loop variable is unsigned
// because a negative `char` would index outside `digits`; byte 0x4b gives `4b`.
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The inverse of `to_hex`, and strict: an odd length, an upper-case digit or any other character
// gives no value. `4b` becomes 4 * 16 + 11 = 75; an empty text decodes to an empty string.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = value(text[i]), low = value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// Runs `job` on a detached worker thread and waits at most `limit` for it.
template <typename T, typename Job>
std::expected<T, CredentialError> run_limited(Job job, std::chrono::milliseconds limit) {
  // Shared with the worker, which may finish after the caller has given up; its `set_value` then
  // still has a live promise to write to.
  auto promise = std::make_shared<std::promise<std::expected<T, CredentialError>>>();
  auto future = promise->get_future();
  // `job` must own all it uses, because it can outlast the caller's frame. That is why the keyring
  // lambdas capture `target` and `hex` by value.
  std::thread([promise, job = std::move(job)]() mutable { promise->set_value(job()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) {
    return std::unexpected(CredentialError{fmt::format("the keyring did not answer within {} ms", limit.count())});
  }
  return future.get();
}

// Both operations use libsecret's blocking calls, which can wait for as long as the keyring
// service does, so they go through `run_limited`.
class KeyringBackend final : public CredentialBackend {
 public:
  explicit KeyringBackend(std::chrono::milliseconds limit) : limit_(limit) {}
  std::string_view name() const override { return "keyring"; }

  std::expected<std::optional<std::string>, CredentialError> read(const CredentialTarget& target) override {
    return run_limited<std::optional<std::string>>(
        [target]() -> std::expected<std::optional<std::string>, CredentialError> {
          GError* error = nullptr;
          GHashTable* attributes = keyring_attributes(target);
          gchar* text = secret_password_lookupv_sync(keyring_schema(), attributes, nullptr, &error);
          g_hash_table_unref(attributes);
          if (error != nullptr) {
            CredentialError failure{error->message != nullptr ? error->message : "keyring lookup failed"};
            g_error_free(error);
            return std::unexpected(failure);
          }
          if (text == nullptr) return std::optional<std::string>{};
          std::string stored(text);
          secret_password_free(text);
          // Items written by this back end hold hex; text that does not decode is returned as it
          // stands.
          if (auto bytes = from_hex(stored)) return std::optional<std::string>{std::move(*bytes)};
          return std::optional<std::string>{std::move(stored)};
        },
        limit_);
  }

  std::expected<void, CredentialError> write(const CredentialTarget& target, std::string_view secret) override {
    std::string hex = to_hex(secret);
    return run_limited<void>(
        [target, hex]() -> std::expected<void, CredentialError> {
          GError* error = nullptr;
          std::string label = keyring_label(target);
          GHashTable* attributes = keyring_attributes(target);
          gboolean stored = secret_password_storev_sync(keyring_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), hex.c_str(), nullptr, &error);
          g_hash_table_unref(attributes);
          if (error != nullptr) {
            CredentialError failure{error->message != nullptr ? error->message : "keyring store failed"};
            g_error_free(error);
            return std::unexpected(failure);
          }
          if (!stored) return std::unexpected(CredentialError{"keyring store failed"});
          return {};
        },
        limit_);
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

FileFactsReader system_file_facts() {
  return [](int fd, const std::filesystem::path&) -> std::expected<FileFacts, int> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    return FileFacts{info.st_uid, info.st_mode};
  };
}

// Write bits for group or others refuse the folder, since they would let other users replace the
// files in it; read bits do not. Mode 0775 & 022 leaves 020 and is refused; 0755 leaves 0 and
// passes, after which `open_folder` narrows it to 0700.
std::optional<std::string> key_folder_refusal(const FileFacts& facts, uid_t user, const std::filesystem::path& path) {
  if (!S_ISDIR(facts.mode)) return fmt::format("key folder {} is not a folder; not used", path.string());
  if (facts.owner != user) {
    return fmt::format("key folder {} belongs to uid {}, not to uid {}; not used", path.string(), facts.owner, user);
  }
  if ((facts.mode & 022) != 0) {
    return fmt::format("key folder {} is writable by group or others (mode {:04o}); not used", path.string(),
                       facts.mode & 07777);
  }
  return std::nullopt;
}

// Stricter than the folder check and with no repair: any bit for group or others refuses the file.
// 0640 & 077 leaves 040 and is refused; 0600 passes.
std::optional<std::string> key_file_refusal(const FileFacts& facts, uid_t user, const std::filesystem::path& path) {
  if (!S_ISREG(facts.mode)) return fmt::format("key file {} is not a regular file; not used", path.string());
  if (facts.owner != user) {
    return fmt::format("key file {} belongs to uid {}, not to uid {}; not used", path.string(), facts.owner, user);
  }
  if ((facts.mode & 077) != 0) {
    return fmt::format("key file {} is open to group or others (mode {:04o}); not used", path.string(), facts.mode & 07777);
  }
  return std::nullopt;
}

std::unique_ptr<CredentialBackend> key_file_backend(std::filesystem::path folder, KeyFileOptions options) {
  return std::make_unique<KeyFileBackend>(std::move(folder), std::move(options));
}

std::unique_ptr<CredentialBackend> keyring_backend(std::chrono::milliseconds limit) {
  return std::make_unique<KeyringBackend>(limit);
}

CredentialStore::CredentialStore(std::vector<std::unique_ptr<CredentialBackend>> backends,
                                 std::filesystem::path marker_path, std::filesystem::path protected_data)
    : backends_(std::move(backends)), marker_path_(std::move(marker_path)), protected_data_(std::move(protected_data)) {}

// Null when no back end has the name, as when the marker names the keyring but this store was
// built without it.
CredentialBackend* CredentialStore::backend_named(std::string_view name) {
  for (auto& backend : backends_) {
    if (backend->name() == name) return backend.get();
  }
  return nullptr;
}

std::optional<std::string> CredentialStore::read_marker() const {
  auto content = read_whole_file(marker_path_);
  if (!content || !*content) return std::nullopt;
  // Drops the line end that `write_marker` adds, without which the name would match no back end.
  std::string text = **content;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::expected<void, CredentialError> CredentialStore::write_marker(std::string_view name) const {
  std::error_code error;
  std::filesystem::create_directories(marker_path_.parent_path(), error);
  return write_private_file(marker_path_, fmt::format("{}\n", name));
}

// Asks one back end after another until one holds the credential. In each answer an error means
// that the back end failed, and an empty optional that it works but has no such item.
std::expected<std::optional<std::string>, CredentialError> CredentialStore::read(const CredentialTarget& target) {
  holder_.clear();
  std::vector<CredentialBackend*> order;
  if (auto marker = read_marker()) {
    if (auto* named = backend_named(*marker)) order.push_back(named);
  }
  for (auto& backend : backends_) {
    // The marked back end can stand only at the front, so one comparison avoids asking it twice.
    // With keyring and file configured and `file` marked, the order is file, keyring.
    if (order.empty() || order.front() != backend.get()) order.push_back(backend.get());
  }
  std::vector<std::string> failures;
  for (auto* backend : order) {
    auto value = backend->read(target);
    if (!value) {
      failures.push_back(fmt::format("{}: {}", backend->name(), value.error().message));
      continue;
    }
    if (*value) {
      holder_ = std::string(backend->name());
      return value;
    }
  }
  if (failures.empty()) return std::optional<std::string>{};
  std::error_code error;
  // One failure among two back ends is ambiguous, as the credential may sit in the one that
  // failed. If the protected data exists, that is an error; without the data it counts as an
  // absent credential, unless every back end failed.
  bool data_exists = std::filesystem::exists(protected_data_, error);
  bool every_backend_failed = failures.size() == order.size();
  if (data_exists || every_backend_failed) {
    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
    return std::unexpected(CredentialError{joined});
  }
  return std::optional<std::string>{};
}

std::expected<void, CredentialError> CredentialStore::write(const CredentialTarget& target, std::string_view secret) {
  std::vector<CredentialBackend*> order;
  if (!holder_.empty()) {
    // Prefers the back end the last read or write settled on, so that a changed secret replaces
    // the old one instead of leaving it beside the new.
    if (auto* named = backend_named(holder_)) order.push_back(named);
  }
  for (auto& backend : backends_) {
    if (order.empty() || order.front() != backend.get()) order.push_back(backend.get());
  }
  std::vector<std::string> failures;
  for (auto* backend : order) {
    auto written = backend->write(target, secret);
    if (!written) {
      failures.push_back(fmt::format("{}: {}", backend->name(), written.error().message));
      continue;
    }
    holder_ = std::string(backend->name());
    // Matters most when a fallback took the secret, as the earlier back end may still hold an old
    // value that would be found first. A marker failure is returned even though the secret is
    // stored.
    if (auto marked = write_marker(backend->name()); !marked) return marked;
    return {};
  }
  std::string joined;
  for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
  return std::unexpected(CredentialError{joined.empty() ? "no credential back end" : joined});
}

std::unique_ptr<CredentialStore> default_credential_store(const std::filesystem::path& key_folder,
                                                          const std::filesystem::path& marker_path,
                                                          const std::filesystem::path& protected_data) {
  std::vector<std::unique_ptr<CredentialBackend>> backends;
  const char* forced = std::getenv(std::string(kBackendVariable).c_str());
  // Only the exact value `file` leaves the keyring out; otherwise it comes first and the key files
  // are the fallback.
  if (forced == nullptr || std::string_view(forced) != "file") backends.push_back(keyring_backend());
  backends.push_back(key_file_backend(key_folder));
  return std::make_unique<CredentialStore>(std::move(backends), marker_path, protected_data);
}

}  // namespace vellumo::platform::credential_store
