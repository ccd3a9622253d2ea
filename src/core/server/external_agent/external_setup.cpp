/*
 * Registers a local HTTP MCP endpoint with outside agent programs, by running their command-line
 * tools or by editing a TOML config file. For the first way, a program is looked up in a list of
 * folders and run as a child process under one shared time limit. For the second, the config text
 * is read, edited line by line so its layout survives, then parsed again and compared with the
 * input before an atomic write. Failures in the config path come back as error text, and nothing
 * is stored unless the edited text passes those checks. A small JSON helper fills in placeholder
 * strings.
 */
#include "src/core/server/external_agent/external_setup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "common/text/ascii.h"
#include "platform/process/child_process.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::server::external_agent {

namespace fs = std::filesystem;

namespace {

// Keeps an unset variable (nullopt) apart from one set to nothing (an empty view). The view points
// into the process environment, so it must be used before that variable is changed.
std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<fs::path> home_folder() {
  auto home = env_value("HOME");
  // An empty HOME counts as none, since joining it with ".local/bin" would give a path relative to
  // the working folder.
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

// ---- TOML table headers -------------------------------------------------------------------

// The key path of a table header line ("[a."b".c]" or "[[a.b]]"); none for other lines. A path
// that does not read cleanly gives an empty path (a header, but of no table we edit).
std::optional<std::vector<std::string>> header_path(std::string_view line) {
  std::string_view text = common::text::trim(line);
  if (text.empty() || text.front() != '[') return std::nullopt;
  text.remove_prefix(1);
  // Array-of-tables headers take the same route as plain ones; the scan stops at the first closing
  // bracket and ignores the rest of the line, such as a trailing comment.
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  std::vector<std::string> path;
  std::string part;
  bool quoted_part = false;
  std::size_t i = 0;
  // Closes the key part read so far. Bare parts are trimmed, so "[ a . b ]" gives {a, b}; quoted
  // parts keep their spaces and may be empty. An empty bare part, as in "[a..b]", makes the header
  // malformed.
  auto finish_part = [&]() -> bool {
    std::string_view bare = quoted_part ? std::string_view(part) : common::text::trim(part);
    if (bare.empty() && !quoted_part) return false;
    // The copy must come before the clear, because `bare` can be a view into `part`.
    path.emplace_back(bare);
    part.clear();
    quoted_part = false;
    return true;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // A quote may only open a part: text before it, as in "[a"b"]", is malformed. Blanks before
      // it are discarded by the clear.
      if (!common::text::trim(part).empty()) return std::vector<std::string>{};
      part.clear();
      const char quote = c;
      ++i;
      // Dots and brackets inside quotes are plain characters here, so "[a."b.c"]" gives two parts,
      // a and b.c.
      while (i < text.size() && text[i] != quote) {
        if (quote == '"' && text[i] == '\\') return std::vector<std::string>{};  // escapes: not ours
        part.push_back(text[i++]);
      }
      if (i >= text.size()) return std::vector<std::string>{};
      ++i;
      quoted_part = true;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      continue;
    }
    if (c == '.') {
      if (!finish_part()) return std::vector<std::string>{};
      ++i;
      continue;
    }
    if (c == ']') {
      if (!finish_part()) return std::vector<std::string>{};
      return path;
    }
    // After a closing quote and blanks only a dot or a bracket may follow, so any other character
    // makes the header malformed.
    if (quoted_part) return std::vector<std::string>{};
    part.push_back(c);
    ++i;
  }
  // The line ended with no closing bracket. The empty path still differs from nullopt: edit_entry
  // sees a header that ends the table before it, but does not match it as the entry.
  return std::vector<std::string>{};
}

bool is_entry_path(const std::vector<std::string>& path) {
  // Longer paths match too, so a sub-table such as [mcp_servers.vellumo.http_headers] is dropped
  // along with the entry. The plain [mcp_servers] table has one part and does not match.
  return path.size() >= 2 && path[0] == "mcp_servers" && path[1] == kMcpServerName;
}

bool is_blank_or_comment(std::string_view line) {
  std::string_view text = common::text::trim(line);
  return text.empty() || text.front() == '#';
}

// Each line keeps its own newline, so joining the lines gives back the input byte for byte,
// carriage returns included. edit_entry relies on this.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Last line without a newline: in "a\nb" the second round has start 2 and end 2, which yields
    // "b" and then stops the loop at start 3.
    if (end == std::string_view::npos) end = text.size() - 1;
    lines.emplace_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

struct Edited {
  std::string text;
  bool had_entry = false;
};

// The text without the entry's tables; `block` (when given) put where the first of them was, or
// at the end. Comments and blank lines right before the next table stay with that table.
Edited edit_entry(std::string_view config, const std::optional<std::string>& block) {
  // First marks the lines to drop, then rebuilds the text. The scan looks at single lines and does
  // not know multi-line strings or arrays, so the callers parse the result and compare it with the
  // input.
  const auto lines = split_lines(config);
  std::vector<bool> dropped(lines.size(), false);
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto path = header_path(lines[i]);
    if (!path || !is_entry_path(*path)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !header_path(lines[end])) ++end;
    std::size_t keep_from = end;
    while (keep_from > i + 1 && is_blank_or_comment(lines[keep_from - 1])) --keep_from;
    if (end == lines.size()) keep_from = end;  // the file's last table: its tail goes with it
    for (std::size_t j = i; j < keep_from; ++j) dropped[j] = true;
    if (!first) first = i;
    // The loop's increment then lands on the header at `end`, so a second table of the entry
    // directly after the first is examined as well.
    i = end - 1;
  }
  Edited edited;
  edited.had_entry = first.has_value();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The block goes in before the dropped first line is skipped, so a replaced entry keeps its
    // place in the file.
    if (block && first && i == *first) edited.text += *block;
    if (!dropped[i]) edited.text += lines[i];
  }
  if (block && !first) {
    // Ends an unterminated last line first, then adds a blank line: "a = 1" becomes "a = 1\n\n"
    // before the block. An empty config gets the block alone.
    if (!edited.text.empty() && edited.text.back() != '\n') edited.text += '\n';
    if (!edited.text.empty() && !edited.text.ends_with("\n\n")) edited.text += '\n';
    edited.text += *block;
  }
  return edited;
}

