// A credential header whose value stands alone on the line below its name ("X-Api-Key:" then the
// key, "Cookie:" then "sid=…", "Proxy-Authorization:" then "Digest …"), as a program that wraps
// its lines writes one: every credential header name the shared list of secret names makes (each
// ending after "X-", the headers of one word, the well-known ones; a password's aside, which the
// password's own forms read), each in its spellings (as written, lower case, upper case, "_" for
// "-"; and as written behind a record's tags: a relay's, a logger's time, name and level), with
// blanks after the colon or none, the break raw (LF, CRLF) or escaped inside a JSON
// string, then a value of the header's own shape or an ordinary line (another header, a sentence,
// a word of prose, a blank line then prose, a word below a sentence that only names the header),
// through every path a text leaves the process by: the whole text's redaction and a part's, the
// process log's chain, the MCP error-stream relay, the line reader at every split of the bytes,
// the next start's snapshot of a companion log, a log's tail at every size, and a report's
// redaction. The oracle, a small model written apart from the redaction: a scheme's header takes
// a scheme word and a credential after it; a cookie's header a cookie's pair first; any other
// header one word that reads as a credential (8 characters or more with a digit, a capital after
// its first letter or a mark of a token's alphabet); none takes another header. What it takes is
// masked as the one-line form of that header masks it, the name kept, no piece of the secret in
// any output; anything else comes out as written. The matrix is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/text/secret_names.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/reader_paths.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::Cell;
using reader_paths::CellMatrix;
using reader_paths::ChainedLog;
using reader_paths::lines_of;
using reader_paths::pieces_in;
using reader_paths::print_and_expect_sound;
using reader_paths::relayed;
using reader_paths::replaced;
using reader_paths::SnapshotFolder;

constexpr std::string_view kSecret = "Zq8w7e6R5t4yUi3o";
constexpr std::string_view kOther = "Tk9x8c7V6b5nMm2p";

std::string lower(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}
std::string upper(std::string text) {
  for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}
std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty()) out[0] = upper(out.substr(0, 1))[0];
  return out;
}
// The header names the shared list makes: each ending after "X-" and alone, the well-known ones;
// those the list reads as a credential header's.
std::vector<std::string> credential_header_names() {
  std::vector<std::string> candidates = {"X-Api-Key", "X-Auth-Token", "Cookie", "Set-Cookie", "Authorization",
                                         "Proxy-Authorization", "Apikey"};
  for (const auto& ending : common::text::secret_key_endings()) {
    candidates.push_back("X-" + capitalised(ending.name));
    candidates.push_back(capitalised(ending.name));
  }
  for (const auto ending : common::text::secret_header_endings()) candidates.push_back("X-Signing-" + capitalised(ending));
  std::vector<std::string> names;
  for (const auto& name : candidates) {
    if (common::text::names_credential_header(name) &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  return names;
}

// The model's reading of a header's kind, from its name alone.
enum class Kind { kToken, kCookie, kScheme, kPassword };
Kind kind_of(const std::string& name) {
  const std::string folded = replaced(replaced(lower(name), "-", ""), "_", "");
  if (folded.ends_with("password") || folded.ends_with("passwd") || folded.ends_with("passphrase")) return Kind::kPassword;
  if (folded.ends_with("authorization")) return Kind::kScheme;
  if (folded.ends_with("cookie")) return Kind::kCookie;
  return Kind::kToken;
}
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kToken: return "token";
    case Kind::kCookie: return "cookie";
    case Kind::kScheme: return "scheme";
    case Kind::kPassword: return "password";
  }
  return "";
}

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.emplace_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Whether the model takes `below` (the value's line, after any blank lines) as the header's value.
bool model_takes(Kind kind, std::string_view below) {
  const std::vector<std::string> words = words_of(below);
  if (words.empty()) return false;
  const std::string& first = words[0];
  // Another header, or a mapping's entry: no value of this one.
  if (first.size() > 1 && first.back() == ':') return false;
  switch (kind) {
    case Kind::kPassword: return false;
    case Kind::kScheme: {
      const bool scheme = std::all_of(first.begin(), first.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      });
      // (Or a credential alone, no scheme before it.)
      if (words.size() == 1) return reader_paths::model_reads_as_credential(first);
      return scheme && words.size() >= 2 && reader_paths::model_reads_as_credential(words[1]);
    }
    case Kind::kCookie: {
      const std::size_t equals = first.find('=');
      return equals != std::string::npos && equals > 0 && equals + 1 < first.size() && first[equals + 1] != ';';
    }
    case Kind::kToken: return words.size() == 1 && reader_paths::model_reads_as_credential(first);
  }
  return false;
}

// Whether the model takes `below` as the value of a header's name that ends a sentence ("please
// enter your X-Api-Key:"): one word alone that reads as a credential, whatever the header's kind
// (an answer echoed below a prompt); prose stays.
bool model_takes_below_sentence(std::string_view below) {
  const std::vector<std::string> words = words_of(below);
  return words.size() == 1 && words[0].back() != ':' && reader_paths::model_reads_as_credential(words[0]);
}

// Whether a tail of a log begins at one of its lines' starts: empty, or its first line is a whole
// line of the log's redaction `whole` (or a value's mask, for a cut that fell in its key's line).
bool begins_at_line_start(std::string_view out, const std::string& whole) {
  if (out.empty()) return true;
  const std::string first(out.substr(0, out.find('\n')));
  if (first.starts_with("[REDACTED")) return true;
  return ("\n" + whole + "\n").find("\n" + first + "\n") != std::string::npos ||
         ("\n" + replaced(whole, "\r", "") + "\n").find("\n" + replaced(first, "\r", "") + "\n") != std::string::npos;
}

struct Below {
  std::string name;
  std::string line;       // the value's line
  bool after_blank_line;  // a blank line stands between the name and it
  bool mention = false;   // the line above only mentions the header, in a sentence
};

std::vector<Below> value_lines(Kind kind) {
  const std::string s(kSecret);
  const std::string t(kOther);
  std::vector<Below> lines;
  switch (kind) {
    case Kind::kToken:
      lines = {{"the key", s, false}, {"the key after a blank line", s, true}};
      break;
    case Kind::kPassword:
      break;
    case Kind::kCookie:
      lines = {{"one pair", "sid=" + s, false},
               {"two pairs", "sessionid=" + s + "; csrftoken=" + t, false},
               {"a pair and attributes", "sid=" + s + "; Path=/", false}};
      break;
    case Kind::kScheme:
      lines = {{"bearer", "Bearer " + s, false},
               {"basic", "Basic dXNlcjp" + s, false},
               {"token scheme", "Token " + s, false},
               {"digest", "Digest username=alice, response=" + s, false},
               {"a credential alone", s, false}};
      break;
  }
  for (const Below& ordinary : std::initializer_list<Below>{{"another header", "Content-Type: text/plain", false},
                                                            {"a sentence", "The request was refused", false},
                                                            {"a word of prose", "Unfortunately", false},
                                                            {"a blank line, then prose", "The body follows", true},
                                                            {"a word below a sentence naming it", std::string(kSecret), false, true}}) {
    lines.push_back(ordinary);
  }
  return lines;
}

// A header's spellings as a program may write its name.
std::vector<std::pair<std::string, std::string>> spellings(const std::string& name) {
  return {{"as written", name}, {"lower case", lower(name)}, {"upper case", upper(name)}, {"\"_\" for \"-\"", replaced(name, "-", "_")}};
}

// Whether a path's output OUT holds WANT: exactly where the path writes the text as it is, else
// within it, both without their carriage returns (the line reader hands lines on without them).
bool read_holds(std::string& out, std::string& want, bool exact) {
  if (exact) return out == want;
  out = replaced(out, "\r", "");
  want = replaced(want, "\r", "");
  return out.find(want) != std::string::npos;
}

// Counts a read in CELL: false where it is not sound and is among the first two such in the cell
// (those a test describes; the later ones only count).
bool counted(Cell& cell, bool sound) {
  ++cell.reads;
  if (sound) ++cell.sound;
  return sound || cell.reads - cell.sound > 2;
}

