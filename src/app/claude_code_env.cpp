/*
 * Turns the command's arguments into name and value pairs and merges them line by line into one
 * configuration file, or strips named lines out of it again. Launching builds the pairs, finds the
 * file from the process environment, then reads, rewrites and atomically replaces it; it starts no
 * process. Clearing takes the same read and rewrite path with names to drop and nothing to add.
 * Both match lines through assigned_name, so comments and assignments to other names pass through.
 * No state is held between calls: the file is read afresh each time.
 */
#include "src/app/claude_code_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/small_file/small_file.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvironmentFolderName = "environment.d";
// An environment file larger than this is not read (its lines are then not kept).
constexpr std::size_t kMaxEnvironmentFileBytes = 1 << 20;

// Used for the log line only: a model named m shows as Some("m"), an absent one as None, so an
// empty name can be told from none.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// The file's content (empty when it does not exist); none when it cannot be read or is larger
// than the bound, so that its lines are never dropped by a rewrite.
std::optional<std::string> read_small_file(const fs::path& file) {
  auto content = common::read_small_file(file, kMaxEnvironmentFileBytes);
  if (content) return std::move(*content);
  if (content.error().kind == common::SmallFileError::Kind::cannot_open && content.error().os_error == ENOENT) {
    return std::string();
  }
  return std::nullopt;
}

// The name a line assigns, or empty for any other line (comment, blank, malformed).
std::string_view assigned_name(std::string_view line) {
  // The first "=" ends the name, so A=b=c assigns A. A commented line such as "#A=1" yields "#A",
  // which is not a valid name, and therefore comes back empty like any other non-assignment.
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return {};
  std::string_view name = line.substr(0, equals);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return is_valid_variable_name(name) ? name : std::string_view();
}

// The views point into `text`, which must outlive them. A final newline adds no empty last line,
// while blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file with the lines of `names` dropped and `added` appended.
std::string rewritten(std::string_view current, const std::set<std::string, std::less<>>& names,
                      const std::vector<std::string>& added) {
  std::string out;
  for (std::string_view line : split_lines(current)) {
    // Non-assignments have an empty name, so `names` must not hold an empty string or every
    // comment and blank line would be dropped too.
    if (names.contains(assigned_name(line))) continue;
    out.append(line);
    // Each kept line gets a newline even if the last one had none, so the first added line cannot
    // run into it.
    out.push_back('\n');
  }
  for (const auto& line : added) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

std::expected<void, std::string> write_environment_file(const fs::path& file, std::string_view content) {
  std::error_code error;
  // An already existing folder is not an error here; a missing one has to be made before the file
  // can be written into it.
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(error.message());
  core::fs_atomic::WriteOptions options;
  // Owner-only access, since the file holds the authentication token.
  options.mode = 0600;
  auto written = core::fs_atomic::write_file_atomic(file, content, options);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace

std::optional<fs::path> claude_code_environment_file() {
  fs::path folder;
  // Only absolute paths count. An empty or relative XDG_CONFIG_HOME falls through to HOME, which
  // would otherwise make the result depend on the working directory.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    folder = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    folder = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return folder / kEnvironmentFolderName / kClaudeCodeEnvironmentFileName;
}

bool is_valid_variable_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // A digit is accepted anywhere but first: A1 passes, 1A does not. The ranges are plain ASCII,
    // so the locale has no influence.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Worked example: the value a"$5 becomes a\"\$\$5 between the quotes. Line breaks are not escaped,
// so set_user_environment refuses them before calling this.
std::string environment_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += "=\"";
  for (char c : value) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '"': line += "\\\""; break;
      case '`': line += "\\`"; break;
      // "\$" leaves "$" after the quotes are read; "$$" is then a literal "$" to the expansion.
      case '$': line += "\\$\\$"; break;
      default: line.push_back(c);
    }
  }
  line += '"';
  return line;
}

EnvironmentPairs read_environment_assignments(std::string_view text) {
  EnvironmentPairs pairs;
  for (std::string_view line : split_lines(text)) {
    const std::string_view name = assigned_name(line);
    if (name.empty()) continue;
    // Everything after the first "=" is the value, including further "=" signs.
    std::string_view rest = line.substr(line.find('=') + 1);
    std::string value;
    // The size check keeps a lone quote from being taken as both the opening and the closing one.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      rest = rest.substr(1, rest.size() - 2);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // A backslash yields the character after it, whatever that is; one at the very end stands
        // for itself.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          ++i;
        }
        value.push_back(rest[i]);
      }
      // "$$" is one literal "$".
      std::string collapsed;
      // This has to be a second pass: in \$\$5 a backslash separates the dollars, and only after
      // unescaping do they stand together as $$5, which becomes $5. Skipping the second dollar of
      // each pair keeps $$$$ as $$.
      for (std::size_t i = 0; i < value.size(); ++i) {
        collapsed.push_back(value[i]);
        if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '$') ++i;
      }
      value = std::move(collapsed);
    } else {
      value = std::string(rest);
    }
    pairs.emplace_back(std::string(name), std::move(value));
  }
  return pairs;
}