std::string toml_string(std::string_view text) {
  std::string quoted = "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += "\\u00";
      quoted.push_back(kHex[byte >> 4]);
      quoted.push_back(kHex[byte & 15]);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

// The headers are an inline table, so the whole entry sits under one header. The block ends with a
// newline so that whatever follows starts on its own line.
std::string entry_block(std::uint16_t port, std::string_view token, std::string_view newline) {
  std::string block = "[mcp_servers.\"vellumo\"]";
  block += newline;
  block += "url = " + toml_string(mcp_endpoint_url(port));
  block += newline;
  block += "http_headers = { Authorization = " + toml_string("Bearer " + std::string(token)) + " }";
  block += newline;
  return block;
}

// Turns the parser's exception into an error value, so callers handle bad TOML like their other
// failures.
std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(std::string(error.description()));
  }
}

// The document without the entry (and without an `mcp_servers` the entry alone made).
toml::table without_entry(toml::table document) {
  // Works on its own copy, so the caller's table stays whole. Dropping an emptied `mcp_servers`
  // lets a config that lacked it compare equal to one where the entry created it.
  if (auto* servers = document["mcp_servers"].as_table()) {
    servers->erase(kMcpServerName);
    if (servers->empty()) document.erase("mcp_servers");
  }
  return document;
}

