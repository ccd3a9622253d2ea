/*
 * Decides whether a plugin folder or a single block of bytes was signed by the holder of a given
 * Ed25519 key. Both checks turn the key text into a usable key and the hexadecimal signature into
 * raw bytes, then let libsodium verify a message. For a folder, that message is rebuilt from the
 * file list in its sidecar, so one signature covers names and digests, and the digests in turn
 * bind the file contents. The outcome is success or one error value, which two lookup functions
 * turn into a code and a sentence for the user.
 */
#include "src/core/plugins/install/plugin_signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/digest/sha256.h"
#include "common/text/hex.h"
#include "common/text/utf8.h"
#include "src/core/plugins/records/plugin_records.h"
#include "src/core/plugins/store/plugin_store.h"

namespace vellumo::core::plugins {
namespace fs = std::filesystem;

namespace {

// The most bytes of a signature file, and of one signed file, that are read.
constexpr std::size_t kMaxSidecarBytes = 64 * 1024;
constexpr std::size_t kMaxSignedFileBytes = 64 * 1024 * 1024;
constexpr std::size_t kSignatureBytes = 64;

// The static is initialised once per process, so a failed start of libsodium is remembered and not
// retried. sodium_init returns 1 when the library was already initialised, which is why any result
// from 0 up counts as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> decode_signature(std::string_view text) {
  auto bytes = common::text::hex_decode(text);
  // The length must be checked here: crypto_sign_verify_detached takes no signature length and
  // reads 64 bytes from the pointer.
  if (!bytes || bytes->size() != kSignatureBytes) return std::nullopt;
  return bytes;
}

bool verify(const PublisherKey& key, std::string_view signature, std::string_view message) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

}  // namespace

std::string publisher_key_text() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  const char* value = std::getenv(std::string(kPublisherKeyVariable).c_str());
  if (value == nullptr || *value == '\0') return std::string(kPlaceholderPublisherKey);
  return value;
}

std::optional<PublisherKey> load_publisher_key(std::string_view key_text) {
  if (key_text == kPlaceholderPublisherKey) return std::nullopt;
  auto bytes = common::text::hex_decode(key_text);
  // The size check also guards the copy below, which would write past the 32-byte array for longer
  // input.
  if (!bytes || bytes->size() != 32 || !sodium_ready()) return std::nullopt;
  PublisherKey key{};
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(key.data()));
  // Having 32 bytes is not enough: libsodium also rejects encodings that are off the curve or of
  // small order.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return key;
}

std::string_view signature_error_code(PluginSignatureError error) {
  switch (error) {
    case PluginSignatureError::signature_missing: return "signature_missing";
    case PluginSignatureError::signature_malformed: return "signature_malformed";
    case PluginSignatureError::signature_digest_mismatch: return "signature_digest_mismatch";
    case PluginSignatureError::signature_invalid: return "signature_invalid";
    case PluginSignatureError::publisher_key_unusable: return "publisher_key_unusable";
    case PluginSignatureError::signature_unsigned_file: return "signature_unsigned_file";
  }
  // Reached only by a value outside the enumeration. Without a default case, the compiler can warn
  // when a new error is added but not handled here.
  return "signature_malformed";
}

std::string_view signature_error_message(PluginSignatureError error) {
  switch (error) {
    case PluginSignatureError::signature_missing: return "This plugin is not signed.";
    case PluginSignatureError::signature_malformed: return "This plugin's signature is unreadable.";
    case PluginSignatureError::signature_digest_mismatch:
      return "This plugin's files do not match its signature. It may have been modified.";
    case PluginSignatureError::signature_invalid: return "This plugin's signature is not from a trusted publisher.";
    case PluginSignatureError::publisher_key_unusable: return "This build cannot verify plugin signatures.";
    case PluginSignatureError::signature_unsigned_file:
      return "This plugin contains a file its signature does not cover.";
  }
  return "This plugin's signature is unreadable.";
}

