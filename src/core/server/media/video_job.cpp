/*
 * Follows one video job at the services API: it asks for the state and, once the job has
 * succeeded, streams the video into a staged file, syncs it and gives it its final name. A
 * process-wide registry holds a lock per job, so of overlapping polls the first saves the video
 * and the next reuses the name while the file still verifies. The folder is rechecked between
 * steps, since it can change while the network is awaited. The last part runs the same poll for a
 * chat id and turns the outcome into a flat view.
 */
#include "src/core/server/media/video_job.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/text/ascii.h"
#include "src/core/filesystem/workspace_media.h"

namespace vellumo::core::server::media {
namespace {

namespace http = utils::http_client;

constexpr std::string_view kLogTarget = "app_lib::core::server::media_route";

// This mutex guards the map alone and is held briefly, without awaiting. Each JobLock has its own
// mutex, which guards its saved_name and may be held for a whole download.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<JobLock>> jobs;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Gives 0 outside 1 to 999, where the cast could otherwise wrap: 65736 would become 200.
std::uint16_t narrow_status(long status) {
  return status > 0 && status < 1000 ? static_cast<std::uint16_t>(status) : 0;
}

// When the check itself fails the job's state is unknown, so job_status stays empty.
MediaVideoError status_failed(std::string reason, std::optional<std::uint16_t> upstream) {
  return {502, "video_status_failed", "The video status could not be checked. Please try again.", std::move(reason),
          upstream, std::nullopt};
}

// Generation has finished by this point, so the job is marked succeeded although the answer is
// 502. No new name is recorded, so a later poll tries again.
MediaVideoError download_failed(std::string reason, std::optional<std::uint16_t> upstream) {
  return {502, "video_download_failed", "The generated video could not be saved. Please try again.",
          std::move(reason), upstream, "succeeded"};
}

MediaVideoError too_large(std::optional<std::uint16_t> upstream) {
  return {413, "generated_video_too_large", "The generated video is too large to save.", "content_too_large",
          upstream, "succeeded"};
}

MediaVideoError folder_changed_while_downloading() {
  return {400, "invalid_output_dir", "The video output folder changed while the video was downloading.",
          "output_dir_recheck_failed", std::nullopt, "succeeded"};
}

MediaVideoError write_failed() {
  return {500, "video_save_failed", "The generated video could not be saved. Please try again.",
          "content_write_failed", std::nullopt, "succeeded"};
}

// An empty suffix addresses the job itself, "/content" its video. The base loses its trailing
// slashes because the path brings its own.
std::string job_url(const MediaApiTarget& target, const records::Uuid& job, std::string_view suffix) {
  std::string base = target.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/media/video/" + job.to_string() + std::string(suffix);
}

http::Request media_get(const MediaApiTarget& target, std::string url, bool wants_video) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.emplace_back("authorization", "Bearer " + target.session_token);
  if (wants_video) request.headers.emplace_back("accept", "video/mp4");
  request.timeout = kMediaApiTimeout;
  request.connect_timeout = kMediaApiTimeout;
  return request;
}

http::StreamLimits media_limits(const MediaApiTarget& target) {
  http::StreamLimits limits;
  limits.head_timeout = kMediaApiTimeout;
  limits.chunk_timeout = kMediaApiTimeout;
  limits.clock = target.clock;
  return limits;
}

// The content type before any ";" parameter, trimmed: "video/mp4" or "application/octet-stream",
// case kept.
bool acceptable_video_type(const http::StreamedResponse& answer) {
  auto value = answer.header("content-type");
  if (!value || value->empty()) return false;
  for (char c : *value) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
    if (static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  // Without a ";" find gives npos and substr keeps the whole value. "video/mp4; x=1" becomes
  // "video/mp4" and passes, while "Video/MP4" is refused.
  std::string_view type = std::string_view(*value).substr(0, value->find(';'));
  type = common::text::trim(type);
  return type == "video/mp4" || type == "application/octet-stream";
}

// A call may take fewer bytes than offered, so the rest is offered again: of 10000 bytes with 4096
// taken, 5904 remain. EINTR means that nothing was written, and the call is repeated.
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

// Streams the finished video into a staged file and commits it: the final name.
asio::awaitable<std::expected<std::string, MediaVideoError>> download_video_into_folder(const MediaApiTarget& target,
                                                                                       const records::Uuid& job,
                                                                                       const RootedPath& folder) {
  http::Request request = media_get(target, job_url(target, job, "/content"), true);
  http::StreamLimits limits = media_limits(target);
  auto open_awaitable = target.client->open(std::move(request), limits);
  auto opened = co_await std::move(open_awaitable);
  if (!opened) co_return std::unexpected(download_failed("content_transport_failed", std::nullopt));
  http::StreamedResponse& answer = **opened;
  const std::uint16_t upstream = narrow_status(answer.status());
  if (answer.status() < 200 || answer.status() > 299) {
    co_return std::unexpected(download_failed("content_http_failed", upstream));
  }
  if (!acceptable_video_type(answer)) co_return std::unexpected(download_failed("content_type_invalid", upstream));
  // An early refusal before any file exists. An answer without a readable length is held to the
  // limit by the loop below.
  if (auto declared = declared_length(answer); declared && *declared > kMaxVideoBytes) {
    co_return std::unexpected(too_large(upstream));
  }
  if (!recheck_output_dir(folder)) co_return std::unexpected(folder_changed_while_downloading());
  auto staged = create_staged_file(folder, "mp4");
  if (!staged) co_return std::unexpected(write_failed());
  std::uint64_t written = 0;
  while (true) {
    auto chunk = co_await answer.next_chunk();
    // A missing result is a broken stream, an empty optional inside a result the regular end.
    // Mixing them up would commit a cut-off video.
    if (!chunk) {
      MediaVideoError broken{502, "video_download_failed",
                             "The generated video could not be downloaded. Please try again.",
                             "content_stream_failed", upstream, "succeeded"};
      co_return std::unexpected(std::move(broken));
    }
    if (!*chunk) break;
    // written stays at or below kMaxVideoBytes, so the subtraction cannot wrap. A chunk larger
    // than what is left is refused before any of it is written.
    const std::uint64_t remaining = kMaxVideoBytes - written;
    if ((*chunk)->size() > remaining) co_return std::unexpected(too_large(upstream));
    if (!write_all(staged->file.get(), **chunk)) co_return std::unexpected(write_failed());
    written += (*chunk)->size();
  }
  // The video must be on disk before its name appears.
  const int fd = staged->file.get();
  // fsync can block for long, so it is handed to run_blocking while the coroutine waits. The
  // descriptor is copied; staged stays in the coroutine frame and keeps it open meanwhile.
  auto sync = [fd] { return ::fsync(fd) == 0; };
  bool synced = false;
  try {
    auto blocking = common::async::run_blocking(std::move(sync));
    synced = co_await std::move(blocking);
  } catch (const std::exception&) {
    synced = false;
  }
  if (!synced) co_return std::unexpected(write_failed());
  staged->file.reset();
  // The download may have taken long, so the folder is checked again right before the file gets
  // its name in it.
  if (!recheck_output_dir(folder)) co_return std::unexpected(folder_changed_while_downloading());
  auto name = commit_staged_file(std::move(staged->staged), folder);
  if (!name) co_return std::unexpected(write_failed());
  co_return std::move(*name);
}

// The reference parameters point into poll_video_job's frame, which lives on because it awaits
// this call. Started detached, this coroutine would be left with dangling references.
asio::awaitable<std::expected<VideoJobOutcome, MediaVideoError>> save_finished_video(const MediaApiTarget& target,
                                                                                   const records::Uuid& job,
                                                                                   const RootedPath& folder,
                                                                                   std::optional<std::string> created_at) {
  if (!recheck_output_dir(folder)) {
    MediaVideoError changed{400, "invalid_output_dir", "The video output folder changed while generation was running.",
                            "output_dir_recheck_failed", std::nullopt, "succeeded"};
    co_return std::unexpected(std::move(changed));
  }
  std::shared_ptr<JobLock> entry = job_lock_for(job);
  // Held until return, the download included: a second poll of the same job waits here and then
  // finds saved_name set. entry is declared first, so the lock is released before its owner can go
  // away.
  common::async::MutexGuard guard = co_await entry->mutex.lock();
  if (entry->saved_name) {
    // If the saved file no longer verifies in this folder, the code falls through and downloads
    // the video again.
    if (auto path = verify_saved_file(folder, *entry->saved_name)) {
      co_return VideoSucceeded{*entry->saved_name, std::move(*path), std::move(created_at)};
    }
  }
  auto name = co_await download_video_into_folder(target, job, folder);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto path = verify_saved_file(folder, *name);
  if (!path) {
    MediaVideoError unverified{500, "video_save_failed",
                               "The generated video was saved, but its path could not be verified.",
                               "saved_path_recheck_failed", std::nullopt, "succeeded"};
    co_return std::unexpected(std::move(unverified));
  }
  entry->saved_name = *name;
  co_return VideoSucceeded{std::move(*name), std::move(*path), std::move(created_at)};
}

}  // namespace

// The declared length, when the answer declares a readable one.
std::optional<std::uint64_t> declared_length(const utils::http_client::StreamedResponse& answer) {
  auto value = answer.header("content-length");
  if (!value) return std::nullopt;
  std::string_view text = common::text::trim(*value);
  std::uint64_t length = 0;
  // The whole text has to be used up: "1024" gives 1024, while "1024, 1024", "+5", an empty value
  // and a number too big for 64 bits give none. Callers then rely on counting the bytes.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// The whole body, refusing a declared or streamed length above `limit`; none on any failure.
asio::awaitable<std::optional<std::string>> read_limited_body(utils::http_client::StreamedResponse& answer,
                                                              std::size_t limit) {
  if (auto declared = declared_length(answer); declared && *declared > limit) co_return std::nullopt;
  std::string body;
  body.reserve(8192);
  while (true) {
    auto chunk = co_await answer.next_chunk();
    if (!chunk) co_return std::nullopt;
    if (!*chunk) break;
    // body stays within limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // read, a chunk of 2 is taken and one of 3 refuses the whole answer.
    if ((*chunk)->size() > limit - body.size()) co_return std::nullopt;
    body += **chunk;
  }
  co_return body;
}

// Lookup and insertion happen under one lock, so two first polls of a job cannot create two
// entries.
std::shared_ptr<JobLock> job_lock_for(const records::Uuid& job) {
  auto& jobs = registry();
  const std::string key = job.to_string();
  std::lock_guard lock(jobs.mutex);
  auto found = jobs.jobs.find(key);
  if (found != jobs.jobs.end()) return found->second;
  if (jobs.jobs.size() > kJobLockPruneAbove) {
    // A use count of 1 means that the map holds the sole reference and no poll is using the entry.
    // New references are handed out under this mutex, so the count cannot rise meanwhile. A pruned
    // job loses its saved_name and is downloaded again if polled later.
    std::erase_if(jobs.jobs, [](const auto& item) { return item.second.use_count() == 1; });
  }
  auto entry = std::make_shared<JobLock>();
  jobs.jobs.emplace(key, entry);
  return entry;
}

std::size_t registered_job_count() {
  auto& jobs = registry();
  std::lock_guard lock(jobs.mutex);
  return jobs.jobs.size();
}

// Asks the service once, without a loop; repeating is left to the caller. The save happens inside
// a call that sees the job as succeeded.
asio::awaitable<std::expected<VideoJobOutcome, MediaVideoError>> poll_video_job(MediaApiTarget target,
                                                                                records::Uuid job,
                                                                                RootedPath folder) {
  http::Request request = media_get(target, job_url(target, job, ""), false);
  http::StreamLimits limits = media_limits(target);
  auto open_awaitable = target.client->open(std::move(request), limits);
  auto opened = co_await std::move(open_awaitable);
  if (!opened) co_return std::unexpected(status_failed("upstream_transport_failed", std::nullopt));
  http::StreamedResponse& answer = **opened;
  const std::uint16_t upstream = narrow_status(answer.status());
  // The body is read (bounded) before its status is looked at.
  auto body = co_await read_limited_body(answer, kMediaAnswerLimit);
  if (!body) co_return std::unexpected(status_failed("upstream_body_invalid", upstream));
  if (answer.status() < 200 || answer.status() > 299) {
    auto refusal = records::read_upstream_error(*body);
    auto mapped = map_upstream_media_error(MediaApiCall::video_status, upstream, refusal);
    MediaVideoError error{mapped.status, std::move(mapped.code), std::move(mapped.message), std::move(mapped.reason),
                          upstream, std::nullopt};
    co_return std::unexpected(std::move(error));
  }
  auto parsed = parse_video_job_response(*body);
  // An answer about another job is refused too, since its video would be saved and remembered
  // under the wrong id.
  if (!parsed || !(parsed->answer.job_id == job)) {
    co_return std::unexpected(status_failed("upstream_payload_invalid", upstream));
  }
  switch (parsed->state) {
    case VideoJobState::failed: co_return VideoFailed{parsed->answer.error};
    case VideoJobState::expired: co_return VideoExpired{};
    case VideoJobState::succeeded: break;
    // Each state not named above counts as pending, so a new final state needs its own case, or
    // callers would keep polling.
    default: co_return VideoPending{parsed->state, parsed->answer.created_at};
  }
  auto save_finished_video_awaitable = save_finished_video(target, job, folder, parsed->answer.created_at);
  auto saved = co_await std::move(save_finished_video_awaitable);
  if (!saved) {
    // Logged with the job id, which the route's own failure line lacks.
    spdlog::warn("[media] video job {} save failed: {}", job.to_string(), saved.error().reason);
  }
  co_return saved;
}

namespace detail {
// Entries in use live on through the shared pointers of their polls, but a later poll of the same
// job gets a new lock and does not wait for them.
void clear_job_locks() {
  auto& jobs = registry();
  std::lock_guard lock(jobs.mutex);
  jobs.jobs.clear();
}
}  // namespace detail

}  // namespace vellumo::core::server::media

namespace vellumo::core::server::media {
namespace {

records::VideoJobStatusError status_error(std::string code, std::uint16_t status) {
  return records::VideoJobStatusError{std::move(code), status};
}

// Lets short machine words such as "content_policy" through and holds back free text: a capital,
// digit, space or more than 64 characters fails.
bool is_reason_word(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// A failed poll keeps its code and status and loses its message and reason. Failed and expired
// jobs are views here, not errors as in the status route's answer.
std::expected<records::VideoJobStatusView, records::VideoJobStatusError> video_job_status_view(
    const records::Uuid& job, const std::expected<VideoJobOutcome, MediaVideoError>& outcome) {
  if (!outcome) return std::unexpected(status_error(outcome.error().code, outcome.error().status));
  records::VideoJobStatusView view;
  view.job_id = job.to_string();
  if (const auto* pending = std::get_if<VideoPending>(&*outcome)) {
    view.status = std::string(media_job_state_name(pending->state));
    view.created_at = pending->created_at;
  } else if (const auto* saved = std::get_if<VideoSucceeded>(&*outcome)) {
    view.status = "succeeded";
    view.created_at = saved->created_at;
    view.file = saved->file;
    view.path = records::layer::PathString{saved->path};
  } else if (const auto* failed = std::get_if<VideoFailed>(&*outcome)) {
    view.status = "failed";
    if (failed->error && is_reason_word(*failed->error)) view.reason = *failed->error;
  } else {
    view.status = "expired";
  }
  return view;
}

asio::awaitable<std::expected<records::VideoJobStatusView, records::VideoJobStatusError>> video_job_status(
    VideoJobStatusSettings settings, std::string chat_id, std::string job_id) {
  // The id becomes one folder name under root. An empty id would name root itself, the leading dot
  // covers "." and "..", and an absolute path would replace root in the / operator. The length 3
  // is given because the NUL would otherwise end the literal.
  if (chat_id.empty() || chat_id.front() == '.' || chat_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    co_return std::unexpected(status_error("invalid_chat_id", 400));
  }
  auto job = records::Uuid::parse(job_id);
  if (!job) co_return std::unexpected(status_error("invalid_job_id", 400));
  if (!settings.data_folder) co_return std::unexpected(status_error("invalid_output_dir", 400));
  const fs::path root = *settings.data_folder / filesystem::kWorkspacesFolderName;
  auto folder = open_path_within_root(root, (root / chat_id).native());
  if (!folder) co_return std::unexpected(status_error("invalid_output_dir", 400));
  std::optional<std::string> token;
  if (settings.session_token) {
    std::string trimmed(common::text::trim(*settings.session_token));
    if (!trimmed.empty()) token = std::move(trimmed);
  }
  if (!token) co_return std::unexpected(status_error("sign_in_required", 401));
  MediaApiTarget target{settings.client, settings.services_base_url, std::move(*token), settings.clock};
  auto poll_video_job_awaitable = poll_video_job(std::move(target), *job, std::move(*folder));
  auto outcome = co_await std::move(poll_video_job_awaitable);
  co_return video_job_status_view(*job, outcome);
}

}  // namespace vellumo::core::server::media
