#include "src/core/logging/log_snapshots/log_snapshots.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/async/race.h"
#include "common/async/timer.h"
#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/logging/error_reports/error_reports.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::log_snapshots {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = utils::http_client;

namespace {

const common::Clock& clock_of(const SnapshotServices& services) {
  return services.clock ? *services.clock : common::system_clock();
}

bool is_real_dir(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

std::vector<fs::path> sorted_dir_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  return out;
}

struct Candidate {
  fs::file_time_type time;
  fs::path path;
};

void scan_home(const fs::path& home, std::optional<Candidate>& best) {
  const fs::path sessions = home / "sessions";
  int day_folders_with_rollouts = 0;
  for (const auto& year : sorted_dir_entries(sessions)) {
    if (!is_real_dir(year)) continue;
    for (const auto& month : sorted_dir_entries(year)) {
      if (!is_real_dir(month)) continue;
      for (const auto& day : sorted_dir_entries(month)) {
        if (!is_real_dir(day)) continue;
        bool found = false;
        std::error_code error;
        for (fs::directory_iterator it(day, error), end; !error && it != end; it.increment(error)) {
          std::error_code status_error;
          const auto type = it->symlink_status(status_error).type();
          if (status_error || type == fs::file_type::directory || type == fs::file_type::symlink) continue;
          const std::string name = it->path().filename().string();
          if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
          std::error_code time_error;
          const auto time = it->last_write_time(time_error);
          if (time_error) continue;
          found = true;
          if (!best || time > best->time || (time == best->time && it->path() > best->path)) {
            best = Candidate{time, it->path()};
          }
        }
        if (found) {
          if (day_folders_with_rollouts == 1) return;
          day_folders_with_rollouts = 1;
        }
      }
    }
  }
}

// "thread-map.v<digits>.json.corrupt-<a>-<b>" → (a, b).
std::optional<std::pair<std::uint64_t, std::uint64_t>> backup_numbers(const std::string& name) {
  static const std::regex pattern(R"(^thread-map\.v[0-9]+\.json\.corrupt-([0-9]{1,19})-([0-9]{1,19})$)");
  std::smatch match;
  if (!std::regex_match(name, match, pattern)) return std::nullopt;
  try {
    return std::pair(std::stoull(match[1].str()), std::stoull(match[2].str()));
  } catch (...) {
    return std::nullopt;
  }
}

struct PostResult {
  std::optional<http::Response> response;
  bool timed_out = false;
  std::string error;
};

asio::awaitable<PostResult> post_body(const SnapshotServices& services, const LogUploadIdentity& identity,
                                      std::string body, std::chrono::seconds limit) {
  http::Request request;
  request.method = "POST";
  std::string base = services.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + std::string(kInstallationPath);
  request.headers = {{"content-type", "application/json"}, {"x-install-id", identity.install_id}};
  request.body = std::move(body);
  request.timeout = limit;
  PostResult result;
  if (!services.http) {
    result.error = "no HTTP client";
    co_return result;
  }
  auto send = services.http->send(std::move(request));
  auto outcome = co_await common::async::with_timeout(clock_of(services), limit, std::move(send));
  if (!outcome) {
    result.timed_out = true;
    result.error = "request timed out";
    co_return result;
  }
  // A send cancelled here was cancelled by the limit (the race gives the send's own answer).
  if (!*outcome && outcome->error().kind == http::ErrorKind::cancelled) {
    result.timed_out = true;
    result.error = "request timed out";
    co_return result;
  }
  if (!*outcome) {
    result.timed_out = outcome->error().kind == http::ErrorKind::timeout ||
                       outcome->error().kind == http::ErrorKind::connect_timeout;
    result.error = outcome->error().message.empty() ? std::string(http::error_kind_name(outcome->error().kind))
                                                    : outcome->error().message;
    co_return result;
  }
  result.response = std::move(**outcome);
  co_return result;
}

void report_receipt_failure(std::string_view code, bool request_code) {
  spdlog::warn("[logging] acquisition receipt {} failure code={}", request_code ? "request" : "state", code);
  report_handled_warning("installation_acquisition", code);
}

ReceiptOutcome classify(const PostResult& result) {
  if (!result.response) return ReceiptOutcome::request_failed;
  if (result.response->status != 204) return ReceiptOutcome::non_204;
  std::vector<std::string> values;
  for (const auto& [name, value] : result.response->headers) {
    if (name == "x-acquisition-receipt-status") values.push_back(value);
  }
  if (values.size() != 1) return ReceiptOutcome::unrecognized;
  const std::string& value = values.front();
  if (value == "accepted" || value == "already-bound" || value == "discard") return ReceiptOutcome::terminal;
  if (value == "retry") return ReceiptOutcome::retry;
  return ReceiptOutcome::unrecognized;
}

std::optional<std::int64_t> unix_now(const common::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// The receipt delivery of the bootstrap cycle; false when the plain snapshot must still go out.
asio::awaitable<bool> deliver_receipt(const SnapshotServices& services, const LogUploadIdentity& identity,
                                      const LogTails& tails) {
  const auto& clock = clock_of(services);
  const auto start = unix_now(clock);
  if (!start) {
    report_receipt_failure("pending_state_io_failed", false);
    co_return false;
  }
  std::expected<TakenReceipt, std::string> taken;
  {
    auto guard = co_await log_upload_lock().lock();
    taken = services.receipts->take_pending_receipt(identity.app_version, *start);
  }
  if (!taken) {
    report_receipt_failure(taken.error(), false);
    co_return false;
  }
  if (taken->handoff_cleanup_failed) report_receipt_failure("handoff_cleanup_failed", false);
  if (!taken->pending) co_return false;
  const bool fresh = std::max<std::int64_t>(0, *start - taken->pending->consumed_at_unix_seconds) < kReceiptFreshSeconds;

  bool got_204 = false;
  std::optional<std::string> body;
  std::optional<PendingReceipt> body_record;
  for (int attempt = 0; attempt < kReceiptMaxAttempts; ++attempt) {
    const auto now = unix_now(clock);
    if (!now) {
      if (attempt == 0) report_receipt_failure("pending_state_io_failed", false);
      break;
    }
    auto guard = co_await log_upload_lock().lock();
    auto reserved = services.receipts->reserve_receipt_attempt(*now, !fresh && attempt == 0);
    if (!reserved) {
      report_receipt_failure(reserved.error(), false);
      break;
    }
    if (!*reserved) break;
    const PendingReceipt& record = **reserved;
    if (!body || !body_record || body_record->receipt != record.receipt ||
        body_record->artifact_version != record.artifact_version) {
      LogTails copy = tails;
      body = build_log_snapshot_body(identity, false, copy, ReceiptForBody{record.receipt, record.artifact_version});
      body_record = record;
    }
    std::string to_send = *body;
    auto post_body_awaitable = post_body(services, identity, std::move(to_send), kReceiptPostTimeout);
    const PostResult result = co_await std::move(post_body_awaitable);
    const ReceiptOutcome outcome = classify(result);
    switch (outcome) {
      case ReceiptOutcome::terminal:
        spdlog::info("[logging] bootstrap receipt upload reached terminal disposition");
        break;
      case ReceiptOutcome::retry:
        spdlog::warn("[logging] bootstrap receipt upload retained for retry");
        break;
      case ReceiptOutcome::non_204:
        spdlog::warn("[logging] bootstrap receipt upload retained status={}", result.response->status);
        report_receipt_failure("receipt_response_non_204", true);
        break;
      case ReceiptOutcome::request_failed:
        report_receipt_failure(result.timed_out ? "receipt_request_timeout" : "receipt_request_failed", true);
        break;
      case ReceiptOutcome::unrecognized:
        report_receipt_failure("receipt_response_unrecognized", true);
        break;
    }
    if (outcome == ReceiptOutcome::terminal || outcome == ReceiptOutcome::retry ||
        outcome == ReceiptOutcome::unrecognized) {
      got_204 = true;
    }
    guard.release();
    if (outcome == ReceiptOutcome::terminal) {
      auto clear_guard = co_await log_upload_lock().lock();
      if (auto cleared = services.receipts->clear_pending_receipt(); !cleared) {
        report_receipt_failure(cleared.error(), false);
      }
      co_return true;
    }
    if (!fresh || attempt + 1 >= kReceiptMaxAttempts) break;
    const auto wait = std::chrono::seconds(1LL << attempt);
    co_await common::async::sleep_for(clock, wait);
  }
  co_return got_204;
}

}  // namespace

fs::path app_log_path(const fs::path& logs_folder, std::string_view version) {
  const fs::path versioned = logs_folder / (error_reports::app_log_stem(version) + ".log");
  std::error_code error;
  if (fs::exists(versioned, error)) return versioned;
  const fs::path plain = logs_folder / "app.log";
  if (fs::exists(plain, error)) return plain;
  return versioned;
}

std::vector<LogFileEntry> list_log_files(const fs::path& data_folder, std::string_view version) {
  const fs::path logs = data_folder / "logs";
  const std::string stem = error_reports::app_log_stem(version);
  std::vector<LogFileEntry> entries = {
      {LogFileKind::application_log, stem + ".log", app_log_path(logs, version)},
      {LogFileKind::companion_log, "openai-sdk.log", logs / "openai-sdk.log"},
      {LogFileKind::companion_log, "blender-extension.log", logs / "blender-extension.log"},
      {LogFileKind::companion_log, "vudod-rollout.jsonl", logs / "vudod-rollout.jsonl"},
  };
  const fs::path agent_data = data_folder / "vudod-app-server";
  std::optional<Candidate> best;
  std::error_code error;
  for (fs::directory_iterator outer(agent_data, error), end; !error && outer != end; outer.increment(error)) {
    if (!is_real_dir(outer->path())) continue;
    std::error_code inner_error;
    for (fs::directory_iterator home(outer->path(), inner_error); !inner_error && home != end;
         home.increment(inner_error)) {
      if (is_real_dir(home->path())) scan_home(home->path(), best);
    }
  }
  if (best) {
    entries.push_back({LogFileKind::session_rollout, std::string(version) + ".vudod-rollout.jsonl", best->path});
  }
  std::optional<std::tuple<std::uint64_t, std::uint64_t, fs::path>> newest;
  error.clear();
  for (fs::directory_iterator it(agent_data, error), end; !error && it != end; it.increment(error)) {
    const auto numbers = backup_numbers(it->path().filename().string());
    if (!numbers) continue;
    std::tuple<std::uint64_t, std::uint64_t, fs::path> candidate{numbers->first, numbers->second, it->path()};
    if (!newest || candidate > *newest) newest = candidate;
  }
  if (newest) {
    entries.push_back(
        {LogFileKind::thread_map_backup, std::string(version) + ".thread-map-corrupt.json", std::get<2>(*newest)});
  }
  return entries;
}

std::optional<std::pair<std::string, bool>> read_file_tail(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < 0) return std::nullopt;
  const auto want = std::min<std::streamoff>(length, static_cast<std::streamoff>(n));
  in.seekg(length - want, std::ios::beg);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(want), '\0');
  in.read(bytes.data(), want);
  if (in.gcount() != want) return std::nullopt;
  if (!common::text::is_valid_utf8(bytes)) bytes = common::text::to_valid_utf8(bytes);
  return std::pair(std::move(bytes), length > static_cast<std::streamoff>(n));
}

