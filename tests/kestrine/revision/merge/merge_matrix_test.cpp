// The merge against a matrix of change kinds, through `kestrine-probe` as a
// user of the library runs it: one path changed on this side (main) and on
// the other side (a branch) by every pair of kinds, enumerated at run time
// from the list of kinds below (a kind added there is in the matrix at once,
// and a pair whose outcome the table does not write fails). Each row is
// merged plainly, then killed at each step of the merge (every file-layer
// write, and before the side files of each cleanly merged text go) with its
// finishing commit killed at the same step, and with those writes failing; the table writes what every row
// ends in: a clean merge and what the merged revision and the working files
// hold (content, mode, kind), or the conflicts that stop the commit until
// they are decided, and what deciding for this side or the other side gives.
// After every row no side file is left and the working copy is the revision
// (a further commit has nothing to do, and verify passes).
//
// The rows run in parallel (KESTRINE_MERGE_MATRIX_THREADS, default 6). The
// kills before a file-layer write are sampled (the merge and its commit write
// some 150 times: each row kills at every 37th from its own offset, so that
// the matrix as a whole kills at every one); KESTRINE_MERGE_MATRIX_KILLS=all
// kills each row at every one, =0 leaves the killed runs out;
// KESTRINE_MERGE_MATRIX_ROW="<this> / <other>[|...]" runs those rows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::merge {
namespace {

namespace stdfs = std::filesystem;
using probe::testing::ProbeRun;
using probe::testing::run_probe;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

// ---------------------------------------------------------------------------
// What the path is before either side changes it.

enum class Base { File, InFolder, Folder, Absent };

const char* base_name(Base base) {
  switch (base) {
    case Base::File: return "file x";
    case Base::InFolder: return "file d/x beside d/y";
    case Base::Folder: return "folder x";
    case Base::Absent: return "no x";
  }
  return "?";
}

std::string row_path(Base base) { return base == Base::InFolder ? "d/x" : "x"; }

// The texts the kinds write; the table names them.
std::string base_text() {
  std::string text;
  for (int line = 1; line <= 8; ++line) text += "line " + std::to_string(line) + "\n";
  return text;
}
// This side edits the first line, the other side the last: both edits merge.
std::string edited_text(const std::string& text, bool this_side) {
  std::string out = text;
  const std::string from = this_side ? "line 1\n" : "line 8\n";
  const std::string to = this_side ? "line 1, edited here\n" : "line 8, edited there\n";
  const auto at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}
const std::map<std::string, std::string>& named_texts() {
  static const std::map<std::string, std::string> texts = {
      {"base", base_text()},
      {"mine", edited_text(base_text(), true)},
      {"theirs", edited_text(base_text(), false)},
      {"both", edited_text(edited_text(base_text(), true), false)},
      {"folder", "the folder's file\n"},
      {"file", "the file that was a folder\n"},
      {"inside", "inside the folder\n"},
      {"same", "added\non both sides alike\n"},
      {"here", "added here\n"},
      {"there", "added there\n"},
      {"dfile", "d is a file now\n"},
      {"beside", "beside x in d\n"},
  };
  return texts;
}
const std::string& text(const std::string& name) { return named_texts().at(name); }

void set_executable(const stdfs::path& file) {
  stdfs::permissions(file, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     stdfs::perm_options::add);
}

// ---------------------------------------------------------------------------
// The change kinds: what each does to the path on one side, and the bases it
// applies to. A pair of kinds is a row when some base suits both (the first
// in the order File, InFolder, Folder, Absent).

using ChangeStep = std::function<void(const stdfs::path& tree, const std::string& path, bool this_side)>;

struct Kind {
  std::string name;
  std::vector<Base> bases;
  ChangeStep change;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = {
      {"unchanged", {Base::File, Base::InFolder, Base::Folder, Base::Absent}, [](auto&, auto&, bool) {}},
      {"edited", {Base::File, Base::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p, edited_text(read_bytes(tree / p), here));
       }},
      {"deleted", {Base::File, Base::InFolder, Base::Folder},
       [](const stdfs::path& tree, const std::string& p, bool) { stdfs::remove_all(tree / p); }},
      {"mode flipped", {Base::File, Base::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool) { set_executable(tree / p); }},
      {"edited and mode flipped", {Base::File, Base::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p, edited_text(read_bytes(tree / p), here));
         set_executable(tree / p);
       }},
      {"file to folder", {Base::File, Base::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool) {
         stdfs::remove(tree / p);
         write_bytes(tree / p / "in.txt", text("folder"));
       }},
      {"folder to file", {Base::Folder},
       [](const stdfs::path& tree, const std::string& p, bool) {
         stdfs::remove_all(tree / p);
         write_bytes(tree / p, text("file"));
       }},
      {"added (same content)", {Base::Absent},
       [](const stdfs::path& tree, const std::string& p, bool) { write_bytes(tree / p, text("same")); }},
      {"added (different content)", {Base::Absent},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p, text(here ? "here" : "there"));
       }},
      {"moved into a folder", {Base::File, Base::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool) {
         const stdfs::path to = (tree / p).parent_path() / "m" / (tree / p).filename();
         stdfs::create_directories(to.parent_path());
         stdfs::rename(tree / p, to);
       }},
      {"folder deleted", {Base::InFolder},
       [](const stdfs::path& tree, const std::string&, bool) { stdfs::remove_all(tree / "d"); }},
      {"folder replaced by a file", {Base::InFolder},
       [](const stdfs::path& tree, const std::string&, bool) {
         stdfs::remove_all(tree / "d");
         write_bytes(tree / "d", text("dfile"));
       }},
  };
  return list;
}