// Hands JUDGE(path, out, want, exact) what each outward path writes for TEXT, and what it should:
// EXPECTED (REPORT_EXPECTED for the report's redaction) as it is, or within what the line reader
// (at every split), the relay (each line a record of its own, behind the server's tag) and the
// next start's snapshot write.
template <class Judge>
void through_every_path(const Judge& judge, const std::string& text, const std::string& expected,
                        const std::string& report_expected, const SnapshotFolder& snapshots) {
  judge("whole text", redact_secrets(text), expected, true);
  judge("part", redact_secrets_in_part(text), expected, true);
  judge("whole text, again", redact_secrets(expected), expected, true);
  judge("report's redaction", redact_for_report(text), report_expected, true);
  {
    ChainedLog log;
    spdlog::warn("{}", text);
    judge("record chain", log.text(), expected + "\n", true);
  }
  for (std::size_t split = 0; split <= text.size(); ++split) {
    judge("line reader, every split", by_lines(text, split), expected + "\n", false);
  }
  std::string tagged;
  for (const auto& line : lines_of(replaced(expected, "\r", ""))) {
    if (!line.empty()) tagged += "[mcp-stderr:s] " + line + "\n";
  }
  judge("error-stream relay", relayed(text + "\n"), tagged, false);
  judge("next start's snapshot", snapshots.tail_of(text + "\n", 64 * 1024), expected, false);
}

TEST(HeaderValueBelow, IsMaskedOnEveryPathAsItsOneLineFormAndOrdinaryLinesStay) {
  struct Break {
    std::string name;
    std::string text;
    bool json;
  };
  const std::vector<Break> breaks = {
      {"LF", "\n", false}, {"CRLF", "\r\n", false}, {"JSON \\n", "\\n", true}, {"JSON \\r\\n", "\\r\\n", true}};
  // (Inside a JSON string a tab is written escaped, "\t", which the field redaction reads as a
  // value of its own after a key of "_": the blanks there are spaces only.)
  const std::vector<std::string> trails = {"", "  ", "\t"};
  // What stands before the name on its line: nothing, a child's output's tag as the relay writes
  // it, a logger's default pattern's time and level, and its time, name and level. (Behind tags
  // the name as written only, with no blanks after its colon.)
  const std::vector<std::string> prefixes = {"", "[mcp-stderr:db] ", "[2027-01-02 07:00:00.123] [info] ",
                                             "[2027-01-02 07:00:00.123] [app] [warning] "};
  const SnapshotFolder snapshots("header-value-below");
  CellMatrix matrix;
  std::size_t texts = 0;
  std::vector<std::string> passwords;
  std::set<std::string> one_line_leaves;
  for (const std::string& header : credential_header_names()) {
    const Kind kind = kind_of(header);
    // A password's header is read by the password's forms, which take its key along with a value
    // on the line below ("Password:" then "S" is one label): the other tests hold it.
    if (kind == Kind::kPassword) {
      passwords.push_back(header);
      continue;
    }
    // Each spelling on a line of its own, and the name as written behind each record's tags.
    std::vector<std::tuple<std::string, std::string, std::string>> variants;
    for (const auto& [spelling, name] : spellings(header)) variants.emplace_back(spelling, name, "");
    for (const std::string& prefix : prefixes) {
      if (!prefix.empty()) variants.emplace_back("behind \"" + prefix + "\"", header, prefix);
    }
    for (const auto& [spelling, name, prefix] : variants) {
      for (const Below& below : value_lines(kind)) {
        const bool taken = !below.mention && model_takes(kind, below.line);
        const std::string row = std::string(kind_name(kind)) + " header, " + below.name + ": " + (taken ? "masked" : "kept");
        for (const Break& line_break : breaks) {
          for (const std::string& blanks : trails) {
            const auto wrap = [&](const std::string& lines) {
              return line_break.json ? R"({"log":")" + lines + R"(","n":1})" : lines;
            };
            const std::string value_line = line_break.json ? replaced(below.line, "\"", "\\\"") : below.line;
            const std::string gap = below.after_blank_line ? line_break.text + line_break.text : line_break.text;
            if (line_break.json && blanks == "\t") continue;
            const std::string& trail = blanks;
            if (below.mention && !blanks.empty()) continue;
            if (!prefix.empty() && !blanks.empty()) continue;
            const std::string above =
                prefix + (below.mention ? "the proxy dropped " + name + " from the request" : name + ":" + trail);
            const std::string text = wrap(above + gap + value_line);
            // What a redaction must make of the text: as written, or the value as the one-line
            // form of the same header masks it, below the name. Where the one-line form itself
            // leaves the value (a name of "_" at a JSON string's start, read as no header's), the
            // line is masked whole, as a header's line value is.
            const auto expected_of = [&](std::string (*redact)(std::string_view)) {
              if (!taken) return text;
              const std::string one_line = redact(wrap(prefix + name + ": " + value_line));
              const std::size_t at = one_line.find(name + ": ");
              if (at == std::string::npos || !pieces_in(one_line, {kSecret, kOther}).empty()) {
                one_line_leaves.insert(name + (line_break.json ? " in a JSON string" : ""));
                return wrap(prefix + name + ":" + trail + gap + "[REDACTED]");
              }
              return one_line.substr(0, at) + name + ":" + trail + gap + one_line.substr(at + name.size() + 2);
            };
            const std::string expected = expected_of(&redact_secrets);
            ++texts;
            const std::string path_row = row;
            const auto judge = [&](const std::string& path, std::string out, std::string want, bool exact) {
              Cell& cell = matrix[path_row][path];
              bool sound = read_holds(out, want, exact);
              if (taken) sound = sound && pieces_in(out, {kSecret, kOther}).empty();
              // The header's name stays as written.
              sound = sound && out.find(name) != std::string::npos;
              if (!counted(cell, sound)) {
                ADD_FAILURE() << path_row << " / " << path << " (" << spelling << ", " << line_break.name << ")\n  text: " << text
                              << "\n  want: " << want << "\n  out:  " << out;
              }
            };
            through_every_path(judge, text, expected, expected_of(&redact_for_report), snapshots);
            // A log's tail at every size: a cut within the name's line may mask the line below it
            // too, but no size shows the secret, and one whose window holds the name's whole line
            // keeps an ordinary line below it.
            const std::string logged = "server starting\n" + text + "\n";
            for (std::size_t size = 1; size <= logged.size(); ++size) {
              const std::string out = redacted_tail(logged, size).value_or("");
              const bool whole_name_line = logged.size() - size < std::string_view("server starting\n").size();
              const bool keeps = taken || !whole_name_line || out.find(value_line) != std::string::npos;
              Cell& cell = matrix[path_row]["log tail, every size"];
              if (!counted(cell, keeps && out.size() <= size && begins_at_line_start(out, redact_secrets(logged)) &&
                                     (!taken || pieces_in(out, {kSecret, kOther}).empty()))) {
                ADD_FAILURE() << path_row << " / log tail of " << size << ":\n  text: " << logged << "\n  out:  " << out;
              }
            }
          }
        }
      }
    }
  }
  std::string names;
  for (const auto& name : credential_header_names()) {
    if (std::find(passwords.begin(), passwords.end(), name) == passwords.end()) names += " " + name;
  }
  std::printf("  %zu credential header names (%zu passwords' aside) x (4 spellings + 3 records' tags) x their lines x 4 "
              "breaks x 3 blanks: %zu texts\n   names:%s\n",
              credential_header_names().size() - passwords.size(), passwords.size(), texts, names.c_str());
  for (const auto& name : one_line_leaves) std::printf("  the one-line form leaves the value of %s\n", name.c_str());
  print_and_expect_sound(matrix);
}

// The prefixes a record's writer puts before a header's name, each kind alone and in
// combination: a time (ISO's with a zone, one with a comma's fraction, a time of day alone), a
// level word (in any case, with a colon, set as a field), a tag, curl's markers of a line sent,
// received or told, a command line's header option with its opening quote (as the line of a
// command split over lines writes it, indented too). The name follows at once.
struct Prefix {
  std::string shape;
  std::string text;
  char quote = 0;  // the opening quote of a header option, which the value's line closes
};
std::vector<Prefix> record_prefixes() {
  const std::vector<std::string> times = {"2027-01-02T07:00:00Z", "2027-01-02 07:00:00,123", "07:00:00.123",
                                          "2027-01-02T07:00:00.123+02:00"};
  const std::vector<std::string> levels = {"INFO", "info", "Warning", "ERROR:", "debug:", "level=info", "severity=\"WARN\""};
  std::vector<Prefix> prefixes;
  for (const auto& time : times) prefixes.push_back({"time", time + " "});
  for (const auto& level : levels) prefixes.push_back({"level", level + " "});
  prefixes.push_back({"tag", "[app] "});
  for (const std::string marker : {">", "<", "*"}) prefixes.push_back({"curl marker", marker + " "});
  for (const auto& [option, quote] : std::vector<std::pair<std::string, char>>{
           {"-H '", '\''}, {"--header \"", '"'}, {"  -H \"", '"'}, {"--header='", '\''}}) {
    prefixes.push_back({"header option", option, quote});
  }
  for (std::size_t i = 0; i < std::max(times.size(), levels.size()); ++i) {
    prefixes.push_back({"time, level", times[i % times.size()] + " " + levels[i % levels.size()] + " "});
  }
  // The other orders, each with two of the level's shapes.
  for (std::size_t i = 0; i < 2; ++i) {
    prefixes.push_back({"level, time", levels[i * 5] + " " + times[0] + " "});
    prefixes.push_back({"time, tag, level", times[1] + " [app] " + levels[i * 3 + 1] + " "});
    prefixes.push_back({"relay's tag, time, level", "[mcp-stderr:db] " + times[2] + " " + levels[i * 3 + 2] + " "});
  }
  prefixes.push_back({"tag, time, curl marker", "[app] " + times[0] + " > "});
  return prefixes;
}

