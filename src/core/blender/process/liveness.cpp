#include <cerrno>
#include <limits>

#include <spdlog/spdlog.h>

#include "platform/process/process_table.h"
#include "src/core/blender/process/blender_process.h"

namespace vellumo::core::blender::process {

PidLiveness liveness_from_signal_probe(int kill_result, int kill_errno, bool zombie) {
  if (kill_result == 0) return zombie ? PidLiveness::NotRunning : PidLiveness::Alive;
  if (kill_errno == ESRCH) return PidLiveness::NotRunning;
  if (kill_errno == EPERM) return zombie ? PidLiveness::NotRunning : PidLiveness::Alive;
  return PidLiveness::Unknown;
}

PidLiveness pid_is_alive(std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
    spdlog::warn("[process-liveness] refusing to probe out-of-range pid {}", pid);
    return PidLiveness::Unknown;
  }
  const auto probe = platform::process::probe_process_signal(static_cast<pid_t>(pid));
  const PidLiveness answer = liveness_from_signal_probe(probe.result, probe.error, probe.zombie);
  if (answer == PidLiveness::Unknown) {
    spdlog::warn("[process-liveness] liveness check failed for pid {}: errno {}", pid, probe.error);
  }
  return answer;
}

std::optional<PidLiveness> LivenessCache::find(std::int64_t pid, common::MonotonicTime now) const {
  std::lock_guard lock(mutex_);
  if (!checked_at_ || pid_ != pid) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *checked_at_) >= std::chrono::seconds(5)) {
    return std::nullopt;
  }
  return answer_;
}

void LivenessCache::store(std::int64_t pid, PidLiveness answer, common::MonotonicTime now) {
  std::lock_guard lock(mutex_);
  checked_at_ = now;
  pid_ = pid;
  answer_ = answer;
}

LivenessCache& liveness_cache() {
  static LivenessCache cache;
  return cache;
}

PidLiveness cached_pid_is_alive(std::int64_t pid, const common::Clock& clock, LivenessCache& cache) {
  if (auto hit = cache.find(pid, clock.monotonic_now())) return *hit;
  const PidLiveness answer = pid_is_alive(pid);
  cache.store(pid, answer, clock.monotonic_now());
  return answer;
}

}  // namespace vellumo::core::blender::process
