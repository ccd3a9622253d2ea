#include "src/core/downloads/tasks/download_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <spdlog/spdlog.h>

#include "common/async/one_shot.h"
#include "common/async/runtime.h"
#include "common/async/timer.h"
#include "common/digest/sha256.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/unique_fd/unique_fd.h"
#include "common/url/url.h"
#include "src/core/downloads/paths/data_folder_path.h"
#include "src/core/auth/error_page.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/url_redaction.h"

namespace vellumo::core::downloads {

std::string download_peer_text(std::string_view text) {
  std::string redacted = logging::redact_secrets(common::text::to_valid_utf8(text));
  if (redacted.size() > kPeerTextLimit) redacted = common::text::to_valid_utf8(redacted.substr(0, kPeerTextLimit));
  return redacted;
}

struct DownloadTasks::ClaimTable {
  std::mutex mutex;
  // By destination: the holding task's stop token (weak: the claim goes with the task).
  std::map<std::string, std::weak_ptr<CancelToken>> held;
};

class DestinationClaim {
 public:
  DestinationClaim(std::shared_ptr<DownloadTasks::ClaimTable> table, std::string key)
      : table_(std::move(table)), key_(std::move(key)) {}
  DestinationClaim(const DestinationClaim&) = delete;
  DestinationClaim& operator=(const DestinationClaim&) = delete;
  ~DestinationClaim() {
    if (journal_) journal_->release(side_files_);
    std::lock_guard lock(table_->mutex);
    table_->held.erase(key_);
  }
  // The side files' claims in the record of the downloads under way go with the claim (what the
  // transfer recorded of them stays until the transfer itself ends).
  void release_at_end(std::shared_ptr<TransferJournal> journal, std::vector<std::filesystem::path> side_files) {
    journal_ = std::move(journal);
    side_files_ = std::move(side_files);
  }

 private:
  std::shared_ptr<DownloadTasks::ClaimTable> table_;
  std::string key_;
  std::shared_ptr<TransferJournal> journal_;
  std::vector<std::filesystem::path> side_files_;
};

namespace {

namespace fs = std::filesystem;
namespace http = utils::http_client;
using common::url::parse_url;
using common::url::serialize_url;
using records::DownloadItem;

// A URL in a log line or an error text: without its user-info and query values.
std::string logged(std::string_view url) { return logging::url_for_log(url); }

std::string peer_text(std::string_view text) { return download_peer_text(text); }

// The item's URL as our reader writes it, or as given when it does not read (as logged).
std::string display_url(const std::string& url) {
  auto parsed = parse_url(url);
  return logged(parsed ? serialize_url(*parsed) : url);
}

std::string error_text(std::string_view message) { return "Error: " + std::string(message); }
std::string errno_text(int error) { return error_text(std::strerror(error)); }

// The task's progress: bytes written per file, and the expected total.
struct Progress {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> files;
  std::atomic<std::uint64_t> total{0};