// ---------------------------------------------------------------------------
// The expected outcome of every row, "<this side> / <other side>": "clean:"
// and the files around the path the merged revision and the working copy
// hold ("path=text", "+x" for the executable bit, "-" for none), or
// "conflict:" and the paths the merge reports in conflict. Both bystanders
// (here.txt edited on this side, there.txt on the other) always merge.
// A file moved inside a folder the other side deleted keeps the folder with
// the moved file (the deletion takes the rest of what the folder held, d/y);
// moved inside a folder the other side made a file, the two meet as a
// conflict at this side's change.
// "open: " before an outcome marks a row whose fault is known and not mended
// yet: it runs, and what it finds is printed as OPEN, not failed, until it is
// mended and the mark goes.

const std::map<std::string, std::string>& expected_outcomes() {
  static const std::map<std::string, std::string> table = {
      {"unchanged / unchanged", "clean: x=base"},
      {"unchanged / edited", "clean: x=theirs"},
      {"unchanged / deleted", "clean: -"},
      {"unchanged / mode flipped", "clean: x=base+x"},
      {"unchanged / edited and mode flipped", "clean: x=theirs+x"},
      {"unchanged / file to folder", "clean: x/in.txt=folder"},
      {"unchanged / folder to file", "clean: x=file"},
      {"unchanged / added (same content)", "clean: x=same"},
      {"unchanged / added (different content)", "clean: x=there"},
      {"unchanged / moved into a folder", "clean: m/x=base"},
      {"unchanged / folder deleted", "clean: -"},
      {"unchanged / folder replaced by a file", "clean: d=dfile"},

      {"edited / unchanged", "clean: x=mine"},
      {"edited / edited", "clean: x=both"},
      {"edited / deleted", "conflict: x"},
      {"edited / mode flipped", "clean: x=mine+x"},
      {"edited / edited and mode flipped", "clean: x=both+x"},
      {"edited / file to folder", "conflict: x"},
      {"edited / moved into a folder", "conflict: x"},
      {"edited / folder deleted", "conflict: d/x"},
      {"edited / folder replaced by a file", "conflict: d/x"},

      {"deleted / unchanged", "clean: -"},
      {"deleted / edited", "conflict: x"},
      {"deleted / deleted", "clean: -"},
      {"deleted / mode flipped", "conflict: x"},
      {"deleted / edited and mode flipped", "conflict: x"},
      {"deleted / file to folder", "conflict: x"},
      {"deleted / folder to file", "conflict: x"},
      {"deleted / moved into a folder", "clean: m/x=base"},
      {"deleted / folder deleted", "clean: -"},
      {"deleted / folder replaced by a file", "clean: d=dfile"},

      {"mode flipped / unchanged", "clean: x=base+x"},
      {"mode flipped / edited", "clean: x=theirs+x"},
      {"mode flipped / deleted", "conflict: x"},
      {"mode flipped / mode flipped", "clean: x=base+x"},
      {"mode flipped / edited and mode flipped", "clean: x=theirs+x"},
      {"mode flipped / file to folder", "conflict: x"},
      {"mode flipped / moved into a folder", "conflict: x"},
      {"mode flipped / folder deleted", "conflict: d/x"},
      {"mode flipped / folder replaced by a file", "conflict: d/x"},

      {"edited and mode flipped / unchanged", "clean: x=mine+x"},
      {"edited and mode flipped / edited", "clean: x=both+x"},
      {"edited and mode flipped / deleted", "conflict: x"},
      {"edited and mode flipped / mode flipped", "clean: x=mine+x"},
      {"edited and mode flipped / edited and mode flipped", "clean: x=both+x"},
      {"edited and mode flipped / file to folder", "conflict: x"},
      {"edited and mode flipped / moved into a folder", "conflict: x"},
      {"edited and mode flipped / folder deleted", "conflict: d/x"},
      {"edited and mode flipped / folder replaced by a file", "conflict: d/x"},

      {"file to folder / unchanged", "clean: x/in.txt=folder"},
      {"file to folder / edited", "conflict: x"},
      {"file to folder / deleted", "conflict: x"},
      {"file to folder / mode flipped", "conflict: x"},
      {"file to folder / edited and mode flipped", "conflict: x"},
      {"file to folder / file to folder", "clean: x/in.txt=folder"},
      {"file to folder / moved into a folder", "conflict: x"},
      {"file to folder / folder deleted", "conflict: d/x"},
      {"file to folder / folder replaced by a file", "conflict: d/x"},

      {"folder to file / unchanged", "clean: x=file"},
      {"folder to file / deleted", "conflict: x"},
      {"folder to file / folder to file", "clean: x=file"},

      {"added (same content) / unchanged", "clean: x=same"},
      {"added (same content) / added (same content)", "clean: x=same"},
      {"added (same content) / added (different content)", "conflict: x"},
      {"added (different content) / unchanged", "clean: x=here"},
      {"added (different content) / added (same content)", "conflict: x"},
      {"added (different content) / added (different content)", "conflict: x"},

      {"moved into a folder / unchanged", "clean: m/x=base"},
      {"moved into a folder / edited", "conflict: x"},
      {"moved into a folder / deleted", "clean: m/x=base"},
      {"moved into a folder / mode flipped", "conflict: x"},
      {"moved into a folder / edited and mode flipped", "conflict: x"},
      {"moved into a folder / file to folder", "conflict: x"},
      {"moved into a folder / moved into a folder", "clean: m/x=base"},
      {"moved into a folder / folder deleted", "clean: d/m/x=base"},
      {"moved into a folder / folder replaced by a file", "conflict: d/m"},

      {"folder deleted / unchanged", "clean: -"},
      {"folder deleted / edited", "conflict: d/x"},
      {"folder deleted / deleted", "clean: -"},
      {"folder deleted / mode flipped", "conflict: d/x"},
      {"folder deleted / edited and mode flipped", "conflict: d/x"},
      {"folder deleted / file to folder", "conflict: d/x"},
      {"folder deleted / moved into a folder", "clean: d/m/x=base"},
      {"folder deleted / folder deleted", "clean: -"},
      {"folder deleted / folder replaced by a file", "conflict: d"},

      {"folder replaced by a file / unchanged", "clean: d=dfile"},
      {"folder replaced by a file / edited", "conflict: d"},
      {"folder replaced by a file / deleted", "clean: d=dfile"},
      {"folder replaced by a file / mode flipped", "conflict: d"},
      {"folder replaced by a file / edited and mode flipped", "conflict: d"},
      {"folder replaced by a file / file to folder", "conflict: d"},
      {"folder replaced by a file / moved into a folder", "conflict: d"},
      {"folder replaced by a file / folder deleted", "conflict: d"},
      {"folder replaced by a file / folder replaced by a file", "clean: d=dfile"},
  };
  return table;
}

