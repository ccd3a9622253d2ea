#include "src/core/vudod_process/report_sink.h"

#include <array>

#include <spdlog/spdlog.h>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::vudod_process {

namespace {

constexpr std::array<std::string_view, 10> kKindTexts = {
    "retained_process_sub_mismatch",    "retained_process_job_assign_failed", "retained_process_orphan_swept",
    "retained_process_kill_unconfirmed", "retained_process_auto_disabled",     "retained_process_idle_unsolicited",
    "retained_process_rss_cap",          "retained_process_crashed_idle",      "retained_process_unknown_key",
    "retained_process_spawn_failed",
};

constexpr std::string_view kArea = "vudod_process";

class HandledReportSink final : public ReportSink {
 public:
  void report(ReportKind kind, const std::string& message) override {
    const std::string failure(report_kind_text(kind));
    if (is_warning(kind)) {
      logging::report_handled_warning(std::string(kArea), failure, message);
    } else {
      logging::report_handled_error(std::string(kArea), failure, message);
    }
  }
  void breadcrumb(const std::string& message) override {
    logging::add_report_breadcrumb(kArea, message);
  }
};

}  // namespace

std::string_view report_kind_text(ReportKind kind) noexcept { return kKindTexts[static_cast<std::size_t>(kind)]; }

bool is_warning(ReportKind kind) noexcept {
  return kind == ReportKind::idle_unsolicited || kind == ReportKind::rss_cap || kind == ReportKind::crashed_idle ||
         kind == ReportKind::spawn_failed;
}

std::shared_ptr<ReportSink> handled_report_sink() { return std::make_shared<HandledReportSink>(); }

}  // namespace vellumo::core::vudod_process