  void record(const std::string& key, std::uint64_t written) {
    std::lock_guard lock(mutex);
    files[key] = written;
  }
  records::DownloadEvent totals() {
    std::lock_guard lock(mutex);
    records::DownloadEvent event;
    for (const auto& [key, bytes] : files) event.transferred += bytes;
    event.total = total.load();
    return event;
  }
};

// What one task shares with its transfers.
struct TaskShared {
  std::shared_ptr<DownloadTasks> tasks;
  DownloadEnvironment environment;
  HeaderSet headers;
  std::string event_name;
  // Set by the user's cancel (through the registry) and by the task itself when one of its
  // files failed: every transfer and validation of the task stops at once.
  std::shared_ptr<CancelToken> stop = std::make_shared<CancelToken>();
  Progress progress;
  std::mutex committed_mutex;
  std::vector<fs::path> committed;  // destinations this task moved into place
  // The destinations the task writes, let go when the task and every transfer of it have ended.
  std::vector<std::shared_ptr<DestinationClaim>> claims;
};

void emit_progress(TaskShared& task) {
  const auto event = task.progress.totals();
  if (task.environment.emit) task.environment.emit(task.event_name, core::records::to_compact(event));
}

std::optional<std::uint64_t> parse_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = common::text::trim(*value);
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// The request goes to the URL as our reader reads it (when it reads), the reading that every log
// line and answer shows: the HTTP library reads some forms otherwise ("http://u:1\@h/" is user
// "u" at "h" to it, host "u" and port 1 to us), and would send as a password what is logged.
http::Request get_request(const TaskShared& task, const std::string& url, std::string method) {
  http::Request request;
  request.method = std::move(method);
  auto parsed = parse_url(url);
  request.url = parsed ? serialize_url(*parsed) : url;
  request.headers = task.headers;
  return request;
}

// The item's proxy and TLS settings on its request, or the text of a refused proxy record.
std::expected<void, std::string> apply_item_settings(http::Request& request, const DownloadItem& item) {
  if (!item.proxy) return {};
  const auto& proxy = *item.proxy;
  if (proxy.ignore_ssl.value_or(false)) {
    request.ignore_ssl = true;
    spdlog::info("SSL certificate verification disabled for URL {}", logged(item.url));
  }
  const std::vector<std::string> none;
  if (proxy_exempt(item.url, proxy.no_proxy ? *proxy.no_proxy : none)) {
    spdlog::info("Bypassing proxy for URL {}", logged(item.url));
    return {};
  }
  auto valid = validate_proxy_config(proxy);
  if (!valid) return std::unexpected(valid.error());
  // The proxy as our reader took it (its user-info encoded, a `DOMAIN\user` name whole); it is
  // logged as its scheme, host and port only.
  request.proxy = serialize_url(*valid);
  request.proxy_username = proxy.username;
  request.proxy_password = proxy.password;
  spdlog::info("Using proxy {} for URL {}", logging::proxy_for_log(proxy.url), logged(item.url));
  return {};
}

// Creates `path` anew (an entry already there, a link included, is removed first, never followed).
common::UniqueFd create_fresh(const fs::path& path, mode_t mode = 0644) {
  ::unlink(path.c_str());
  return common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void remove_if_empty(const fs::path& folder) {
  std::error_code ignored;
  if (fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
}

// Removes this transfer's own side files (and the destination's folder when that leaves it empty).
void clean_up_transfer(const fs::path& temp, const fs::path& url_file, const fs::path& destination) {
  std::error_code ignored;
  fs::remove(temp, ignored);
  fs::remove(url_file, ignored);
  remove_if_empty(destination.parent_path());
}

// Creates the side file `path` of a transfer anew: through the record of the downloads under way
// when there is one, which names the file before the file has its name, so that a transfer cut at
// any point leaves nothing the next start does not remove. Invalid, with errno set, on failure.
common::UniqueFd create_side_file(const TaskShared& task, const fs::path& path, mode_t mode) {
  if (!task.environment.journal) return create_fresh(path, mode);
  auto created = task.environment.journal->create(path, mode);
  if (!created) {
    errno = created.error();
    return common::UniqueFd();
  }
  if (created->unrecorded) {
    spdlog::warn("The record of the downloads under way could not name {}: {}", path.string(), *created->unrecorded);
  }
  return std::move(created->file);
}

asio::awaitable<std::expected<fs::path, std::string>> transfer_file(std::shared_ptr<TaskShared> task,
                                                                    std::string key, DownloadItem item,
                                                                    fs::path destination, std::uint64_t known_size) {
  std::error_code failure;
  fs::create_directories(destination.parent_path(), failure);
  if (failure) co_return std::unexpected(error_text(failure.message()));
  const fs::path temp = side_file(destination, "tmp");
  const fs::path url_file = side_file(destination, "url");
  {
    // The URL file keeps the item's URL whole (tokens included) for the user's own retry: the
    // owner alone reads it.
    auto url_out = create_side_file(*task, url_file, 0600);
    if (!url_out) co_return std::unexpected(errno_text(errno));
    if (!write_all(url_out.get(), item.url)) co_return std::unexpected(errno_text(errno));
  }
  spdlog::info("Started downloading: {}", display_url(item.url));
  spdlog::info("Downloading from original URL: {}", logged(item.url));
  http::Request request = get_request(*task, item.url, "GET");
  if (auto applied = apply_item_settings(request, item); !applied) co_return std::unexpected(applied.error());
  http::StreamLimits limits;
  limits.clock = task->environment.clock;
  auto open_awaitable = task->environment.client->open(std::move(request), limits);
  auto opened = co_await std::move(open_awaitable);
  if (!opened) co_return std::unexpected(error_text(peer_text(opened.error().message)));
  auto& answer = **opened;
  // A cancel ends the transfer at once, also while the server sends nothing.
  auto canceller = answer.canceller();
  const std::uint64_t subscription = task->stop->subscribe(canceller);
  struct Unsubscribe {
    CancelToken& token;
    std::uint64_t id;
    ~Unsubscribe() { token.unsubscribe(id); }
  } unsubscribe{*task->stop, subscription};

  if (answer.status() < 200 || answer.status() > 299) {
    // The error page is read only up to its bound, and a byte past it: the page's redaction
    // knows it was cut there and ends it at a word's end, never inside a secret.
    std::string page;
    while (page.size() <= kErrorBodyLimit) {
      auto chunk = co_await answer.next_chunk();
      if (!chunk || !*chunk) break;
      page += **chunk;
    }
    answer.cancel();
    // The answer is built from known-safe parts and the page redacted whole: the status with its
    // standard phrase, never the server's own reason phrase (a secret in it, or one it shares
    // with the page, would pass two redactions that each see half of it).
    const std::string message = "Failed to download: HTTP status " + http::status_with_reason(answer.status()) + ", " +
                                auth::redact_error_page(page, answer.header("content-type").value_or(""));
    spdlog::error("{}", message);
    co_return std::unexpected(message);
  }
  if (known_size == 0) {
    if (auto declared = parse_length(answer.header("content-length"))) task->progress.total += *declared;
  }
  auto file = create_side_file(*task, temp, 0644);
  if (!file) co_return std::unexpected(errno_text(errno));
  std::uint64_t written = 0, since_event = 0;
  while (true) {
    auto chunk = co_await answer.next_chunk();
    if (task->stop->cancelled()) {
      file.reset();
      clean_up_transfer(temp, url_file, destination);
      spdlog::info("Download cancelled: {}", logged(item.url));
      co_return std::unexpected(std::string("Download cancelled"));
    }
    if (!chunk) co_return std::unexpected(error_text(peer_text(chunk.error().message)));
    if (!*chunk) break;
    if (!write_all(file.get(), **chunk)) co_return std::unexpected(errno_text(errno));
    written += (*chunk)->size();
    since_event += (*chunk)->size();
    if (since_event >= kProgressStep) {
      task->progress.record(key, written);
      emit_progress(*task);
      since_event = 0;
    }
  }
  // The finished file keeps nothing of the record of the downloads under way.
  if (task->environment.journal) TransferJournal::unmark(file.get());
  if (::fsync(file.get()) != 0) co_return std::unexpected(errno_text(errno));
  file.reset();
  task->progress.record(key, written);
  emit_progress(*task);
  if (::rename(temp.c_str(), destination.c_str()) != 0) co_return std::unexpected(errno_text(errno));
  {
    std::lock_guard lock(task->committed_mutex);
    task->committed.push_back(destination);
  }
  if (::unlink(url_file.c_str()) != 0) co_return std::unexpected(errno_text(errno));
  spdlog::info("Finished downloading: {}", display_url(item.url));
  co_return destination;
}

// One file of the task. Once the transfer has ended, whatever its outcome, its side files leave
// the record of those under way: a cancelled transfer removed them, a failed one leaves them
// where they are. A transfer cut short by the end of the program never gets past its wait here:
// it stays in the record, and the next start removes what it left.
asio::awaitable<std::expected<fs::path, std::string>> download_file(std::shared_ptr<TaskShared> task,
                                                                    std::string key, DownloadItem item,
                                                                    fs::path destination, std::uint64_t known_size) {
  const fs::path temp = side_file(destination, "tmp");
  const fs::path url_file = side_file(destination, "url");
  auto transfer = transfer_file(task, std::move(key), std::move(item), destination, known_size);
  auto outcome = co_await std::move(transfer);
  if (task->environment.journal) {
    task->environment.journal->forget(temp);
    task->environment.journal->forget(url_file);
  }
  co_return outcome;
}

std::expected<std::string, std::string> sha256_of_file(const fs::path& path, const CancelToken& token) {
  if (token.cancelled()) return std::unexpected(std::string("Hash computation cancelled"));
  common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::unexpected("Failed to open file for hashing: " + std::string(std::strerror(errno)));
  common::digest::Sha256 sha;
  std::vector<char> buffer(kHashChunk);
  while (true) {
    if (token.cancelled()) return std::unexpected(std::string("Hash computation cancelled"));
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Failed to read file for hashing: " + std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(got));
  }
  return sha.hex();
}

template <class T>
struct Spawned {
  common::async::OneShotReceiver<T> receiver;
};

// Runs `work` as a task of its own; its result (or the text of an abnormal end) arrives in order.
template <class T>
Spawned<std::expected<T, std::string>> spawn(asio::any_io_executor executor,
                                             asio::awaitable<std::expected<T, std::string>> work,
                                             std::string join_error) {
  auto [sender, receiver] = common::async::make_one_shot<std::expected<T, std::string>>();
  auto shared = std::make_shared<decltype(sender)>(std::move(sender));
  asio::co_spawn(executor, std::move(work),
                 [shared, join_error](std::exception_ptr error, std::expected<T, std::string> result) {
                   if (error) {
                     std::string what = "task ended abnormally";
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     shared->send(std::unexpected(join_error + what));
                     return;
                   }
                   shared->send(std::move(result));
                 });
  return {std::move(receiver)};
}

template <class T>
asio::awaitable<std::expected<T, std::string>> collect(Spawned<std::expected<T, std::string>>& spawned,
                                                       std::string_view join_error) {
  auto delivered = co_await spawned.receiver.wait();
  if (!delivered) co_return std::unexpected(std::string(join_error) + "task dropped");
  co_return std::move(*delivered);
}

asio::awaitable<std::expected<void, std::string>> validation_task(fs::path path, DownloadItem item,
                                                                  std::shared_ptr<CancelToken> stop) {
  auto job = [path, item, stop] { return validate_downloaded_file(path, item, *stop); };
  auto blocking = common::async::run_blocking(std::move(job));
  auto result = co_await std::move(blocking);
  co_return result;
}

std::string model_id_of(const std::vector<DownloadItem>& items) {
  for (const auto& item : items) {
    if (item.model_id) return *item.model_id;
  }
  if (!items.empty()) {
    const fs::path folder = fs::path(items.front().save_path.value).parent_path().filename();
    if (!folder.empty() && common::text::is_valid_utf8(folder.native())) return folder.string();
  }
  return "unknown";
}

// Claims `destination` for the task: at once when no other task writes it; after a wait when a
// stopped task still does (bounded by the size probe's time and the margin); refused when a
// running task writes it, or another copy of the program does. The side files' claims in the
// record go with the claim; what the transfer recorded of the files it made stays until it ends.
asio::awaitable<std::expected<std::shared_ptr<DestinationClaim>, std::string>> claim_destination(
    std::shared_ptr<TaskShared> task, fs::path destination) {
  const common::Clock& clock = task->environment.clock ? *task->environment.clock : common::system_clock();
  const auto deadline = clock.monotonic_now() + task->environment.head_timeout + kStoppedHolderWaitMargin;
  const std::string refusal = error_text("a download to " + destination.string() + " is already under way");
  std::shared_ptr<DestinationClaim> claim;
  while (!claim) {
    auto outcome = task->tasks->claim_destination(destination, task->stop);
    claim = std::move(outcome.claim);
    if (claim) break;
    if (task->stop->cancelled()) co_return std::unexpected(std::string("Download cancelled"));
    const bool stopped = !outcome.holder || outcome.holder->cancelled();
    if (!stopped || clock.monotonic_now() >= deadline) {
      spdlog::warn("Download refused: {} is written by another download", destination.string());
      co_return std::unexpected(refusal);
    }
    auto pause = common::async::sleep_for(clock, kClaimRetry);
    co_await std::move(pause);
  }
  if (task->environment.journal) {
    const std::vector<fs::path> side_files = {side_file(destination, "tmp"), side_file(destination, "url")};
    if (auto claimed = task->environment.journal->claim(side_files); !claimed) {
      spdlog::warn("Download refused: {}", claimed.error());
      co_return std::unexpected(error_text(claimed.error()));
    }
    claim->release_at_end(task->environment.journal, side_files);
  }
  co_return claim;
}

asio::awaitable<std::expected<void, std::string>> run_task(std::shared_ptr<TaskShared> task,
                                                           std::vector<DownloadItem> items, std::string task_id) {
  auto executor = co_await asio::this_coro::executor;
  // Every destination is checked before anything is asked of the network.
  std::vector<fs::path> destinations;
  destinations.reserve(items.size());
  for (const auto& item : items) {
    auto destination = resolve_in_data_folder(task->environment.data_folder, item.save_path.value);
    if (!destination) co_return std::unexpected(destination.error());
    destinations.push_back(std::move(*destination));
  }
  // Each destination is written by this task alone until it and its transfers have ended.
  for (const auto& destination : destinations) {
    auto claim_destination_awaitable = claim_destination(task, destination);
    auto claimed = co_await std::move(claim_destination_awaitable);
    if (!claimed) co_return std::unexpected(claimed.error());
    task->claims.push_back(std::move(*claimed));
  }
  // Size probe, one item after another.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& item : items) {
    http::StreamLimits limits;
    limits.head_timeout = task->environment.head_timeout;
    limits.clock = task->environment.clock;
    http::Request head = get_request(*task, item.url, "HEAD");
    if (auto applied = apply_item_settings(head, item); !applied) co_return std::unexpected(applied.error());
    auto open_awaitable = task->environment.client->open(std::move(head), limits);
    auto probed = co_await std::move(open_awaitable);
    std::uint64_t size = 0;
    if (!probed) {
      if (probed.error().kind == http::ErrorKind::timeout) {
        spdlog::warn("HEAD {} timed out after {}s; proceeding without known size", logged(item.url),
                     std::chrono::duration_cast<std::chrono::seconds>(task->environment.head_timeout).count());
      } else {
        spdlog::warn("HEAD {} failed ({}); proceeding without known size", logged(item.url),
                     peer_text(probed.error().message));
      }
    } else if ((*probed)->status() < 200 || (*probed)->status() > 299) {
      spdlog::warn("HEAD {} returned HTTP {}; proceeding without known size", logged(item.url),
                   http::status_with_reason((*probed)->status()));
    } else {
      size = parse_length((*probed)->header("content-length")).value_or(0);
    }
    if (probed) (*probed)->cancel();
    sizes[item.url] = size;
    // A stopped task asks nothing more of the network (a run under its id waits for it).
    if (task->stop->cancelled()) co_return std::unexpected(std::string("Download cancelled"));
  }
  std::uint64_t total = 0;
  for (const auto& [url, size] : sizes) total += size;
  spdlog::info("Total download size: {}", total);
  task->progress.total = total;

  std::vector<Spawned<std::expected<fs::path, std::string>>> transfers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string key = "download-" + task_id + "-" + std::to_string(i);
    auto work = download_file(task, std::move(key), items[i], destinations[i], sizes[items[i].url]);
    transfers.push_back(spawn<fs::path>(executor, std::move(work), "Task join error: "));
  }
  std::vector<std::pair<Spawned<std::expected<void, std::string>>, fs::path>> validations;
  for (auto& transfer : transfers) {
    auto done = co_await collect(transfer, "Task join error: ");
    if (!done) co_return std::unexpected(done.error());
    auto check = validation_task(*done, items[validations.size()], task->stop);
    validations.emplace_back(spawn<void>(executor, std::move(check), "Validation task join error: "), *done);
  }
  const bool validates = std::any_of(items.begin(), items.end(), [](const auto& item) { return item.sha256 || item.size; });
  if (!items.empty() && validates) {
    const std::string model = model_id_of(items);
    nlohmann::ordered_json payload = {{"modelId", model}, {"downloadType", "Model"}};
    if (task->environment.emit) task->environment.emit("onModelValidationStarted", payload.dump());
    spdlog::info("Starting validation for model: {}", model);
  }
  for (auto& [validation, path] : validations) {
    auto checked = co_await collect(validation, "Validation task join error: ");
    if (!checked) {
      std::error_code ignored;
      fs::remove(path, ignored);
      remove_if_empty(path.parent_path());
      co_return std::unexpected(checked.error());
    }
  }
  emit_progress(*task);
  co_return std::expected<void, std::string>{};
}

}  // namespace

bool proxy_exempt(std::string_view url, const std::vector<std::string>& entries) {
  if (entries.empty()) return false;
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return false;
  const std::string& host = parsed->host;
  for (const auto& entry : entries) {
    if (entry == "*") return true;
    if (entry.size() > 2 && entry.starts_with("*.") && host.ends_with(std::string_view(entry).substr(2))) return true;
    if (entry == host) return true;
  }
  return false;
}

std::expected<common::url::Url, std::string> validate_proxy_config(const auth::records::ProxyConfig& proxy) {
  auto parsed = common::url::parse_proxy_url(proxy.url);
  if (!parsed) {
    return std::unexpected("Invalid proxy URL '" + logging::proxy_for_log(proxy.url) + "': " + parsed.error());
  }
  const std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5") {
    return std::unexpected("Unsupported proxy scheme: " + scheme);
  }
  if (proxy.password && !proxy.username) return std::unexpected(std::string("Password provided without username"));
  if (proxy.username && !proxy.password) return std::unexpected(std::string("Username provided without password"));
  if (proxy.no_proxy) {
    for (const auto& entry : *proxy.no_proxy) {
      if (entry.empty()) return std::unexpected(std::string("Empty no_proxy entry"));
      if (entry == "*.") return std::unexpected("Invalid wildcard pattern: " + entry);
    }
  }
  return std::move(*parsed);
}