std::string json_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      (out += '\\') += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// A credential header's name behind a record's prefix that is no tag's (the prefixes above), its
// value on the line below, perhaps behind a comment's line: masked on every path as the one-line
// form of the same header behind the same prefix masks it, the name and the comment kept; an
// ordinary line below (another header, prose, a blank line then prose) and a name used within a
// sentence after the prefix keep every word. A password's key behind the same prefixes with a
// comment's line between it and its value loses the value likewise. The oracle is the header's
// model above (`model_takes`), a password's value always taken; the prefix's reading is by its
// construction (a record's tokens, or the words of a sentence).
TEST(HeaderValueBelow, BehindARecordsPrefixIsMaskedOnEveryPathAndSentencesKeepTheirWords) {
  struct Break {
    std::string name;
    std::string text;
    bool json;
  };
  const std::vector<Break> breaks = {{"LF", "\n", false}, {"CRLF", "\r\n", false}, {"JSON \\n", "\n", true}};
  const std::vector<std::string> betweens = {"", "# note"};
  const SnapshotFolder snapshots("header-prefix-below");
  CellMatrix matrix;
  std::size_t texts = 0;
  std::set<std::string> one_line_leaves;
  std::vector<std::string> names;
  // One case: `above` then the gap then `value_line`. What a redaction must make of it: with a
  // `one_line` reference (the same header written on one line), the value as that reference masks
  // it; with `masked_whole`, the value's line as "[REDACTED]"; else the text as written.
  struct Want {
    std::string one_line;
    bool masked_whole = false;
  };
  const auto run = [&](const std::string& row, const std::string& above, const std::string& gap_lines,
                       const std::string& value_line, const Want& want_of, const std::string& name,
                       const Break& line_break) {
    const auto wrap = [&](const std::string& raw) {
      if (!line_break.json) return replaced(raw, "\n", line_break.text);
      return R"({"log":")" + json_escaped(raw) + R"(","n":1})";
    };
    const std::string text = wrap(above + gap_lines + value_line);
    const bool taken = !want_of.one_line.empty() || want_of.masked_whole;
    const auto expected_of = [&](std::string (*redact)(std::string_view)) {
      if (want_of.masked_whole) return wrap(above + gap_lines + "[REDACTED]");
      if (!taken) return text;
      const std::string& one_line = want_of.one_line;
      const std::string reference = redact(wrap(one_line));
      const std::size_t at = reference.find(name + ": ");
      if (at == std::string::npos || !pieces_in(reference, {kSecret, kOther}).empty()) {
        one_line_leaves.insert(one_line);
        return wrap(above + gap_lines + "[REDACTED]");
      }
      const std::string head = wrap(above + gap_lines);
      // The reference's text before the name is the text's own before it (the prefix, the
      // record's start): what the redaction makes of the value follows the gap.
      const std::string tail = reference.substr(at + name.size() + 2);
      const std::string opening = line_break.json ? head.substr(0, head.size() - std::string_view(R"(","n":1})").size()) : head;
      return opening + tail;
    };
    const std::string expected = expected_of(&redact_secrets);
    ++texts;
    const auto judge = [&](const std::string& path, std::string out, std::string want, bool exact) {
      Cell& cell = matrix[row][path];
      bool sound = read_holds(out, want, exact);
      if (taken) sound = sound && pieces_in(out, {kSecret, kOther}).empty();
      sound = sound && out.find(line_break.json ? json_escaped(name) : name) != std::string::npos;
      if (!counted(cell, sound)) {
        ADD_FAILURE() << row << " / " << path << " (" << line_break.name << ")\n  text: " << text << "\n  want: " << want
                      << "\n  out:  " << out;
      }
    };
    through_every_path(judge, text, expected, expected_of(&redact_for_report), snapshots);
  };
  const std::vector<Prefix> prefixes = record_prefixes();
  // Every name behind the first prefix of each shape; the first name of each kind behind every
  // prefix (the prefix is read before the name, whichever it is).
  std::set<std::string> shapes_seen;
  std::set<Kind> kinds_seen;
  std::size_t pairs = 0;
  for (const std::string& header : credential_header_names()) {
    const Kind kind = kind_of(header);
    if (kind == Kind::kPassword) continue;
    names.push_back(header);
    const bool every_prefix = kinds_seen.insert(kind).second;
    shapes_seen.clear();
    for (const Prefix& prefix : prefixes) {
      if (!shapes_seen.insert(prefix.shape).second && !every_prefix) continue;
      ++pairs;
      const std::string closing = prefix.quote == 0 ? std::string() : std::string(1, prefix.quote);
      for (const Below& below : value_lines(kind)) {
        if (below.mention && prefix.quote != 0) continue;
        const bool taken = !below.mention && model_takes(kind, below.line);
        for (const std::string& between : betweens) {
          // A sentence naming the header, below a blank line, keeps its words whatever stands between.
          if (!between.empty() && (below.mention || below.after_blank_line)) continue;
          const std::string row = prefix.shape + ", " + kind_name(kind) + " header, " + (between.empty() ? "" : "a comment, ") +
                                  below.name + ": " + (taken ? "masked" : "kept");
          // Behind a header option the value's line closes the option's quote, and a command's
          // words may follow it.
          const std::string value_line = below.line + closing + (prefix.quote == 0 ? "" : " https://api.example.com/v1");
          const std::string above = prefix.text + (below.mention ? "the proxy dropped " + header + " from the request" : header + ":");
          const std::string gap = std::string("\n") + (below.after_blank_line ? "\n" : "") + (between.empty() ? "" : between + "\n");
          const Want want{taken ? prefix.text + header + ": " + value_line : std::string()};
          for (const Break& line_break : breaks) run(row, above, gap, value_line, want, header, line_break);
        }
      }
      // A name a sentence uses after the prefix, its colon at the line's end or within: the next
      // line's words are kept, but for one word alone that reads as a credential below a name
      // that ends the sentence (an answer echoed below a prompt).
      if (prefix.quote != 0) continue;
      for (const auto& [shape, above, below] : std::vector<std::tuple<std::string, std::string, std::string>>{
               {"a sentence ending with the name, then a key", prefix.text + "the proxy dropped " + header + ":", std::string(kSecret)},
               {"a sentence ending with the name, then prose", prefix.text + "the proxy dropped " + header + ":", "so set it first"},
               {"a sentence naming it", prefix.text + "the " + header + ": header is required", "Unfortunately"}}) {
        const bool taken = above.ends_with(":") && model_takes_below_sentence(below);
        const std::string row = prefix.shape + ", " + kind_name(kind) + " header, " + shape + ": " + (taken ? "masked" : "kept");
        const Want want{taken ? above + " " + below : std::string()};
        for (const Break& line_break : breaks) run(row, above, "\n", below, want, header, line_break);
      }
    }
  }
  // A password's key with a comment's line between it and its value, at the line's start and
  // behind the prefixes.
  std::vector<Prefix> password_prefixes = {{"line start", ""}};
  for (const Prefix& prefix : prefixes) {
    if (prefix.quote == 0) password_prefixes.push_back(prefix);
  }
  for (const std::string key : {"password", "Password", "DB_PASSWORD", "passwd"}) {
    for (const Prefix& prefix : password_prefixes) {
      for (const std::string& comment : {std::string("# comment"), std::string("  # set by the vault")}) {
        const std::string row = prefix.shape + ", password, a comment, the password: masked";
        for (const Break& line_break : breaks) {
          run(row, prefix.text + key + ":", "\n" + comment + "\n", std::string(kSecret), Want{{}, true}, key, line_break);
        }
      }
    }
  }
  std::string listed;
  for (const auto& name : names) listed += " " + name;
  std::printf("  %zu credential header names, each behind the first of each of %zu shapes of prefix, one of each kind "
              "behind all %zu (%zu pairs) x their lines x (nothing, a comment) between x %zu breaks; passwords behind "
              "%zu prefixes: %zu texts\n   names:%s\n",
              names.size(), shapes_seen.size(), prefixes.size(), pairs, breaks.size(), password_prefixes.size(), texts,
              listed.c_str());
  for (const auto& line : one_line_leaves) std::printf("  the one-line form leaves the value of: %s\n", line.c_str());
  EXPECT_TRUE(one_line_leaves.empty());
  print_and_expect_sound(matrix);
}

