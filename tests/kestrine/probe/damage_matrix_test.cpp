// One damaged file of a bare repository at a time, through kestrine-probe:
// a repository with three revisions, then for every file found under its dot
// directory at run time × every damage of the shared kinds
// (tests/kestrine/storage/file_damage.h: deleted, emptied, cut to half, one
// byte flipped in the middle, replaced by a folder, an older whole copy from
// an earlier revision's dot directory, a sibling's copy, a link to nothing, to
// itself or to a whole copy outside), and the objects no read takes for a
// file (a FIFO, a socket, a file without the right to read it), each
// operation (log, verify, restore of the oldest revision, commit, init) on a
// copy of its own; a kind that cannot
// be done to a file is printed with the reason. For every row: no create
// writes into the repository (the tree is byte for byte what it was after a
// refused init), verify never answers ok over a damaged file unless a rebuild
// was reported, no answer is "Repository not found", and nothing is written
// through a link. The small files of the repository's own (its identity,
// instance and configuration files, its lock files) are held to their sound
// outcome, and so is every file an open reads (every file but what the
// stores' index and pack folders hold) with anything but a file in its place:
// the damage named, or a repair that is reported; rows whose outcome depends
// on the stores' own mending are listed in `store_rows()` with what they
// answer today. The matrix is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::probe {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::ProbeRun;

// The runs wait mostly on the disk (every commit and restore syncs its files).
constexpr unsigned PARALLEL_RUNS = 12;

// ---------------------------------------------------------------------------
// The damages: the shared kinds.

using storage::testing::FileDamage;
using storage::testing::kFileDamages;
using storage::testing::kNotAFileDamages;

// ---------------------------------------------------------------------------
// Trees.

// Every entry below `root`: a folder, a file with its bytes or a link with
// its target, by path.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const stdfs::path& path = it->path();
    const std::string name = path.lexically_relative(root).string();
    const stdfs::file_status status = it->symlink_status(ec);
    if (stdfs::is_symlink(status)) {
      out[name] = "link " + stdfs::read_symlink(path).string();
    } else if (stdfs::is_directory(status)) {
      out[name] = "folder";
    } else if (!stdfs::is_regular_file(status)) {
      out[name] = "special";  // never read: a FIFO would wait for a writer
    } else {
      out[name] = "file " + read_bytes(path);
    }
  }
  return out;
}

std::string tree_difference(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, value] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      out += " removed " + name + ";";
    } else if (found->second != value) {
      out += " changed " + name + ";";
    }
  }
  for (const auto& [name, value] : after) {
    if (!before.contains(name)) out += " added " + name + ";";
  }
  return out;
}

void copy_tree(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to.parent_path());
  stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
}

// The role of a file of the dot directory: its path with every component
// made of hex digits (a group of an index) and every number as '#', so that
// rows are told by what the file is, not by its name of the day.
std::string role_of(const std::string& name) {
  static const std::regex group("(^|/)[0-9a-f]+(?=/|$)");
  static const std::regex number("[0-9]+");
  return std::regex_replace(std::regex_replace(name, group, "$1#"), number, "#");
}

// ---------------------------------------------------------------------------
// The repository.

struct Revision {
  std::string id;
  std::map<std::string, std::string> files;  // the working files it holds
};

std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// What one operation answered: "ok", "ok+" (ok, with warnings), or the
// failure's code; the text keeps the error and the warnings.
struct Answer {
  std::string verdict;
  std::string text;
  bool ok = false;
  bool rebuilt_reported = false;
  std::string tree_change;  // init: what the refused (or accepted) create changed
  std::string content_problem;  // restore: a file whose content is not the revision's
  // log: the revision the working copy stands on and its branch's head, as the keyed store's
  // records name them.
  std::string head;
  std::string branch_head;
};