std::expected<toml::table, std::string> checked_original(std::string_view config) {
  auto original = parse_toml(config);
  if (!original) return std::unexpected("config.toml does not parse: " + original.error());
  // A missing `mcp_servers` is accepted. A scalar or an array of tables is refused, as the entry
  // could not be placed under it.
  if (auto servers = (*original)["mcp_servers"]; servers && !servers.is_table())
    return std::unexpected(std::string("mcp_servers is not a table"));
  return original;
}

std::expected<std::string, std::string> read_text_if_exists(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  // Errors other than a missing file are reported. Taking them for an absent file would let the
  // caller replace a config it could not see.
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error.message());
  // A missing file reads as empty text, which is a valid empty TOML document, so creating and
  // editing share one path.
  if (!fs::exists(status)) return std::string();
  if (!fs::is_regular_file(status)) return std::unexpected(std::string("config.toml is not a regular file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("config.toml cannot be read"));
  std::ostringstream content;
  // For an empty file this sets the fail bit on `content`, not on `in`; str() still returns the
  // empty text.
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("config.toml cannot be read"));
  return content.str();
}

// Mode 0600 for a new file; an existing one keeps its owner bits only.
mode_t config_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0600;
  // Example: 0644 becomes 0600 and 0755 becomes 0700.
  return info.st_mode & 0700;
}

std::expected<void, std::string> store_config(const fs::path& path, std::string_view text) {
  fs_atomic::WriteOptions options;
  // Read before the write, while the file at `path` is still the one whose bits are wanted.
  options.mode = config_mode(path);
  auto written = fs_atomic::write_file_atomic(path, text, options);
  if (!written) return std::unexpected(written.error().message());
  // The rename keeps the temporary file's bits; an existing file's group and other bits go.
  ::chmod(path.c_str(), options.mode);
  return {};
}

// `program` and `clock` are references, so the caller must keep them alive until the await ends;
// both callers hold `program` in their own coroutine frame. Nullopt means the run gave no outcome,
// while a timeout or a nonzero exit is reported inside the outcome.
boost::asio::awaitable<std::optional<platform::process::RunOutcome>> run_bounded(const fs::path& program,
                                                                                  std::vector<std::string> args,
                                                                                  const common::Clock& clock,
                                                                                  std::chrono::nanoseconds limit) {
  platform::process::ChildSpec spec;
  spec.program = program.string();
  spec.args = std::move(args);
  const std::optional<std::chrono::nanoseconds> bound = limit;
  auto run_child_awaitable = platform::process::run_child(std::move(spec), clock, bound);
  auto outcome = co_await std::move(run_child_awaitable);
  if (!outcome) co_return std::nullopt;
  co_return *outcome;
}

}  // namespace

std::string mcp_endpoint_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

std::vector<fs::path> command_candidates_in_folders(const std::vector<fs::path>& folders, std::string_view program) {
  std::vector<fs::path> candidates;
  for (const auto& folder : folders) {
    // The folder outranks the suffix: a ".cmd" in the first folder comes before a plain name in
    // the second.
    for (std::string_view suffix : {"", ".exe", ".cmd"}) candidates.push_back(folder / (std::string(program) + std::string(suffix)));
  }
  return candidates;
}