// Drives `text` through every outward path and records in `matrix[row]` whether each read is
// sound: exactly `expected` where a path writes the text as it is (the whole text's redaction, a
// part's, a second redaction of `expected`, a report's, the record chain, a log's tail that holds
// the text's lines whole), `expected` within what the line reader (at every split), the relay and
// the next start's snapshot write; with `secret`, no piece of the secrets in any output, a log's
// tail of any size included.
// Every tail, cut again after its redaction where that lengthened it, begins at a line's start.
// (`tail_exact` false: a redaction that lengthens the text, whose tail of a size holds fewer of
// its lines, is judged there by the secret and the line's start alone.)
void judge_on_every_path(CellMatrix& matrix, const std::string& row, const std::string& text, const std::string& expected,
                         bool secret, const SnapshotFolder& snapshots, bool tail_exact = true) {
  const auto judge = [&](const std::string& path, std::string out, std::string want, bool exact) {
    Cell& cell = matrix[row][path];
    bool sound = read_holds(out, want, exact);
    if (secret) sound = sound && pieces_in(out, {kSecret, kOther}).empty();
    if (!counted(cell, sound)) {
      ADD_FAILURE() << row << " / " << path << "\n  text: " << text << "\n  want: " << want << "\n  out:  " << out;
    }
  };
  through_every_path(judge, text, expected, expected, snapshots);
  // A log's tail at every size: none shows a piece of the secret, and one whose window holds the
  // text's first line whole comes out as the text does.
  const std::string logged = "server starting\n" + text + "\n";
  for (std::size_t size = 1; size <= logged.size(); ++size) {
    const std::string out = redacted_tail(logged, size).value_or("");
    const std::string_view opening = "server starting\n";
    const bool whole_first_line = logged.size() - size < opening.size();
    // A tail of the whole log is the log redacted; a cut one begins after its first line feed.
    const std::string want = (size == logged.size() ? std::string(opening) : std::string()) + expected + "\n";
    Cell& cell = matrix[row]["log tail, every size"];
    if (!counted(cell, (!whole_first_line || !tail_exact || out == want) && out.size() <= size &&
                           begins_at_line_start(out, redact_secrets(logged)) &&
                           (!secret || pieces_in(out, {kSecret, kOther}).empty()))) {
      ADD_FAILURE() << row << " / log tail of " << size << ":\n  text: " << logged << "\n  out:  " << out;
    }
  }
}

// Comment lines and blank lines mixed between a key's line and its value's line ("password:",
// "# rotated", "", then the password): every sequence of up to five such lines with one comment
// or more and at most four, below a password's key, a token header's name and a cookie header's
// (and a value that begins with "#" run into it), with each break. The model: the value's line
// comes out as "[REDACTED]", every other line as written (the comments, the blank lines, the
// key), on every path.
TEST(HeaderValueBelow, CommentAndBlankLinesInAnyOrderBeforeTheValueKeepTheValueMasked) {
  struct Key {
    std::string name;
    std::string value;
  };
  const std::vector<Key> keys = {{"password", std::string(kSecret)},
                                 {"DB_PASSWORD", std::string(kSecret)},
                                 {"X-Api-Key", std::string(kSecret)},
                                 {"Cookie", "sid=" + std::string(kSecret)},
                                 // A value that begins with the comment's mark, run into it.
                                 {"password", "#" + std::string(kSecret)},
                                 {"X-Api-Key", "#" + std::string(kSecret)}};
  const std::vector<std::pair<std::string, std::string>> breaks = {{"LF", "\n"}, {"CRLF", "\r\n"}};
  // Every sequence of comment ("#") and blank ("_") lines of length 1 to 5.
  std::vector<std::string> layouts;
  for (std::size_t length = 1; length <= 5; ++length) {
    for (std::size_t bits = 0; bits < (std::size_t{1} << length); ++bits) {
      std::string layout;
      for (std::size_t i = 0; i < length; ++i) layout += (bits >> i & 1) != 0 ? '#' : '_';
      const auto comments = static_cast<std::size_t>(std::count(layout.begin(), layout.end(), '#'));
      if (comments >= 1 && comments <= common::text::kMostCommentLinesBetween) layouts.push_back(layout);
    }
  }
  const SnapshotFolder snapshots("comment-blank-below");
  CellMatrix matrix;
  std::size_t texts = 0;
  for (const Key& key : keys) {
    for (const auto& [break_name, line_break] : breaks) {
      for (const std::string& layout : layouts) {
        std::string gap;
        for (std::size_t i = 0; i < layout.size(); ++i) {
          gap += layout[i] == '#' ? (i % 2 == 0 ? "# rotated " + std::to_string(i) : "  # note") : "";
          gap += line_break;
        }
        const std::string head = key.name + ":" + line_break + gap;
        const std::string row = key.name + (key.value[0] == '#' ? ", a value run into \"#\"" : "") + ", " + break_name +
                                ", lines between: " + std::to_string(layout.size());
        judge_on_every_path(matrix, row, head + key.value, head + "[REDACTED]", true, snapshots);
        ++texts;
      }
    }
  }
  std::printf("  %zu keys x %zu breaks x %zu layouts of comment and blank lines: %zu texts\n", keys.size(), breaks.size(),
              layouts.size(), texts);
  print_and_expect_sound(matrix);
}

// A word of a sentence after a credential header's name ("Cookie: expired", "X-Api-Key: none for
// user alice"), then what follows it on the line: every credential header name, each word the
// sentence may use, and after it nothing, prose, a word that reads as a credential, or (after a
// cookie's header) a cookie's pair; at the line's start and behind a record's prefix. The model:
// the line is the header's value, and masked, when a credential word follows the sentence's word
// or a cookie's pair follows it after a cookie's header; else it comes out as written.
TEST(HeaderValueBelow, ASentenceWordAfterAHeaderNameMasksAValueThatFollowsIt) {
  const std::vector<std::string> words = {"failed", "pending", "required", "denied", "missing", "expired",
                                          "invalid", "not",     "none",     "granted", "revoked", "header"};
  struct After {
    std::string name;
    std::string text;
  };
  const std::vector<After> afters = {{"nothing", ""},
                                     {"prose", " for user alice"},
                                     {"a credential", " " + std::string(kSecret)},
                                     {"a cookie's pair", " sid=" + std::string(kSecret)},
                                     {"two cookie pairs", " sid=" + std::string(kSecret) + "; csrftoken=" + std::string(kOther)}};
  // At the line's start, and behind a record's prefix: a tag, a level word.
  const std::vector<std::string> prefixes = {"", "[app] ", "INFO "};
  const SnapshotFolder snapshots("sentence-word-after-name");
  CellMatrix matrix;
  std::size_t texts = 0;
  for (const std::string& header : credential_header_names()) {
    const Kind kind = kind_of(header);
    // A password's key runs over the words after it; a scheme's header takes a scheme word first.
    if (kind == Kind::kPassword || kind == Kind::kScheme) continue;
    for (const std::string& word : words) {
      for (const After& after : afters) {
        for (const std::string& prefix : prefixes) {
          const bool pair = after.name.find("pair") != std::string::npos;
          if (pair && kind != Kind::kCookie) continue;
          const bool taken = after.name == "a credential" || pair;
          const std::string text = prefix + header + ": " + word + after.text;
          const std::string row = std::string(kind_name(kind)) + " header" + (prefix.empty() ? "" : " behind \"" + prefix + "\"") +
                                  ", a sentence's word, then " + after.name + ": " + (taken ? "masked" : "kept");
          // What is masked comes out as the one-line header's value does, the name kept.
          const std::string expected = taken ? redact_secrets(text) : text;
          if (taken) {
            Cell& cell = matrix[row]["masked behind the name"];
            if (!counted(cell, expected.starts_with(prefix + header + ": ") && pieces_in(expected, {kSecret, kOther}).empty())) {
              ADD_FAILURE() << row << "\n  text: " << text << "\n  out:  " << expected;
            }
          }
          judge_on_every_path(matrix, row, text, expected, taken, snapshots);
          ++texts;
        }
      }
    }
  }
  std::printf("  credential header names (passwords' and schemes' aside) x %zu sentence words x what follows x %zu prefixes: "
              "%zu texts\n",
              words.size(), prefixes.size(), texts);
  print_and_expect_sound(matrix);
}