Answer answer_of(const ProbeRun& run) {
  Answer out;
  out.ok = run.ok();
  if (!run.line.is_object()) {
    out.verdict = run.timed_out ? "hung" : "crash";
    out.text = run.story();
    return out;
  }
  std::string warnings;
  if (run.line.contains("warnings")) {
    for (const auto& line : run.line["warnings"]) warnings += line.get<std::string>() + " | ";
  }
  out.rebuilt_reported = warnings.find("Rebuilt the ") != std::string::npos;
  auto text_of = [&](const char* key) {
    return run.line.contains(key) && run.line[key].is_string() ? run.line[key].get<std::string>() : std::string();
  };
  out.head = text_of("head");
  out.branch_head = text_of("branch_head");
  if (out.ok) {
    out.verdict = warnings.empty() ? "ok" : "ok+";
    out.text = warnings;
  } else {
    out.verdict = run.line.value("code", std::string("?"));
    out.text = run.line.value("error", std::string()) + (warnings.empty() ? "" : " warnings: " + warnings);
  }
  return out;
}

constexpr const char* OPERATIONS[] = {"log", "verify", "restore", "commit", "init"};

struct Row {
  std::string file;  // below the dot directory
  std::string role;
  std::string damage;
  FileDamage kind = FileDamage::deleted;
  std::optional<std::string> not_here;  // why the kind cannot be done to the file
  std::map<std::string, Answer> answers;  // by operation
  bool outside_intact = true;  // nothing was written through a link to a copy outside
};

// The outcome a row of a small file of the repository's own must have, by
// operation ("" = whatever it is, so long as the common invariants hold).
struct Expected {
  std::string role;
  std::string damage;
  std::map<std::string, std::string> verdicts;
};

// ---------------------------------------------------------------------------
// Rows not held to their sound outcome here: their outcome depends on the
// stores' own mending (lost packfile pieces, index files, flushes), which is
// built beside this test. Each says what it answers today and why; the test
// prints them and checks only the common invariants that hold for them
// (no write by a refused create, no "Repository not found").

struct KnownRow {
  std::string role_pattern;  // a regular expression over the role
  std::string damage;        // "*": every damage; else a regular expression over the damage's name
  std::string reason;
};

// Files that hold no data (the lock files: their folder's lock is taken on
// the file, whatever it holds): every operation answers ok whatever happened
// to them, and that is sound. A link in a lock file's place is not: no lock
// is taken through a link (see `expected_verdict`).
const std::vector<KnownRow>& no_data_rows() {
  static const std::vector<KnownRow> table = {
      {"(immutable/|mutable/)?lock", "(?!link-|socket$|unreadable$).*",
       "a lock file holds nothing: it is made again where it is missing, and the lock is taken on whatever opens "
       "in its place (a folder, a FIFO)"},
      {"mutable/file-times", "*",
       "the log of recorded file times only spares reads: a damaged, cut, missing or foreign one leaves older "
       "times or none in force, so files are read again; a flush that cannot append writes into the buckets; "
       "a link in its place is never opened through"},
  };
  return table;
}

// Rows of a valid file that is not the one the repository last wrote: an
// older whole copy of a store's bucket file holds valid entries or records,
// which the library reads as its own. Held to the common invariants but for
// the ones named here.
struct OlderRow {
  std::string role_pattern;
  bool verify_may_pass;      // verify may answer ok over it, reporting nothing
  bool restore_keeps_edits;  // a restore may leave working files as it takes them to be
  bool miss_unnamed;         // a piece whose entry it lacks is not found without naming it
  std::string reason;
};
const std::vector<OlderRow>& older_rows() {
  static const std::vector<OlderRow> table = {
      {"immutable/index/#/index_#", true, false, true,
       "an older whole bucket file of the content store holds valid entries: verify finds every piece the revisions "
       "need (it answers ok) or fails, and a piece whose entry came later is not found; nothing tells the store "
       "the file is not its latest, so the file goes unnamed"},
      {"mutable/index/#/index_#", true, false, false,
       "an older whole bucket file of the keyed store holds valid records that the library reads as its own: an "
       "older branch head is told by verify, the head's history (a record of its own) naming a newer head; an "
       "older current anchor is told by every command, its generation (beside it in its file) below the one its "
       "witness (in another group's file) names, the file named (both held below); a file of other records that "
       "did not move may pass verify"},
  };
  return table;
}

