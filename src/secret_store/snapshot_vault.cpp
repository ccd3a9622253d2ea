/*
 * Turns maps of named secrets into one encrypted file and back, and holds the master key in
 * guarded memory. A write flattens the clients into length-prefixed bytes, derives a file key from
 * the master key and a new salt, encrypts, and replaces the file atomically. A load walks the same
 * steps backwards and sorts failures into missing and unreadable, which the caller treats
 * differently. The file is a header of magic, work factor, salt and nonce, followed by the
 * ciphertext and its tag. The work factor for writes is shared by the whole process.
 */
#include "src/secret_store/snapshot_vault.h"

#include "common/os_error/os_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::secret_store::detail {

namespace {

constexpr std::string_view kMagic = "VZVZ\x01";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// 5 magic bytes, 1 work factor byte, 16 of salt and 24 of nonce make 46. Writer and reader both
// compute their offsets from these constants, so a change here makes existing files unreadable.
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + kSaltSize + kNonceSize;
constexpr std::size_t kMaxSnapshotBytes = 64u << 20;

std::atomic<std::uint8_t> g_work_factor{7};

bool sodium_ready() {
  // The static runs the initialisation once, even with several threads. sodium_init returns 1 when
  // it was already done, hence the test for not negative.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Hashes the salt under the master key, then hashes the result again and again. Factor 7 gives 128
// rounds: the first call plus 127 in the loop.
void derive_key(const GuardedKey& master, std::uint8_t factor, const unsigned char* salt, unsigned char* out) {
  master.with_key([&](const unsigned char* key) {
    crypto_generichash(out, 32, salt, kSaltSize, key, GuardedKey::kSize);
    // The factor may come from a file that is not yet authenticated. The cap at 24 limits the work
    // to 16777216 rounds and keeps the shift within 64 bits.
    const std::uint64_t rounds = std::uint64_t{1} << (factor > 24 ? 24 : factor);
    for (std::uint64_t i = 1; i < rounds; ++i) crypto_generichash(out, 32, out, 32, key, GuardedKey::kSize);
    return 0;
  });
}

// Lowest byte first on every machine: 300 is stored as 2c 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  // Going through unsigned char stops a byte of 0x80 or more from being sign-extended over the
  // higher bits.
  for (int i = 0; i < 4; ++i) value |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_bytes(std::string_view& in, std::string& out) {
  std::uint32_t size = 0;
  // The length is checked against what is left before anything is copied: a length of 5 with 3
  // bytes remaining fails. The length itself is consumed by then, so callers must give up on
  // failure.
  if (!get_u32(in, size) || in.size() < size) return false;
  out.assign(in.data(), size);
  in.remove_prefix(size);
  return true;
}

// The temporary name's parts: the prefix, 32 lower-case hex digits, the suffix.
std::string temp_prefix_for(const std::filesystem::path& file) { return "." + file.filename().string() + "."; }
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempHexDigits = 32;

bool is_snapshot_leftover(std::string_view name, std::string_view prefix) {
  // The exact length test comes first and keeps the substr calls below in range. For
  // secrets.vezivuzare it is 20 + 32 + 4 = 56 characters.
  if (name.size() != prefix.size() + kTempHexDigits + kTempSuffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(prefix.size() + kTempHexDigits) != kTempSuffix) return false;
  for (char c : name.substr(prefix.size(), kTempHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// A temporary file still being written looks the same as an abandoned one, so callers must make
// sure that no write to this snapshot is under way. A folder that cannot be opened counts as
// nothing removed.
std::size_t remove_snapshot_leftovers(const std::filesystem::path& file) {
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  // fdopendir takes over the descriptor it gets and closedir closes it. The duplicate leaves the
  // first one open for the calls after the listing.
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) ::close(listing);
    ::close(folder);
    return 0;
  }
  const std::string prefix = temp_prefix_for(file);
  // Names are collected first so that the folder does not change while it is being read.
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(entries)) {
    if (is_snapshot_leftover(entry->d_name, prefix)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  std::size_t removed = 0;
  for (const auto& name : leftovers) {
    struct stat info {};
    // Links and folders that happen to carry a matching name are left in place.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(folder, name.c_str(), 0) == 0) ++removed;
  }
  ::close(folder);
  return removed;
}

std::expected<std::unique_ptr<GuardedKey>, std::string> GuardedKey::from_bytes(std::string_view bytes) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  if (bytes.size() != kSize) return std::unexpected(fmt::format("master key has {} bytes (expected {})", bytes.size(), kSize));
  void* memory = sodium_malloc(kSize);
  if (memory == nullptr) return std::unexpected(std::string("cannot allocate guarded memory for the master key"));
  std::memcpy(memory, bytes.data(), kSize);
  // The key stays inaccessible from here until unlock is called. The caller's own bytes are not
  // touched and remain for the caller to wipe.
  sodium_mprotect_noaccess(memory);
  return std::unique_ptr<GuardedKey>(new GuardedKey(memory));
}

// sodium_free restores access itself and wipes the memory, so no unlock is needed first.
GuardedKey::~GuardedKey() { sodium_free(memory_); }
// Read-only, so a stray write to the key faults even while it is unlocked.
void GuardedKey::unlock() const { sodium_mprotect_readonly(memory_); }
void GuardedKey::lock() const { sodium_mprotect_noaccess(memory_); }

void set_work_factor(std::uint8_t factor) { g_work_factor.store(factor); }
std::uint8_t work_factor() { return g_work_factor.load(); }

// Each count and length is a u32 ahead of its data. One client "a" holding "k" = "v" takes 4 + 5 +
// 4 + 5 + 5 = 23 bytes.
std::string encode_clients(const std::map<std::string, Client>& clients) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(clients.size()));
  for (const auto& [name, client] : clients) {
    put_u32(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    put_u32(out, static_cast<std::uint32_t>(client.size()));
    for (const auto& [key, value] : client) {
      put_u32(out, static_cast<std::uint32_t>(key.size()));
      out += key;
      put_u32(out, static_cast<std::uint32_t>(value.size()));
      out += value;
    }
  }
  return out;
}

std::optional<std::map<std::string, Client>> decode_clients(std::string_view in) {
  std::map<std::string, Client> clients;
  std::uint32_t count = 0;
  if (!get_u32(in, count)) return std::nullopt;
  // The count is not used to reserve memory; one that is too large simply fails at the first read
  // past the end.
  for (std::uint32_t c = 0; c < count; ++c) {
    std::string name;
    std::uint32_t entries = 0;
    if (!get_bytes(in, name) || !get_u32(in, entries)) return std::nullopt;
    Client client;
    for (std::uint32_t e = 0; e < entries; ++e) {
      std::string key, value;
      if (!get_bytes(in, key) || !get_bytes(in, value)) return std::nullopt;
      client[std::move(key)] = std::move(value);
    }
    clients[std::move(name)] = std::move(client);
  }
  // Bytes left over after the last client make the whole content invalid.
  if (!in.empty()) return std::nullopt;
  return clients;
}

std::expected<Client, LoadError> load_client(const std::filesystem::path& file, std::string_view name,
                                             const GuardedKey& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only an absent file counts as missing, which lets the caller start empty without moving
    // anything aside.
    if (errno == ENOENT) return std::unexpected(LoadError{LoadFailure::missing, "snapshot file is missing"});
    return std::unexpected(LoadError{LoadFailure::unreadable, fmt::format("cannot open snapshot: {}", common::os_error_text(errno))});
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int error = errno;
      ::close(fd);
      return std::unexpected(
          LoadError{LoadFailure::unreadable, fmt::format("cannot read snapshot: {}", common::os_error_text(error))});
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxSnapshotBytes) {
      ::close(fd);
      return std::unexpected(LoadError{LoadFailure::unreadable, "snapshot file is too large"});
    }
  }
  ::close(fd);
  // At least 46 + 16 = 62 bytes, so the header reads and the subtraction below stay in range.
  if (bytes.size() < kHeaderSize + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
      std::string_view(bytes).substr(0, kMagic.size()) != kMagic) {
    return std::unexpected(LoadError{LoadFailure::unreadable, "snapshot file is not a snapshot"});
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Taken from the file, so snapshots written under another factor still open.
  const std::uint8_t factor = data[kMagic.size()];
  const unsigned char* salt = data + kMagic.size() + 1;
  const unsigned char* nonce = salt + kSaltSize;
  unsigned char derived[32];
  derive_key(key, factor, salt, derived);
  std::vector<unsigned char> plain(bytes.size() - kHeaderSize);
  unsigned long long plain_size = 0;
  // The header goes in as additional data: changing any byte of it, the factor included, makes
  // decryption fail just as a changed ciphertext does.
  int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, data + kHeaderSize,
                                                          bytes.size() - kHeaderSize, data, kHeaderSize, nonce, derived);
  sodium_memzero(derived, sizeof derived);
  if (opened != 0) return std::unexpected(LoadError{LoadFailure::unreadable, "snapshot could not be decrypted"});
  auto clients = decode_clients(std::string_view(reinterpret_cast<const char*>(plain.data()), plain_size));
  // The decoded clients hold their own copies, so the plain text can be wiped before they are
  // checked.
  sodium_memzero(plain.data(), plain.size());
  if (!clients) return std::unexpected(LoadError{LoadFailure::unreadable, "snapshot content is malformed"});
  auto found = clients->find(std::string(name));
  if (found == clients->end()) {
    return std::unexpected(LoadError{LoadFailure::unreadable, fmt::format("snapshot holds no client \"{}\"", name)});
  }
  return std::move(found->second);
}