// A credential header's name within a sentence, after a sentence's words, then a word and what
// follows it ("request had X-Api-Key: opensesame rejected"): every credential header name in
// every spelling x sentence x word x what follows. A key of lower-case letters reads as a word of
// prose as well as "docs" does, so the model takes the word after the name whatever it is: it is
// never shown, and the sentence's words before the name stay (a password's label takes the name
// too). For a token's header of more than
// one word (no field's key, whose value rules are a field's), a word of letters alone is masked
// and the words after it kept when a mark or a joining word ("for", "and") follows it; one that
// reads as a credential, or of other letters ("naïve"), or other words after it ("opensesame
// rejected", as "horse battery staple"), masks the rest of the line. Every path is run for one sentence and one ending.
TEST(HeaderValueBelow, AHeadersNameWithinASentenceNeverShowsTheWordAfterIt) {
  const std::vector<std::string> sentences = {"see the ", "I used ", "request had ", "INFO the ",
                                              "[app] the proxy dropped "};
  const std::vector<std::string> words = {"docs", "opensesame", "Opensesame", "hunter", "naïve", "hunter2",
                                          std::string(kSecret)};
  const std::vector<std::string> endings = {"", " for details", " rejected", " and retry", ", then retry"};
  const SnapshotFolder snapshots("name-within-sentence");
  CellMatrix matrix;
  std::size_t texts = 0;
  for (const std::string& header : credential_header_names()) {
    const Kind kind = kind_of(header);
    for (const auto& [spelling, name] : spellings(header)) {
      const bool field_key = name.find_first_of("-_") == std::string::npos ||
                             (name.find('_') != std::string::npos && common::text::match_secret_name(name, false).secret);
      for (const std::string& sentence : sentences) {
        for (const std::string& word : words) {
          const bool letters = std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
          });
          const bool modelled = kind == Kind::kToken && !field_key;
          for (const std::string& ending : endings) {
            // The sentence goes on after the word where a mark or a word that joins a sentence's
            // parts follows it; other words after it are the value's too ("horse battery staple").
            const bool joined = ending.empty() || ending.starts_with(",") || ending.starts_with(" for ") ||
                                ending.starts_with(" and ");
            const bool keeps_after = modelled && letters && !reader_paths::model_reads_as_credential(word) && joined;
            const std::string head = sentence + name + ": ";
            const std::string text = head + word + ending;
            const std::string row = std::string(kind_name(kind)) + " header" + (field_key ? " (a field's key)" : "") +
                                    ", " + spelling + ", " + (letters ? "a word of letters" : "another word") +
                                    (ending.empty() ? "" : ", then words") + ": " +
                                    (modelled ? (keeps_after ? "the word masked, the rest kept" : "the rest masked")
                                              : "the word masked");
            const std::string out = redact_secrets(text);
            Cell& cell = matrix[row]["the word not shown, the sentence kept"];
            // (A password's label takes its name with the word.)
            bool sound = out.starts_with(kind == Kind::kPassword ? sentence : head) &&
                         out.find(word, sentence.size()) == std::string::npos && pieces_in(out, {kSecret}).empty();
            if (modelled) sound = sound && out == head + "[REDACTED]" + (keeps_after ? ending : std::string());
            if (!counted(cell, sound)) ADD_FAILURE() << row << "\n  text: " << text << "\n  out:  " << out;
            if (modelled && sentence == "request had " && ending == " for details") {
              judge_on_every_path(matrix, row, text, out, word == kSecret, snapshots, out.size() <= text.size());
            }
            ++texts;
          }
        }
      }
    }
  }
  std::printf("  credential header names x 4 spellings x %zu sentences x %zu words x %zu endings: %zu texts\n",
              sentences.size(), words.size(), endings.size(), texts);
  print_and_expect_sound(matrix);
}

// What a writer puts before a record's text, generated from the kinds of token it is made of:
// each kind alone, every pair of kinds, the prefixes real tools print, runs of tokens past any
// count and past the reader's reach; and the words of a sentence before a name. `record`: by its
// construction, the prefix holds a record's tokens only (and at most a host's or a logger's name
// between two of them), so that a name after it begins the record's own text; a sentence's
// prefix does not.
struct ShapedPrefix {
  std::string shape;
  std::string text;
  bool record = true;
  char quote = 0;  // the opening quote of a header option, which the value's line closes
};
std::vector<ShapedPrefix> shaped_prefixes() {
  struct Token {
    std::string kind;
    std::string text;
    bool glued = false;    // stands right before the name, no blank between (so last only)
    bool between = false;  // a name between tokens (never last: a sentence's word would end it)
    char quote = 0;
  };
  const std::vector<Token> tokens = {
      {"digits", "12345"},
      {"time", "07:00:00.123"},
      {"date and time", "2027-01-02T07:00:00Z"},
      {"tag", "[app]"},
      {"field", "level=info"},
      {"level word", "WARNING"},
      {"identifier and colon", "app[1]:"},
      {"identifier and bracket", "main.go:12]"},
      {"marks", "==1234=="},
      {"pipe", "|"},
      {"prompt", ">>>"},
      {"dash", "-"},
      {"a name between tokens", "host", false, true},
      {"a field, glued", "msg=", true},
      {"level and logger, glued", "INFO:root:", true},
      {"option and quote", "-H '", true, false, '\''},
      {"option and quote, glued", "--header=\"", true, false, '"'},
  };
  const auto spelled = [](const Token& token) { return token.glued ? token.text : token.text + " "; };
  std::vector<ShapedPrefix> prefixes;
  for (const Token& token : tokens) {
    if (!token.between) prefixes.push_back({"alone: " + token.kind, spelled(token), true, token.quote});
  }
  for (const Token& first : tokens) {
    if (first.glued) continue;
    for (const Token& second : tokens) {
      if (second.between) continue;
      prefixes.push_back({"pair: " + first.kind + ", " + second.kind, first.text + " " + spelled(second), true, second.quote});
    }
  }
  for (const auto& [tool, text, quote] : std::vector<std::tuple<std::string, std::string, char>>{
           {"syslog", "Jan  2 07:00:00 host app[1]: ", 0},
           {"syslog with a priority", "<14>Jan  2 07:00:00 host app: ", 0},
           {"Python logging", "2027-01-02 07:00:00,123 - name - INFO - ", 0},
           {"Python logging, a logger's name of two words", "2027-01-02 07:00:00,123 - my app - INFO - ", 0},
           {"Python logging, a logger's name of four words", "2027-01-02 07:00:00,123 | my big web app | INFO | ", 0},
           {"a bare logger's name alone", "requests ", 0},
           {"Python's basic logging", "INFO:root:", 0},
           {"glog", "I0102 07:00:00.123456 12 main.go:12] ", 0},
           {"logfmt", "time=2027-01-02T07:00:00Z level=info msg=", 0},
           {"a process id", "12345 ", 0},
           {"compose", "app_1  | ", 0},
           {"Docker's build step", "Step 3/7 : ", 0},
           {"a shell trace", "+ ", 0},
           {"a nested shell trace", "++ ", 0},
           {"Python's prompt", ">>> ", 0},
           {"a shell's prompt", "$ ", 0},
           {"npm", "npm ERR! ", 0},
           {"git's remote", "remote: ", 0},
           {"valgrind", "==1234== ", 0},
           {"Android", "W/Tag: ", 0},
           {"Android, OkHttp", "D/OkHttp: ", 0},
           {"a command's header option", "curl -H '", '\''},
           {"a header option, no blank", "-H'", '\''},
       }) {
    prefixes.push_back({"real tool: " + tool, text, true, quote});
  }
  const auto repeated = [](std::size_t count, const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += words[i % words.size()] + " ";
    return text;
  };
  // (Ending on a token: a host's name last would end the run on a sentence's word.)
  const std::string past_the_reach = repeated(200, {"12345", "[app]", "level=info", "07:00:00.123", "host", "|"}) + "[app] ";
  // The level words real loggers write beyond the common ones: syslog's, Java's, npm's, .NET's
  // console, Serilog's, zap's.
  for (const std::string level : {"FINE", "FINER", "FINEST", "CONFIG", "http", "silly", "verbose", "notice", "crit", "emerg",
                                  "trce:", "dbug:", "fail:", "VRB", "FTL", "dpanic", "SUCCESS"}) {
    prefixes.push_back({"level word: " + level, level + " "});
  }
  prefixes.push_back({"count: 7 tags", repeated(7, {"[a]", "[b]", "[c]"})});
  prefixes.push_back({"count: 64 tags", repeated(64, {"[t]"})});
  prefixes.push_back({"count: 200 tokens, past the reach", past_the_reach});
  for (const auto& [shape, text] : std::vector<std::pair<std::string, std::string>>{
           {"a request", "please enter your "},
           {"a level, then an article", "INFO the "},
           {"a tag, then a sentence", "[app] the proxy dropped "},
           {"syslog, then a sentence", "Jan  2 07:00:00 host app[1]: please send your "},
           {"a label, then a verb", "Error: missing "},
           // A sentence whose last word before the name is shaped as a record's token.
           {"a sentence ending on a colon", "please send the following: "},
           {"a sentence ending on a file's name", "could not read the key from app.conf: "},
           {"200 tokens, then a sentence", past_the_reach + "please send the "},
       }) {
    prefixes.push_back({"sentence: " + shape, text, false});
  }
  return prefixes;
}

