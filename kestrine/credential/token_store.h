// The token store: the identity tokens that remote servers issued to the user, kept in one TOML
// file (`tokenstore.toml`) in a per-user folder. Only the token texts are secret: each one is
// sealed separately with AES-256-GCM under a 32-byte key kept elsewhere (key_store.h) and stored
// as the Base64 text of nonce, ciphertext and tag.
//
// The file is rewritten whole through a uniquely named temporary file in the same folder that is
// flushed and renamed over the old one, so a failed write leaves the previous map intact. Files
// the store creates are readable by the user alone (0600), its new folders 0700.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/project_dirs.h"
#include "kestrine/error-set/error_set.h"
#include "kestrine/io/driver/io_error.h"

namespace kestrine::credential {

namespace fs = std::filesystem;

// A traced error of the credential component: the lone Internal with its trace.
using TracedError = error_set::LoneInternal;
template <class T>
using TracedResult = std::expected<T, TracedError>;

inline constexpr std::string_view TOKEN_STORE_LOG_TARGET = "kestrine_credential::token_store";
inline constexpr std::string_view TOKEN_MAP_FILE_NAME = "tokenstore.toml";
inline constexpr const char* AUTH_PATH_VARIABLE = "KESTRINE_AUTH_PATH";
// Nonce and tag of a sealed token.
inline constexpr std::size_t TOKEN_NONCE_SIZE = 12;
inline constexpr std::size_t TOKEN_TAG_SIZE = 16;
inline constexpr std::size_t TOKEN_KEY_SIZE = 32;

struct IdentityToken {
  std::string user_id;
  std::string token;  // the sealed token's Base64 text, never the plain token
  std::vector<std::string> acceptable_root_domains;
  std::optional<std::string> refresh_token;
  friend bool operator==(const IdentityToken&, const IdentityToken&) = default;
};

struct RemoteIdentity {
  std::string remote;
  std::vector<IdentityToken> token;
  friend bool operator==(const RemoteIdentity&, const RemoteIdentity&) = default;
};

struct TokenMap {
  std::vector<RemoteIdentity> remotes;
  friend bool operator==(const TokenMap&, const TokenMap&) = default;
};

// The writers' rule: the entry of the same remote and user is replaced, else the token is
// appended to its remote, else a new remote is appended.
void merge_identity_token(TokenMap& map, std::string_view remote, IdentityToken token);

// What token look-ups return to their callers.
class TokenStoreError {
 public:
  struct TokenNotFound {
    error_set::Trace trace;
  };
  explicit TokenStoreError(TokenNotFound value) : value_(std::move(value)) {}
  explicit TokenStoreError(TracedError value) : value_(std::move(value)) {}

  bool is_not_found() const { return std::holds_alternative<TokenNotFound>(value_); }
  const TracedError* internal() const { return std::get_if<TracedError>(&value_); }
  const error_set::Trace& trace() const;
  // "No token stored", or the newest context of the trace, ": ", the source's text.
  std::string display() const;
  // "TokenNotFound(...)" or "Internal(...)".
  std::string debug() const;

 private:
  std::variant<TokenNotFound, TracedError> value_;
};

// TokenNotFound whose trace starts at the caller.
TokenStoreError token_not_found(std::source_location site = std::source_location::current());

// --------------------------------------------------------------------------
// Folder and file.

// The environment the store reads (KESTRINE_AUTH_PATH, KESTRINE_AUTH_STORE, XDG_*, HOME).
using Environment = base::EnvLookup;
Environment process_environment();

// KESTRINE_AUTH_PATH when set and not empty, else the per-user local configuration folder.
// With `create`, the folder and its missing parents are made (mode 0700).
TracedResult<fs::path> token_store_base_path(const Environment& env, bool create);
TracedResult<fs::path> token_map_path(const Environment& env, bool create);

// Creates `folder` and its missing parents with mode 0700.
std::expected<void, io::IoError> create_private_folders(const fs::path& folder);

// Writes `bytes` over `final_path` through `temporary` (a new file of mode 0600 in the same
// folder): written, flushed, renamed into place, folder flushed. The seam through which the store
// replaces its files; the store removes the temporary when this fails.
using FileReplacer = std::function<boost::asio::awaitable<std::expected<void, io::IoError>>(
    fs::path temporary, fs::path final_path, std::string bytes)>;
// The replacer on the library's I/O driver (write_then_rename).
FileReplacer driver_file_replacer();

// Replaces `path` with `bytes` through a uniquely named temporary beside it; on failure the
// temporary is removed and `path` is as it was.
boost::asio::awaitable<std::expected<void, io::IoError>> replace_private_file(const FileReplacer& replacer,
                                                                               fs::path path, std::string bytes);

// The TOML text forms. Reading ignores unknown keys and accepts a record as the array of its
// values; the error is the reader's text.
std::expected<TokenMap, std::string> parse_token_map(std::string_view text);
std::expected<std::string, std::string> render_token_map(const TokenMap& map);

boost::asio::awaitable<TracedResult<TokenMap>> load_token_map(const Environment& env);
boost::asio::awaitable<TracedResult<void>> store_token_map(const Environment& env, const FileReplacer& replacer,
                                                           const TokenMap& map);
// Replaces the slot's map with the file's when the file loads; otherwise leaves it.
boost::asio::awaitable<void> reload_token_map(const Environment& env, std::optional<TokenMap>& slot);

// --------------------------------------------------------------------------
// Token cipher.

struct TokenCipherKey {
  std::array<std::uint8_t, TOKEN_KEY_SIZE> bytes{};
};

TracedResult<TokenCipherKey> make_token_cipher_key(std::span<const std::uint8_t> key);
// The Base64 text (standard alphabet, padded) of nonce, ciphertext and tag.
TracedResult<std::string> encrypt_user_token(std::span<const std::uint8_t> key, std::string_view text);
TracedResult<std::string> decrypt_user_token(std::span<const std::uint8_t> key, std::string_view blob);

}  // namespace kestrine::credential
