// `kestrine-probe`: a driver for the library's working-copy and store
// operations, one operation per run, so that tests, benchmarks and people can
// drive round trips without a compiler.
//
//   kestrine-probe init <dir>
//   kestrine-probe commit <dir> [-m <message>]        stage the whole tree and commit it
//   kestrine-probe log <dir> [--limit <n>]             the current revision and its first parents
//   kestrine-probe files <dir> [--rev <revision>]      the files of a revision (default: the current one)
//   kestrine-probe restore <dir> <revision>            the library's sync onto the revision: the working copy
//   kestrine-probe sync <dir> <revision>               stands on it, below its branch's head when it is an
//                                                      older one, and the next commit records its files on
//                                                      top of the head
//   kestrine-probe branch <dir> <name> [--from <revision>]
//   kestrine-probe switch <dir> <branch>               the library's sync onto the branch's latest revision
//     (restore, sync and switch take --force and --reset: the library's forced sync, which replaces the
//     working files it changes, and its reset, which finds the changes on disk; either takes a merge in
//     progress back first, through the merge's record of writes, and its answer says so in
//     "merge_taken_back")
//   kestrine-probe merge <dir> <branch> [-m <message>] merge the branch into the working copy and commit
//   kestrine-probe stage <dir> <path> [--resolved]     the library's file stage of a file or folder of the tree;
//                                                      --resolved decides a merge's conflict at the path as the
//                                                      working tree holds it
//   kestrine-probe verify <dir>                        stores, anchors, the state's node tree and names,
//                                                      history and every stored file
//   kestrine-probe store-put <store-dir> <file>
//   kestrine-probe store-get <store-dir> <address> <out>
//   kestrine-probe store-obliterate <store-dir> <address>
//   kestrine-probe store-verify <store-dir>
//
// Every run prints one line of JSON on standard output: {"ok":true,...} or
// {"ok":false,"error":"<text>","code":"<kind>"}; the exit status is 0 when the
// operation succeeded, 1 when it failed and 2 for a usage error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrine::probe {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
// Set (to anything), the program kills itself with SIGKILL right after it
// printed its answer, before anything an operation leaves for after it.
inline constexpr const char* KILL_AFTER_ANSWER_VARIABLE = "KESTRINE_PROBE_KILL_AFTER_ANSWER";
// <step>:<n>, step one of write, sync, rename: the program kills itself just
// before its nth file step of that kind; merge:<n>: just before a merge
// removes the side files of the nth file whose text merged cleanly.
inline constexpr const char* KILL_AT_VARIABLE = "KESTRINE_PROBE_KILL_AT";
// <step>:<n>, step one of write, sync, rename: the program's nth file step of
// that kind fails with an I/O error instead of running (the steps after it run).
inline constexpr const char* FAIL_AT_VARIABLE = "KESTRINE_PROBE_FAIL_AT";

// Bounds on what one run reports or walks, whatever the repository holds.
inline constexpr std::uint64_t DEFAULT_LOG_LIMIT = 100;
inline constexpr std::uint64_t MAX_LOG_LIMIT = 100000;
inline constexpr std::size_t MAX_REPORTED_WARNINGS = 100;
inline constexpr std::uint64_t MAX_WALKED_NODES = 10'000'000;

enum class Verb {
  Init,
  Commit,
  Log,
  Files,
  Restore,
  Branch,
  Switch,
  Sync,
  Merge,
  Stage,
  Verify,
  StorePut,
  StoreGet,
  StoreObliterate,
  StoreVerify,
};

// One run's parsed command line.
struct ProbeCommand {
  Verb verb = Verb::Init;
  std::string folder;                  // the working tree, or the store folder
  std::string message;                 // commit and merge
  std::string name;                    // branch, switch and merge: the branch
  std::optional<std::string> revision;  // restore, files, branch --from
  std::string path;                    // stage: a path of the working tree
  bool resolved = false;               // stage: the path's conflict is decided
  bool force = false;                  // restore, sync and switch: the library's forced sync
  bool reset = false;                  // restore, sync and switch: the sync's reset (changes found on disk)
  std::string address;                 // store-get and store-obliterate
  std::string file;                    // store-put: the input; store-get: the output
  std::uint64_t limit = DEFAULT_LOG_LIMIT;
};

struct UsageError {
  std::string text;
};

// The command line after the program name.
std::expected<ProbeCommand, UsageError> parse_probe_command(const std::vector<std::string>& args);

// What one operation answers: its result fields, or its failure.
struct ProbeOutcome {
  bool ok = true;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  std::string error;
  std::string code;
  // What the operation leaves to do once its answer is out, as the program's
  // calls write their stores out after they answered (none: nothing).
  std::function<void()> after_answer;
};

ProbeOutcome run_probe_command(const ProbeCommand& command);

// The one line the program prints for an outcome (names that are not UTF-8
// come out with replacement characters).
std::string outcome_line(const ProbeOutcome& outcome);

// Parses, runs, prints the line on standard output and gives the exit status.
int probe_main(const std::vector<std::string>& args);

}  // namespace kestrine::probe
