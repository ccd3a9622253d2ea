/*
 * Finds the token store's folder, reads and replaces the token map file in it, and seals and opens
 * the single tokens with AES-256-GCM. Loading resolves the path, reads the bytes, checks them for
 * UTF-8 and parses them; storing renders the map, writes a temporary file beside the target and
 * has it renamed into place. None of these functions takes a lock, so callers that share a map
 * slot or the file must hold the slot and the lock file around them. The cipher functions are
 * independent of the files and turn a token into a base64 string that the map can hold.
 */
#include "kestrine/credential/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/openssl/default_provider.h"
#include "common/text/utf8.h"
#include "kestrine/api/record_io.h"
#include "kestrine/base/log.h"
#include "kestrine/io/driver/driver.h"

namespace kestrine::credential {

namespace {

using base::LogLevel;
using error_set::StringError;

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  base::kestrine_log(level, TOKEN_STORE_LOG_TARGET, format, std::forward<Args>(args)...);
}

// The cipher's one failure: it carries no detail.
constexpr std::string_view CIPHER_FAILURE_TEXT = "Unspecified";

// The call site is passed in so that the trace names the function that failed and not this helper.
TracedError cipher_failure(std::string_view context, std::source_location site) {
  return error_set::traced_error_with_context(StringError(std::string(CIPHER_FAILURE_TEXT)), context, site);
}

}  // namespace

// --------------------------------------------------------------------------
// Records and errors.

void merge_identity_token(TokenMap& map, std::string_view remote, IdentityToken token) {
  // The first entry with the remote's name is used, and in it the first token of the same user is
  // overwritten in place, so the order is kept. With users a and b stored, merging b replaces the
  // second token and merging c appends a third; an unknown remote is appended with this one token.
  for (auto& entry : map.remotes) {
    if (entry.remote != remote) continue;
    for (auto& existing : entry.token) {
      if (existing.user_id == token.user_id) {
        existing = std::move(token);
        return;
      }
    }
    entry.token.push_back(std::move(token));
    return;
  }
  RemoteIdentity added{std::string(remote), {}};
  added.token.push_back(std::move(token));
  map.remotes.push_back(std::move(added));
}

const error_set::Trace& TokenStoreError::trace() const {
  if (const auto* missing = std::get_if<TokenNotFound>(&value_)) return missing->trace;
  return std::get<TracedError>(value_).trace;
}

std::string TokenStoreError::display() const {
  if (is_not_found()) return "No token stored";
  return error_set::display(std::get<TracedError>(value_));
}

std::string TokenStoreError::debug() const {
  if (const auto* missing = std::get_if<TokenNotFound>(&value_)) return "TokenNotFound(" + missing->trace.debug() + ")";
  return "Internal(" + error_set::debug(std::get<TracedError>(value_)) + ")";
}

TokenStoreError token_not_found(std::source_location site) {
  error_set::Trace trace = error_set::new_trace();
  // The trace of a fresh not-found error starts with the location given in `site`, so it shows
  // which lookup gave up.
  error_set::push_trace_location(trace, error_set::Location::at(site));
  return TokenStoreError(TokenStoreError::TokenNotFound{std::move(trace)});
}

// --------------------------------------------------------------------------
// Folder and file.

Environment process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    // The variable is read anew on each call, and its value is copied because a later change to
    // the environment may invalidate the pointer. An unset variable gives no value, while one set
    // to nothing gives an empty string.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<void, io::IoError> create_private_folders(const fs::path& folder) {
  // `c_str()` would end at the NUL, and a folder with a shortened name would be made instead.
  if (folder.native().find('\0') != std::string::npos) {
    return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "path holds a NUL byte"));
  }
  fs::path prefix;
  // Folders are made from the top down: for "/a/b/c" with "/a" present, "/a" is accepted and then
  // "/a/b" and "/a/b/c" are created. Only new folders get mode 0700, existing ones keep theirs. A
  // failure midway leaves the folders made so far.
  for (const auto& part : folder) {
    prefix /= part;
    // The root needs no creating, and a path ending in a slash yields an empty last part.
    if (part == "/" || part.empty()) continue;
    // Trying `mkdir` first and looking afterwards lets two processes create the same path at once:
    // the one that comes second gets EEXIST and goes on.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int error = errno;
    if (error != EEXIST) return std::unexpected(io::IoError::from_errno(error));
    struct stat info {};
    // `stat` follows symbolic links, so a link to a folder counts as a folder, while a plain file
    // in the path ends in ENOTDIR.
    if (::stat(prefix.c_str(), &info) != 0) return std::unexpected(io::IoError::last_os_error());
    if (!S_ISDIR(info.st_mode)) return std::unexpected(io::IoError::from_errno(ENOTDIR));
  }
  return {};
}