const OlderRow* find_older_row(const Row& row) {
  if (row.kind != FileDamage::older) return nullptr;
  for (const OlderRow& older : older_rows()) {
    if (std::regex_match(row.role, std::regex(older.role_pattern))) return &older;
  }
  return nullptr;
}

// Rows whose outcome is not this library layer's to decide, with what they
// answer today (see the printed matrix) and why; only the common invariants
// are checked for them.
const std::vector<KnownRow>& store_rows() {
  static const std::vector<KnownRow> table = {
      {"immutable/(?!info$|lock$).*", "*",
       "immutable store file (index, level, packfile): its damage is the store's to find, record and report; "
       "verify finds it and a restore whose pieces are in the damaged group fails \"Address not found\" naming "
       "the file (both held below), and a commit after it fails taking back that restore's files"},
      {"mutable/(?!version$|lock$).*", "*",
       "mutable store file (bucket, level): its damage is the store's to find and report; verify finds it "
       "(held below), while log, restore and commit may answer ok where the records they need are in other groups"},
      {"config\\.toml", "deleted",
       "a missing configuration file is read as the defaults (as it always was); the library cannot know what it "
       "held, and says nothing"},
      {"config\\.toml", "emptied", "an empty configuration file parses as the defaults, as a missing one is read"},
      {"config\\.toml", "flipped",
       "a byte flipped in the configuration may leave one that parses (a value changed), read as it stands: nothing "
       "tells it from the user's own edit; one that does not parse is the typed answer naming it"},
  };
  return table;
}

const KnownRow* find_row(const std::vector<KnownRow>& table, const Row& row) {
  for (const KnownRow& known : table) {
    if ((known.damage == "*" || std::regex_match(row.damage, std::regex(known.damage))) &&
        std::regex_match(row.role, std::regex(known.role_pattern))) {
      return &known;
    }
  }
  return nullptr;
}

class DamageMatrix : public ::testing::Test {
 protected:
  TempFolder temp;
  stdfs::path base = temp.path() / "base" / "w";
  std::vector<Revision> revisions;
  // The dot directory as each revision before the last left it, newest first, and their names.
  std::vector<stdfs::path> snapshots;
  std::vector<std::string> snapshot_names;
  stdfs::path outside = temp.path() / "outside";
  // Where the kinds that take a valid file from elsewhere find it, by file below the dot directory.
  std::map<std::string, storage::testing::DamageSources> sources;

  ProbeRun probe(const std::vector<std::string>& args, const stdfs::path& scratch) {
    stdfs::create_directories(scratch);
    return testing::run_probe(args, scratch);
  }

  std::string must_commit(const std::string& message) {
    ProbeRun run = probe({"commit", base.string(), "-m", message}, temp.path() / "base-scratch");
    EXPECT_TRUE(run.ok()) << run.story();
    // The dot directory as this revision left it: an older copy of each file for the later ones.
    const stdfs::path snapshot = temp.path() / "snapshots" / message;
    copy_tree(base / ".kestrine", snapshot);
    snapshots.insert(snapshots.begin(), snapshot);
    snapshot_names.insert(snapshot_names.begin(), "after the " + message + " revision");
    return run.line.value("revision", std::string());
  }