// ---------------------------------------------------------------------------
// Trees as the test sees them: every file (folders only through their files)
// with its content and executable bit.

struct FileState {
  std::string content;
  bool executable = false;
  friend bool operator==(const FileState&, const FileState&) = default;
};
using Snapshot = std::map<std::string, FileState>;

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool is_side_file(const std::string& path) {
  return ends_with(path, "~base") || ends_with(path, "~theirs") || ends_with(path, "~mine");
}
// A name the library writes before it renames it over a working file; a kill
// between the two leaves it, and nothing takes it for a file of the tree.
bool is_scratch_file(const std::string& path) { return ends_with(path, ".~kestrinetemp"); }
bool is_bystander(const std::string& path) { return path == "here.txt" || path == "there.txt"; }

Snapshot snapshot(const stdfs::path& tree, bool with_side_files = false) {
  Snapshot out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(tree, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = stdfs::relative(it->path(), tree).generic_string();
    if (relative == ".kestrine") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || is_scratch_file(relative)) continue;
    if (is_side_file(relative) && !with_side_files) continue;
    const auto perms = stdfs::status(it->path()).permissions();
    out[relative] = FileState{read_bytes(it->path()), (perms & stdfs::perms::owner_exec) != stdfs::perms::none};
  }
  return out;
}