TracedResult<fs::path> token_store_base_path(const Environment& env, bool create) {
  fs::path folder;
  auto configured = env(AUTH_PATH_VARIABLE);
  // An override that is empty or not valid UTF-8 is passed over without an error, and the
  // project's usual folder is used.
  if (configured && !configured->empty() && vellumo::common::text::is_valid_utf8(*configured)) {
    folder = *configured;
  } else {
    auto dirs = base::project_dirs_from(env);
    if (!dirs) return std::unexpected(error_set::traced_error("Failed to find base path"));
    folder = base::credential_base_dir(*dirs);
  }
  // Without `create` the path is only worked out, and the folder may not exist.
  if (create) {
    if (auto made = create_private_folders(folder); !made) {
      log(LogLevel::Warn, "Failed to find base path: {}", made.error().to_string());
      return std::unexpected(error_set::traced_error_with_context(made.error(), "Failed to find base path"));
    }
  }
  return folder;
}

TracedResult<fs::path> token_map_path(const Environment& env, bool create) {
  auto folder = token_store_base_path(env, create);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / TOKEN_MAP_FILE_NAME;
}

FileReplacer driver_file_replacer() {
  return [](fs::path temporary, fs::path final_path,
            std::string bytes) -> boost::asio::awaitable<std::expected<void, io::IoError>> {
    io::IoOpenOptions options;
    options.write = true;
    // `create_new` is meant to refuse an existing temporary file, and mode 0600 applies from its
    // creation, so the tokens are not readable by other users before the rename.
    options.create_new = true;
    options.mode = 0600;
    auto chunked = io::chunked_from(io::SharedBytes::copy_of(bytes));
    auto write_then_rename_awaitable = io::write_then_rename(std::move(temporary), std::move(final_path), options,
                                                             std::move(chunked));
    co_return co_await std::move(write_then_rename_awaitable);
  };
}

boost::asio::awaitable<std::expected<void, io::IoError>> replace_private_file(const FileReplacer& replacer,
                                                                               fs::path path, std::string bytes) {
  // One generator per thread needs no locking. Its numbers only keep temporary names apart, they
  // are not secret.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  fs::path temporary = path;
  // The suffix is added to the full path, so the temporary file is in the target's folder and the
  // rename stays within one file system. A generated value of 255 gives the ending
  // ".00000000000000ff.tmp".
  temporary += fmt::format(".{:016x}.tmp", generator());
  auto replacing = replacer(temporary, path, std::move(bytes));
  auto written = co_await std::move(replacing);
  // The temporary file is removed on failure as far as possible; the result of the removal is
  // ignored so that the caller sees the first error.
  if (!written) ::unlink(temporary.c_str());
  co_return written;
}

boost::asio::awaitable<TracedResult<TokenMap>> load_token_map(const Environment& env) {
  // Reading does not create the folder. `env` is held by reference, so it must outlive the awaited
  // call.
  auto path = token_map_path(env, false);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto read_file_awaitable = io::read_file(*path);
  auto bytes = co_await std::move(read_file_awaitable);
  if (!bytes) {
    // A missing or unreadable file is an expected state; only a failure after the open is worth
    // a warning.
    const int code = bytes.error().raw_os_error();
    // The codes decide only the log level: ENOENT is logged at debug level and EIO as a warning,
    // and both reach the caller as the same kind of error.
    const bool open_failure = code == ENOENT || code == EACCES || code == ENOTDIR || code == ELOOP ||
                              code == EISDIR || code == EPERM || code == ENAMETOOLONG;
    if (open_failure) {
      log(LogLevel::Debug, "Failed to load token map file: {}", bytes.error().to_string());
    } else {
      log(LogLevel::Warn, "Failed to read token map file in {}: {}", path->string(), bytes.error().to_string());
    }
    co_return std::unexpected(error_set::traced_error_with_context(bytes.error(), "Failed to load token map"));
  }
  std::string_view text = bytes->text();
  if (!vellumo::common::text::is_valid_utf8(text)) {
    std::string why = "stream did not contain valid UTF-8";
    log(LogLevel::Warn, "Failed to read token map file in {}: {}", path->string(), why);
    co_return std::unexpected(error_set::traced_error_with_context(StringError(why), "Failed to load token map"));
  }
  auto map = parse_token_map(text);
  if (!map) {
    log(LogLevel::Warn, "Failed to parse token map file in {}: {}", path->string(), map.error());
    co_return std::unexpected(
        error_set::traced_error_with_context(StringError(map.error()), "Failed to load token map"));
  }
  co_return std::move(*map);
}

