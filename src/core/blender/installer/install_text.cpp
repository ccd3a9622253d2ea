// The installer's readers of Blender's printed output: the repository listing, the install
// command's output and failure texts. Pure functions of their text.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text/ascii.h"
#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/installer/installer_internal.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::blender::installer {

namespace {

// The most lines of a repository listing that are read.
constexpr std::size_t kMaxListingLines = 100000;
constexpr std::size_t kTailCharacters = 2000;
constexpr std::size_t kExcerptLines = 6;
constexpr std::size_t kExcerptCharacters = 400;

std::u32string decode(std::string_view text) {
  std::u32string out;
  common::text::for_each_code_point(common::text::to_valid_utf8(text), [&](char32_t c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) common::text::append_utf8(out, c);
  return out;
}

std::size_t character_count(std::string_view text) { return decode(text).size(); }

std::string last_characters(std::string_view text, std::size_t count) {
  const std::u32string chars = decode(text);
  if (chars.size() <= count) return std::string(text);
  return encode(std::u32string_view(chars).substr(chars.size() - count));
}

// Splits at line feeds; a carriage return before the feed belongs to the line (trimmed later).
}  // namespace

std::vector<std::string_view> detail::split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

namespace {

using detail::split_lines;

std::string_view trim_line(std::string_view line) { return common::text::trim(line); }

bool is_boundary(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || c == '"' || c == '\'' || c == '(' || c == ',' || c == '=' ||
         c == '[';
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string to_forward_slashes(std::string_view text) {
  std::string step;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      step.push_back('\\');
      ++i;
    } else {
      step.push_back(text[i]);
    }
  }
  for (char& c : step) {
    if (c == '\\') c = '/';
  }
  std::string out;
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '/' && i + 1 < step.size() && step[i + 1] == '/') {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(step[i]);
    }
  }
  return out;
}

bool is_token_bound(char c) {
  return common::text::is_ascii_space(c) || c == '\'' || c == '"' || c == '(' || c == ')' || c == ':' || c == ',' ||
         c == ';' || c == '[' || c == ']';
}

// Whether `needle` stands as a token in `line` at or after `from`.
bool mentions_token(std::string_view line, std::string_view needle, std::size_t from, bool slash_bounds_before) {
  if (needle.empty()) return false;
  for (std::size_t at = line.find(needle, from); at != std::string_view::npos; at = line.find(needle, at + 1)) {
    const bool before_ok = at == 0 || is_token_bound(line[at - 1]) || (slash_bounds_before && line[at - 1] == '/');
    const std::size_t end = at + needle.size();
    const bool after_ok = end == line.size() || is_token_bound(line[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 12> kUnreadablePhrases = {
    "[errno 2]",         "[winerror 2]",       "[winerror 3]",  "[winerror 32]",
    "being used by another process", "no such file or directory", "permission denied", "cannot open",
    "can't open",        "access is denied",   "error accessing archive", "[errno 13]"};

}  // namespace

std::string exit_status_text(const CapturedCommand& command) {
  // A child ended by a signal reads as the shell shows it: 128 plus the signal (a crash: 139).
  if (command.signal) return fmt::format("exit code: {}", 128 + *command.signal);
  if ((command.exit_code & 0x80000000u) != 0) return fmt::format("exit code: 0x{:08x}", command.exit_code);
  return fmt::format("exit code: {}", command.exit_code);
}

std::string_view child_status_word(ChildStatus status) {
  switch (status) {
    case ChildStatus::installed: return "installed";
    case ChildStatus::reinstalled: return "reinstalled";
    case ChildStatus::none: break;
  }
  return "none";
}

std::string_view cli_signature_word(CliSignature signature) {
  switch (signature) {
    case CliSignature::source_zip_unreadable: return "source_zip_unreadable";
    case CliSignature::enum_repo_missing: return "enum_repo_missing";
    case CliSignature::rename_denied: return "rename_denied";
    case CliSignature::expected_not_found: return "expected_not_found";
    case CliSignature::other: break;
  }
  return "other";
}

std::string redact_paths(std::string_view text) {
  const std::u32string chars = decode(text);
  std::u32string out;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t before = i == 0 ? U'\0' : chars[i - 1];
    const bool at_boundary = i == 0 || is_boundary(before);
    bool starts = false;
    if (is_ascii_letter(chars[i]) && i + 2 < chars.size() && chars[i + 1] == ':' &&
        (chars[i + 2] == '\\' || chars[i + 2] == '/') && (i == 0 || !u_isalnum(static_cast<UChar32>(before)))) {
      starts = true;
    } else if (at_boundary && chars[i] == '/') {
      starts = true;
    } else if (at_boundary && chars[i] == '\\' && i + 1 < chars.size() && chars[i + 1] == '\\') {
      starts = true;
    } else if (at_boundary && chars[i] == '~' && i + 1 < chars.size() && (chars[i + 1] == '/' || chars[i + 1] == '\\')) {
      starts = true;
    }
    if (!starts) {
      out.push_back(chars[i++]);
      continue;
    }
    std::size_t end = i;
    if (i > 0 && (before == '"' || before == '\'')) {
      while (end < chars.size() && chars[end] != before) ++end;
    } else {
      while (end < chars.size() && chars[end] != '"' && chars[end] != '\'') ++end;
    }
    out += U"<path>";
    i = end;
  }
  return encode(out);
}

namespace {

// The lines of a child's output as the line assembler hands them on (a private key written over
// several lines redacted as one, a line past the bound redacted whole before its cut), each
// redacted whole, as a part of the output read apart from the rest: the value under every YAML
// anchor masked (an alias under a secret key may stand in a line past the capture's cut).
std::vector<std::string> redacted_lines(std::string_view text) {
  std::vector<std::string> lines;
  common::text::LineAssembler assembler(&logging::redact_secrets_in_part);
  const auto keep = [&](std::string_view line) { lines.push_back(logging::redact_secrets_in_part(line)); };
  assembler.feed(text, keep);
  assembler.finish(keep);
  return lines;
}

}  // namespace

std::string output_tail(std::string_view output, std::string_view error_output) {
  std::vector<std::string> kept;
  for (const std::string& stream : {common::text::to_valid_utf8(output), common::text::to_valid_utf8(error_output)}) {
    // Redacted whole, before the tail's cut could halve a secret.
    for (std::string& redacted : redacted_lines(stream)) {
      const std::string_view line = trim_line(redacted);
      if (line.empty() || line.starts_with("PROGRESS ") || line.starts_with("STATUS ") || line.starts_with("[vellumo]") ||
          line.starts_with("\xE2\x84\xB9\xEF\xB8\x8F")) {
        continue;
      }
      kept.emplace_back(line);
    }
  }
  if (kept.empty()) return {};
  std::size_t total = 0;
  std::size_t first = kept.size();
  while (first > 0) {
    const std::size_t cost = character_count(kept[first - 1]) + 1;
    if (total + cost > kTailCharacters) break;
    total += cost;
    --first;
  }
  if (first == kept.size()) return "...\n" + last_characters(kept.back(), kTailCharacters);
  std::string joined = fmt::format("{}", fmt::join(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end(), "\n"));
  return first == 0 ? joined : "...\n" + joined;
}

std::string output_excerpt(std::string_view text) {
  // Each line redacted whole before the excerpt's cut (a text redacted already stays as it is).
  const std::vector<std::string> lines = redacted_lines(common::text::to_valid_utf8(text));
  const std::size_t from = lines.size() > kExcerptLines ? lines.size() - kExcerptLines : 0;
  std::string joined = fmt::format("{}", fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), "\n"));
  if (character_count(joined) <= kExcerptCharacters) return joined;
  return "\xE2\x80\xA6" + last_characters(joined, kExcerptCharacters - 1);
}