std::string describe(const Snapshot& files) {
  std::string out;
  for (const auto& [path, file] : files) {
    std::string name = "?";
    for (const auto& [key, value] : named_texts()) {
      if (value == file.content) name = key;
    }
    if (name == "?") name = "\"" + file.content.substr(0, 40) + "\"";
    out += (out.empty() ? "" : ", ") + path + "=" + name + (file.executable ? "+x" : "");
  }
  return out.empty() ? "-" : out;
}

// The files around the path of a "clean:" outcome.
Snapshot parse_files(const std::string& listed) {
  Snapshot out;
  std::istringstream in(listed);
  std::string item;
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item.empty() || item == "-") continue;
    const auto equals = item.find('=');
    std::string name = item.substr(equals + 1);
    const bool executable = ends_with(name, "+x");
    if (executable) name.resize(name.size() - 2);
    out[item.substr(0, equals)] = FileState{text(name), executable};
  }
  return out;
}

Snapshot row_files(const Snapshot& files) {
  Snapshot out;
  for (const auto& [path, file] : files) {
    if (!is_bystander(path)) out[path] = file;
  }
  return out;
}

std::set<std::string> side_files(const stdfs::path& tree) {
  std::set<std::string> out;
  for (const auto& [path, file] : snapshot(tree, true)) {
    if (is_side_file(path)) out.insert(path);
  }
  return out;
}

// Makes the files around the path what `wanted` holds (the bystanders stay).
void write_row_files(const stdfs::path& tree, const Snapshot& wanted) {
  for (const auto& [path, file] : row_files(snapshot(tree))) {
    if (!wanted.count(path)) stdfs::remove(tree / path);
  }
  for (const auto& [path, file] : wanted) {
    if (is_bystander(path)) continue;
    // What stands in the way: a file where a folder goes, a folder where a file goes.
    for (stdfs::path at = stdfs::path(path).parent_path(); !at.empty(); at = at.parent_path()) {
      if (stdfs::is_regular_file(tree / at)) stdfs::remove(tree / at);
    }
    if (stdfs::is_directory(tree / path)) stdfs::remove_all(tree / path);
    write_bytes(tree / path, file.content);
    stdfs::permissions(tree / path, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                                        stdfs::perms::others_read);
    if (file.executable) set_executable(tree / path);
  }
}

// ---------------------------------------------------------------------------
// One row.

struct Row {
  const Kind* here;
  const Kind* there;
  Base base;
  std::string expected;  // empty: the table writes none
  std::size_t index = 0;  // in the order the rows are enumerated
  std::string name() const { return here->name + " / " + there->name; }
  bool open() const { return expected.rfind("open: ", 0) == 0; }
};

struct RowReport {
  std::string cell;  // what the matrix prints
  std::vector<std::string> failures;
  std::size_t runs = 0;
};

constexpr const char* SIDE_BRANCH = "side";

// Which kill steps each row runs: none, a sample, or every one.
enum class Kills { None, Sampled, Every };
inline constexpr int KILL_STRIDE = 37;

class RowRun {
 public:
  RowRun(const Row& row, Kills kills) : row_(row), kills_(kills) {}

