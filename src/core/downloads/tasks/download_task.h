// Model downloads for the front end: one run of `download_files` is one task of several files,
// probed with HEAD, transferred at once into ".tmp" files beside their destinations, moved into
// place, then checked by length and SHA-256. `cancel_download_task` ends a task at once, even a
// transfer whose server has gone quiet. A cancelled task removes only what it created itself
// (the files it moved into place, its own ".tmp" and ".url" files); a file that already lay at a
// destination stays.
//
// A destination is written by one transfer at a time: before anything is asked of the network a
// task claims each of its destinations, in this process and in the record of the downloads under
// way that every copy of the program shares, and holds the claims until it and all its transfers
// have ended. A destination that another running task, or another copy of the program, writes is
// refused ("Error: a download to … is already under way"), also when one task names it twice; one
// that a stopped task still holds (a task run again under its id cancels the earlier run) is
// waited for, as long as that task's size probe and clean-up may take.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "common/url/url.h"
#include "src/core/downloads/records/download_records.h"
#include "src/core/downloads/tasks/transfer_journal.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::downloads {

namespace asio = boost::asio;

inline constexpr std::uint64_t kProgressStep = 10485760;  // one event per 10 MiB of a file
inline constexpr std::size_t kHashChunk = 65536;
inline constexpr std::size_t kErrorBodyLimit = 4096;
// The longest text of the HTTP library (an error message) in an answer or a log line.
inline constexpr std::size_t kPeerTextLimit = 600;

// Such a text as it may end an error text or a log line: valid UTF-8, through the one redaction
// of outward texts (whole: a cut before it could leave half a user-info or token), then cut to
// `kPeerTextLimit` bytes.
std::string download_peer_text(std::string_view text);
inline constexpr std::chrono::seconds kHeadTimeout{10};

// A shared, one-way cancellation flag. Subscribers run once, at the cancel (or at once when
// subscribing after it).
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Returns an id for `unsubscribe`.
  std::uint64_t subscribe(std::function<void()> on_cancel);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> subscribers_;
};

// A destination one task writes: no other task of the process writes it while the claim lives.
class DestinationClaim;

// The running tasks by the front end's task id, and the destinations they write.
class DownloadTasks {
 public:
  // Registers a fresh token, cancelling the one of an earlier run under the same id.
  std::shared_ptr<CancelToken> register_task(const std::string& task_id);
  // Removes the entry when it still holds `token`.
  void unregister(const std::string& task_id, const std::shared_ptr<CancelToken>& token);
  std::shared_ptr<CancelToken> take(const std::string& task_id);

  // Claims `destination` for the task whose stop token is `stop`. When another claim holds it,
  // no claim is made and `holder` is that task's stop token (none when it is ending already).
  struct ClaimOutcome {
    std::shared_ptr<DestinationClaim> claim;
    std::shared_ptr<CancelToken> holder;
  };
  ClaimOutcome claim_destination(const std::filesystem::path& destination, const std::shared_ptr<CancelToken>& stop);

  struct ClaimTable;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CancelToken>> tasks_;
  std::shared_ptr<ClaimTable> claims_;
};

// How long a task waits for a destination that a stopped task still writes (its transfers end
// at once; a size probe under way may take its full time first), and how often it looks.
inline constexpr std::chrono::seconds kStoppedHolderWaitMargin{5};
inline constexpr std::chrono::milliseconds kClaimRetry{20};

struct DownloadEnvironment {
  std::filesystem::path data_folder;
  // Sends a window event (name, JSON text of the payload); must not throw.
  std::function<void(const std::string& name, const std::string& payload_json)> emit;
  std::shared_ptr<utils::http_client::HttpClient> client;
  const common::Clock* clock = nullptr;
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  // The record of the side files under way (none: not recorded), so that the next start removes
  // those a cut transfer leaves.
  std::shared_ptr<TransferJournal> journal;
};

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

// The front end's header object as a header set: names are HTTP tokens, values hold no control
// character but tab; a later name equal but for case replaces the earlier one.
std::expected<HeaderSet, std::string> headers_from_map(const nlohmann::json& headers);

// The side file beside `destination`: its extension with "." and `suffix` appended, or `suffix`
// as the extension when it has none ("model.gguf" → "model.gguf.tmp", "README" → "README.tmp").
std::filesystem::path side_file(const std::filesystem::path& destination, std::string_view suffix);

// True when `url`'s host is named by an entry: "*" (every host), "*.<suffix>" (hosts ending with
// the suffix) or the host itself; compared with the host as the URL reader writes it.
bool proxy_exempt(std::string_view url, const std::vector<std::string>& entries);
// A proxy record's URL (http, https, socks4, socks5; a URL without a scheme is read as
// "http://" first), credentials (both or neither) and entries: the proxy URL as read, or the
// text of the refusal, which quotes the URL as it is logged.
std::expected<common::url::Url, std::string> validate_proxy_config(const auth::records::ProxyConfig& proxy);

// Length and SHA-256 (64 KiB chunks) of a downloaded file against the item's expectations.
std::expected<void, std::string> validate_downloaded_file(const std::filesystem::path& path,
                                                          const records::DownloadItem& item, const CancelToken& token);

// The command: null on success, or the text of the step that ended the task.
asio::awaitable<std::expected<void, std::string>> download_files(std::shared_ptr<DownloadTasks> tasks,
                                                                 DownloadEnvironment environment,
                                                                 std::vector<records::DownloadItem> items,
                                                                 std::string task_id, nlohmann::json headers);

// Cancels a running task: "No download task: {}" when none runs under the id.
std::expected<void, std::string> cancel_download_task(DownloadTasks& tasks, const std::string& task_id);

}  // namespace vellumo::core::downloads

namespace vellumo::core::downloads {
// The application's one registry of running download tasks.
std::shared_ptr<DownloadTasks> application_download_tasks();
}  // namespace vellumo::core::downloads
