#include <system_error>

#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {

SetupGuard::~SetupGuard() {
  if (coordinator_ != nullptr) coordinator_->close_period();
}

void SetupCoordinator::reset_locked() {
  in_flight_ = false;
  reruns_ = 0;
  pending_.reset();
}

void SetupCoordinator::close_period() {
  std::lock_guard lock(mutex_);
  reset_locked();
}

std::optional<SetupGuard> SetupCoordinator::begin_setup(std::optional<SetupRequest> request) {
  std::lock_guard lock(mutex_);
  if (in_flight_) {
    if (request && reruns_ < kMaxReruns) pending_ = std::move(request);
    return std::nullopt;
  }
  reset_locked();
  in_flight_ = true;
  return std::optional<SetupGuard>(std::in_place, *this);
}

std::optional<SetupRequest> SetupCoordinator::take_pending_setup(SetupGuard& guard) {
  std::lock_guard lock(mutex_);
  if (reruns_ >= kMaxReruns || !pending_) {
    reset_locked();
    guard.disarm();
    return std::nullopt;
  }
  std::optional<SetupRequest> next = std::move(pending_);
  pending_.reset();
  ++reruns_;
  return next;
}

void SetupCoordinator::record_attempted_path(const std::filesystem::path& executable) {
  const std::filesystem::path canonical = canonical_or_given(executable);
  std::lock_guard lock(mutex_);
  attempted_paths_.insert(canonical);
  attempted_paths_.insert(executable);
}

bool SetupCoordinator::should_skip_late_discovery_locked(const std::filesystem::path& executable,
                                                         common::MonotonicTime now) const {
  if (in_flight_ || pending_ || accepted_count_ >= kMaxLateDiscoveries) return true;
  if (attempted_paths_.contains(executable)) return true;
  if (last_admission_) {
    const auto since = now > *last_admission_ ? now - *last_admission_ : std::chrono::nanoseconds(0);
    if (since <= kLateDiscoverySpacing) return true;
  }
  return false;
}

std::optional<std::pair<SetupGuard, std::uint8_t>> SetupCoordinator::admit_late_discovery(
    const std::filesystem::path& executable, common::MonotonicTime now) {
  {
    std::lock_guard lock(mutex_);
    if (should_skip_late_discovery_locked(executable, now)) return std::nullopt;
  }
  const std::filesystem::path canonical = canonical_or_given(executable);
  std::lock_guard lock(mutex_);
  if (should_skip_late_discovery_locked(executable, now)) return std::nullopt;
  if (attempted_paths_.contains(canonical)) {
    attempted_paths_.insert(executable);
    return std::nullopt;
  }
  in_flight_ = true;
  last_admission_ = now;
  ++accepted_count_;
  return std::optional<std::pair<SetupGuard, std::uint8_t>>(std::in_place, SetupGuard(*this), accepted_count_);
}

bool SetupCoordinator::was_attempted(const std::filesystem::path& executable) const {
  std::lock_guard lock(mutex_);
  return attempted_paths_.contains(executable);
}

bool SetupCoordinator::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

SetupCoordinator& setup_coordinator() {
  static SetupCoordinator coordinator;
  return coordinator;
}

}  // namespace vellumo::core::blender::installer