  RowReport run() {
    try {
      set_up();
      if (report_.failures.empty()) {
        const bool clean = expected_clean();
        variant("plain", std::nullopt);
        std::size_t steps = 0;
        if (kills_ != Kills::None) {
          // Before the side files of each cleanly merged text go: every one.
          for (int n = 1; n < 1000; ++n) {
            const std::string at = "merge:" + std::to_string(n);
            if (!variant(at, at)) break;
            ++steps;
          }
          // Before a file-layer write: every one, or (sampled) every
          // KILL_STRIDE-th from an offset that differs from row to row, so
          // that the rows together kill at every step of the first hundreds.
          const int first = kills_ == Kills::Every ? 1 : 1 + static_cast<int>(row_.index % KILL_STRIDE);
          const int stride = kills_ == Kills::Every ? 1 : KILL_STRIDE;
          int last_write = 0;
          for (int n = first; n < 100000; n += stride) {
            const std::string at = "write:" + std::to_string(n);
            if (!variant(at, at)) break;
            last_write = n;
            ++steps;
          }
          // The same steps failing instead (an I/O error, the run going on):
          // the merge either fails leaving the working copy and the
          // repository as before it, or leaves a merge the commit finishes.
          for (int n = first; n <= last_write; n += stride) {
            variant("failed write:" + std::to_string(n), "write:" + std::to_string(n), true);
            ++steps;
          }
        }
        report_.cell = std::string(clean ? "clean" : "conflict") + (kills_ != Kills::None ? " k" + std::to_string(steps) : "");
      }
    } catch (const std::exception& error) {
      fail(std::string("stopped: ") + error.what());
    }
    if (!report_.failures.empty()) report_.cell += row_.open() ? " OPEN" : " FAIL";
    return report_;
  }

 private:
  void fail(std::string text) { report_.failures.push_back(row_.name() + " (" + variant_ + "): " + text); }

  ProbeRun probe(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    ++report_.runs;
    return run_probe(args, temp_.path(), std::nullopt, environment);
  }
  nlohmann::json must(const std::vector<std::string>& args) {
    const ProbeRun r = probe(args);
    if (!r.ok()) throw std::runtime_error(args[0] + " " + (args.size() > 2 ? args[2] : "") + ": " + r.story());
    return r.line;
  }

  std::string outcome() const { return row_.open() ? row_.expected.substr(6) : row_.expected; }
  bool expected_clean() const { return outcome().rfind("clean:", 0) == 0; }
  std::string expected_list() const { return outcome().substr(outcome().find(':') + 1); }

  // The base revision, this side's on main and the other side's on the branch, in a template folder.
  void set_up() {
    const stdfs::path work = temp_.path() / "template";
    const std::string path = row_path(row_.base);
    write_bytes(work / "here.txt", "here\n");
    write_bytes(work / "there.txt", "there\n");
    switch (row_.base) {
      case Base::File: write_bytes(work / "x", text("base")); break;
      case Base::InFolder:
        write_bytes(work / "d/x", text("base"));
        write_bytes(work / "d/y", text("beside"));  // no side changes it: it goes with its folder only
        break;
      case Base::Folder: write_bytes(work / "x/in.txt", text("inside")); break;
      case Base::Absent: break;
    }
    must({"init", work.string()});
    const std::string base = must({"commit", work.string(), "-m", "base"})["revision"];
    must({"branch", work.string(), SIDE_BRANCH, "--from", base});
    must({"switch", work.string(), SIDE_BRANCH});
    row_.there->change(work, path, false);
    write_bytes(work / "there.txt", "there, edited there\n");
    side_head_ = must({"commit", work.string(), "-m", "the other side"})["revision"];
    theirs_ = snapshot(work);
    must({"switch", work.string(), "main"});
    // The switch back must leave this side's base as it was.
    row_.here->change(work, path, true);
    write_bytes(work / "here.txt", "here, edited here\n");
    main_head_ = must({"commit", work.string(), "-m", "this side"})["revision"];
    mine_ = snapshot(work);
    merged_bystanders_ = {{"here.txt", FileState{"here, edited here\n", false}},
                          {"there.txt", FileState{"there, edited there\n", false}}};
    if (row_.expected.empty()) fail("the table writes no outcome for this row");
  }

  Snapshot with_bystanders(Snapshot files) const {
    for (const auto& [path, file] : merged_bystanders_) files[path] = file;
    return files;
  }

  // A copy of the template to run one variant in.
  stdfs::path fresh_copy(const std::string& name) {
    const stdfs::path work = temp_.path() / name;
    stdfs::remove_all(work);
    stdfs::copy(temp_.path() / "template", work, stdfs::copy_options::recursive);
    return work;
  }