ChildStatus child_status_of(std::string_view joined_output) {
  ChildStatus status = ChildStatus::none;
  for (std::string_view line : split_lines(joined_output)) {
    line = trim_line(line);
    if (line == "STATUS Reinstalled \"vellumo\"") return ChildStatus::reinstalled;
    if (line == "STATUS Installed \"vellumo\"") status = ChildStatus::installed;
  }
  return status;
}

CliSignature classify_cli_line(std::string_view line, std::string_view module) {
  if (line.find("Converting py args to operator properties:") != std::string_view::npos &&
      line.find(fmt::format("enum \"{}\" not found in (", module)) != std::string_view::npos) {
    return CliSignature::enum_repo_missing;
  }
  if (line.find("Failed to rename directory") != std::string_view::npos) return CliSignature::rename_denied;
  if (line.find("installed but not found") != std::string_view::npos) return CliSignature::expected_not_found;
  return CliSignature::other;
}

CliSignature cli_signature_of(std::string_view output, std::string_view module,
                              const std::optional<fs::path>& staged_archive) {
  const auto lines = split_lines(output);
  if (staged_archive) {
    const std::string full = to_forward_slashes(staged_archive->string());
    std::string short_form;
    const std::string folder = staged_archive->parent_path().filename().string();
    const bool ascii = std::all_of(folder.begin(), folder.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (folder.starts_with(kStagingFolderPrefix) && ascii) short_form = folder + "/" + std::string(kStagedArchiveName);
    for (std::string_view line : lines) {
      const std::string normal = to_forward_slashes(line);
      std::string lower = normal;
      for (char& c : lower) c = common::text::ascii_lower(c);
      for (std::string_view phrase : kUnreadablePhrases) {
        for (std::size_t at = lower.find(phrase); at != std::string::npos; at = lower.find(phrase, at + 1)) {
          if (mentions_token(normal, full, at, false) ||
              (!short_form.empty() && mentions_token(normal, short_form, at, true))) {
            return CliSignature::source_zip_unreadable;
          }
        }
      }
    }
  }
  CliSignature best = CliSignature::other;
  for (std::string_view line : lines) best = std::min(best, classify_cli_line(line, module));
  return best;
}

std::expected<InstallFileOutcome, std::string> summarize_install_run(const CapturedCommand& command,
                                                                     std::chrono::nanoseconds duration,
                                                                     std::string_view module,
                                                                     const std::optional<fs::path>& staged_archive) {
  InstallFileOutcome outcome;
  outcome.output = join_output(command.output, command.error_output);
  outcome.output_tail = output_tail(command.output, command.error_output);
  outcome.cli_signature = cli_signature_of(outcome.output, module, staged_archive);
  outcome.child_status = child_status_of(outcome.output);
  outcome.exit_code = command.exit_code;
  outcome.cli_duration = duration;
  const bool failed = command.exit_code != 0 || command.signal.has_value();
  if (failed && outcome.cli_signature != CliSignature::source_zip_unreadable) {
    return std::unexpected(fmt::format("Extension install failed (exit {}): {}", exit_status_text(command),
                                       output_excerpt(outcome.output_tail)));
  }
  return outcome;
}

std::string_view classify_install_error(std::string_view text) {
  auto has = [text](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (text == kStoreRefusalMessage) return "store_blender_unsupported";
  if (has("timed out")) return "timeout";
  if (has("is required to install the extension")) return "blender_too_old";
  if (has("Failed to spawn Blender")) {
    // The system's texts of a wrong-architecture and an access-denied start ("os error 216"
    // and "os error 5)" elsewhere) are ENOEXEC and EACCES here.
    if (has("os error 216") || has("(os error 8)")) return "wrong_architecture";
    if (has("os error 5)") || has("(os error 13)")) return "spawn_access_denied";
    return "spawn_failed";
  }
  if (has("Online access required")) return "blender_offline";
  if (has("not found in remote repositories")) return "remote_package_missing";
  if (has("sync may be needed") || has("Error synchronizing")) return "remote_sync_failed";
  if (has("unrecognized arguments") || has("invalid choice:")) return "blender_cli_contract";
  if (has("Extension install failed")) return "nonzero_exit";
  return "unknown";
}

records::InstallFailureCode install_failure_code_of(std::string_view text) {
  return classify_install_error(text) == "blender_too_old" ? records::InstallFailureCode::blender_too_old
                                                            : records::InstallFailureCode::install_failed;
}

bool is_module_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::expected<std::vector<ListedRepository>, std::string> parse_repo_list(std::string_view text) {
  struct Current {
    ListedRepository repository;
    std::optional<std::string> source;
  };
  std::vector<ListedRepository> out;
  std::optional<Current> current;
  auto finish = [&] {
    if (!current) return;
    if (current->repository.directory && (current->source || current->repository.remote)) {
      current->repository.system = current->source == "SYSTEM";
      out.push_back(std::move(current->repository));
    }
    current.reset();
  };
  std::size_t lines = 0;
  while (lines++ < kMaxListingLines) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const bool property = !line.empty() && common::text::is_ascii_space(line.front()) && line.front() != '\r';
    if (!property) {
      finish();
      std::string_view header = common::text::trim(line);
      if (header.ends_with(':') && is_module_identifier(header.substr(0, header.size() - 1))) {
        current.emplace();
        current->repository.module = std::string(header.substr(0, header.size() - 1));
      }
    } else if (current) {
      const std::string_view trimmed = common::text::trim(line);
      const std::size_t colon = trimmed.find(": ");
      if (colon != std::string_view::npos) {
        const std::string_view key = trimmed.substr(0, colon);
        std::string_view value = trimmed.substr(colon + 2);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (key == "name") {
          current->repository.name = std::string(value);
        } else if (key == "directory") {
          if (!value.empty()) {
            current->repository.directory = fs::path(std::string(value));
            current->repository.directory_replaced = value.find("\xEF\xBF\xBD") != std::string_view::npos;
          }
        } else if (key == "url") {
          current->repository.remote = true;
        } else if (key == "source") {
          current->source = std::string(value);
        }
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  finish();
  if (out.empty()) return std::unexpected(std::string("repo-list printed no repositories"));
  return out;
}

std::optional<ChosenRepository> choose_listed_repository(const std::vector<ListedRepository>& repositories) {
  std::vector<ListedRepository> candidates;
  for (const ListedRepository& repository : repositories) {
    if (!repository.remote && !repository.system) candidates.push_back(repository);
  }
  for (const ListedRepository& candidate : candidates) {
    if (candidate.module == kDefaultRepoModule) return ChosenRepository{candidate, "user_default"};
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ListedRepository& a, const ListedRepository& b) { return a.name < b.name; });
  return ChosenRepository{candidates.front(), "other_local"};
}

std::optional<ListedRepository> first_new_repository(const std::vector<ListedRepository>& after,
                                                     const std::vector<ListedRepository>& before) {
  for (const ListedRepository& repository : after) {
    if (repository.remote || repository.system) continue;
    if (std::find(before.begin(), before.end(), repository) == before.end()) return repository;
  }
  return std::nullopt;
}

std::string_view repo_choice_label(std::string_view module) {
  return module == kDefaultRepoModule ? "user_default" : "other_local";
}

std::string join_output(std::string_view output, std::string_view error_output) {
  return common::text::to_valid_utf8(output) + "\n" + common::text::to_valid_utf8(error_output);
}

}  // namespace vellumo::core::blender::installer