// A password's lines below its key, and whether a key behind a record's prefix (`record`) takes
// each: whatever line of words stands below the key is the password (a credential's shape or not,
// a word or a passphrase's words, right below it or after a blank line, below any prefix, a
// sentence's too: an answer echoed below a prompt reads as prose); another header is never one.
// `prose`: a line of a sentence's words, which a key within a sentence might seem to leave as
// written, printed as a row that a redaction must still mask.
struct PasswordBelow {
  std::string name;
  std::string line;
  bool after_blank_line;
  bool taken;
  bool sentence_only = false;  // asked only behind a sentence (right below a record's key the
                             // password's words are the password's)
  bool prose = false;
};
std::vector<PasswordBelow> password_lines() {
  return {{"a credential", std::string(kSecret), false, true},
          {"a short password", "hunter2", false, true},
          {"a sentence", "and press enter", false, true, true, true},
          {"a passphrase", "correct horse battery staple", false, true, true, true},
          {"a blank line, then prose", "The body follows", true, true, false, true},
          {"another header", "Content-Type: text/plain", false, false}};
}

// A credential header's name, or a password's key, ending its line behind a prefix of any shape
// (above), its value on the line below: after a record's prefix the value is masked on every
// path as the one-line form of the same name behind the same prefix masks it, the name kept (a
// password's label takes its key, as on one line; a line of words below a password's key that
// the one-line form would take one of is masked whole, the key kept); an ordinary line below
// keeps every word. After a sentence's words the line below a header's name stays as written;
// below a password's key it is the password wherever the key stands (a prompt's answer). The
// oracle: the prefix's reading by its construction, the header's model (`model_takes`) and the
// password's lines above. Every prefix with the first name of each kind; every name in every
// spelling behind the first prefix of each group of shapes; the breaks raw and escaped inside a
// JSON string.
TEST(HeaderValueBelow, BehindAPrefixOfAnyShapeIsMaskedOnEveryPathAndSentencesKeepTheirWords) {
  struct Break {
    std::string name;
    std::string text;
    bool json;
  };
  const std::vector<Break> breaks = {{"LF", "\n", false}, {"CRLF", "\r\n", false}, {"JSON \\n", "\n", true}};
  const SnapshotFolder snapshots("header-shaped-prefix-below");
  CellMatrix matrix;
  std::size_t texts = 0;
  std::set<std::string> one_line_leaves;
  // `above` (the prefix and the name with its separator), the gap, then `value_line`; `one_line`:
  // the same name and value on one line, the reference of what a redaction makes of the value
  // when it is taken (empty: the text is kept as written).
  const auto run = [&](const std::string& row, const std::string& above, const std::string& gap,
                       const std::string& value_line, const std::string& one_line, const std::string& name_separator,
                       const Break& line_break, bool report_as_whole_text = false) {
    const auto wrap = [&](const std::string& raw) {
      if (!line_break.json) return replaced(raw, "\n", line_break.text);
      return R"({"log":")" + json_escaped(raw) + R"(","n":1})";
    };
    const std::string text = wrap(above + gap + value_line);
    const bool taken = !one_line.empty();
    bool name_kept = true;
    const bool password = lower(name_separator).find("password") != std::string::npos;
    // The words of a password taken (of 4 letters or more, none the line above holds) that `out` shows.
    const auto words_shown = [&](const std::string& out) {
      std::vector<std::string> shown;
      if (!taken || !password) return shown;
      for (const std::string& word : words_of(value_line)) {
        if (word.size() >= 4 && above.find(word) == std::string::npos && out.find(word) != std::string::npos) shown.push_back(word);
      }
      return shown;
    };
    // A line that is not the name's value comes out as it does alone: as written, or with the
    // secrets it names itself masked ("Bearer …", "sessionid=…" below a sentence).
    const auto expected_of = [&](std::string (*redact)(std::string_view)) {
      if (!taken) return wrap(above + gap + redact(value_line));
      const std::string reference = redact(wrap(one_line));
      if (!pieces_in(reference, {kSecret, kOther}).empty() || reference.find("hunter2") != std::string::npos) {
        one_line_leaves.insert(one_line);
        return wrap(above + gap + "[REDACTED]");
      }
      // A line of words below a password's key is its value whole (on one line a key within a
      // sentence takes one word, prose perhaps following it): masked whole, the key kept.
      if (password && words_of(value_line).size() > 1) return wrap(above + gap + "[REDACTED]");
      const std::string written = line_break.json ? json_escaped(name_separator) : name_separator;
      const std::size_t at = reference.find(written + " ");
      // A label that takes the name with its value (a password's) takes the line break too.
      if (at == std::string::npos) {
        name_kept = false;
        return reference;
      }
      const std::string head = wrap(above + gap);
      const std::string opening = line_break.json ? head.substr(0, head.size() - std::string_view(R"(","n":1})").size()) : head;
      return opening + reference.substr(at + written.size() + 1);
    };
    const std::string expected = expected_of(&redact_secrets);
    const std::string report_expected = report_as_whole_text ? expected : expected_of(&redact_for_report);
    ++texts;
    const std::string name = name_separator.substr(0, name_separator.size() - 1);
    const auto judge = [&](const std::string& path, std::string out, std::string want, bool exact) {
      Cell& cell = matrix[row][path];
      bool sound = read_holds(out, want, exact);
      if (taken) sound = sound && pieces_in(out, {kSecret, kOther}).empty() && out.find("hunter2") == std::string::npos;
      sound = sound && words_shown(out).empty();
      if (name_kept) sound = sound && out.find(line_break.json ? json_escaped(name) : name) != std::string::npos;
      if (!counted(cell, sound)) {
        ADD_FAILURE() << row << " / " << path << " (" << line_break.name << ")\n  text: " << text << "\n  want: " << want
                      << "\n  out:  " << out;
      }
    };
    through_every_path(judge, text, expected, report_expected, snapshots);
    // A log's tail at every size: none shows a piece of a secret taken, and one whose window holds
    // the name's whole line keeps a line that is not.
    const std::string logged = "server starting\n" + text + "\n";
    for (std::size_t size = 1; size <= logged.size(); ++size) {
      const std::string out = redacted_tail(logged, size).value_or("");
      const bool whole_name_line = logged.size() - size < std::string_view("server starting\n").size();
      const std::string alone = redact_secrets(value_line);
      const std::string kept_line = line_break.json ? json_escaped(alone) : alone;
      // (A tail whose redaction outgrows the size is cut again at a line's start: it may hold
      // none of the text's lines.)
      const bool outgrows = redact_secrets(text).size() + 1 > size;
      const bool keeps = taken || !whole_name_line || outgrows || out.find(kept_line) != std::string::npos;
      Cell& cell = matrix[row]["log tail, every size"];
      if (!counted(cell, keeps && out.size() <= size && begins_at_line_start(out, redact_secrets(logged)) &&
                             (!taken || (pieces_in(out, {kSecret, kOther}).empty() && out.find("hunter2") == std::string::npos &&
                               words_shown(out).empty())))) {
        ADD_FAILURE() << row << " / log tail of " << size << ":\n  text: " << logged << "\n  out:  " << out;
      }
    }
  };
  const std::vector<ShapedPrefix> prefixes = shaped_prefixes();
  const auto group_of = [](const ShapedPrefix& prefix) { return prefix.shape.substr(0, prefix.shape.find(':')); };
  // A header's name behind `prefix`, with each of its lines below.
  const auto header_behind = [&](const std::string& header, const std::string& spelling, const std::string& name,
                                 const ShapedPrefix& prefix) {
    const Kind kind = kind_of(header);
    const std::string closing = prefix.quote == 0 ? std::string() : std::string(1, prefix.quote);
    for (const Below& below : value_lines(kind)) {
      if (below.mention && prefix.quote != 0) continue;
      // A bearer credential below an authorization's name is read as the bearer form's wherever
      // the name stands (the form reads the scheme and the credential over the break); behind a
      // sentence, so in a report too (where the one-line form masks the header's whole value).
      const bool bearer = kind == Kind::kScheme && !below.mention && below.line.starts_with("Bearer ");
      // Behind a sentence, one word alone below that reads as a credential (an answer echoed).
      const bool in_sentence = !prefix.record && prefix.quote == 0 && !below.mention && model_takes_below_sentence(below.line);
      const bool taken = ((prefix.record || bearer) && !below.mention && model_takes(kind, below.line)) || in_sentence;
      const std::string row = group_of(prefix) + ", " + kind_name(kind) + " header, " + spelling + ", " + below.name + ": " +
                              (taken ? "masked" : "kept");
      // Behind a header option the value's line closes the option's quote, and a command's words
      // may follow it.
      const std::string value_line = below.line + closing + (prefix.quote == 0 ? "" : " https://api.example.com/v1");
      const std::string above = prefix.text + (below.mention ? "the proxy dropped " + name + " from the request" : name + ":");
      const std::string gap = below.after_blank_line ? "\n\n" : "\n";
      const std::string one_line = taken ? prefix.text + name + ": " + value_line : std::string();
      for (const Break& line_break : breaks) {
        run(row, above, gap, value_line, one_line, name + ":", line_break, (bearer || in_sentence) && !prefix.record);
      }
    }
    // The name used within a sentence after the prefix, its colon inside the line ("INFO the
    // X-Api-Key: header is required"): the next line keeps its words, one that reads as a
    // credential too.
    if (prefix.quote != 0) return;
    for (const std::string& below : {std::string(kSecret), std::string("The request was refused")}) {
      const std::string row = group_of(prefix) + ", " + kind_name(kind) + " header, " + spelling +
                              ", the name within a sentence, then " + (below == kSecret ? "a key" : "prose") + ": kept";
      for (const Break& line_break : breaks) {
        run(row, prefix.text + "the " + name + ": header is required", "\n", below, std::string(), name + ":", line_break);
      }
    }
    // The name within a sentence before words that are no header's ("see the x_cache_key: docs for
    // details"), in every spelling of more than one word: the word after the name is taken (a key
    // of letters alone reads as a word), the sentence keeps the words after it, and the line below
    // stays. (A name of one word, or one spelled with "_" that names a secret as a field's key,
    // "x_api_key", is read as a field's key there, which takes the word after it too.)
    const bool field_key = name.find_first_of("-_") == std::string::npos ||
                           (name.find('_') != std::string::npos && common::text::match_secret_name(name, false).secret);
    if (field_key || kind != Kind::kToken) return;
    const std::string row = group_of(prefix) + ", " + kind_name(kind) + " header, " + spelling +
                            ", the name within a sentence before its words, then prose: the word after it masked";
    const std::string sentence = prefix.text + "see the " + name + ": ";
    for (const Break& line_break : breaks) {
      const auto wrap = [&](const std::string& raw) {
        if (!line_break.json) return replaced(raw, "\n", line_break.text);
        return R"({"log":")" + json_escaped(raw) + R"(","n":1})";
      };
      judge_on_every_path(matrix, row + " (" + line_break.name + ")", wrap(sentence + "docs for details\nso set it first"),
                          wrap(sentence + "[REDACTED] for details\nso set it first"), false, snapshots, false);
      ++texts;
    }
  };
  std::set<std::string> prose_rows;
  const auto password_behind = [&](const std::string& key, const std::string& separator, const ShapedPrefix& prefix) {
    if (prefix.quote != 0) return;
    for (const PasswordBelow& below : password_lines()) {
      if (below.sentence_only && prefix.record) continue;
      const std::string row = group_of(prefix) + ", password's key" + separator + ", " + below.name + ": " +
                              (below.taken ? "masked" : "kept");
      if (below.prose) prose_rows.insert(row);
      const std::string gap = below.after_blank_line ? "\n\n" : "\n";
      const std::string one_line = below.taken ? prefix.text + key + separator + " " + below.line : std::string();
      for (const Break& line_break : breaks) {
        run(row, prefix.text + key + separator, gap, below.line, one_line, key + separator, line_break);
      }
    }
  };
  std::vector<std::string> first_of_kind;
  std::set<Kind> kinds_seen;
  std::vector<std::string> names;
  for (const std::string& header : credential_header_names()) {
    if (kind_of(header) == Kind::kPassword) continue;
    names.push_back(header);
    if (kinds_seen.insert(kind_of(header)).second) first_of_kind.push_back(header);
  }
  for (const ShapedPrefix& prefix : prefixes) {
    for (const std::string& header : first_of_kind) header_behind(header, "as written", header, prefix);
    password_behind("password", ":", prefix);
  }
  std::set<std::string> groups_seen;
  for (const ShapedPrefix& prefix : prefixes) {
    if (!groups_seen.insert(group_of(prefix)).second) continue;
    for (const std::string& header : names) {
      for (const auto& [spelling, name] : spellings(header)) header_behind(header, spelling, name, prefix);
    }
    for (const std::string key : {"password", "PASSWORD", "Password", "DB_PASSWORD"}) {
      for (const std::string separator : {":", "="}) password_behind(key, separator, prefix);
    }
  }
  std::printf("  %zu prefixes (%zu groups of shapes) x the first name of each of %zu kinds and a password's key; %zu "
              "credential header names x 4 spellings and 4 password keys x 2 separators behind the first prefix of each "
              "group; x their lines x %zu breaks: %zu texts\n",
              prefixes.size(), groups_seen.size(), first_of_kind.size(), names.size(), breaks.size(), texts);
  for (const auto& prefix : prefixes) {
    if (prefix.shape.starts_with("real tool") || prefix.shape.starts_with("sentence")) {
      std::printf("   %-45s %s \"%.60s\"\n", prefix.shape.c_str(), prefix.record ? "record " : "sentence", prefix.text.c_str());
    }
  }
  for (const auto& line : one_line_leaves) std::printf("  the one-line form leaves the value of: %s\n", line.c_str());
  // The lines of a sentence's words below a password's key, masked as its value (a prompt's
  // answer may read as prose).
  for (const auto& row : prose_rows) std::printf("  prose below a password's key, masked: %s\n", row.c_str());
  EXPECT_TRUE(one_line_leaves.empty());
  print_and_expect_sound(matrix);
}