  // Three revisions: small files, then an edit and a file of several
  // pieces, then a file removed and another added.
  void make_repository() {
    ProbeRun made = probe({"init", base.string()}, temp.path() / "base-scratch");
    ASSERT_TRUE(made.ok()) << made.story();
    std::map<std::string, std::string> files = {{"a.txt", "alpha"}, {"d/b.txt", "beta"}};
    auto write_all = [&] {
      for (const auto& [name, bytes] : files) write_bytes(base / name, bytes);
    };
    write_all();
    revisions.push_back({must_commit("first"), files});
    files["a.txt"] = "alpha, edited";
    files["big.bin"] = pseudo_random_bytes(256u << 10, 7);
    write_all();
    revisions.push_back({must_commit("second"), files});
    files.erase("d/b.txt");
    stdfs::remove(base / "d/b.txt");
    files["n/new.txt"] = "new";
    write_all();
    revisions.push_back({must_commit("third"), files});
    for (const Revision& revision : revisions) ASSERT_EQ(revision.id.size(), 64u);
    // The third revision's own copy is the repository itself.
    snapshots.erase(snapshots.begin());
    snapshot_names.erase(snapshot_names.begin());
  }

  // The row's operations, one after the other, on a copy of the repository
  // with the row's damage, as a user would run them: log, verify, restore of
  // the oldest revision, a commit of a new file, init.
  std::map<std::string, Answer> run_row(const Row& row, const stdfs::path& folder, bool& outside_intact) {
    const stdfs::path work = folder / "w";
    copy_tree(base, work);
    std::string original, damaged;
    if (!row.file.empty()) {
      const stdfs::path target = work / ".kestrine" / row.file;
      original = read_bytes(target);
      damaged = storage::testing::damage_file(target, original, row.kind, sources.at(row.file));
    }
    const stdfs::path scratch = folder / "scratch";
    std::map<std::string, Answer> answers;
    for (const std::string operation : OPERATIONS) {
      std::vector<std::string> args{operation, work.string()};
      if (operation == "restore") args.push_back(revisions.front().id);
      if (operation == "commit") {
        write_bytes(work / "next.txt", "next turn");
        args.insert(args.end(), {"-m", "next"});
      }
      std::map<std::string, std::string> before;
      if (operation == "init") before = snapshot(work);
      Answer answer = answer_of(probe(args, scratch));
      if (operation == "init") answer.tree_change = tree_difference(before, snapshot(work));
      if (operation == "restore" && answer.ok) {
        for (const auto& [name, bytes] : revisions.front().files) {
          if (read_bytes(work / name) != bytes) answer.content_problem += " " + name;
        }
      }
      answers[operation] = std::move(answer);
    }
    outside_intact = row.file.empty() || storage::testing::outside_copy_intact(row.kind, damaged, original);
    std::error_code ec;
    stdfs::remove_all(folder, ec);
    return answers;
  }
};

// The sound outcome of the repository's own small files, by role, damage
// and operation (the operations run one after the other on one copy):
// "" = whatever it is, so long as the common invariants hold.
// - The identity file: every command fails with the typed answer naming it.
// - The instance file: the first command rebuilds it from its registration
//   and reports it; the later ones find it whole.
// - The configuration file, unparsable, not a file or a link: the typed answer.
// - A lock file replaced by a link: every command fails naming it ("named");
//   no lock is taken through a link.
// - Any file an open reads, with anything but a file in its place (a folder,
//   a link, a FIFO, a socket, a file it has no right to read): the typed
//   answer naming it, but for the repairs the open reports: an instance file
//   under an empty folder or a link, an info or version file under a link,
//   written anew (the first command reports it, the later ones find it whole).
constexpr const char* NAMED_FAILURE = "named";

// The files an open reads before it answers: every file of the dot directory
// but what the stores' index and pack folders hold, which a store reads where
// a command needs it (its damage is the store's to find: `store_rows`).
bool read_on_open(const std::string& role) {
  return !std::regex_search(role, std::regex("^(immutable|mutable)/(index|pack)(/|$)"));
}

std::string not_a_file_verdict(const Row& row, const std::string& operation) {
  const bool link = storage::testing::is_link_damage(row.kind);
  const bool rebuilt = (row.role == "instance" && (link || row.kind == FileDamage::folder)) ||
                       ((row.role == "immutable/info" || row.role == "mutable/version") && link);
  if (rebuilt) return operation == "log" ? "ok+" : "ok";
  return "RepositoryDamaged";
}

