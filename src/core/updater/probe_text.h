// Readers of the texts the install probe gets from the system's registry and installer-event
// tools. No such tools exist on this platform, so the probe itself never runs them; the readers
// serve the texts such tools print (kept for the diagnostics' formats and tested on samples).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/updater/records/updater_records.h"

namespace vellumo::core::updater {

inline constexpr std::size_t kMaxRegistryCandidates = 12;
inline constexpr std::size_t kMaxInstallerEvents = 8;
inline constexpr std::size_t kEventPreviewChars = 220;

// The keys a recursive registry search printed: trimmed lines that begin with "HKEY_".
std::vector<std::string> reg_found_keys(std::string_view text);

// The values of one key's listing: name (or "(Default)") → data; a later line replaces an
// earlier one of the same name.
std::map<std::string, std::string> reg_values(std::string_view text);

// The candidate one key's values make, or none when nothing ties it to the product.
std::optional<records::UpdaterRegistryCandidate> registry_candidate(std::string_view source, std::string_view key,
                                                                    const std::map<std::string, std::string>& values);

// The product's installer events in a text listing ("Event[" blocks), at most 8, each passed
// through the report redactor first.
std::vector<records::UpdaterInstallerEvent> installer_events(std::string_view text);

// Every drive-letter path in `text` replaced by "<path:hash12>".
std::string replace_drive_paths(std::string_view text);

}  // namespace vellumo::core::updater