void CancelToken::cancel() {
  std::map<std::uint64_t, std::function<void()>> subscribers;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true)) return;
    subscribers.swap(subscribers_);
  }
  for (auto& [id, callback] : subscribers) callback();
}

std::uint64_t CancelToken::subscribe(std::function<void()> on_cancel) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load()) {
      const std::uint64_t id = next_++;
      subscribers_.emplace(id, std::move(on_cancel));
      return id;
    }
  }
  on_cancel();
  return 0;
}

void CancelToken::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(id);
}

DownloadTasks::ClaimOutcome DownloadTasks::claim_destination(const fs::path& destination,
                                                             const std::shared_ptr<CancelToken>& stop) {
  std::shared_ptr<ClaimTable> table;
  {
    std::lock_guard lock(mutex_);
    if (!claims_) claims_ = std::make_shared<ClaimTable>();
    table = claims_;
  }
  std::lock_guard lock(table->mutex);
  const std::string key = destination.lexically_normal().string();
  if (const auto found = table->held.find(key); found != table->held.end()) return ClaimOutcome{nullptr, found->second.lock()};
  table->held.emplace(key, stop);
  return ClaimOutcome{std::make_shared<DestinationClaim>(table, key), nullptr};
}

std::shared_ptr<CancelToken> DownloadTasks::register_task(const std::string& task_id) {
  auto token = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> earlier;
  {
    std::lock_guard lock(mutex_);
    auto& slot = tasks_[task_id];
    earlier = std::exchange(slot, token);
  }
  if (earlier) {
    spdlog::info("Cancelling existing download task: {}", task_id);
    earlier->cancel();
  }
  return token;
}

