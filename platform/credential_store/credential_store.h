// The per-user credential store that keeps master keys away from the data folder. Two back ends
// hold a credential addressed by (service, user): the desktop keyring (Secret Service through
// libsecret) and a key file of mode 0600 in the configuration folder. A marker file beside the
// data that the key protects records which back end holds it. Before anyone concludes that no
// credential exists, both back ends are asked; when the protected data already exists and a back
// end could not be asked, the read fails instead of answering "missing", so that a caller never
// replaces a key it merely could not reach. Keyring calls run on a worker thread with a limit, so
// a keyring prompt cannot freeze the caller.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::platform::credential_store {

// A credential's address: service and user, and for a caller that keeps several named secrets
// under one (service, user) the secret's name. The application's own credentials leave `target`
// empty, so their stored addresses are the same as before the name existed.
struct CredentialTarget {
  std::string service;
  std::string user;
  std::string target = {};
};

// The text of one failure of a back end or of the store, for "keyring error: {}".
struct CredentialError {
  std::string message;
};

// How long one keyring call may take.
inline constexpr std::chrono::seconds kKeyringCallLimit{5};

// Environment variable that forces the key-file back end ("file").
inline constexpr std::string_view kBackendVariable = "VELLUMO_CREDENTIAL_BACKEND";

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // The name written to the marker ("keyring" or "file").
  virtual std::string_view name() const = 0;
  // The stored secret's bytes, none when nothing is stored, or an error when the back end could
  // not be asked.
  virtual std::expected<std::optional<std::string>, CredentialError> read(const CredentialTarget& target) = 0;
  virtual std::expected<void, CredentialError> write(const CredentialTarget& target, std::string_view secret) = 0;
};

// What the key-file back end checks of its folder and key file (from fstat of an open
// descriptor, so the facts belong to the very file that is read).
struct FileFacts {
  uid_t owner = 0;
  mode_t mode = 0;  // file type and permission bits
};
// The facts of `fd` (which was opened from `path`), or the errno of the failure.
using FileFactsReader = std::function<std::expected<FileFacts, int>(int fd, const std::filesystem::path& path)>;
FileFactsReader system_file_facts();

struct KeyFileOptions {
  // The user who must own the folder and the key file.
  uid_t user = ::geteuid();
  FileFactsReader facts = system_file_facts();
};

// Why a key folder or key file with these facts is not used (none: it may be used). A folder
// must be a folder owned by `user` and writable by nobody else; a key file a regular file owned
// by `user` and open to nobody else.
std::optional<std::string> key_folder_refusal(const FileFacts& facts, uid_t user, const std::filesystem::path& path);
std::optional<std::string> key_file_refusal(const FileFacts& facts, uid_t user, const std::filesystem::path& path);

// The key-file back end: one file per credential in `folder` (created with mode 0700 when
// missing; a folder of ours that others may read or enter is closed to 0700), named
// "<user>.<service>.key" ("<user>.<service>.<target>.key" for a named secret), mode 0600,
// written atomically. A name that is not a single safe path component is refused. A folder or key file that fails the
// checks above is an error, never read.
std::unique_ptr<CredentialBackend> key_file_backend(std::filesystem::path folder, KeyFileOptions options = {});

// The keyring back end (Secret Service); each call runs on a worker thread and fails with a
// time-out text after `limit`.
std::unique_ptr<CredentialBackend> keyring_backend(std::chrono::milliseconds limit = kKeyringCallLimit);

class CredentialStore {
 public:
  // `backends` in order of preference for a new credential. `marker_path` names the marker file;
  // `protected_data` is the file the credential protects (its existence forbids treating an
  // unreachable back end as empty).
  CredentialStore(std::vector<std::unique_ptr<CredentialBackend>> backends, std::filesystem::path marker_path,
                  std::filesystem::path protected_data);

  // The stored secret, none when no back end holds one, or an error (see the header comment).
  std::expected<std::optional<std::string>, CredentialError> read(const CredentialTarget& target);
  // Stores the secret in the back end that already holds it (per the marker or the last read),
  // else in the first back end that accepts it, and records that back end in the marker.
  std::expected<void, CredentialError> write(const CredentialTarget& target, std::string_view secret);

 private:
  CredentialBackend* backend_named(std::string_view name);
  std::optional<std::string> read_marker() const;
  std::expected<void, CredentialError> write_marker(std::string_view name) const;

  std::vector<std::unique_ptr<CredentialBackend>> backends_;
  std::filesystem::path marker_path_;
  std::filesystem::path protected_data_;
  std::string holder_;  // back end found holding the credential by the last read
};

// The store the application uses: the key file alone when VELLUMO_CREDENTIAL_BACKEND is "file",
// else the keyring first and the key file second. `key_folder` is the configuration folder's
// key folder.
std::unique_ptr<CredentialStore> default_credential_store(const std::filesystem::path& key_folder,
                                                          const std::filesystem::path& marker_path,
                                                          const std::filesystem::path& protected_data);

}  // namespace vellumo::platform::credential_store
