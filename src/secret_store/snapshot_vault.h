// The encrypted snapshot that holds the named clients of the secret store and their key-value
// secrets. The file is sealed with XChaCha20-Poly1305 under a key derived from the master key
// and a fresh salt; the derivation repeats a keyed BLAKE2b hash 2^work_factor times.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::secret_store::detail {

// The master key in guarded memory (libsodium): no access except while a call reads it.
class GuardedKey {
 public:
  static constexpr std::size_t kSize = 32;
  // Fails when the guarded allocation fails or `bytes` has another size.
  static std::expected<std::unique_ptr<GuardedKey>, std::string> from_bytes(std::string_view bytes);
  ~GuardedKey();
  GuardedKey(const GuardedKey&) = delete;
  GuardedKey& operator=(const GuardedKey&) = delete;

  // Runs `use` with the key readable.
  template <typename Use>
  auto with_key(Use&& use) const {
    unlock();
    struct Relock {
      const GuardedKey* key;
      ~Relock() { key->lock(); }
    } relock{this};
    return use(static_cast<const unsigned char*>(memory_));
  }

 private:
  explicit GuardedKey(void* memory) : memory_(memory) {}
  void unlock() const;
  void lock() const;
  void* memory_;
};

using Client = std::map<std::string, std::string>;

enum class LoadFailure { missing, unreadable };
struct LoadError {
  LoadFailure kind;
  std::string message;
};

// The process-wide work factor of snapshot encryption (base-2 logarithm of the derivation cost).
void set_work_factor(std::uint8_t work_factor);
std::uint8_t work_factor();

// Loads client `name` from the snapshot file.
std::expected<Client, LoadError> load_client(const std::filesystem::path& file, std::string_view name,
                                             const GuardedKey& key);
// Seals `clients` and writes the snapshot atomically (mode 0600).
std::expected<void, std::string> write_snapshot(const std::filesystem::path& file,
                                                const std::map<std::string, Client>& clients, const GuardedKey& key);

// The temporary files of snapshot writes that never finished (the process was killed between
// creating and renaming one): ".<snapshot name>.<32 hex digits>.tmp" beside the snapshot. Each
// holds an older snapshot that the current key still opens, so they are removed; returns how
// many were removed (entries that are not plain files are left alone).
std::size_t remove_snapshot_leftovers(const std::filesystem::path& file);

// The serialised form of the clients (exposed for tests of the reader).
std::string encode_clients(const std::map<std::string, Client>& clients);
std::optional<std::map<std::string, Client>> decode_clients(std::string_view bytes);

}  // namespace vellumo::secret_store::detail