void DownloadTasks::unregister(const std::string& task_id, const std::shared_ptr<CancelToken>& token) {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found != tasks_.end() && found->second == token) tasks_.erase(found);
}

std::shared_ptr<CancelToken> DownloadTasks::take(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return nullptr;
  auto token = found->second;
  tasks_.erase(found);
  return token;
}

std::expected<HeaderSet, std::string> headers_from_map(const nlohmann::json& headers) {
  HeaderSet set;
  if (!headers.is_object()) return std::unexpected(error_text("invalid HTTP header name"));
  for (const auto& [name, value] : headers.items()) {
    if (name.empty()) return std::unexpected(error_text("invalid HTTP header name"));
    for (char c : name) {
      const bool token = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
      if (!token || c == '\0') return std::unexpected(error_text("invalid HTTP header name"));
    }
    if (!value.is_string()) return std::unexpected(error_text("failed to parse header value"));
    const std::string text = value.get<std::string>();
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7F) return std::unexpected(error_text("failed to parse header value"));
    }
    std::erase_if(set, [&](const auto& entry) { return common::text::iequals(entry.first, name); });
    set.emplace_back(name, text);
  }
  return set;
}

fs::path side_file(const fs::path& destination, std::string_view suffix) {
  fs::path result = destination;
  const std::string extension = destination.extension().string();  // ".gguf", or empty for "README"/".env"
  if (extension.empty()) {
    result += "." + std::string(suffix);
  } else {
    result.replace_extension(extension + "." + std::string(suffix));
  }
  return result;
}