std::vector<fs::path> cli_search_folders(std::string_view program, std::optional<std::string_view> path_env,
                                         const std::optional<fs::path>& home) {
  std::vector<fs::path> folders;
  if (path_env) {
    std::string_view rest = *path_env;
    while (true) {
      const std::size_t colon = rest.find(':');
      // When no colon is left, `colon` is npos and substr takes the whole rest, so the last entry
      // is handled before the break. "/usr/bin::bin:/opt/x" yields /usr/bin and /opt/x.
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (home) {
    folders.push_back(*home / ".local/bin");
    if (program == "claude") folders.push_back(*home / ".claude/local");
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  return folders;
}

std::optional<fs::path> find_cli(std::string_view program, std::optional<std::string_view> path_env,
                                 const std::optional<fs::path>& home) {
  for (const auto& candidate : command_candidates_in_folders(cli_search_folders(program, path_env, home), program)) {
    std::error_code error;
    // The error-code overload makes an unreachable candidate count as no match instead of
    // throwing, so the search goes on. Symbolic links are followed, so a link to a regular file is
    // found.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_cli(std::string_view program) { return find_cli(program, env_value("PATH"), home_folder()); }

// The name and the user scope must match those in the add arguments, or the removal would miss the
// entry that the add creates.
std::vector<std::string> claude_code_remove_args() { return {"mcp", "remove", "vellumo", "--scope", "user"}; }
std::vector<std::string> claude_code_add_args(std::uint16_t port, std::string_view token) {
  return {"mcp",     "add",  "--scope", "user", "--transport", "http", "vellumo", mcp_endpoint_url(port), "--header",
          "Authorization: Bearer " + std::string(token)};
}
std::vector<std::string> grok_remove_args() { return {"mcp", "remove", "vellumo", "-s", "user"}; }
std::vector<std::string> grok_add_args(std::uint16_t port, std::string_view token) {
  return {"mcp", "add", "vellumo", mcp_endpoint_url(port), "-t", "http", "-H",
          "Authorization: Bearer " + std::string(token), "-s", "user"};
}

boost::asio::awaitable<CliRun> register_with_cli(fs::path program, std::vector<std::string> remove_args,
                                                 std::vector<std::string> add_args, const common::Clock& clock,
                                                 std::chrono::nanoseconds limit) {
  // One deadline covers both runs: with a limit of 20 s and a removal that took 6 s, the add gets
  // 14 s.
  const auto deadline = clock.monotonic_now() + limit;
  auto run_bounded_awaitable = run_bounded(program, std::move(remove_args), clock, limit);
  auto removed = co_await std::move(run_bounded_awaitable);
  // A removal with no outcome ends the registration. A nonzero exit does not, since there may be
  // nothing to remove on a first registration.
  if (!removed) co_return CliRun::failed;
  if (removed->timed_out) co_return CliRun::timed_out;
  const auto now = clock.monotonic_now();
  // The removal may finish in time yet use up the limit; stopping here keeps the add from being
  // started with a zero or negative bound.
  if (now >= deadline) co_return CliRun::timed_out;
  const std::chrono::nanoseconds left = deadline - now;
  auto run_bounded_awaitable_2 = run_bounded(program, std::move(add_args), clock, left);
  auto added = co_await std::move(run_bounded_awaitable_2);
  if (!added) co_return CliRun::failed;
  if (added->timed_out) co_return CliRun::timed_out;
  co_return added->status.code == 0 ? CliRun::succeeded : CliRun::failed;
}

boost::asio::awaitable<CliRun> unregister_with_cli(fs::path program, std::vector<std::string> remove_args,
                                                   const common::Clock& clock, std::chrono::nanoseconds limit) {
  auto run_bounded_awaitable = run_bounded(program, std::move(remove_args), clock, limit);
  auto removed = co_await std::move(run_bounded_awaitable);
  if (!removed) co_return CliRun::failed;
  if (removed->timed_out) co_return CliRun::timed_out;
  // Here the exit status decides the result, unlike the removal step in register_with_cli.
  co_return removed->status.code == 0 ? CliRun::succeeded : CliRun::failed;
}

std::optional<fs::path> vudod_home(std::optional<std::string_view> vudod_home_env, const std::optional<fs::path>& home) {
  // An empty variable counts as unset; used as it is, it would place the config in the working
  // folder.
  if (vudod_home_env && !vudod_home_env->empty()) return fs::path(*vudod_home_env);
  if (home) return *home / ".vudod";
  return std::nullopt;
}

std::optional<fs::path> vudod_home() { return vudod_home(env_value("VUDOD_HOME"), home_folder()); }

std::expected<std::string, std::string> with_vudod_entry(std::string_view config, std::uint16_t port,
                                                          std::string_view token) {
  auto original = checked_original(config);
  if (!original) return std::unexpected(original.error());
  // A single CRLF anywhere selects CRLF for the new block; text without one, including empty text,
  // gets plain newlines.
  const std::string_view newline = config.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  Edited edited = edit_entry(config, entry_block(port, token, newline));
  auto result = parse_toml(edited.text);
  if (!result) return std::unexpected("the edited config.toml does not parse: " + result.error());
  const std::string bearer = "Bearer " + std::string(token);
  auto entry = (*result)["mcp_servers"][kMcpServerName];
  // A missing or non-string value reads as nullopt, which differs from the expected string, so it
  // is refused too.
  if (entry["url"].value<std::string>() != mcp_endpoint_url(port) ||
      entry["http_headers"]["Authorization"].value<std::string>() != bearer)
    return std::unexpected(std::string("the edited entry does not read back"));
  // Compares parsed values with the entry taken out of both sides, so the old entry may differ
  // while any other changed value blocks the edit. Comments and spacing are not part of this
  // comparison; edit_entry preserves those.
  if (without_entry(*result) != without_entry(*original))
    return std::unexpected(std::string("the edit would change other settings"));
  // `text` is a member, not a whole local variable, so without the explicit move it would be
  // copied.
  return std::move(edited.text);
}

std::expected<std::string, std::string> without_vudod_entry(std::string_view config) {
  auto original = checked_original(config);
  if (!original) return std::unexpected(original.error());
  Edited edited = edit_entry(config, std::nullopt);
  auto result = parse_toml(edited.text);
  if (!result) return std::unexpected("the edited config.toml does not parse: " + result.error());
  // edit_entry only finds entries that have their own header. One written inline, as in
  // mcp_servers = { vellumo = { ... } }, survives the edit and is reported here instead of passing
  // as removed.
  if (auto* servers = (*result)["mcp_servers"].as_table(); servers && servers->contains(kMcpServerName))
    return std::unexpected(std::string("the entry is not a table of its own"));
  if (without_entry(*result) != without_entry(*original))
    return std::unexpected(std::string("the edit would change other settings"));
  return std::move(edited.text);
}

std::expected<void, std::string> write_vudod_entry(const fs::path& home, std::uint16_t port, std::string_view token) {
  std::error_code error;
  // Existing folders are not an error, so repeated calls work.
  fs::create_directories(home, error);
  if (error) return std::unexpected(error.message());
  const fs::path path = home / kVudodConfigName;
  auto text = read_text_if_exists(path);
  if (!text) return std::unexpected(text.error());
  auto edited = with_vudod_entry(*text, port, token);
  if (!edited) return std::unexpected(edited.error());
  // Stores even when the text is unchanged, so the permission bits are narrowed on each successful
  // call.
  return store_config(path, *edited);
}

std::expected<void, std::string> remove_vudod_entry(const fs::path& home) {
  const fs::path path = home / kVudodConfigName;
  auto text = read_text_if_exists(path);
  if (!text) return std::unexpected(text.error());
  auto edited = without_vudod_entry(*text);
  if (!edited) return std::unexpected(edited.error());
  // Also covers a missing file: it reads as empty, stays empty and is not created.
  if (*edited == *text) return {};
  return store_config(path, *edited);
}

bool replace_json_placeholder(nlohmann::json& document, std::string_view pointer, std::string_view placeholder,
                              std::string_view value) {
  try {
    // A malformed pointer throws here and ends as false through the catch below.
    const nlohmann::json::json_pointer where{std::string(pointer)};
    if (!document.contains(where)) return false;
    auto& slot = document.at(where);
    // The exact match keeps a value that was already filled in from being overwritten: a second
    // call returns false unless `value` equals the placeholder. The document is unchanged whenever
    // the result is false.
    if (!slot.is_string() || slot.get_ref<const std::string&>() != placeholder) return false;
    slot = std::string(value);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace vellumo::core::server::external_agent
