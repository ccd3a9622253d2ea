#include "src/core/logging/install_id.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/webview/key_value_store.h"

namespace vellumo::core::logging {

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The generator is unusable; an identifier must still be random, never a fixed value.
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

std::expected<std::string, std::string> get_or_create_install_id(const platform::webview::Application& app,
                                                                 const std::filesystem::path& data_folder) {
  auto store = platform::webview::open_store(app, data_folder / kStoreFileName);
  if (!store) return std::unexpected(store.error());
  auto previous = (*store)->get(kInstallIdKey);
  if (previous && previous->is_string()) {
    auto text = previous->get<std::string>();
    if (!text.empty()) return text;
  }
  std::string id = random_uuid_v4();
  (*store)->set(kInstallIdKey, id);
  if (auto saved = (*store)->save(); !saved) {
    // Not kept in memory either: the next call tries again rather than answer an unsaved one.
    if (previous) (*store)->set(kInstallIdKey, *previous);
    else (*store)->remove(kInstallIdKey);
    return std::unexpected(saved.error());
  }
  return id;
}

}  // namespace vellumo::core::logging