std::expected<void, std::string> validate_downloaded_file(const fs::path& path, const DownloadItem& item,
                                                          const CancelToken& token) {
  if (!item.size && !item.sha256) {
    spdlog::debug("No validation data provided for {}, skipping validation", logged(item.url));
    return {};
  }
  if (item.size) {
    spdlog::info("Starting size verification for {}", logged(item.url));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      const std::string reason = std::strerror(errno);
      spdlog::error("Failed to get file metadata for {}: {}", path.string(), reason);
      return std::unexpected("Failed to verify file size: " + reason);
    }
    const auto actual = static_cast<std::uint64_t>(info.st_size);
    if (actual != *item.size) {
      spdlog::error("Size verification failed for {}. Expected: {} bytes, Actual: {} bytes", logged(item.url),
                    *item.size, actual);
      return std::unexpected("Size verification failed. Expected " + std::to_string(*item.size) + " bytes but got " +
                             std::to_string(actual) + " bytes.");
    }
    spdlog::info("Size verification successful for {} ({} bytes)", logged(item.url), actual);
  }
  if (token.cancelled()) {
    spdlog::info("Validation cancelled for {}", logged(item.url));
    return std::unexpected(std::string("Validation cancelled"));
  }
  if (item.sha256) {
    spdlog::info("Starting Hash verification for {}", logged(item.url));
    auto digest = sha256_of_file(path, token);
    if (!digest) {
      spdlog::error("Failed to compute SHA256 for {}: {}", path.string(), digest.error());
      return std::unexpected("Failed to verify file integrity: " + digest.error());
    }
    if (*digest != *item.sha256) {
      spdlog::error("Hash verification failed for {}. Expected: {}, Computed: {}", logged(item.url), *item.sha256,
                    *digest);
      return std::unexpected(
          std::string("Hash verification failed. The downloaded file is corrupted or has been tampered with."));
    }
    spdlog::info("Hash verification successful for {}", logged(item.url));
  }
  spdlog::info("All validations passed for {}", logged(item.url));
  return {};
}