// Whether the row is held to the model of a file an open reads with no file in its place.
bool not_a_file_on_open(const Row& row) {
  return storage::testing::is_not_a_file_damage(row.kind) && read_on_open(row.role);
}

std::string expected_verdict(const Row& row, const std::string& operation) {
  if (operation == "init") return "";  // refused without a write: the common invariants
  if (find_row(no_data_rows(), row)) return "ok";
  const bool link = storage::testing::is_link_damage(row.kind);
  if (link && std::regex_match(row.role, std::regex("(immutable/|mutable/)?lock"))) return NAMED_FAILURE;
  if (not_a_file_on_open(row)) return not_a_file_verdict(row, operation);
  if (row.role == "id") return "RepositoryDamaged";
  if (row.role == "instance") return operation == "log" ? "ok+" : "ok";
  if (row.role == "config.toml" && (row.damage == "cut" || row.damage == "folder" || link)) return "RepositoryDamaged";
  return "";
}

TEST_F(DamageMatrix, EveryFileOfTheDotDirectoryEveryDamage) {
  make_repository();
  if (HasFatalFailure()) return;

  // The undamaged repository answers every operation.
  std::vector<Row> rows;
  {
    Row whole;
    whole.role = "(none)";
    whole.damage = "none";
    rows.push_back(whole);
  }
  std::vector<std::string> files;
  const stdfs::path dot = base / ".kestrine";
  for (const auto& entry : stdfs::recursive_directory_iterator(dot)) {
    if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(stdfs::relative(entry.path(), dot).string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    const std::string bytes = read_bytes(dot / file);
    sources[file] = storage::testing::damage_sources(dot, file, snapshots, snapshot_names, outside);
    std::vector<FileDamage> kinds(std::begin(kFileDamages), std::end(kFileDamages));
    kinds.insert(kinds.end(), std::begin(kNotAFileDamages), std::end(kNotAFileDamages));
    for (const FileDamage kind : kinds) {
      Row row;
      row.file = file;
      row.role = role_of(file);
      row.damage = storage::testing::damage_name(kind);
      row.kind = kind;
      row.not_here = storage::testing::not_applicable(bytes, kind, sources[file]);
      rows.push_back(row);
    }
  }

  // Every row on its own copy, several at a time.
  std::vector<std::size_t> jobs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].not_here) jobs.push_back(i);
  }
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  auto worker = [&] {
    for (;;) {
      const std::size_t at = next.fetch_add(1);
      if (at >= jobs.size()) return;
      Row target;
      {
        std::lock_guard hold(lock);
        target.file = rows[jobs[at]].file;
        target.damage = rows[jobs[at]].damage;
        target.kind = rows[jobs[at]].kind;
      }
      bool outside_intact = true;
      auto answers = run_row(target, temp.path() / "rows" / std::to_string(at), outside_intact);
      std::lock_guard hold(lock);
      rows[jobs[at]].answers = std::move(answers);
      rows[jobs[at]].outside_intact = outside_intact;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < PARALLEL_RUNS; ++i) threads.emplace_back(worker);
  for (std::thread& thread : threads) thread.join();

  // The matrix.
  std::string matrix = "\n" + std::string(58, ' ');
  for (const char* operation : OPERATIONS) {
    char cell[24];
    std::snprintf(cell, sizeof cell, "%-19s", operation);
    matrix += cell;
  }
  matrix += "\n";
  for (const Row& row : rows) {
    char head[64];
    std::snprintf(head, sizeof head, "%-44s %-12s ", row.role.substr(0, 44).c_str(), row.damage.c_str());
    matrix += head;
    if (row.not_here) {
      matrix += "n/a: " + *row.not_here + "\n";
      continue;
    }
    for (const char* operation : OPERATIONS) {
      auto found = row.answers.find(operation);
      std::string cell = found == row.answers.end() ? "-" : found->second.verdict;
      if (found != row.answers.end() && !found->second.tree_change.empty()) cell += "/WROTE";
      if (found != row.answers.end() && !found->second.content_problem.empty()) cell += "/WRONG";
      char text[24];
      std::snprintf(text, sizeof text, "%-19s", cell.substr(0, 18).c_str());
      matrix += text;
    }
    const bool known = find_row(store_rows(), row) && !not_a_file_on_open(row);
    if (find_older_row(row)) {
      const Answer& log = row.answers.at("log");
      const Answer& whole_log = rows.front().answers.at("log");
      if (log.ok && log.branch_head != whole_log.branch_head) matrix += "[older head] ";
      if (log.ok && log.head != whole_log.head) matrix += "[older anchor] ";
    }
    matrix += find_older_row(row)             ? " (older)\n"
              : known                         ? " (known)\n"
              : find_row(no_data_rows(), row) ? " (no data)\n"
                                              : "\n";
  }
  matrix += "\n(older): ";
  for (const OlderRow& older : older_rows()) matrix += older.role_pattern + ": " + older.reason + "\n         ";
  std::printf("%s\n", matrix.c_str());

  // The keyed store's file that holds the current anchor changes with every revision: its older
  // copy is a row, and it is told as an older copy by every command.
  {
    std::string told;
    for (const Row& row : rows) {
      if (row.not_here || !find_older_row(row) || !row.role.starts_with("mutable/")) continue;
      bool all = true;
      for (const char* operation : {"log", "verify", "restore", "commit"}) {
        const Answer& answer = row.answers.at(operation);
        all = all && answer.verdict == "RepositoryDamaged" && answer.text.find("older copy") != std::string::npos;
      }
      if (all) told += " " + row.file;
    }
    std::printf("older copies of the keyed store told as older anchors:%s\n", told.c_str());
    EXPECT_FALSE(told.empty()) << "no older copy of a keyed store file was told as an older current anchor";
  }

  // The invariants.
  for (const Row& row : rows) {
    if (row.not_here) continue;
    const std::string name = row.file.empty() ? "the undamaged repository" : row.file + " " + row.damage;
    SCOPED_TRACE(name);
    EXPECT_TRUE(row.outside_intact) << "the copy outside was written through the link";
    const OlderRow* older = find_older_row(row);
    for (const auto& [operation, answer] : row.answers) {
      EXPECT_EQ(answer.text.find("Repository not found"), std::string::npos)
          << operation << " answered \"Repository not found\" over a repository whose stores hold revisions: "
          << answer.text;
      EXPECT_NE(answer.verdict, "crash") << operation << ": " << answer.text;
      EXPECT_NE(answer.verdict, "hung") << operation << ": " << answer.text;
      EXPECT_TRUE(answer.content_problem.empty() || (older && older->restore_keeps_edits))
          << operation << " answered ok with other content in" << answer.content_problem;
    }
    const Answer& init = row.answers.at("init");
    EXPECT_FALSE(init.ok) << "init laid a repository out over one whose stores hold revisions";
    EXPECT_TRUE(init.tree_change.empty()) << "a refused init wrote into the repository:" << init.tree_change << " ("
                                          << init.text << ")";
    if (row.damage == "none") {
      for (const char* operation : {"log", "verify", "restore", "commit"}) {
        EXPECT_EQ(row.answers.at(operation).verdict, "ok") << operation << ": " << row.answers.at(operation).text;
      }
      continue;
    }
    if (find_row(store_rows(), row) && !not_a_file_on_open(row)) {
      // Whatever a store file's damage does to the other answers, a full verify reads every
      // payload and entry of the stores and never calls them whole, unless the file was rebuilt
      // (a level marker, from its group's bucket files) and the rebuild reported, by the verify or
      // by the command before it.
      if ((row.role.starts_with("immutable/") || row.role.starts_with("mutable/")) && !find_row(no_data_rows(), row)) {
        const Answer& verify = row.answers.at("verify");
        const bool rebuilt = verify.rebuilt_reported || row.answers.at("log").rebuilt_reported;
        EXPECT_FALSE(verify.ok && !rebuilt && !(older && older->verify_may_pass))
            << "verify answered ok over a damaged store file, reporting no rebuild: " << verify.text;
        // An older copy that puts back an older head of the branch hides the acknowledged revisions
        // after it: never whole (the head's history, a record of its own, names the newer head).
        const Answer& log = row.answers.at("log");
        const Answer& whole_log = rows.front().answers.at("log");
        const bool names_older_head = log.ok && log.branch_head != whole_log.branch_head;
        EXPECT_FALSE(older && names_older_head && verify.ok)
            << "verify answered ok over an older copy that names the head " << log.branch_head
            << " (the repository's is " << whole_log.branch_head << "): " << verify.text;
        // An older copy of the keyed store's file that holds the current anchor is never served:
        // no command answers ok standing on an older revision, and the damage names the file.
        if (older && row.role.starts_with("mutable/")) {
          EXPECT_FALSE(log.ok && log.head != whole_log.head)
              << "log answered ok over an older current anchor " << log.head << " (the repository's is "
              << whole_log.head << ")";
          for (const char* operation : {"log", "verify", "restore", "commit"}) {
            const Answer& answer = row.answers.at(operation);
            if (answer.text.find("is at generation") == std::string::npos &&
                answer.text.find("older copy") == std::string::npos) {
              continue;
            }
            EXPECT_EQ(answer.verdict, "RepositoryDamaged") << operation << ": " << answer.text;
            EXPECT_NE(answer.text.find(row.file), std::string::npos)
                << operation << " does not name the file: " << answer.text;
          }
        }
      }
      // A piece the store cannot read for the damaged file is not found, naming that file.
      const Answer& restore = row.answers.at("restore");
      if (restore.verdict == "AddressNotFound" && !(older && older->miss_unnamed)) {
        EXPECT_NE(restore.text.find("could not read its file .kestrine/" + row.file), std::string::npos)
            << "restore answered \"Address not found\" without naming the file: " << restore.text;
      }
      continue;
    }
    // A file rebuilt by an earlier command of the row and reported there is whole for verify.
    bool rebuilt_before = false;
    for (const char* operation : {"log", "verify"}) {
      const Answer& answer = row.answers.at(operation);
      if (std::string(operation) == "verify") {
        EXPECT_FALSE(answer.ok && !answer.rebuilt_reported && !rebuilt_before && !find_row(no_data_rows(), row))
            << "verify answered ok over a damaged file, reporting no rebuild: " << answer.text;
      }
      rebuilt_before = rebuilt_before || answer.rebuilt_reported;
    }
    for (const char* operation : {"log", "verify", "restore", "commit"}) {
      const std::string expected = expected_verdict(row, operation);
      if (expected.empty()) continue;
      const Answer& answer = row.answers.at(operation);
      if (expected == NAMED_FAILURE) {
        EXPECT_FALSE(answer.ok) << operation << " answered over a link in the lock file's place: " << answer.text;
        EXPECT_NE(answer.text.find(".kestrine/" + row.file + "\" is a symbolic link"), std::string::npos)
            << operation << " does not name the file: " << answer.text;
        continue;
      }
      EXPECT_EQ(answer.verdict, expected) << operation << ": " << answer.text;
      if (expected == "ok+") {
        EXPECT_TRUE(answer.rebuilt_reported) << operation << " rebuilt without a report: " << answer.text;
      }
      if (expected == "RepositoryDamaged") {
        EXPECT_NE(answer.text.find(row.file), std::string::npos) << operation << " does not name the file: " << answer.text;
      }
    }
  }
}

}  // namespace
}  // namespace kestrine::probe
