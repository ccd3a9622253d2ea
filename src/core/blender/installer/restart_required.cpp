#include <algorithm>

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/installer/installer_internal.h"

namespace vellumo::core::blender::installer {

void RestartRequiredRecord::note_restart_required(std::optional<process::MajorMinor> version,
                                                 const std::vector<process::MajorMinor>& running) {
  if (!version || std::find(running.begin(), running.end(), *version) == running.end()) return;
  {
    std::lock_guard lock(mutex_);
    ++counter_;
    state_ = RestartRequiredState{true, version->first, version->second, counter_};
  }
  spdlog::info("[blender-installer] restart required: extension installed while Blender {}.{} is open",
               version->first, version->second);
  detail::add_breadcrumb("blender.restart_required",
                         fmt::format("{{\"version_major\":{},\"version_minor\":{}}}", version->first, version->second));
}

RestartRequiredState RestartRequiredRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void RestartRequiredRecord::clear(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (state_.pending && state_.generation == generation) state_.pending = false;
}

RestartRequiredRecord& restart_required_record() {
  static RestartRequiredRecord record;
  return record;
}

void note_restart_required(std::optional<process::MajorMinor> version, const std::vector<process::MajorMinor>& running) {
  restart_required_record().note_restart_required(version, running);
}
RestartRequiredState restart_required_state() { return restart_required_record().snapshot(); }
void clear_restart_required(std::uint64_t generation) { restart_required_record().clear(generation); }

}  // namespace vellumo::core::blender::installer