boost::asio::awaitable<TracedResult<void>> store_token_map(const Environment& env, const FileReplacer& replacer,
                                                           const TokenMap& map) {
  // The folder is created if needed, so the first store works on a fresh account.
  auto path = token_map_path(env, true);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto text = render_token_map(map);
  // Rendering finishes before the replacer is called, so a map that cannot be written as text
  // leaves the existing file alone.
  if (!text) {
    log(LogLevel::Warn, "Failed to store token map: {}", text.error());
    co_return std::unexpected(
        error_set::traced_error_with_context(StringError(text.error()), "Failed to store token map"));
  }
  auto replace_private_file_awaitable = replace_private_file(replacer, *path, std::move(*text));
  auto written = co_await std::move(replace_private_file_awaitable);
  if (!written) {
    log(LogLevel::Warn, "Failed to store token map: {}", written.error().to_string());
    co_return std::unexpected(error_set::traced_error_with_context(written.error(), "Failed to store token map"));
  }
  co_return TracedResult<void>{};
}

boost::asio::awaitable<void> reload_token_map(const Environment& env, std::optional<TokenMap>& slot) {
  auto loaded = co_await load_token_map(env);
  // A failed load leaves the slot exactly as it was, filled or empty, and the caller is not told.
  if (loaded) slot = std::move(*loaded);
}

// --------------------------------------------------------------------------
// Token cipher.

namespace {

// Owns one OpenSSL context and frees it on every return path. The allocation may fail, so users
// test `ctx` for null first; freeing null is allowed.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Seals `data` in place; the tag goes to `tag`.
bool seal(const TokenCipherKey& key, const std::uint8_t* nonce, std::uint8_t* data, std::size_t size,
          std::uint8_t* tag) {
  CipherContext c;
  int length = 0;
  if (c.ctx == nullptr) return false;
  // Initialisation takes two steps: the cipher must be chosen before the nonce length can be set,
  // and the length must be set before key and nonce are given.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, TOKEN_NONCE_SIZE, nullptr) != 1) return false;
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) != 1) return false;
  // GCM output is as long as its input, which is why the text can be overwritten in place. Empty
  // text skips this step with `length` at 0 and still gets a tag.
  if (size > 0 && EVP_EncryptUpdate(c.ctx, data, &length, data, static_cast<int>(size)) != 1) return false;
  if (EVP_EncryptFinal_ex(c.ctx, data + length, &length) != 1) return false;
  // The tag exists only after the final step, so it is fetched last.
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TOKEN_TAG_SIZE, tag) == 1;
}

// Decrypts in place and returns true only if the tag matches. The buffer is overwritten before the
// tag is checked, so its content must not be used after a false result.
bool open_sealed(const TokenCipherKey& key, const std::uint8_t* nonce, std::uint8_t* data, std::size_t size,
                 const std::uint8_t* tag) {
  CipherContext c;
  int length = 0;
  if (c.ctx == nullptr) return false;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, TOKEN_NONCE_SIZE, nullptr) != 1) return false;
  if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) != 1) return false;
  if (size > 0 && EVP_DecryptUpdate(c.ctx, data, &length, data, static_cast<int>(size)) != 1) return false;
  // The expected tag has to be set before the final step, which does the comparison. The cast is
  // needed because the control call takes a non-const pointer; it only reads the tag here.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TOKEN_TAG_SIZE, const_cast<std::uint8_t*>(tag)) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(c.ctx, data + length, &length) == 1;
}

// The cipher takes lengths as int.
constexpr std::size_t CIPHER_INPUT_LIMIT = 1u << 30;

}  // namespace

TracedResult<TokenCipherKey> make_token_cipher_key(std::span<const std::uint8_t> key) {
  // The exact length is required because the copy below fills a fixed array from the whole span.
  if (key.size() != TOKEN_KEY_SIZE) {
    log(LogLevel::Warn, "Failed to create unbound key: {}", CIPHER_FAILURE_TEXT);
    return std::unexpected(cipher_failure("Failed to create unbound key", std::source_location::current()));
  }
  TokenCipherKey out;
  std::copy(key.begin(), key.end(), out.bytes.begin());
  return out;
}

