/*
 * Posts the tails of log files to a storage bucket, in a folder named by the e-mail address in the
 * session token. A run passes the rate limit, takes the run lock, reads the token, collects
 * changed files and uploads them as concurrent tasks. Each task fills its own outcome slot; after
 * the join, successes are remembered by time and size, and failures become one warning report. The
 * shared state's mutex covers short reads and writes of its fields, while its separate async lock
 * is held for a whole run.
 */
#include "src/core/logging/storage_upload/storage_upload.h"

#include <spdlog/spdlog.h>

#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/race.h"
#include "common/async/task_set.h"
#include "common/async/timer.h"
#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/small_rules.h"
#include "src/core/logging/log_snapshots/log_snapshots.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::storage_upload {
namespace fs = std::filesystem;
namespace http = utils::http_client;
namespace snapshots = log_snapshots;

namespace {

// A file picked for upload, with its redacted text already in memory, so the upload does not touch
// the file again.
struct Item {
  bool changed = false;  // the metadata could be read
  fs::file_time_type modified{};
  std::uintmax_t length = 0;
  snapshots::LogFileEntry entry;
  std::string content;
};

enum class OutcomeKind { uploaded, skipped_expired, failed };
// Starts as failed, so a slot that was not filled in does not pass for an upload.
struct Outcome {
  OutcomeKind kind = OutcomeKind::failed;
  std::string error_kind;  // "transport" or "http"
  long status = 0;
  std::string message;
};

std::string file_name_of(const Item& item) { return item.entry.upload_name; }

// Called twice in a run: first with `store` false as a cheap early exit, then with `store` true
// just before uploading. A run that finds no token or no changed logs therefore does not use up
// the interval. A forced run passes at any time but still sets `last_run`, which delays the
// unforced ones.
bool rate_limit_passes(StorageUploadState& state, const common::Clock& clock, bool forced, bool store) {
  std::lock_guard lock(state.mutex);
  const auto now = clock.monotonic_now();
  if (!forced && state.last_run && now - *state.last_run < kStorageRateLimit) return false;
  if (store) state.last_run = now;
  return true;
}

// Nothing means the application log could not be read and the run should stop; an empty list means
// there is nothing new to send. Other unreadable files are left out without stopping the run.
std::optional<std::vector<Item>> collect_changed_logs(const StorageServices& services, StorageUploadState& state,
                                                      bool forced) {
  std::vector<Item> items;
  for (auto& entry : snapshots::list_log_files(services.data_folder, services.app_version)) {
    Item item;
    std::error_code time_error;
    std::error_code size_error;
    // Time and size are taken before the content. If the file grows while it is read, the
    // remembered pair is already out of date and the next run sends the file again.
    item.modified = fs::last_write_time(entry.path, time_error);
    item.length = fs::file_size(entry.path, size_error);
    item.changed = !time_error && !size_error;
    // A file whose time or size could not be read is not compared, so it counts as new.
    if (!forced && item.changed) {
      std::lock_guard lock(state.mutex);
      const auto known = state.uploaded.find(entry.path);
      if (known != state.uploaded.end() && known->second.first == item.modified && known->second.second == item.length) {
        continue;
      }
    }
    std::optional<std::string> content;
    switch (entry.kind) {
      case snapshots::LogFileKind::application_log:
      case snapshots::LogFileKind::companion_log:
        content = snapshots::read_log_tail_redacted(entry.path, kStorageTailBytes);
        break;
      case snapshots::LogFileKind::session_rollout:
        content = snapshots::read_rollout_tail_redacted(entry.path, kStorageTailBytes);
        break;
      default:
        content = snapshots::read_log_tail_redacted(entry.path, kStorageOtherTailBytes);
        break;
    }
    if (!content) {
      if (entry.kind == snapshots::LogFileKind::application_log) return std::nullopt;
      continue;
    }
    // Moved only now, since the reads above still need the entry's path and kind.
    item.entry = std::move(entry);
    item.content = std::move(*content);
    items.push_back(std::move(item));
  }
  return items;
}

bool is_expired_session_body(std::string_view body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
  // object and so returns false.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto code = parsed.find("statusCode");
  const auto message = parsed.find("message");
  // The code is compared as a JSON string, so a numeric 403 does not match. The quotes around exp
  // are part of the message.
  return code != parsed.end() && code->is_string() && *code == "403" && message != parsed.end() &&
         message->is_string() && *message == "\"exp\" claim timestamp check failed";
}

// Counts UTF-8 characters, not bytes, and stops where character `count` + 1 starts: two characters
// of "aéb" are the three bytes of "aé".
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

asio::awaitable<std::expected<http::Response, std::string>> send_once(const StorageServices& services,
                                                                     const std::string& url, const std::string& token,
                                                                     const std::string& content) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"apikey", services.api_key},
                     {"authorization", "Bearer " + token},
                     {"x-upsert", "true"},
                     {"content-type", "text/plain"}};
  request.body = content;
  request.timeout = kStorageRequestTimeout;
  const common::Clock& clock = services.clock ? *services.clock : common::system_clock();
  auto send = services.http->send(std::move(request));
  auto outcome = co_await common::async::with_timeout(clock, kStorageRequestTimeout, std::move(send));
  // The outer result is empty when the time ran out, the inner one holds the client's own error. A
  // cancelled request is reported as a timeout too.
  if (!outcome || (!*outcome && outcome->error().kind == http::ErrorKind::cancelled)) {
    co_return std::unexpected(std::string("request timed out"));
  }
  if (!*outcome) co_return std::unexpected(std::string(http::error_kind_name(outcome->error().kind)));
  co_return std::move(**outcome);
}