// A writer that puts its prefix before every line of a record (a tag, compose's "app_1  | ",
// curl's "> ", the relay's tag, valgrind's "==1234== ", git's "remote: ", a comment's "# ") writes
// it before the value's line below a header's name or a password's key too: every prefix x the
// first credential header name of each kind and two passwords' keys x their lines below (as
// above, right below or after a blank line) x LF and CRLF. The model: a header's line is taken as
// `model_takes` says, a password's whenever it is no other header's. Taken, the value's line
// keeps the prefix and loses every piece of the secret and every word of the password (the key's
// line and the blank line as written), one output on every path, a second redaction changing
// nothing; not taken, the text comes out as written.
TEST(HeaderValueBelow, AValueBehindTheSamePrefixAsItsKeysLineIsMaskedOnEveryPath) {
  const std::vector<std::string> prefixes = {"[app] ", "app_1  | ", "> ", "[mcp-stderr:db] ", "==1234== ", "remote: ", "# "};
  const std::vector<std::pair<std::string, std::string>> breaks = {{"LF", "\n"}, {"CRLF", "\r\n"}};
  struct Key {
    std::string name;
    Kind kind;
  };
  std::vector<Key> keys;
  std::set<Kind> kinds_seen;
  for (const std::string& header : credential_header_names()) {
    const Kind kind = kind_of(header);
    if (kind != Kind::kPassword && kinds_seen.insert(kind).second) keys.push_back({header, kind});
  }
  keys.push_back({"password", Kind::kPassword});
  keys.push_back({"DB_PASSWORD", Kind::kPassword});
  const SnapshotFolder snapshots("prefixed-value-below");
  CellMatrix matrix;
  std::size_t texts = 0;
  for (const Key& key : keys) {
    std::vector<Below> lines;
    if (key.kind == Kind::kPassword) {
      for (const PasswordBelow& below : password_lines()) lines.push_back({below.name, below.line, below.after_blank_line});
    } else {
      for (const Below& below : value_lines(key.kind)) {
        if (!below.mention) lines.push_back(below);
      }
    }
    for (const Below& below : lines) {
      const std::vector<std::string> words = words_of(below.line);
      const bool other_header = !words.empty() && words[0].size() > 1 && words[0].back() == ':';
      const bool taken = key.kind == Kind::kPassword ? !other_header : model_takes(key.kind, below.line);
      const std::string row = std::string(kind_name(key.kind)) + " key, " + below.name + ": " + (taken ? "masked" : "kept");
      for (const std::string& prefix : prefixes) {
        for (const auto& [break_name, line_break] : breaks) {
          const std::string head = prefix + key.name + ":" + line_break + (below.after_blank_line ? line_break : "");
          const std::string text = head + prefix + below.line;
          const std::string expected = taken ? redact_secrets(text) : text;
          if (taken) {
            // The model's reading of what the redaction made of the value's line.
            Cell& cell = matrix[row]["masked behind the prefix"];
            const std::string rest = expected.starts_with(head + prefix) ? expected.substr(head.size() + prefix.size()) : "";
            bool sound = !rest.empty() && rest != below.line && pieces_in(rest, {kSecret, kOther}).empty() &&
                         rest.find("hunter2") == std::string::npos;
            if (key.kind == Kind::kPassword) {
              for (const std::string& word : words) sound = sound && (word.size() < 4 || rest.find(word) == std::string::npos);
            }
            if (!counted(cell, sound)) {
              ADD_FAILURE() << row << " (" << break_name << ")\n  text: " << text << "\n  out:  " << expected;
            }
          }
          judge_on_every_path(matrix, row + ", behind \"" + prefix + "\"", text, expected, taken, snapshots,
                              expected.size() <= text.size());
          ++texts;
        }
      }
    }
  }
  std::printf("  %zu prefixes x %zu keys x their lines x %zu breaks: %zu texts\n", prefixes.size(), keys.size(), breaks.size(),
              texts);
  print_and_expect_sound(matrix);
}