std::optional<std::string> read_log_tail_redacted(const fs::path& path, std::size_t n) {
  // Read with the lines before the tail (up to the line bound): a tail whose cut falls in a
  // key's line, or in the lines of a value written below its key, masks the rest of the value.
  auto tail = read_file_tail(path, n + common::text::kLineAssemblyBound);
  if (!tail || tail->first.empty()) return std::nullopt;
  // A tail the read cut begins after its first line feed (`redacted_tail`).
  auto redacted = redacted_tail(std::move(tail->first), n, tail->second);
  if (!redacted || redacted->empty()) return std::nullopt;
  return redacted;
}

std::optional<std::string> read_rollout_tail_redacted(const fs::path& path, std::size_t n) {
  auto tail = read_file_tail(path, n);
  if (!tail) return std::nullopt;
  return redacted_jsonl_tail(std::move(tail->first), n, tail->second);
}

LogTails read_log_tails(const fs::path& data_folder, std::string_view version, std::size_t n) {
  LogTails tails;
  const auto entries = list_log_files(data_folder, version);
  const LogFileEntry* app = nullptr;
  const LogFileEntry* rollout = nullptr;
  for (const auto& entry : entries) {
    if (entry.kind == LogFileKind::application_log && app == nullptr) app = &entry;
    if (entry.kind == LogFileKind::session_rollout && rollout == nullptr) rollout = &entry;
    if (entry.kind == LogFileKind::companion_log && entry.upload_name == "openai-sdk.log") {
      tails.openai_sdk_log = read_log_tail_redacted(entry.path, n);
    }
    if (entry.kind == LogFileKind::companion_log && entry.upload_name == "blender-extension.log") {
      tails.blender_ext_log = read_log_tail_redacted(entry.path, n);
    }
  }
  if (app) tails.app_log = read_log_tail_redacted(app->path, n);
  if (rollout) tails.vudod_rollout_log = read_rollout_tail_redacted(rollout->path, n);
  return tails;
}