EnvironmentPairs claude_code_pairs(const std::string& api_url, const std::optional<std::string>& api_key,
                                   const std::optional<std::string>& big_model,
                                   const std::optional<std::string>& medium_model,
                                   const std::optional<std::string>& small_model,
                                   const std::vector<nlohmann::json>& custom_env_vars) {
  EnvironmentPairs pairs;
  // The indices rely on the order of kClaudeCodeVariables: URL, token, then the big, medium and
  // small model.
  pairs.emplace_back(std::string(kClaudeCodeVariables[0]), api_url);
  pairs.emplace_back(std::string(kClaudeCodeVariables[1]), api_key ? *api_key : std::string(kPlaceholderAuthToken));
  if (big_model) pairs.emplace_back(std::string(kClaudeCodeVariables[2]), *big_model);
  if (medium_model) pairs.emplace_back(std::string(kClaudeCodeVariables[3]), *medium_model);
  if (small_model) pairs.emplace_back(std::string(kClaudeCodeVariables[4]), *small_model);
  // Custom entries come last, and set_user_environment keeps the last value of a name, so a custom
  // entry named like one of the fixed variables overrides it. Entries of another shape are skipped
  // silently.
  for (const auto& element : custom_env_vars) {
    if (!element.is_object()) continue;
    auto key = element.find("key");
    auto value = element.find("value");
    if (key == element.end() || value == element.end() || !key->is_string() || !value->is_string()) continue;
    pairs.emplace_back(key->get<std::string>(), value->get<std::string>());
  }
  return pairs;
}

// Works in two stages: the pairs are first checked and formatted in memory, then the file is
// rewritten once. With A=1, 9B=2, C=3 the loop stops at 9B, A is still written, C is never looked
// at, and the caller gets the error for 9B.
std::expected<void, std::string> set_user_environment(const fs::path& file, const EnvironmentPairs& pairs) {
  std::set<std::string, std::less<>> names;
  std::vector<std::string> lines;
  std::optional<std::string> refusal;
  for (const auto& [name, value] : pairs) {
    if (!is_valid_variable_name(name)) {
      refusal = fmt::format("Failed to set env var {}: {}", name, "invalid variable name");
      break;
    }
    // The explicit length of 3 is needed because the NUL would otherwise end the literal and go
    // unchecked.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      refusal = fmt::format("Failed to set env var {}: {}", name, "value holds a line break or NUL");
      break;
    }
    // A name given twice keeps its last value.
    if (names.contains(name)) std::erase_if(lines, [&](const std::string& line) { return assigned_name(line) == name; });
    // The replacement goes to the end, so A=1, B=2, A=3 leaves the line for B followed by A="3".
    names.insert(name);
    lines.push_back(environment_line(name, value));
  }
  // If the first pair is refused, or there are none, the file is neither read nor created. Past
  // this check `pairs` is not empty, so front() is valid below.
  if (!lines.empty()) {
    auto current = read_small_file(file);
    if (!current) {
      return std::unexpected(fmt::format("Failed to set env var {}: cannot read {}", pairs.front().first, file.string()));
    }
    auto written = write_environment_file(file, rewritten(*current, names, lines));
    if (!written) {
      return std::unexpected(fmt::format("Failed to set env var {}: {}", pairs.front().first, written.error()));
    }
  }
  // Reported only after the write, so that the accepted pairs are already in place.
  if (refusal) return std::unexpected(*refusal);
  return {};
}

void remove_user_environment(const fs::path& file, std::span<const std::string_view> names) {
  std::error_code error;
  // read_small_file treats a missing file as empty, so without this check the rewrite would create
  // an empty file just to remove nothing.
  if (!fs::exists(file, error)) return;
  std::set<std::string, std::less<>> dropped(names.begin(), names.end());
  auto current = read_small_file(file);
  if (!current) return;
  (void)write_environment_file(file, rewritten(*current, dropped, {}));
}

std::expected<void, std::string> launch_claude_code_with_config(const std::string& api_url,
                                                                const std::optional<std::string>& api_key,
                                                                const std::optional<std::string>& big_model,
                                                                const std::optional<std::string>& medium_model,
                                                                const std::optional<std::string>& small_model,
                                                                const std::vector<nlohmann::json>& custom_env_vars) {
  // The list always starts with the base URL, so front() below is valid. The key is left out of
  // the log line, and custom variables appear only as a count.
  const EnvironmentPairs pairs =
      claude_code_pairs(api_url, api_key, big_model, medium_model, small_model, custom_env_vars);
  spdlog::info("Launching Claude Code with API URL: {}, models: opus={}, sonnet={}, haiku={}, custom_envs={}", api_url,
               optional_debug(big_model), optional_debug(medium_model), optional_debug(small_model),
               custom_env_vars.size());
  auto file = claude_code_environment_file();
  if (!file) return std::unexpected(fmt::format("Failed to set env var {}: {}", pairs.front().first, "no configuration folder"));
  auto written = set_user_environment(*file, pairs);
  if (!written) return written;
  spdlog::info("Environment variables set permanently in {} (environment.d, read at the next login).", file->string());
  return {};
}

void clear_claude_code_env() {
  auto file = claude_code_environment_file();
  if (!file) {
    spdlog::info("CC env vars not removed: no configuration folder (XDG_CONFIG_HOME and HOME unset).");
    return;
  }
  // Only the five fixed names are passed on; lines written for custom variables are kept.
  remove_user_environment(*file, kClaudeCodeVariables);
  spdlog::info("CC env vars removed from {} (environment.d).", file->string());
}

}  // namespace vellumo::app