asio::awaitable<std::expected<void, std::string>> download_files(std::shared_ptr<DownloadTasks> tasks,
                                                                 DownloadEnvironment environment,
                                                                 std::vector<DownloadItem> items, std::string task_id,
                                                                 nlohmann::json headers) {
  auto token = tasks->register_task(task_id);
  spdlog::info("Start download task: {}", task_id);
  auto task = std::make_shared<TaskShared>();
  task->tasks = tasks;
  task->environment = std::move(environment);
  task->event_name = records::download_event_name(task_id);
  // The user's cancel stops every transfer and validation of the task.
  auto stop = task->stop;
  const std::uint64_t link = token->subscribe([stop] { stop->cancel(); });
  std::expected<void, std::string> outcome;
  auto converted = headers_from_map(headers);
  if (!converted) {
    outcome = std::unexpected(converted.error());
  } else {
    task->headers = std::move(*converted);
    auto run_task_awaitable = run_task(task, items, task_id);
    outcome = co_await std::move(run_task_awaitable);
  }
  // Whatever is still running of a failed task stops now, and removes only its own side files.
  if (!outcome) spdlog::error("Download task {} failed: {}", task_id, outcome.error());
  task->stop->cancel();
  token->unsubscribe(link);
  tasks->unregister(task_id, token);
  if (token->cancelled()) {
    // Only what this task moved into place goes; a file that lay there before stays.
    std::vector<fs::path> committed;
    {
      std::lock_guard lock(task->committed_mutex);
      committed = task->committed;
    }
    for (const auto& path : committed) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
  co_return outcome;
}

std::expected<void, std::string> cancel_download_task(DownloadTasks& tasks, const std::string& task_id) {
  auto token = tasks.take(task_id);
  if (!token) return std::unexpected("No download task: " + task_id);
  token->cancel();
  spdlog::info("Cancelled download task: {}", task_id);
  return {};
}

}  // namespace vellumo::core::downloads

namespace vellumo::core::downloads {
std::shared_ptr<DownloadTasks> application_download_tasks() {
  static const auto tasks = std::make_shared<DownloadTasks>();
  return tasks;
}
}  // namespace vellumo::core::downloads