std::string build_log_snapshot_body(const LogUploadIdentity& identity, bool periodic, LogTails& tails,
                                    const std::optional<ReceiptForBody>& receipt) {
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  for (;;) {
    nlohmann::ordered_json body;
    body["os"] = identity.os;
    body["arch"] = identity.arch;
    body["app_version"] = identity.app_version;
    body["app_log"] = text_or_null(tails.app_log);
    body["openai_sdk_log"] = text_or_null(tails.openai_sdk_log);
    body["blender_ext_log"] = text_or_null(tails.blender_ext_log);
    body["vudod_rollout_log"] = text_or_null(tails.vudod_rollout_log);
    body["metadata"] = {{"source", std::string(periodic ? kPeriodicSource : kBootstrapSource)},
                        {"diagnostic_schema", std::string(kSnapshotSchema)},
                        {"tail_bytes_per_file", periodic ? kPeriodicTailBytes : kBootstrapTailBytes}};
    if (receipt) {
      body["acquisition_receipt"] = receipt->receipt;
      body["acquisition_artifact_version"] = receipt->artifact_version;
    }
    std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= kSnapshotBodyMaxBytes) return text;
    std::array<std::optional<std::string>*, 4> order = {&tails.app_log, &tails.openai_sdk_log, &tails.blender_ext_log,
                                                        &tails.vudod_rollout_log};
    std::size_t picked = 0;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t length = *order[i] ? (*order[i])->size() : 0;
      if (length >= largest) {
        largest = length;
        picked = i;
      }
    }
    if (largest == 0) return text;
    auto& tail = *order[picked];
    const std::size_t half = largest / 2;
    if (picked == 3) {
      tail = redacted_jsonl_tail(*tail, half, false);
    } else {
      // The tail was redacted whole when it was read: its end is cut from the redacted text, at a
      // line's start.
      std::string cut(tail_at_line_start(*tail, half));
      tail = cut.empty() ? std::nullopt : std::optional<std::string>(std::move(cut));
    }
  }
}

