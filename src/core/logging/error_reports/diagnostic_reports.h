// Handled diagnostic reports with fixed shapes: the agent route destinations (once per class and
// schema), the built-in agent extension's integrity findings (once per failure, reason and
// outcome, at most 64 in a run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::logging::error_reports {

/// "vudod route destination classified" (schema "vudod_route_destination_v1"); info for
/// "loopback_expected", error otherwise; each class once per run. True when reported.
bool report_vudod_route_destination(std::string_view destination_class);
/// "vudod mint route destination refused" (schema "vudod_mint_route_destination_v1").
bool report_vudod_mint_route_destination(std::string_view destination_class);

struct IntegrityPromotion {
  std::string error_kind;
  std::uint16_t attempt_count = 0;
  std::optional<std::int32_t> os_error_code;
};

/// One integrity finding of the built-in agent extension (names as their texts).
struct ExtensionIntegrityEvent {
  std::string failure;
  std::string reason;
  std::string repair_outcome;
  std::string action;
  bool proof = false;
  std::string marker_state;
  std::string trust_root_stage;
  std::uint16_t expected_entry_count = 0;
  std::uint16_t observed_entry_count = 0;
  std::optional<IntegrityPromotion> promotion;
};
/// Reports the finding unless its (failure, reason, repair outcome) was reported already or 64
/// triples have been. The report also carries how the running program is installed (`exe_kind`,
/// `exe_name_class`, `install_registration`). True when reported.
bool report_extension_integrity(const ExtensionIntegrityEvent& event);

namespace detail {
// Forgets the integrity findings reported so far (tests only).
void reset_extension_integrity_reports();
}  // namespace detail

}  // namespace vellumo::core::logging::error_reports