bool is_sha256_hex(std::string_view text) noexcept { return common::text::is_lower_hex(text, 64); }

std::string sha256_hex(std::string_view bytes) {
  return common::digest::sha256_hex(bytes);
}

// The map's order makes the text independent of the order in the sidecar: a with digest 11 and b
// with 22 give "a\n11\nb\n22\n". Any change to this layout invalidates every signature already
// made.
std::string signed_file_list(const std::map<std::string, std::string>& files) {
  std::string text;
  for (const auto& [name, digest] : files) {
    text += name;
    text += '\n';
    text += digest;
    text += '\n';
  }
  return text;
}

std::expected<void, PluginSignatureError> verify_plugin_signature(const fs::path& folder, std::string_view key_text) {
  using enum PluginSignatureError;
  auto key = load_publisher_key(key_text);
  if (!key) return std::unexpected(publisher_key_unusable);

  const fs::path sidecar_path = folder / std::string(kSignatureFileName);
  auto kind = entry_kind(sidecar_path);
  // Only an entry known to be missing counts as unsigned. When its kind cannot be determined, the
  // read below decides, and a failed read is reported as malformed.
  if (kind && *kind == EntryKind::missing) return std::unexpected(signature_missing);
  auto text = read_regular_file(sidecar_path, kMaxSidecarBytes);
  if (!text || !common::text::is_valid_utf8(*text)) return std::unexpected(signature_malformed);
  auto sidecar = core::records::read_text<plugins::records::SignatureSidecar>(*text);
  if (!sidecar) return std::unexpected(signature_malformed);

  // A list without the manifest is refused even if correctly signed, since the manifest's content
  // would then be unchecked.
  if (sidecar->files.empty() || !sidecar->files.contains(std::string(kManifestFileName)))
    return std::unexpected(signature_malformed);
  for (const auto& [name, digest] : sidecar->files) {
    (void)digest;
    // Only these two names may be listed. As the names are later joined to the folder, this also
    // keeps an entry such as "../x" from being read.
    if (name != kManifestFileName && name != "handler.py") return std::unexpected(signature_malformed);
  }
  auto signature = decode_signature(sidecar->signature);
  if (!signature) return std::unexpected(signature_malformed);
  // The list must be proven before its digests are used, because until then they are only claims
  // of the folder itself.
  if (!sodium_ready() || !verify(*key, *signature, signed_file_list(sidecar->files)))
    return std::unexpected(signature_invalid);

  for (const auto& [name, digest] : sidecar->files) {
    // A listed file that cannot be read counts as a mismatch. The digest is compared as text with
    // lower-case output, so upper-case digits in the sidecar do not match.
    auto bytes = read_regular_file(folder / name, kMaxSignedFileBytes);
    if (!bytes || sha256_hex(*bytes) != digest) return std::unexpected(signature_digest_mismatch);
  }

  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(signature_malformed);
  // A failed increment sets the iterator to the end, so the loop stops as if finished, and only
  // the check after it tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (!common::text::is_valid_utf8(name)) return std::unexpected(signature_unsigned_file);
    // The sidecar is exempt because it cannot be in its own list. The walk does not descend: a
    // subfolder is refused by its name alone.
    if (name == kSignatureFileName || sidecar->files.contains(name)) continue;
    return std::unexpected(signature_unsigned_file);
  }
  if (error) return std::unexpected(signature_malformed);
  return {};
}

std::expected<void, PluginSignatureError> verify_detached_signature(std::string_view bytes,
                                                                    std::string_view signature_hex,
                                                                    std::string_view key_text) {
  using enum PluginSignatureError;
  auto key = load_publisher_key(key_text);
  if (!key) return std::unexpected(publisher_key_unusable);
  auto signature = decode_signature(signature_hex);
  if (!signature) return std::unexpected(signature_malformed);
  if (!sodium_ready() || !verify(*key, *signature, bytes)) return std::unexpected(signature_invalid);
  return {};
}

}  // namespace vellumo::core::plugins
