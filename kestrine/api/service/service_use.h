// Whether this process's calls go to a Kestrine service, and which program
// serves when one has to be started.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrine/api/service/call_error.h"
#include "kestrine/config/records.h"

namespace kestrine::api::service {

inline constexpr const char* USE_SERVICE_VARIABLE = "KESTRINE_USE_SERVICE";
inline constexpr const char* SERVICE_EXECUTABLE_VARIABLE = "KESTRINE_SERVICE_EXECUTABLE";
inline constexpr std::string_view USE_AUTOMATICALLY_KEY = "[service] use_automatically";
inline constexpr std::string_view EXECUTABLE_KEY = "[service] executable";

// `text` without Unicode white space at either end (bytes that are not UTF-8
// are never white space).
std::string_view trim_unicode_space(std::string_view text);

// The value itself, untrimmed, when it is not blank; else none.
std::optional<std::string> nonblank_env_value(const std::optional<std::string>& value);
// The trimmed text when it is not empty; else none.
std::optional<std::string> nonblank_trimmed(const std::optional<std::string>& text);
// The section with `executable` trimmed (none when blank).
config::ServiceConfig effective_service_config(config::ServiceConfig section);

// The rule of `resolve_service_use` with the two environment values given.
// Logs one warning when the service is on with no executable named.
bool resolve_service_use_from(const config::ServiceConfig& section, const std::optional<std::string>& use_service,
                              const std::optional<std::string>& service_executable);

// An environment variable's value (none when unset).
std::optional<std::string> environment_value(const char* name);

// The service program's file name: "kestrine".
std::string service_program_file_name();

// The program to start: the environment's value exactly as set, else the
// configured executable trimmed, else the running program when it is itself
// the service program, else the service program beside it.
ServiceResult<std::filesystem::path> service_executable_path(
    const std::optional<std::string>& env_value, const std::optional<std::string>& configured,
    const std::expected<std::filesystem::path, std::error_code>& running_program);

// The running program's path (/proc/self/exe).
std::expected<std::filesystem::path, std::error_code> running_program_path();

}  // namespace kestrine::api::service