// `services`, `item` and `out` are borrowed and must outlive the task, which the caller ensures by
// joining before it leaves; the strings are the task's own copies.
asio::awaitable<void> upload_log_object(const StorageServices* services, std::string token, std::string email,
                                        std::string trigger, const Item* item, Outcome* out) {
  const std::string name = file_name_of(*item);
  const std::string url = storage_object_url(services->base_url, email, name);
  auto answer = co_await send_once(*services, url, token, item->content);
  bool retried = false;
  // One retry, for these two statuses only. The random pause of 300 to 699 ms keeps uploads that
  // collided from coming back at the same moment. An expired session also answers 400, so it is
  // tried twice before it is recognised below.
  if (answer && (answer->status == 400 || answer->status == 409)) {
    // One generator per thread, as it may not be shared without a lock; the number is drawn before
    // the task suspends and may move to another thread.
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pause(300, 699);
    const auto wait = std::chrono::milliseconds(pause(random));
    const common::Clock& clock = services->clock ? *services->clock : common::system_clock();
    co_await common::async::sleep_for(clock, wait);
    answer = co_await send_once(*services, url, token, item->content);
    retried = true;
  }
  if (!answer) {
    out->kind = OutcomeKind::failed;
    out->error_kind = "transport";
    out->message = trigger + ": " + name + ": " + answer.error();
    spdlog::warn("[logging] storage upload failed ({}, {}): {}", trigger, name, answer.error());
    co_return;
  }
  if (answer->status >= 200 && answer->status <= 299) {
    out->kind = OutcomeKind::uploaded;
    if (retried) {
      spdlog::info("[logging] storage log uploaded after conflict retry ({}, {})", trigger, name);
    } else {
      spdlog::info("[logging] storage log uploaded ({}, {}, {})", trigger, name, answer->status);
    }
    co_return;
  }
  if (answer->status == 400 && is_expired_session_body(answer->body)) {
    out->kind = OutcomeKind::skipped_expired;
    spdlog::info("[logging] storage upload skipped ({}, {}): session token expired", trigger, name);
    co_return;
  }
  // Redacted before it is cut: a secret split by the cut might no longer be recognised. Line
  // breaks go last, so the answer stays on one log line.
  const std::string body = single_line_text(first_chars(redact_text(answer->body), kErrorBodyChars));
  out->kind = OutcomeKind::failed;
  out->error_kind = "http";
  out->status = answer->status;
  out->message = trigger + ": " + name + ": non-2xx " + std::to_string(answer->status) + ": " + body;
  spdlog::warn("[logging] storage upload non-2xx ({}, {}): {} {}", trigger, name, answer->status, body);
}

}  // namespace

// The limit counts characters read, not characters kept, so dropped ones use it up too. "app
// start!" becomes "appstart"; a reason with nothing usable becomes "webview".
std::string sanitize_trigger(std::string_view reason) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < reason.size() && chars < kTriggerChars; ++i) {
    const auto byte = static_cast<unsigned char>(reason[i]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte belongs to the character before
    ++chars;
    if (byte < 0x80 && (std::isalnum(byte) || byte == '-' || byte == '_')) out.push_back(static_cast<char>(byte));
  }
  return out.empty() ? std::string("webview") : out;
}

std::string storage_object_url(std::string_view base_url, std::string_view email, std::string_view file_name) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : email) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x80 && std::isalnum(byte)) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return base + "/storage/v1/object/" + std::string(kStorageBucket) + "/" + encoded + "/" + std::string(file_name);
}