// A password's key that ends a prompt, its answer echoed after it on the same line ("Enter
// passphrase: correct horse battery staple"), or on the line below: every prompt x record prefix
// x answer (a passphrase's words, a short password, a key) x the forms (after it, below it, below
// it behind its line's prefix), as written and as a JSON record's message. The model: a prompt of up to six words begins with a prompt's word
// ("Enter", "Please", "Confirm", "Retype", "New", "Current"); its answer is masked whole
// on every path ("[REDACTED]" after the prompt, or as the line below it), the prompt kept, no word
// of the answer shown.
TEST(HeaderValueBelow, AnAnswerAfterAPromptIsMaskedWholeOnItsLineAsBelowIt) {
  const std::vector<std::string> prompts = {"Enter passphrase:",     "Please enter your password:", "Confirm new password:",
                                            "Retype passphrase:",    "enter password:",             "Type your password:",
                                            "New password:",         "Current password:",
                                            "Please enter the new admin password:"};
  const std::vector<std::string> prefixes = {"", "[app] ", "INFO ", "2027-01-02T07:00:00Z "};
  const std::vector<std::string> answers = {"correct horse battery staple", "hunter2", std::string(kSecret),
                                            std::string(kSecret) + " " + std::string(kOther)};
  const SnapshotFolder snapshots("prompt-answer");
  CellMatrix matrix;
  std::size_t texts = 0;
  for (const std::string& prompt : prompts) {
    for (const std::string& prefix : prefixes) {
      for (const std::string& answer : answers) {
        // After the prompt, below it, and below it behind the prefix of the prompt's line.
        for (const int form : {0, 1, 2}) {
          if (form == 2 && prefix.empty()) continue;
          const bool below = form > 0;
          const std::string again = form == 2 ? prefix : std::string();
          // As written, and as a JSON record's message (the prompt begins its string).
          for (const bool json : {false, true}) {
            const auto wrap = [json](const std::string& raw) {
              return json ? R"({"msg":")" + json_escaped(raw) + R"(","n":1})" : raw;
            };
            const std::string row = std::string(below ? "below" : "after") + (form == 2 ? " behind the prefix" : "") + " \"" + prompt + "\", " +
                                    std::to_string(words_of(answer).size()) + " word(s)" +
                                    (json ? ", in a JSON record" : "") + ": masked whole";
            const std::string separator = below ? "\n" : " ";
            const std::string text = wrap(prefix + prompt + separator + again + answer);
            const std::string expected = wrap(prefix + prompt + separator + again + "[REDACTED]");
            Cell& cell = matrix[row]["no word of the answer"];
            const std::string out = redact_secrets(text);
            bool sound = out.starts_with((json ? R"({"msg":")" : "") + prefix + prompt);
            for (const std::string& word : words_of(answer)) sound = sound && out.find(word) == std::string::npos;
            if (!counted(cell, sound)) ADD_FAILURE() << row << "\n  text: " << text << "\n  out:  " << out;
            judge_on_every_path(matrix, row, text, expected, true, snapshots, expected.size() <= text.size());
            ++texts;
          }
        }
      }
    }
  }
  std::printf("  %zu prompts x %zu prefixes x %zu answers x 3 forms x 2 layouts: %zu texts\n", prompts.size(), prefixes.size(),
              answers.size(), texts);
  print_and_expect_sound(matrix);
}

// A log whose redaction lengthens its lines (short values under labels longer than they are),
// its tail taken at every size as the next start's snapshot and a report do: every order of its
// lines x every size, through the tail's redaction and the snapshot of a companion log. The
// model: a tail is at most the size asked for, begins at a line's start (its first line a whole
// line of the log's redaction), and shows no piece of a secret.
TEST(HeaderValueBelow, ALogsTailThatItsRedactionLengthensBeginsAtALinesStart) {
  const std::string s(kSecret);
  std::vector<std::string> lines = {"server starting", "password=" + s.substr(0, 4), "X-Api-Key: " + s.substr(4, 8),
                                    "token=" + std::string(kOther).substr(0, 6)};
  std::sort(lines.begin(), lines.end());
  const SnapshotFolder snapshots("lengthened-tail");
  CellMatrix matrix;
  std::size_t texts = 0;
  std::size_t reads = 0;
  do {
    std::string logged;
    for (const std::string& line : lines) logged += line + "\n";
    const std::string whole = redact_secrets(logged);
    const std::string row = "4 lines, first \"" + lines[0] + "\"";
    ++texts;
    for (std::size_t size = 1; size <= logged.size() + 8; ++size) {
      for (const auto& [path, out] : std::vector<std::pair<std::string, std::string>>{
               {"log tail, every size", redacted_tail(logged, size).value_or("")},
               {"next start's snapshot, every size", snapshots.tail_of(logged, size)}}) {
        Cell& cell = matrix[row][path];
        ++reads;
        if (!counted(cell, out.size() <= size && begins_at_line_start(out, whole) && pieces_in(out, {kSecret, kOther}).empty())) {
          ADD_FAILURE() << row << " / " << path << " of " << size << ":\n  text: " << logged << "\n  out:  " << out;
        }
      }
    }
  } while (std::next_permutation(lines.begin(), lines.end()));
  std::printf("  %zu orders of 4 lines x every size x 2 paths: %zu reads\n", texts, reads);
  print_and_expect_sound(matrix);
}

// A name at the end of a line of any number of a record's tokens, its value below, is masked,
// and the reading stays linear in the text's length: one line of `count` tokens, and `count` lines
// each of a run of tokens longer than the reader's reach, read whole and by the line reader.
TEST(HeaderValueBelow, ARunOfPrefixTokensOfAnyLengthIsReadInLinearTime) {
  const std::vector<std::string> tokens = {"12345", "[app]", "level=info", "07:00:00.123", "host", "|", "==1234=="};
  const auto one_line = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += tokens[i % tokens.size()] + " ";
    // (A host's name last would end the run on a sentence's word.)
    return text + "main.go:12] X-Api-Key:\n" + std::string(kSecret) + "\n";
  };
  const auto many_lines = [&](std::size_t count) {
    const std::string run = one_line(100);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += run;
    return text;
  };
  const auto time_of = [](const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    const std::string whole = redact_secrets(text);
    const std::string lines = by_lines(text, text.size() / 2);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(pieces_in(whole, {kSecret}).empty()) << whole.substr(0, 200);
    EXPECT_TRUE(pieces_in(lines, {kSecret}).empty()) << lines.substr(0, 200);
    return seconds;
  };
  for (const auto& [shape, make, small_count] :
       std::vector<std::tuple<std::string, std::function<std::string(std::size_t)>, std::size_t>>{
           {"one line of tokens", one_line, 2000}, {"lines of tokens past the reach", many_lines, 40}}) {
    const double small = time_of(make(small_count));
    const double large = time_of(make(8 * small_count));
    std::printf("  %-32s %6zu -> %.4fs, %6zu -> %.4fs\n", shape.c_str(), small_count, small, 8 * small_count, large);
    EXPECT_LT(large, 40 * small + 0.05) << shape;
  }
}

}  // namespace
}  // namespace vellumo::core::logging
