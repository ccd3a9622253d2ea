// The probe's command line: a verb, its positional arguments, then options.
#include <charconv>
#include <string_view>
#include <utility>

#include "kestrine/probe/probe.h"

namespace kestrine::probe {
namespace {

// Two names may share one verb, as switch and checkout do, and then follow the same option rules.
// The positional count is exact: switches, options and their values are taken out before it is
// compared.
struct VerbRow {
  std::string_view name;
  Verb verb;
  std::size_t positional;  // arguments after the verb, the folder included
};

// One row per verb: adding a verb is adding a row (and its options below).
constexpr VerbRow VERBS[] = {
    {"init", Verb::Init, 1},
    {"commit", Verb::Commit, 1},
    {"log", Verb::Log, 1},
    {"files", Verb::Files, 1},
    {"restore", Verb::Restore, 2},
    {"branch", Verb::Branch, 2},
    {"switch", Verb::Switch, 2},
    {"checkout", Verb::Switch, 2},
    {"sync", Verb::Sync, 2},
    {"merge", Verb::Merge, 2},
    {"stage", Verb::Stage, 2},
    {"verify", Verb::Verify, 1},
    {"store-put", Verb::StorePut, 2},
    {"store-get", Verb::StoreGet, 3},
    {"store-obliterate", Verb::StoreObliterate, 2},
    {"store-verify", Verb::StoreVerify, 1},
};

std::unexpected<UsageError> usage(std::string text) { return std::unexpected(UsageError{std::move(text)}); }

// Messages, limits and revisions are the options that carry a value. The valueless switches are
// matched in the parser before this is asked, so for a verb that doesn't take them they end up
// here and are refused.
bool takes_option(Verb verb, std::string_view option) {
  if (option == "-m") return verb == Verb::Commit || verb == Verb::Merge;
  if (option == "--limit") return verb == Verb::Log;
  if (option == "--rev") return verb == Verb::Files;
  if (option == "--from") return verb == Verb::Branch;
  return false;
}

// from_chars stops at the first character that is no digit, so the end check refuses "12x", which
// would otherwise read as 12. A sign, a leading space, an empty text or a value beyond 64 bits
// gives none as well.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<ProbeCommand, UsageError> parse_probe_command(const std::vector<std::string>& args) {
  if (args.empty()) return usage("no verb given");
  const VerbRow* row = nullptr;
  for (const VerbRow& candidate : VERBS) {
    if (candidate.name == args[0]) row = &candidate;
  }
  if (!row) return usage("unknown verb " + args[0]);
  ProbeCommand command;
  command.verb = row->verb;
  std::vector<std::string> positional;
  // Options may stand before, between or after the positional arguments: "commit -m x dir" and
  // "commit dir -m x" parse alike. A repeated option keeps its last value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--resolved" && row->verb == Verb::Stage) {  // a switch: no value
      command.resolved = true;
      continue;
    }
    const bool moves = row->verb == Verb::Restore || row->verb == Verb::Sync || row->verb == Verb::Switch;
    if (arg == "--force" && moves) {  // a switch: no value
      command.force = true;
      continue;
    }
    if (arg == "--reset" && moves) {  // a switch: no value
      command.reset = true;
      continue;
    }
    // A lone "-" is a positional argument; anything longer that starts with '-' must be an option
    // of the verb.
    if (arg.size() > 1 && arg[0] == '-') {
      if (!takes_option(row->verb, arg)) return usage(args[0] + " takes no option " + arg);
      if (i + 1 >= args.size()) return usage("option " + arg + " needs a value");
      // The value is taken as it stands, even with a leading '-': "-m --force" sets the message to
      // "--force". Advancing i keeps it from being read again as an argument.
      const std::string& value = args[++i];
      if (arg == "-m") {
        command.message = value;
      } else if (arg == "--limit") {
        auto limit = parse_count(value);
        if (!limit || *limit == 0 || *limit > MAX_LOG_LIMIT) {
          return usage("--limit takes a count from 1 to " + std::to_string(MAX_LOG_LIMIT));
        }
        command.limit = *limit;
      } else {
        // Only --rev and --from get here, since takes_option has refused every other name.
        command.revision = value;
      }
      continue;
    }
    positional.push_back(arg);
  }
  if (positional.size() != row->positional) {
    return usage(args[0] + " takes " + std::to_string(row->positional) + " argument(s), not " +
                 std::to_string(positional.size()));
  }
  // Index 0 exists because every row asks for at least one positional argument; the higher indexes
  // below rely on the count check in the same way.
  if (positional[0].empty()) return usage("the folder is empty");
  command.folder = positional[0];
  switch (row->verb) {
    case Verb::Restore:
    case Verb::Sync:
      command.revision = positional[1];
      break;
    case Verb::Branch:
    case Verb::Switch:
    case Verb::Merge:
      command.name = positional[1];
      break;
    case Verb::Stage:
      command.path = positional[1];
      break;
    case Verb::StorePut:
      command.file = positional[1];
      break;
    case Verb::StoreGet:
      command.address = positional[1];
      command.file = positional[2];
      break;
    case Verb::StoreObliterate:
      command.address = positional[1];
      break;
    default:
      break;
  }
  return command;
}

std::string outcome_line(const ProbeOutcome& outcome) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["ok"] = outcome.ok;
  if (!outcome.ok) {
    line["error"] = outcome.error;
    line["code"] = outcome.code;
  }
  // Fields follow ok, error and code in their own order; one with the same key would replace the
  // value set above.
  for (const auto& [key, value] : outcome.fields.items()) line[key] = value;
  // Indent -1 keeps the JSON on one line, with newlines inside texts escaped. Without the replace
  // handler, dump would throw on invalid UTF-8.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrine::probe