// Shared by every run whose services carry no state of their own; built on first use.
StorageUploadState& process_storage_upload_state() {
  static StorageUploadState state;
  return state;
}

asio::awaitable<void> upload_storage_logs(StorageServices services, std::string trigger, bool forced) {
  trigger = sanitize_trigger(trigger);
  StorageUploadState& state = services.state ? *services.state : process_storage_upload_state();
  const common::Clock& clock = services.clock ? *services.clock : common::system_clock();
  if (!rate_limit_passes(state, clock, forced, false)) co_return;
  common::async::MutexGuard guard;
  // A forced run waits for the one in progress and then does its own work; an unforced one gives
  // up. The guard lives to the end of the coroutine, so the lock also covers the uploads and the
  // bookkeeping after them.
  if (forced) {
    guard = co_await state.lock.lock();
  } else if (auto taken = state.lock.try_lock()) {
    guard = std::move(*taken);
  } else {
    spdlog::debug("[logging] storage upload skipped ({}): upload already in flight", trigger);
    co_return;
  }
  // Read after the lock is held, so a forced run that waited does not use a token from before the
  // wait.
  const auto token = services.session_token ? services.session_token() : std::nullopt;
  if (!token || token->empty()) co_return;
  const auto email = error_reports::email_from_access_token(*token);
  if (!email) {
    spdlog::debug("[logging] storage upload skipped ({}): no email claim", trigger);
    co_return;
  }
  auto collect = [&services, &state, forced] { return collect_changed_logs(services, state, forced); };
  const auto items = collect();
  if (!items) {
    spdlog::debug("[logging] storage upload skipped ({}): app log unreadable", trigger);
    co_return;
  }
  if (items->empty()) {
    spdlog::debug("[logging] storage upload skipped ({}): logs unchanged", trigger);
    co_return;
  }
  // Asked again because another run may have stored its time since the first check; passing now
  // starts the interval, even if the uploads then fail.
  if (!rate_limit_passes(state, clock, forced, true)) co_return;
  // Sized in full before the tasks start, as each keeps a pointer to its element and growing the
  // vector would move them.
  std::vector<Outcome> outcomes(items->size());
  {
    common::async::TaskSet uploads(services.executor);
    for (std::size_t i = 0; i < items->size(); ++i) {
      uploads.spawn(upload_log_object(&services, *token, *email, trigger, &(*items)[i], &outcomes[i]));
    }
    // The tasks point into this coroutine's `services`, `items` and `outcomes`, so they must
    // finish before the results are read or the frame ends.
    co_await uploads.join();
  }
  std::vector<std::string> failed_names;
  const Outcome* first_failure = nullptr;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const Item& item = (*items)[i];
    // Failed and expired uploads are not remembered, so the next run takes those files again;
    // neither is a file without a readable time and size, as its pair means nothing.
    if (outcomes[i].kind == OutcomeKind::uploaded && item.changed) {
      std::lock_guard lock(state.mutex);
      state.uploaded[item.entry.path] = {item.modified, item.length};
    }
    if (outcomes[i].kind == OutcomeKind::failed) {
      failed_names.push_back(file_name_of(item));
      if (first_failure == nullptr) first_failure = &outcomes[i];
    }
  }
  // One report per run, however many files failed: kind, status and message come from the first
  // failure in list order, the extras name them all, such as "a.log,b.log" with a count of 2.
  if (first_failure != nullptr) {
    ReportMap tags{{"upload_error_kind", first_failure->error_kind}};
    if (first_failure->error_kind == "http") tags["upload_error_status"] = first_failure->status;
    std::string joined;
    for (const auto& name : failed_names) joined += (joined.empty() ? "" : ",") + name;
    ReportMap extras{{"failed_objects", joined}, {"failed_object_count", failed_names.size()}};
    report_handled_warning_unflagged("telemetry_upload", "storage_log_upload_failed", first_failure->message, tags,
                                     extras);
  }
}

asio::awaitable<void> run_periodic_storage_uploads(StorageServices services) {
  for (;;) {
    const common::Clock& clock = services.clock ? *services.clock : common::system_clock();
    // Sleeps first, so nothing is sent until one interval after the start. The next sleep begins
    // when the upload has ended, so this loop's runs do not overlap.
    co_await common::async::sleep_for(clock, kStorageUploadInterval);
    StorageServices copy = services;
    std::string trigger = "periodic";
    auto upload_storage_logs_awaitable = upload_storage_logs(std::move(copy), std::move(trigger), false);
    co_await std::move(upload_storage_logs_awaitable);
  }
}

}  // namespace vellumo::core::logging::storage_upload