  // The merge, plain (`kill` none) or killed at a step; false when the kill
  // step is past the merge's last (it ran to its end).
  bool variant(const std::string& name, const std::optional<std::string>& kill, bool fault = false) {
    variant_ = name;
    const stdfs::path work = fresh_copy("w");
    std::vector<std::string> environment;
    if (kill) environment.push_back(std::string(fault ? "KESTRINE_PROBE_FAIL_AT=" : "KESTRINE_PROBE_KILL_AT=") + *kill);
    const ProbeRun merged = probe({"merge", work.string(), SIDE_BRANCH}, environment);
    if (kill && !fault && !merged.killed) return false;
    if (fault && merged.killed) {
      fail("a run with a failing write was killed: " + merged.story());
      return true;
    }
    // A failed write the merge got past gives the plain answer.
    const bool plain_answer = merged.line.is_object() && (expected_clean() ? merged.ok()
                                                                           : !merged.ok() && merged.line.value("code", "") == "Conflict");
    const bool interrupted = merged.killed || (fault && !plain_answer);
    std::set<std::string> conflicts;
    bool committed = false;
    if (interrupted) {
      const nlohmann::json log = must({"log", work.string(), "--limit", "1"});
      // A merge that failed by itself (not one left with conflicts, nor one
      // whose commit failed after it) is taken back: no merge stays recorded.
      const bool merge_failed = fault && !merged.killed && merged.line.is_object() && !merged.ok() &&
                                merged.line.value("code", "") != "Conflict" &&
                                merged.line.value("error", "").rfind("merging ", 0) == 0;
      if (merge_failed && !log["staged"].is_null()) {
        fail("a merge that failed stays recorded, not taken back: " + merged.story());
        return true;
      }
      if (log["head"] != main_head_) {
        // Killed once its commit had made the revision (the open rolls a commit forward).
        if (!expected_clean()) {
          fail("a killed merge with conflicts made a revision");
          return true;
        }
        committed = true;
      } else if (log["staged"].is_null()) {
        // Nothing recorded (or a failed merge taken back): nothing written either.
        if (snapshot(work) != mine_) fail("a merge stopped with no merge recorded wrote " + describe(snapshot(work)));
        if (!side_files(work).empty()) fail("a merge stopped with no merge recorded left side files");
        const ProbeRun again = probe({"merge", work.string(), SIDE_BRANCH});
        if (!merge_answer(again, conflicts)) return true;
        committed = again.ok();
      } else {
        // The finishing commit, killed at the same step, then run again
        // (unless the killed one had made the revision).
        std::optional<ProbeRun> finishing;
        if (kill && !fault) {
          const ProbeRun first = probe({"commit", work.string(), "-m", "finish"}, {"KESTRINE_PROBE_KILL_AT=" + *kill});
          if (!first.killed) finishing = first;
          else if (must({"log", work.string(), "--limit", "1"})["head"] != main_head_) finishing = first;
        }
        if (!finishing) finishing = probe({"commit", work.string(), "-m", "finish"});
        if (finishing->killed) {
          if (!expected_clean()) fail("a killed commit with the conflict open made a revision");
          committed = true;
        } else if (expected_clean() && fault && finishing->line.is_object() &&
                   finishing->line.value("code", "") == "Conflict") {
          // A text merge whose write failed is left to the user as a
          // conflict (the merge answered so): it must stop the commit and be
          // decidable like any other.
          const std::string error = finishing->line.value("error", "");
          const auto from = error.find("when ");
          const auto to = error.find(" is still");
          if (from == std::string::npos || to == std::string::npos) {
            fail("the finishing commit's conflict names no path: " + error);
            return true;
          }
          check_conflicted(work, {error.substr(from + 5, to - from - 5)});
          return true;
        } else if (expected_clean()) {
          if (!finishing->ok()) {
            fail("the commit that finishes a killed clean merge failed: " + finishing->story());
            return true;
          }
          committed = true;
        } else {
          if (finishing->ok()) {
            fail("the commit finishing a killed merge went through with its conflict open: " + finishing->out);
            return true;
          }
          conflicts = expected_conflicts();
        }
      }
    } else {
      if (!merge_answer(merged, conflicts)) return true;
      committed = merged.ok();
    }
    if (expected_clean()) {
      if (!committed) {
        fail("no revision after a clean merge");
        return true;
      }
      check_merged(work, with_bystanders(parse_files(expected_list())), "the merge");
    } else {
      check_conflicted(work, conflicts);
    }
    return true;
  }

  std::set<std::string> expected_conflicts() const {
    std::set<std::string> out;
    std::istringstream in(expected_list());
    std::string item;
    while (in >> item) out.insert(item);
    return out;
  }

