// The release manifest fetcher: asks an ordered list of endpoints for the manifest (the first
// with signed headers, the others plainly); the first good answer wins. It also owns the version
// comparison of both update commands.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/text/platform_names.h"
#include "src/core/updater/records/updater_records.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::updater {

inline constexpr std::chrono::seconds kUpdateRequestTimeout{30};
inline constexpr std::string_view kUpdateOsName = common::text::kOsText;
inline constexpr std::string_view kUpdateArchName = common::text::kArchText;
// A manifest answer larger than this is not read.
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

struct UpdateCheckError {
  enum class Kind { Http, Parse, InvalidResponse, NoEndpoints };
  Kind kind = Kind::Http;
  std::string detail;
  // "HTTP request failed: {}", "Failed to parse update response: {}",
  // "Invalid response from server: {}", "No endpoints configured".
  std::string text() const;
};

// "Tovra/{version} (linux; x86_64)".
std::string updater_user_agent(std::string_view current_version);

// "404 Not Found"; a code without a standard phrase reads "<code> <unknown status code>".
std::string status_with_reason(long status);

// Whether `candidate` is newer than `current`: leading "v"s removed, pieces split on "." read
// as unsigned 32-bit numbers (pieces that do not read are dropped), compared position by
// position with a missing position reading 0.
bool is_newer_version(std::string_view current, std::string_view candidate);

class CustomUpdater {
 public:
  CustomUpdater(std::shared_ptr<utils::http_client::HttpClient> client, std::string signing_key,
                const common::Clock* clock = &common::system_clock());
  // The fetcher with a fresh client on `executor` and the build's signing key.
  static std::expected<CustomUpdater, UpdateCheckError> create(boost::asio::any_io_executor executor);

  boost::asio::awaitable<std::expected<records::UpdateInfo, UpdateCheckError>> fetch_update_info(
      std::vector<std::string> endpoints, std::string current_version, std::string nonce_seed);

 private:
  std::shared_ptr<utils::http_client::HttpClient> client_;
  std::string signing_key_;
  const common::Clock* clock_;
};

}  // namespace vellumo::core::updater