common::async::AsyncMutex& log_upload_lock() {
  static common::async::AsyncMutex lock;
  return lock;
}

asio::awaitable<void> post_log_snapshot(const SnapshotServices& services, const LogUploadIdentity& identity,
                                        LogTails tails, bool periodic) {
  std::string body = build_log_snapshot_body(identity, periodic, tails, std::nullopt);
  const std::string_view label = periodic ? kPeriodicSource : kBootstrapSource;
  const std::string failure = periodic ? "periodic_snapshot_post_failed" : "bootstrap_post_failed";
  auto guard = co_await log_upload_lock().lock();
  auto post_body_awaitable = post_body(services, identity, std::move(body), kSnapshotPostTimeout);
  const PostResult result = co_await std::move(post_body_awaitable);
  if (!result.response) {
    spdlog::warn("[logging] {} upload failed: {}", label, result.error);
    report_handled_warning("telemetry_upload", failure, result.error);
  } else if (result.response->status < 200 || result.response->status > 299) {
    spdlog::warn("[logging] {} upload non-2xx: {}", label, result.response->status);
    const std::string detail = "non-2xx: " + std::to_string(result.response->status);
    report_handled_warning("telemetry_upload", failure, detail);
  } else {
    spdlog::info("[logging] {} logs uploaded ({})", label, result.response->status);
  }
}

asio::awaitable<void> run_log_snapshot_cycle(SnapshotServices services, LogUploadIdentity identity, bool periodic) {
  const std::size_t n = periodic ? kPeriodicTailBytes : kBootstrapTailBytes;
  LogTails tails = read_log_tails(services.data_folder, identity.app_version, n);
  if (!periodic && services.receipts) {
    const bool delivered = co_await deliver_receipt(services, identity, tails);
    if (delivered) co_return;
  }
  auto post_log_snapshot_awaitable = post_log_snapshot(services, identity, std::move(tails), periodic);
  co_await std::move(post_log_snapshot_awaitable);
}

asio::awaitable<void> run_periodic_log_snapshots(SnapshotServices services, LogUploadIdentity identity) {
  for (;;) {
    co_await common::async::sleep_for(clock_of(services), kSnapshotInterval);
    SnapshotServices cycle_services = services;
    LogUploadIdentity cycle_identity = identity;
    auto run_log_snapshot_cycle_awaitable = run_log_snapshot_cycle(std::move(cycle_services), std::move(cycle_identity),
                                                                   true);
    co_await std::move(run_log_snapshot_cycle_awaitable);
  }
}

}  // namespace vellumo::core::logging::log_snapshots