  // The merge's own answer: a revision for a clean row, else the conflicts it names.
  bool merge_answer(const ProbeRun& merged, std::set<std::string>& conflicts) {
    if (expected_clean()) {
      if (!merged.ok()) {
        fail("a clean merge failed: " + merged.story());
        return false;
      }
      if (merged.line.value("other_parent", "") != side_head_) fail("the merge revision lacks the other parent");
      return true;
    }
    if (merged.ok()) {
      fail("merged without conflicts, the table says " + row_.expected + "; holds " + describe(row_files(snapshot(merged_tree()))));
      return false;
    }
    if (merged.line.value("code", "") != "Conflict") {
      fail("the merge failed: " + merged.story());
      return false;
    }
    for (const auto& path : merged.line.value("conflicts", nlohmann::json::array())) conflicts.insert(path.get<std::string>());
    if (conflicts != expected_conflicts()) {
      std::string named;
      for (const std::string& c : conflicts) named += c + " ";
      fail("the merge names conflicts " + named + "where the table says " + expected_list());
    }
    return true;
  }
  stdfs::path merged_tree() const { return temp_.path() / "w"; }

  // The revision holds `wanted`, and so does the working copy, with no side file.
  void check_merged(const stdfs::path& work, const Snapshot& wanted, const std::string& what) {
    const nlohmann::json log = must({"log", work.string(), "--limit", "1"});
    const nlohmann::json& top = log["revisions"][0];
    if (top.value("parent", "") != main_head_ || top.value("other_parent", "") != side_head_) {
      fail(what + ": the revision's parents are not both sides: " + top.dump());
    }
    const Snapshot held = snapshot(work);
    if (held != wanted) fail(what + ": the working copy holds " + describe(held) + ", not " + describe(wanted));
    const std::set<std::string> sides = side_files(work);
    if (!sides.empty()) fail(what + ": side files stay: " + *sides.begin());
    // The revision: each file with the size and mode the working copy has, nothing else.
    const nlohmann::json listed = must({"files", work.string()});
    Snapshot in_revision;
    for (const auto& f : listed["files"]) {
      if (f.contains("folder")) continue;
      const std::string path = f["path"];
      in_revision[path] = FileState{std::to_string(f["size"].get<std::uint64_t>()), f["mode"].get<int>() == 1};
    }
    Snapshot wanted_sizes;
    for (const auto& [path, file] : wanted) wanted_sizes[path] = FileState{std::to_string(file.content.size()), file.executable};
    if (in_revision != wanted_sizes) {
      std::string got;
      for (const auto& [path, file] : in_revision) got += path + (file.executable ? "(+x) " : " ");
      fail(what + ": the revision holds " + got);
    }
    // Staging the whole tree again finds nothing to commit: the working copy is the revision.
    const ProbeRun again = probe({"commit", work.string(), "-m", "nothing"});
    if (again.line.value("code", "") != "NothingStaged") fail(what + ": a further commit: " + again.story());
    const ProbeRun verified = probe({"verify", work.string()});
    if (!verified.ok()) fail(what + ": verify: " + verified.story());
  }

  // Every conflict stops the commit until it is decided; each decision then commits.
  void check_conflicted(const stdfs::path& work, const std::set<std::string>& conflicts) {
    if (conflicts.empty()) return;
    const ProbeRun refused = probe({"commit", work.string(), "-m", "undecided"});
    if (refused.ok() || refused.line.value("code", "") != "Conflict") {
      fail("the commit went on with the conflict undecided: " + refused.story());
      return;
    }
    if (row_.base == Base::InFolder && stdfs::exists(work / "d")) {
      // Deleting the folder decides nothing.
      const stdfs::path gone = temp_.path() / "folder-gone";
      stdfs::remove_all(gone);
      stdfs::copy(work, gone, stdfs::copy_options::recursive);
      stdfs::remove_all(gone / "d");
      const ProbeRun still = probe({"commit", gone.string(), "-m", "folder gone"});
      if (still.ok() || still.line.value("code", "") != "Conflict") {
        fail("the commit went on once the conflict's folder was deleted: " + still.story());
      }
    }
    const bool plain = variant_ == "plain";  // the others decide for the other side only
    for (const bool take_mine : {true, false}) {
      if (!plain && take_mine) continue;  // a killed row decides for the other side only
      const stdfs::path decided = temp_.path() / (take_mine ? "decided-mine" : "decided-theirs");
      stdfs::remove_all(decided);
      stdfs::copy(work, decided, stdfs::copy_options::recursive);
      const Snapshot chosen = row_files(take_mine ? mine_ : theirs_);
      write_row_files(decided, chosen);
      for (const std::string& path : conflicts) must({"stage", decided.string(), path, "--resolved"});
      const ProbeRun finished = probe({"commit", decided.string(), "-m", "decided"});
      const std::string what = std::string("decided for ") + (take_mine ? "this side" : "the other side");
      if (!finished.ok()) {
        fail(what + ", the commit failed: " + finished.story());
        continue;
      }
      check_merged(decided, with_bystanders(chosen), what);
    }
  }

