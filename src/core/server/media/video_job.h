// One poll of a video job at the media API and, once the job has succeeded, the download of its
// video into a confined output folder. The local status route and the front end's
// `video_job_status` share it; a process-wide registry of per-job locks makes a finished video
// download once per job even when both ask at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "src/core/server/media/media_errors.h"
#include "src/core/server/media/media_folder.h"
#include "src/core/server/records/media_records.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::server::media {

namespace asio = boost::asio;

inline constexpr std::size_t kMediaAnswerLimit = 262144;
inline constexpr std::uint64_t kMaxVideoBytes = 67108864;
inline constexpr std::chrono::seconds kMediaApiTimeout{180};
// Registered jobs beyond which unused entries are dropped.
inline constexpr std::size_t kJobLockPruneAbove = 255;

struct MediaVideoError {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::string reason;
  std::optional<std::uint16_t> upstream_status;
  std::optional<std::string> job_status;
};

struct VideoPending {
  VideoJobState state = VideoJobState::submitting;
  std::optional<std::string> created_at;
};
struct VideoSucceeded {
  std::string file;
  std::string path;
  std::optional<std::string> created_at;
};
struct VideoFailed {
  std::optional<std::string> error;  // the service's text: logged, never passed on
};
struct VideoExpired {};
using VideoJobOutcome = std::variant<VideoPending, VideoSucceeded, VideoFailed, VideoExpired>;

// Where and as whom the media API is asked.
struct MediaApiTarget {
  std::shared_ptr<utils::http_client::HttpClient> client;
  std::string base_url;
  std::string session_token;  // bearer credential; never logged
  const common::Clock* clock = nullptr;  // the system clock when none
};

// A job's entry: its lock, and the file name its last committed save got (read and written only
// while the lock is held).
struct JobLock {
  common::async::AsyncMutex mutex;
  std::optional<std::string> saved_name;
};

// The job's shared lock, inserted when missing. Above 255 registered jobs, a job not yet
// registered first drops every entry nobody but the registry refers to.
std::shared_ptr<JobLock> job_lock_for(const records::Uuid& job);
std::size_t registered_job_count();

// The answer's declared length, when it declares a readable one.
std::optional<std::uint64_t> declared_length(const utils::http_client::StreamedResponse& answer);
// The whole body of an answer, refusing a declared or streamed length above `limit` (a body of
// exactly `limit` passes); none on any failure.
asio::awaitable<std::optional<std::string>> read_limited_body(utils::http_client::StreamedResponse& answer,
                                                              std::size_t limit);

asio::awaitable<std::expected<VideoJobOutcome, MediaVideoError>> poll_video_job(MediaApiTarget target,
                                                                                records::Uuid job,
                                                                                RootedPath folder);

namespace detail {
void clear_job_locks();  // tests only
}

}  // namespace vellumo::core::server::media

namespace vellumo::core::server::media {

// What the front end's `video_job_status` needs from the application.
struct VideoJobStatusSettings {
  std::optional<std::filesystem::path> data_folder;
  std::optional<std::string> session_token;
  std::string services_base_url;
  std::shared_ptr<utils::http_client::HttpClient> client;
  const common::Clock* clock = nullptr;
};

// The view of one poll: an error keeps only its code and status; a failure reason is passed on
// only when it is 1 to 64 of "a"-"z" and "_".
std::expected<records::VideoJobStatusView, records::VideoJobStatusError> video_job_status_view(
    const records::Uuid& job, const std::expected<VideoJobOutcome, MediaVideoError>& outcome);

// One poll of `job_id` into the chat's workspace folder (which must exist).
asio::awaitable<std::expected<records::VideoJobStatusView, records::VideoJobStatusError>> video_job_status(
    VideoJobStatusSettings settings, std::string chat_id, std::string job_id);

}  // namespace vellumo::core::server::media
