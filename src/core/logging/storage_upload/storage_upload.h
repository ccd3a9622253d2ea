// Log upload to account storage: while a user is signed in, redacted tails of the log files are
// copied into the "user-logs" bucket under the user's e-mail, at start and close (forced), every
// 900 s and when the front end asks. Unchanged files are skipped, one run uploads at a time, and
// failures become one handled warning per run. The session token travels only in the request's
// authorization header: it is never logged or reported.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"

namespace vellumo::utils::http_client {
class HttpClient;
}

namespace vellumo::core::logging::storage_upload {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kStorageUploadInterval{900};
inline constexpr std::chrono::seconds kStorageRateLimit{45};
inline constexpr std::chrono::seconds kStorageRequestTimeout{60};
inline constexpr std::size_t kStorageTailBytes = 262'144;
inline constexpr std::size_t kStorageOtherTailBytes = 8'000'000;
inline constexpr std::size_t kTriggerChars = 32;
inline constexpr std::size_t kErrorBodyChars = 160;
inline constexpr std::string_view kStorageBucket = "user-logs";

/// Of the first 32 characters only ASCII letters, digits, "-" and "_"; "webview" when none.
std::string sanitize_trigger(std::string_view reason);
/// "<base>/storage/v1/object/user-logs/<e-mail percent-encoded>/<file name>".
std::string storage_object_url(std::string_view base_url, std::string_view email, std::string_view file_name);

/// What one process keeps between runs (one per test).
struct StorageUploadState {
  common::async::AsyncMutex lock;
  std::mutex mutex;
  std::optional<common::MonotonicTime> last_run;
  std::map<std::filesystem::path, std::pair<std::filesystem::file_time_type, std::uintmax_t>> uploaded;
};
StorageUploadState& process_storage_upload_state();

struct StorageServices {
  asio::any_io_executor executor;
  std::shared_ptr<utils::http_client::HttpClient> http;
  /// The storage service's base URL and its public key (sent as "apikey").
  std::string base_url;
  std::string api_key;
  std::filesystem::path data_folder;
  std::string app_version;
  /// The stored session token, when there is one.
  std::function<std::optional<std::string>()> session_token;
  const common::Clock* clock = nullptr;
  StorageUploadState* state = nullptr;  // the process-wide state when null
};

/// One run.
boost::asio::awaitable<void> upload_storage_logs(StorageServices services, std::string trigger, bool forced);
/// Forever: wait 900 s, run with "periodic".
boost::asio::awaitable<void> run_periodic_storage_uploads(StorageServices services);

}  // namespace vellumo::core::logging::storage_upload