std::expected<void, std::string> write_snapshot(const std::filesystem::path& file,
                                                const std::map<std::string, Client>& clients, const GuardedKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  std::string plain = encode_clients(clients);
  std::string sealed(kHeaderSize + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::memcpy(out, kMagic.data(), kMagic.size());
  const std::uint8_t factor = work_factor();
  // The header must be complete before the encryption below, which authenticates it.
  out[kMagic.size()] = factor;
  unsigned char* salt = out + kMagic.size() + 1;
  unsigned char* nonce = salt + kSaltSize;
  // Salt and nonce are new for each write, so two writes of the same content give different files
  // and no nonce is reused on purpose.
  randombytes_buf(salt, kSaltSize);
  randombytes_buf(nonce, kNonceSize);
  unsigned char derived[32];
  derive_key(key, factor, salt, derived);
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + kHeaderSize, &sealed_size,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                                             kHeaderSize, nullptr, nonce, derived);
  sodium_memzero(derived, sizeof derived);
  sodium_memzero(plain.data(), plain.size());
  sealed.resize(kHeaderSize + sealed_size);
  core::fs_atomic::WriteOptions options;
  options.mode = 0600;
  // Has to match what remove_snapshot_leftovers looks for; otherwise files of interrupted writes
  // would stay behind.
  options.temp_prefix = temp_prefix_for(file);
  options.temp_suffix = std::string(kTempSuffix);
  auto written = core::fs_atomic::write_file_atomic(file, sealed, options);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace vellumo::secret_store::detail
