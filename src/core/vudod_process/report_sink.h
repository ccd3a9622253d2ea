// Where the agent process supervisor files its handled reports (area "vudod_process") and its
// crash-report breadcrumbs (category "vudod_process").
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vellumo::core::vudod_process {

// In the order of their numbers 0–9.
enum class ReportKind {
  sub_mismatch,
  job_assign_failed,
  orphan_swept,
  kill_unconfirmed,
  auto_disabled,
  idle_unsolicited,
  rss_cap,
  crashed_idle,
  unknown_key,
  spawn_failed,
};

// "retained_process_sub_mismatch", ...
std::string_view report_kind_text(ReportKind kind) noexcept;
// Kinds 5, 6, 7 and 9 are warnings, the others errors.
bool is_warning(ReportKind kind) noexcept;

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void report(ReportKind kind, const std::string& message) = 0;
  virtual void breadcrumb(const std::string& message) = 0;
};

// Files reports as handled errors or warnings with area "vudod_process"; breadcrumbs go to the
// reporting scope (category "vudod_process").
std::shared_ptr<ReportSink> handled_report_sink();

}  // namespace vellumo::core::vudod_process