  Row row_;
  Kills kills_;
  TempFolder temp_;
  std::string variant_ = "set-up";
  std::string main_head_, side_head_;
  Snapshot mine_, theirs_, merged_bystanders_;
  RowReport report_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(MergeMatrix, EveryPairOfChangeKindsMergesAsTheTableSays) {
  // The rows: every pair of kinds with a base that suits both.
  std::vector<Row> rows;
  const char* only = std::getenv("KESTRINE_MERGE_MATRIX_ROW");
  for (const Kind& here : kinds()) {
    for (const Kind& there : kinds()) {
      std::optional<Base> base;
      for (Base candidate : {Base::File, Base::InFolder, Base::Folder, Base::Absent}) {
        const bool suits = std::count(here.bases.begin(), here.bases.end(), candidate) &&
                           std::count(there.bases.begin(), there.bases.end(), candidate);
        if (suits && !base) base = candidate;
      }
      if (!base) continue;
      Row row{&here, &there, *base, "", rows.size()};
      const auto found = expected_outcomes().find(row.name());
      if (found != expected_outcomes().end()) row.expected = found->second;
      if (only && ("|" + std::string(only) + "|").find("|" + row.name() + "|") == std::string::npos) continue;
      rows.push_back(row);
    }
  }
  for (const auto& [name, outcome] : expected_outcomes()) {
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.name() == name; });
    if (!listed && !only) ADD_FAILURE() << "the table writes " << name << ", which is no row of the kinds";
  }
  ASSERT_FALSE(rows.empty());

  const char* kill_setting = std::getenv("KESTRINE_MERGE_MATRIX_KILLS");
  const std::string kills_text = kill_setting ? kill_setting : "sampled";
  const Kills kills = kills_text == "0" ? Kills::None : kills_text == "all" ? Kills::Every : Kills::Sampled;
  const std::size_t threads = std::max<std::uint64_t>(1, env_number("KESTRINE_MERGE_MATRIX_THREADS", 6));
  std::vector<RowReport> reports(rows.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < std::min(threads, rows.size()); ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < rows.size(); i = next++) reports[i] = RowRun(rows[i], kills).run();
    });
  }
  for (std::thread& thread : pool) thread.join();

  // The matrix: this side down, the other side across.
  std::printf("merge matrix (this side down, other side across; k<n>: killed and failed runs; FAIL: a check failed; "
              "OPEN: a known fault)\n");
  std::size_t runs = 0;
  for (std::size_t k = 0; k < kinds().size(); ++k) std::printf("  [%zu] %s\n", k, kinds()[k].name.c_str());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].base != Base::File) std::printf("  %s: over %s\n", rows[i].name().c_str(), base_name(rows[i].base));
  }
  std::printf("%-4s", "");
  for (std::size_t k = 0; k < kinds().size(); ++k) std::printf(" %-17zu", k);
  std::printf("\n");
  for (std::size_t h = 0; h < kinds().size(); ++h) {
    std::printf("%-4zu", h);
    for (std::size_t o = 0; o < kinds().size(); ++o) {
      std::string cell = "n/a";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].here == &kinds()[h] && rows[i].there == &kinds()[o]) cell = reports[i].cell;
      }
      std::printf(" %-17s", cell.c_str());
    }
    std::printf("\n");
  }
  std::size_t failed_rows = 0;
  std::size_t open_rows = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    runs += reports[i].runs;
    if (rows[i].open()) {
      ++open_rows;
      // A known fault: told, not failed; a row that passes has its mark to lose.
      if (reports[i].failures.empty()) std::printf("OPEN row passes now, drop its mark: %s\n", rows[i].name().c_str());
      for (const std::string& failure : reports[i].failures) std::printf("OPEN %s\n", failure.c_str());
      continue;
    }
    if (!reports[i].failures.empty()) ++failed_rows;
    for (const std::string& failure : reports[i].failures) ADD_FAILURE() << failure;
  }
  std::printf("merge matrix: %zu rows, %zu failed, %zu open (known faults), %zu probe runs\n", rows.size(), failed_rows,
              open_rows, runs);
}

}  // namespace
}  // namespace kestrine::revision::merge