TracedResult<std::string> encrypt_user_token(std::span<const std::uint8_t> key, std::string_view text) {
  // The blob is laid out as nonce, sealed text, tag. For a text of 10 bytes the tag starts 10
  // bytes after the end of the nonce.
  std::vector<std::uint8_t> blob(TOKEN_NONCE_SIZE + text.size() + TOKEN_TAG_SIZE);
  vellumo::common::openssl::hold_default_provider();
  // A new nonce is drawn for every call, because repeating one under the same key breaks GCM. The
  // same token sealed twice therefore gives different blobs.
  if (RAND_bytes(blob.data(), static_cast<int>(TOKEN_NONCE_SIZE)) != 1) {
    log(LogLevel::Warn, "Failed to generate token nonce: {}", CIPHER_FAILURE_TEXT);
    return std::unexpected(cipher_failure("Failed to encrypt user token", std::source_location::current()));
  }
  auto cipher_key = make_token_cipher_key(key);
  if (!cipher_key) return std::unexpected(std::move(cipher_key.error()));
  std::copy(text.begin(), text.end(), blob.begin() + TOKEN_NONCE_SIZE);
  std::uint8_t* body = blob.data() + TOKEN_NONCE_SIZE;
  // The limit is tested before `seal` runs, since `seal` casts the size to int: 1073741824 still
  // fits, a size above 2147483647 would not.
  if (text.size() > CIPHER_INPUT_LIMIT || !seal(*cipher_key, blob.data(), body, text.size(), body + text.size())) {
    log(LogLevel::Warn, "Failed to encrypt user token: {}", CIPHER_FAILURE_TEXT);
    return std::unexpected(cipher_failure("Failed to encrypt user token", std::source_location::current()));
  }
  return api::base64_encode(blob.data(), blob.size());
}

TracedResult<std::string> decrypt_user_token(std::span<const std::uint8_t> key, std::string_view blob) {
  auto decoded = api::base64_decode(blob);
  if (!decoded) {
    std::string why = decoded.error().text();
    log(LogLevel::Warn, "Failed to decrypt user token: {}", why);
    return std::unexpected(
        error_set::traced_error_with_context(StringError(std::move(why)), "Failed to decrypt user token"));
  }
  auto& bytes = *decoded;
  // This check must come before the subtraction below, which is unsigned and would wrap to a huge
  // value for a shorter blob.
  if (bytes.size() < TOKEN_NONCE_SIZE) {
    log(LogLevel::Warn, "Failed to decrypt user token: malformed token blob");
    return std::unexpected(error_set::traced_error("Failed to decrypt user token"));
  }
  auto cipher_key = make_token_cipher_key(key);
  if (!cipher_key) return std::unexpected(std::move(cipher_key.error()));
  std::size_t rest = bytes.size() - TOKEN_NONCE_SIZE;
  // The tests run from left to right, so the text length is computed only when a whole tag is
  // present. A blob of just nonce and tag has a text length of 0 and opens to an empty string if
  // the tag matches. A wrong key and an altered blob give the same error.
  if (rest < TOKEN_TAG_SIZE || rest > CIPHER_INPUT_LIMIT ||
      !open_sealed(*cipher_key, bytes.data(), bytes.data() + TOKEN_NONCE_SIZE, rest - TOKEN_TAG_SIZE,
                   bytes.data() + bytes.size() - TOKEN_TAG_SIZE)) {
    log(LogLevel::Warn, "Failed to decrypt user token: {}", CIPHER_FAILURE_TEXT);
    return std::unexpected(cipher_failure("Failed to decrypt user token", std::source_location::current()));
  }
  // The string is built only after the tag was accepted, from the bytes between nonce and tag.
  std::string text(reinterpret_cast<const char*>(bytes.data() + TOKEN_NONCE_SIZE), rest - TOKEN_TAG_SIZE);
  if (!vellumo::common::text::is_valid_utf8(text)) {
    std::string why = "invalid utf-8 sequence in decrypted token";
    log(LogLevel::Warn, "Failed to decrypt user token: {}", why);
    return std::unexpected(
        error_set::traced_error_with_context(StringError(std::move(why)), "Failed to decrypt user token"));
  }
  return text;
}

}  // namespace kestrine::credential
