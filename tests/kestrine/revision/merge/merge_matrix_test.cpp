// The merge against a matrix of change kinds, through `kestrine-probe` as a
// user of the library runs it: every ordered pair of change kinds, one made
// on this side (main) and one on the other side (a branch), over each base
// the two kinds both apply to, enumerated at run time from the lists below
// (a kind or a base added there is in the matrix at once).
//
// What each row must end in comes from a small model, not from a table: a
// tree-level three-way merge of the three revisions as the probe committed
// them (each path, one name whatever its letter case: the side that changed
// it; both alike; a byte-exact line merge of edits apart of text in full;
// otherwise a conflict; a folder stays while something stays inside it, and
// a change inside what the other side made a file is a conflict). A clean
// row must give that tree in the merged revision and in the working copy; a
// row in conflict must stop the commit until each conflict is decided (the
// paths it names meeting the model's: the same path where no folder above it
// changed kind, else one inside the other), and each decision then commits.
// After every row no side file is left, and the working copy is the
// revision (a further commit has nothing to do, and verify passes).
//
// Each row is merged plainly, then killed at a sample of its steps (every
// file-layer write, rename and sync, and before the side files of each
// cleanly merged text go), its finishing commit killed at the same step, and
// with those steps failing: the merge then leaves the working copy and the
// repository as before it, or a merge the commit finishes.
//
// Each row is also merged with something of the user's at a path the merge
// writes, one at a time (the written paths taken from the model's outcome:
// an untracked file, folder with a file, link to nothing or to a folder
// outside where this side holds nothing; an untracked file in a folder it
// holds; a mode change, an edit or a link where it holds a file): the model
// says whether it is in the way (see `in_the_way`); one in the way refuses
// the merge naming it, with every byte and anchor as before; one that is not
// stays beside what the merge writes.
//
// KESTRINE_MERGE_MATRIX_BASE=<base name> runs the rows over one base (the
// ctest entries split the matrix so); KESTRINE_MERGE_MATRIX_THREADS (default
// 6) runs rows in parallel; KESTRINE_MERGE_MATRIX_KILLS=all kills each row at
// every step, =0 leaves the killed runs out (default: a sample, each row at
// one step of each kind, at an offset of its own, so that the rows of a base
// together kill at most steps); KESTRINE_MERGE_MATRIX_OBSTACLES=all runs
// every obstacle at every written path (default: rows with more than
// OBSTACLE_SAMPLE_FROM run a sample holding each kind and each path);
// KESTRINE_MERGE_MATRIX_PART=merges or =obstacles runs only the merges
// (plain and killed) or only the obstacles (default both: the ctest entries
// run them as entries of their own); KESTRINE_MERGE_MATRIX_ROW="<row
// name>[|...]" runs those rows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <regex>
#include <string>
#include <tuple>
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
// Trees as the model and the checks see them: every file (content, executable
// bit) and every folder, by its path as spelled.

struct Entry {
  bool folder = false;
  std::string content;
  bool executable = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool is_side_file(const std::string& path) {
  return ends_with(path, "~base") || ends_with(path, "~theirs") || ends_with(path, "~mine");
}
// A name the library writes before it renames it over a working file; a kill
// between the two leaves it, and nothing takes it for a file of the tree.
bool is_scratch_file(const std::string& path) { return ends_with(path, ".~kestrinetemp"); }
bool is_bystander(const std::string& path) { return path == "here.txt" || path == "there.txt"; }
// A name no revision holds (the commit leaves it out, saying so).
bool is_unkept_name(const std::string& path) {
  return std::any_of(path.begin(), path.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

// The working tree: files and folders; links and names no revision keeps are
// the user's own and stay out, as the scratch files do.
Tree snapshot(const stdfs::path& tree, bool with_side_files = false) {
  Tree out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(tree, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = stdfs::relative(it->path(), tree).generic_string();
    if (relative == ".kestrine" || it->is_symlink() || is_unkept_name(relative)) {
      it.disable_recursion_pending();
      continue;
    }
    if (is_scratch_file(relative) || (is_side_file(relative) && !with_side_files)) continue;
    if (it->is_directory()) {
      out[relative] = Entry{true, "", false};
    } else if (it->is_regular_file()) {
      const auto perms = stdfs::status(it->path()).permissions();
      out[relative] = Entry{false, read_bytes(it->path()), (perms & stdfs::perms::owner_exec) != stdfs::perms::none};
    }
  }
  return out;
}

Tree without_bystanders(const Tree& tree) {
  Tree out;
  for (const auto& [path, entry] : tree) {
    if (!is_bystander(path)) out[path] = entry;
  }
  return out;
}

std::string describe(const Tree& tree) {
  std::string out;
  for (const auto& [path, entry] : tree) {
    std::string shown;
    for (char c : path) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    out += (out.empty() ? "" : ", ") + shown +
           (entry.folder ? "/" : "(" + std::to_string(entry.content.size()) + (entry.executable ? " bytes +x)" : " bytes)"));
  }
  return out.empty() ? "-" : out;
}

// ---------------------------------------------------------------------------
// The model: a three-way merge of trees.

// One name whatever its letter case (the names here are ASCII but for é,
// which has no other case).
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string leaf_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
bool inside_or_equal(const std::string& outer, const std::string& inner) {
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            inner[outer.size()] == '/');
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}
// Text to its last byte: what may be merged line by line.
bool text_in_full(std::string_view content) {
  return content.find('\0') == std::string_view::npos && !content.starts_with("\x89PNG") && valid_utf8(content);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, next - at));
    at = next;
  }
  return out;
}

// The line merge of edits apart: lines replaced in place by either side, no
// two changed lines of different sides the same or next to each other.
std::optional<std::string> line_merge(const std::string& base, const std::string& mine, const std::string& theirs) {
  if (!text_in_full(base) || !text_in_full(mine) || !text_in_full(theirs)) return std::nullopt;
  const auto b = lines_of(base), m = lines_of(mine), t = lines_of(theirs);
  if (b.size() != m.size() || b.size() != t.size()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const bool here = m[i] != b[i], there = t[i] != b[i];
    auto changed_there = [&](std::size_t j) { return j < b.size() && t[j] != b[j]; };
    if (here && (there || changed_there(i + 1) || (i > 0 && changed_there(i - 1)))) return std::nullopt;
    out += here ? m[i] : t[i];
  }
  return out;
}

struct Named {
  std::string path;  // as spelled
  Entry entry;
};

struct Outcome {
  bool clean = true;
  Tree tree;                        // a clean merge's tree
  std::set<std::string> conflicts;  // the folded paths in conflict
  std::set<std::string> exact;      // those no folder above changed kind at: named as they are
  // Every folded path the merge settles (in conflict or not): its whole
  // path as the merge spells it, and what it leaves there.
  std::map<std::string, Named> resolved;
  // The name of each folded path's last component: the merge's where it
  // settles it, else this side's, the other side's, the base's.
  std::map<std::string, std::string> leaf_spelling;
};
using FoldedTree = std::map<std::string, Named>;
FoldedTree fold(const Tree& tree) {
  FoldedTree out;
  for (const auto& [path, entry] : without_bystanders(tree)) out[folded(path)] = Named{path, entry};
  return out;
}

Outcome model_merge(const Tree& base_tree, const Tree& mine_tree, const Tree& theirs_tree) {
  const FoldedTree b = fold(base_tree), m = fold(mine_tree), t = fold(theirs_tree);
  std::set<std::string> keys;
  for (const FoldedTree* side : {&b, &m, &t}) {
    for (const auto& [key, named] : *side) keys.insert(key);
  }
  auto at = [](const FoldedTree& side, const std::string& key) -> const Named* {
    auto found = side.find(key);
    return found == side.end() ? nullptr : &found->second;
  };
  // Alike: the same entry under the same spelling (a re-cased name is a change of it).
  auto alike = [](const Named* x, const Named* y) {
    return (!x && !y) || (x && y && x->entry == y->entry && leaf_of(x->path) == leaf_of(y->path));
  };
  Outcome out;
  std::map<std::string, Named> merged;  // folded path -> leaf name and entry
  std::set<std::string> structural;     // conflicts of kinds, not of one file's content
  for (const std::string& key : keys) {
    const Named *nb = at(b, key), *nm = at(m, key), *nt = at(t, key);
    const Named* taken = nullptr;
    std::optional<Named> both;
    bool conflict = false;
    if (alike(nm, nt) || alike(nt, nb)) {
      taken = nm;
    } else if (alike(nm, nb)) {
      taken = nt;
    } else if (nm && nt && nm->entry.folder == nt->entry.folder && (!nb || nb->entry.folder == nm->entry.folder)) {
      // Both changed it and both hold the same kind: the entry and the spelling each by the side that changed it.
      std::optional<Entry> entry;
      if (nm->entry == nt->entry || (nb && nt->entry == nb->entry)) {
        entry = nm->entry;
      } else if (nb && nm->entry == nb->entry) {
        entry = nt->entry;
      } else if (!nm->entry.folder) {
        const std::string bc = nb ? nb->entry.content : std::string();
        const std::string &mc = nm->entry.content, &tc = nt->entry.content;
        std::optional<std::string> content;
        if (mc == tc || tc == bc) content = mc;
        else if (mc == bc) content = tc;
        else content = line_merge(bc, mc, tc);
        const bool be = nb && nb->entry.executable;
        const bool exec = nm->entry.executable == be ? nt->entry.executable : nm->entry.executable;
        if (content) entry = Entry{false, *content, exec};
      }
      const std::string mn = leaf_of(nm->path), tn = leaf_of(nt->path);
      std::optional<std::string> name;
      if (mn == tn || (nb && tn == leaf_of(nb->path))) name = mn;
      else if (nb && mn == leaf_of(nb->path)) name = tn;
      else if (nm->entry.folder) name = mn;  // a folder both sides spell otherwise keeps this side's
      if (entry && name) both = Named{*name, *entry};
      else conflict = true;
    } else {
      conflict = true;
      // A kind changed (or a side deleted what the other changed): no content conflict of one file.
      const bool kinds = (nm && nm->entry.folder) || (nt && nt->entry.folder) || (nb && nb->entry.folder);
      if (kinds) structural.insert(key);
    }
    if (conflict) {
      out.conflicts.insert(key);
    } else if (both) {
      merged[key] = *both;
    } else if (taken) {
      merged[key] = Named{leaf_of(taken->path), taken->entry};
    }
  }
  // A folder stays while something stays inside it; inside a file there is no place.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    for (std::string parent = parent_of(it->first); !parent.empty(); parent = parent_of(parent)) {
      auto found = merged.find(parent);
      if (found != merged.end()) {
        if (!found->second.entry.folder) {
          out.conflicts.insert(it->first);
          out.conflicts.insert(parent);
          structural.insert(it->first);
          structural.insert(parent);
        }
        break;
      }
      if (out.conflicts.count(parent)) break;
      const Named* kept = at(m, parent) ? at(m, parent) : at(t, parent) ? at(t, parent) : at(b, parent);
      if (!kept) break;
      merged[parent] = Named{leaf_of(kept->path), Entry{true, "", false}};
    }
  }
  for (const std::string& key : out.conflicts) {
    bool exact = structural.count(key) == 0;
    for (std::string parent = parent_of(key); !parent.empty(); parent = parent_of(parent)) {
      for (const FoldedTree* side : {&b, &m, &t}) {
        const Named* there = at(*side, parent);
        exact = exact && (!there || there->entry.folder);
      }
      auto found = merged.find(parent);
      exact = exact && found != merged.end() && found->second.entry.folder;
    }
    if (exact) out.exact.insert(key);
  }
  for (const std::string& key : keys) {
    if (auto found = merged.find(key); found != merged.end()) {
      out.leaf_spelling[key] = found->second.path;
      continue;
    }
    for (const FoldedTree* side : {&m, &t, &b}) {
      if (const Named* named = at(*side, key)) {
        out.leaf_spelling[key] = leaf_of(named->path);
        break;
      }
    }
  }
  for (const auto& [key, named] : merged) {
    std::string path = named.path;
    for (std::string parent = parent_of(key); !parent.empty(); parent = parent_of(parent)) {
      auto spelled = out.leaf_spelling.find(parent);
      path = (spelled == out.leaf_spelling.end() ? leaf_of(parent) : spelled->second) + "/" + path;
    }
    out.resolved[key] = Named{path, named.entry};
  }
  out.clean = out.conflicts.empty();
  if (!out.clean) return out;
  for (const auto& [key, named] : merged) {
    std::string path = named.path;
    for (std::string parent = parent_of(key); !parent.empty(); parent = parent_of(parent)) {
      path = merged.at(parent).path + "/" + path;
    }
    out.tree[path] = named.entry;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Something of the user's at a path the merge writes: the model's one rule
// more. The merge is refused, naming the path, before anything is written,
// whenever what it writes there would replace the obstacle, remove it or
// merge over it; after a refusal the tree, the anchors and every byte the
// user holds outside a revision are as before, and no merge is recorded.
// The library keeps no link a working copy holds (a commit leaves links out),
// so a link is only ever an obstacle: a link to nothing, a link to a folder
// outside the tree, and a tracked file made a link; a link retargeted is a
// link to one of those targets. Names the working copy cannot hold in a
// revision (a backslash, a control byte) are never written by a merge, so
// no obstacle meets them.
// A revision holds one spelling per name, whatever its letter case: an
// untracked item whose name differs from a new name the merge writes only in
// letter case is the user's as much as one at the very path (the merge would
// leave two spellings of one name on disk, the user's never to be
// committed), and so is a tracked file the user renamed in letter case only
// and has not committed, where the merge writes the file under the name as
// this side spells it. A folder this side holds above a written path, which the user
// made a file or a link of their own, stands in the way of every write below
// it (the write would go through the link, or could not be made at all).

enum class ObstacleKind {
  UntrackedFile,
  UntrackedFolder,
  LinkToNothing,
  LinkToOutside,
  ModeChanged,
  Edited,
  FileToLink,
  OtherCaseFile,
  OtherCaseFolder,
  FolderMadeAFile,
  FolderMadeALink,
  RenamedInCase
};
constexpr ObstacleKind ALL_OBSTACLE_KINDS[] = {
    ObstacleKind::UntrackedFile,   ObstacleKind::UntrackedFolder, ObstacleKind::LinkToNothing,
    ObstacleKind::LinkToOutside,   ObstacleKind::ModeChanged,     ObstacleKind::Edited,
    ObstacleKind::FileToLink,      ObstacleKind::OtherCaseFile,   ObstacleKind::OtherCaseFolder,
    ObstacleKind::FolderMadeAFile, ObstacleKind::FolderMadeALink, ObstacleKind::RenamedInCase};
const char* obstacle_name(ObstacleKind kind) {
  switch (kind) {
    case ObstacleKind::UntrackedFile: return "an untracked file";
    case ObstacleKind::UntrackedFolder: return "an untracked folder with a file";
    case ObstacleKind::LinkToNothing: return "a link to nothing";
    case ObstacleKind::LinkToOutside: return "a link to a folder outside";
    case ObstacleKind::ModeChanged: return "an uncommitted mode change";
    case ObstacleKind::Edited: return "an uncommitted edit";
    case ObstacleKind::FileToLink: return "a tracked file made a link";
    case ObstacleKind::OtherCaseFile: return "an untracked file spelled in other case";
    case ObstacleKind::OtherCaseFolder: return "an untracked folder spelled in other case";
    case ObstacleKind::FolderMadeAFile: return "a file in place of the folder above";
    case ObstacleKind::FolderMadeALink: return "a link in place of the folder above";
    case ObstacleKind::RenamedInCase: return "a tracked file renamed in letter case only";
  }
  return "?";
}
// The file an untracked folder obstacle holds, by a name no revision here has.
constexpr const char* UNTRACKED_ENTRY = "mine.untracked";

// One path the merge writes: what this side's revision holds there and what
// the merge leaves there.
struct WrittenPath {
  std::string key;              // folded
  std::string path;             // as this side spells the names it holds, else as the merge does
  std::optional<Entry> mine;    // this side's entry there
  std::optional<Named> merged;  // the merge's (none: nothing there, or a conflict)
  bool conflict = false;
  bool above_a_file = false;    // a folder above it is a file on this side: no place for an obstacle
  std::string folder_above;     // the innermost folder above it this side holds (as spelled), if any
};

// The name spelled in other letter case: the first ASCII letter of its last
// component flipped; none where that component holds no ASCII letter.
std::optional<std::string> other_case(const std::string& path) {
  const auto slash = path.rfind('/');
  for (std::size_t at = slash == std::string::npos ? 0 : slash + 1; at < path.size(); ++at) {
    const char c = path[at];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      std::string out = path;
      out[at] = static_cast<char>(c ^ 0x20);
      return out;
    }
  }
  return std::nullopt;
}

// Every path where the merge leaves something other than this side holds
// (another entry, another spelling of its name, nothing) or a conflict. A
// folder re-cased writes its own name only: what it holds moves with it.
std::vector<WrittenPath> written_paths(const Outcome& outcome, const Tree& mine_tree) {
  const FoldedTree m = fold(mine_tree);
  std::set<std::string> keys(outcome.conflicts.begin(), outcome.conflicts.end());
  for (const auto& [key, named] : m) keys.insert(key);
  for (const auto& [key, named] : outcome.resolved) keys.insert(key);
  std::vector<WrittenPath> out;
  for (const std::string& key : keys) {
    WrittenPath w;
    w.key = key;
    const auto mine = m.find(key);
    const auto merged = outcome.resolved.find(key);
    w.conflict = outcome.conflicts.count(key) != 0;
    if (mine != m.end()) w.mine = mine->second.entry;
    if (merged != outcome.resolved.end() && !w.conflict) w.merged = merged->second;
    const bool same = mine != m.end() && w.merged && mine->second.entry == w.merged->entry &&
                      leaf_of(mine->second.path) == leaf_of(w.merged->path);
    if (!w.conflict && (same || (mine == m.end() && !w.merged))) continue;
    // The names above: this side's where it holds them, else the merge's.
    std::string path;
    std::string prefix;
    for (std::size_t at = 0; at <= key.size();) {
      const auto slash = std::min(key.find('/', at), key.size());
      prefix = key.substr(0, slash);
      const auto held = m.find(prefix);
      const auto spelled = outcome.leaf_spelling.find(prefix);
      const std::string leaf = held != m.end() ? leaf_of(held->second.path)
                               : spelled != outcome.leaf_spelling.end() ? spelled->second
                                                                        : leaf_of(prefix);
      path += (path.empty() ? "" : "/") + leaf;
      if (slash < key.size() && held != m.end() && !held->second.entry.folder) w.above_a_file = true;
      if (slash < key.size() && held != m.end() && held->second.entry.folder) w.folder_above = path;
      at = slash + 1;
    }
    w.path = path;
    out.push_back(std::move(w));
  }
  return out;
}

// The obstacles that can stand at a written path: where this side holds a
// file, a change of it the user has not committed (and a rename of it in
// letter case only, where the merge writes it under this side's spelling);
// where it holds a folder,
// an untracked file put in it; where it holds nothing, an untracked item, at
// the path or spelled in other case. Where this side holds a folder above
// it, that folder made a link, and made a file where the merge leaves
// something at the path (a file in place of a folder the merge only empties
// is no write of the merge's).
std::vector<ObstacleKind> obstacles_at(const WrittenPath& at) {
  if (at.above_a_file) return {};
  std::vector<ObstacleKind> out;
  if (at.mine && !at.mine->folder) {
    out = {ObstacleKind::ModeChanged, ObstacleKind::Edited, ObstacleKind::FileToLink};
    if (other_case(at.path) && (at.conflict || (at.merged && leaf_of(at.merged->path) == leaf_of(at.path)))) {
      out.push_back(ObstacleKind::RenamedInCase);
    }
  } else if (at.mine) {
    out = {ObstacleKind::UntrackedFolder};
  } else {
    out = {ObstacleKind::UntrackedFile, ObstacleKind::UntrackedFolder, ObstacleKind::LinkToNothing,
           ObstacleKind::LinkToOutside};
    if (other_case(at.path)) {
      out.push_back(ObstacleKind::OtherCaseFile);
      out.push_back(ObstacleKind::OtherCaseFolder);
    }
  }
  if (!at.folder_above.empty()) {
    out.push_back(ObstacleKind::FolderMadeALink);
    if (at.merged || at.conflict) out.push_back(ObstacleKind::FolderMadeAFile);
  }
  return out;
}

// Where the user's item stands: the path, its other spelling, or the folder
// above made a file or a link.
std::string obstacle_path(ObstacleKind kind, const WrittenPath& at) {
  switch (kind) {
    case ObstacleKind::OtherCaseFile:
    case ObstacleKind::OtherCaseFolder:
    case ObstacleKind::RenamedInCase: return *other_case(at.path);
    case ObstacleKind::FolderMadeAFile:
    case ObstacleKind::FolderMadeALink: return at.folder_above;
    default: return at.path;
  }
}

// Whether the obstacle stands in the way of the merge. Every obstacle at a
// written path does, but for these, which the merge neither replaces nor
// removes nor merges over:
// - an untracked folder where the merge leaves a folder (one it makes, one
//   it keeps, one it re-cases: the folder moves whole, the user's file in
//   it): the merge writes beside the user's file, which stays untracked;
// - an untracked file in a folder the merge deletes: the folder stays for
//   it (the merge removes only what the revision holds), and the next
//   commit takes it as any new file.
// A change of a tracked file the user has not committed is in the way
// wherever the merge writes that file, even one that already is what the
// merge leaves there (the other side flipped the same bit): the merge does
// not take the user's working file for its own. A conflict is written at
// its path whatever the obstacle: its decision is still to come there, and
// merging over the user's item would lose it. An item spelled in other case
// is in the way as one at the path (even a folder where the merge leaves a
// folder: it would write a second spelling beside the user's), and so is a
// folder above made a file or a link.
bool in_the_way(ObstacleKind kind, const WrittenPath& at) {
  if (at.conflict) return true;
  if (kind == ObstacleKind::UntrackedFolder) return at.merged && !at.merged->entry.folder;
  return true;
}

// ---------------------------------------------------------------------------
// What the path is before either side changes it.

enum class Base { File, InFolder, Folder, EmptyFolder, Absent, NotUtf8PastWindow };
const std::vector<Base>& all_bases() {
  static const std::vector<Base> bases = {Base::File,   Base::InFolder, Base::Folder,
                                          Base::EmptyFolder, Base::Absent, Base::NotUtf8PastWindow};
  return bases;
}
const char* base_name(Base base) {
  switch (base) {
    case Base::File: return "file x";
    case Base::InFolder: return "file d/x beside d/y";
    case Base::Folder: return "folder x";
    case Base::EmptyFolder: return "empty folder x";
    case Base::Absent: return "no x";
    case Base::NotUtf8PastWindow: return "file x not UTF-8 past 4 KiB";
  }
  return "?";
}
std::string row_path(Base base) { return base == Base::InFolder ? "d/x" : "x"; }

std::string base_text() {
  std::string text;
  for (int line = 1; line <= 8; ++line) text += "line " + std::to_string(line) + "\n";
  return text;
}
// Eight lines too, the sixth past the first 4 KiB and holding a Latin-1 byte.
std::string not_utf8_text() {
  std::string filler;
  while (filler.size() < 4200) filler += "ascii filler ";
  return "line 1\nline 2\nline 3\nline 4\n" + filler + "\ncaf\xE9 latin-1\nline 7\nline 8\n";
}
std::string replaced_line(const std::string& text, const std::string& from, const std::string& to) {
  std::string out = text;
  const auto at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}
// This side edits the first line, the other side the last: edits apart.
std::string edited_apart(const std::string& text, bool here) {
  return here ? replaced_line(text, "line 1\n", "line 1, edited here\n")
              : replaced_line(text, "line 8\n", "line 8, edited there\n");
}
// Both edit the fourth line, each its own way.
std::string edited_overlapping(const std::string& text, bool here) {
  return replaced_line(text, "line 4\n", here ? "line 4, here\n" : "line 4, there\n");
}
const std::string& png_bytes() {
  static const std::string png = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x10", 20);
  return png;
}
std::string side_text(bool here) { return here ? "added here\n" : "added there\n"; }

void set_executable(const stdfs::path& file) {
  stdfs::permissions(file, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     stdfs::perm_options::add);
}
std::string upper_leaf(const std::string& path) {
  std::string out = path;
  const auto slash = out.rfind('/');
  char& c = out[slash == std::string::npos ? 0 : slash + 1];
  c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---------------------------------------------------------------------------
// The change kinds: what each does on one side, and the bases it applies to.

using ChangeStep = std::function<void(const stdfs::path& tree, const std::string& path, bool here)>;
struct Kind {
  std::string name;
  std::vector<Base> bases;
  ChangeStep change;
};

const std::vector<Kind>& kinds() {
  using B = Base;
  static const std::vector<Kind> list = {
      {"unchanged", {B::File, B::InFolder, B::Folder, B::EmptyFolder, B::Absent, B::NotUtf8PastWindow},
       [](auto&, auto&, bool) {}},
      {"edited", {B::File, B::InFolder, B::NotUtf8PastWindow},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p, edited_apart(read_bytes(tree / p), here));
       }},
      {"edited (overlapping)", {B::File, B::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p, edited_overlapping(read_bytes(tree / p), here));
       }},
      {"deleted", {B::File, B::InFolder, B::Folder, B::EmptyFolder, B::NotUtf8PastWindow},
       [](const stdfs::path& tree, const std::string& p, bool) { stdfs::remove_all(tree / p); }},
      {"renamed", {B::File, B::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool) { stdfs::rename(tree / p, tree / (p + ".renamed")); }},
      {"renamed and edited", {B::File, B::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / (p + ".renamed"), edited_apart(read_bytes(tree / p), here));
         stdfs::remove(tree / p);
       }},
      {"moved into a folder", {B::File, B::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool) {
         const stdfs::path to = (tree / p).parent_path() / "m" / (tree / p).filename();
         stdfs::create_directories(to.parent_path());
         stdfs::rename(tree / p, to);
       }},
      {"re-cased", {B::File, B::InFolder, B::Folder},
       [](const stdfs::path& tree, const std::string& p, bool) { stdfs::rename(tree / p, tree / upper_leaf(p)); }},
      {"folder re-cased", {B::InFolder},
       [](const stdfs::path& tree, const std::string&, bool) { stdfs::rename(tree / "d", tree / "D"); }},
      {"mode flipped", {B::File, B::InFolder, B::NotUtf8PastWindow},
       [](const stdfs::path& tree, const std::string& p, bool) { set_executable(tree / p); }},
      {"edited and mode flipped", {B::File, B::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p, edited_apart(read_bytes(tree / p), here));
         set_executable(tree / p);
       }},
      {"replaced by binary", {B::File, B::NotUtf8PastWindow},
       [](const stdfs::path& tree, const std::string& p, bool) { write_bytes(tree / p, png_bytes()); }},
      {"file to folder", {B::File, B::InFolder},
       [](const stdfs::path& tree, const std::string& p, bool) {
         stdfs::remove(tree / p);
         write_bytes(tree / p / "in.txt", "the folder's file\n");
       }},
      {"replaced by an empty folder", {B::File, B::Folder},
       [](const stdfs::path& tree, const std::string& p, bool) {
         stdfs::remove_all(tree / p);
         stdfs::create_directories(tree / p);
       }},
      {"folder to file", {B::Folder, B::EmptyFolder},
       [](const stdfs::path& tree, const std::string& p, bool) {
         stdfs::remove_all(tree / p);
         write_bytes(tree / p, "the file that was a folder\n");
       }},
      {"file added inside", {B::Folder, B::EmptyFolder},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p / (here ? "here.in" : "there.in"), side_text(here));
       }},
      {"added (same content)", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool) { write_bytes(tree / p, "added\non both sides alike\n"); }},
      {"added (different content)", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool here) { write_bytes(tree / p, side_text(here)); }},
      {"added as X", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool here) { write_bytes(tree / upper_leaf(p), side_text(here)); }},
      {"added as caf\xC3\xA9 (composed)", {B::Absent},
       [](const stdfs::path& tree, const std::string&, bool here) { write_bytes(tree / "caf\xC3\xA9", side_text(here)); }},
      {"added as cafe\xCC\x81 (decomposed)", {B::Absent},
       [](const stdfs::path& tree, const std::string&, bool here) { write_bytes(tree / "cafe\xCC\x81", side_text(here)); }},
      {"added with a backslash in its name", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool here) { write_bytes(tree / (p + "\\b"), side_text(here)); }},
      {"added with a newline in its name", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool here) { write_bytes(tree / (p + "\nb"), side_text(here)); }},
      {"empty folder added", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool) { stdfs::create_directories(tree / p); }},
      {"folder added with a file of its own", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p / (here ? "main.txt" : "side.txt"), side_text(here));
       }},
      {"folder added with a shared file", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool here) { write_bytes(tree / p / "both.txt", side_text(here)); }},
      {"nested folders added", {B::Absent},
       [](const stdfs::path& tree, const std::string& p, bool here) {
         write_bytes(tree / p / "deep" / (here ? "main.txt" : "side.txt"), side_text(here));
       }},
      {"folder deleted", {B::InFolder},
       [](const stdfs::path& tree, const std::string&, bool) { stdfs::remove_all(tree / "d"); }},
      {"folder replaced by a file", {B::InFolder},
       [](const stdfs::path& tree, const std::string&, bool) {
         stdfs::remove_all(tree / "d");
         write_bytes(tree / "d", "d is a file now\n");
       }},
  };
  return list;
}

// ---------------------------------------------------------------------------
// One row.

struct Row {
  const Kind* here;
  const Kind* there;
  Base base;
  std::size_t index = 0;  // among the rows of its base, in enumeration order
  std::string name() const { return here->name + " / " + there->name + " over " + base_name(base); }
};

struct RowReport {
  std::string cell;
  std::vector<std::string> failures;
  std::size_t runs = 0;
  std::size_t obstacles = 0;        // obstacle runs made
  std::size_t obstacle_cross = 0;   // of the row's obstacles × written paths
  std::size_t refused = 0;          // runs whose merge the obstacle refused
};

constexpr const char* SIDE_BRANCH = "side";
enum class Kills { None, Sampled, Every };
// Which runs a row makes: the merge plain and killed, the merge with an
// obstacle at each path it writes, or both.
enum class Part { Merges, Obstacles, Both };
enum class Obstacles { Sampled, Every };
// A row's obstacles × written paths up to this many run whole; a row with
// more runs a sample that holds each kind of obstacle once and each written
// path once, at an offset of the row's own.
inline constexpr std::size_t OBSTACLE_SAMPLE_FROM = 6;
// The sampled kill of each kind falls among the first KILL_SPAN steps (a
// merge and its commit take some 40 to 150 of each); one past the run's last
// step runs it to its end.
inline constexpr std::size_t KILL_SPAN = 150;
// The kinds of step a row is killed at.
constexpr const char* KILL_STEPS[] = {"write", "rename", "sync"};

class RowRun {
 public:
  RowRun(const Row& row, Kills kills, Part part = Part::Merges, Obstacles obstacles = Obstacles::Sampled)
      : row_(row), kills_(kills), part_(part), obstacles_(obstacles) {}

  RowReport run() {
    try {
      set_up();
      if (report_.failures.empty() && part_ != Part::Merges) {
        run_obstacles();
        report_.cell = std::string(expected_.clean ? "clean" : "conflict") + " o" +
                       std::to_string(report_.obstacles) +
                       (report_.obstacles < report_.obstacle_cross ? "/" + std::to_string(report_.obstacle_cross) : "");
      }
      if (report_.failures.empty() && part_ != Part::Obstacles) {
        variant("plain", std::nullopt);
        std::size_t steps = 0;
        if (kills_ != Kills::None) {
          for (int n = 1; n < 1000; ++n) {
            const std::string at = "merge:" + std::to_string(n);
            if (!variant(at, at)) break;
            ++steps;
          }
          // Sampled: one step of each kind per row, at an offset of the
          // row's own, so that the rows of a base together cover the steps.
          const int stride = kills_ == Kills::Every ? 1 : 100000;
          int kind_index = 0;
          for (const char* step : KILL_STEPS) {
            const int first = kills_ == Kills::Every
                                  ? 1
                                  : 1 + static_cast<int>((row_.index * 7 + static_cast<std::size_t>(kind_index++) * 29) %
                                                         KILL_SPAN);
            int last = 0;
            for (int n = first; n < 100000; n += stride) {
              const std::string at = std::string(step) + ":" + std::to_string(n);
              if (!variant(at, at)) break;
              last = n;
              ++steps;
            }
            // The same steps failing instead (an I/O error, the run going on).
            for (int n = first; n <= last; n += stride) {
              variant("failed " + std::string(step) + ":" + std::to_string(n), std::string(step) + ":" + std::to_string(n),
                      true);
              ++steps;
            }
          }
        }
        report_.cell = (report_.cell.empty() ? std::string(expected_.clean ? "clean" : "conflict") : report_.cell) +
                       (kills_ != Kills::None ? " k" + std::to_string(steps) : "");
      }
    } catch (const std::exception& error) {
      fail(std::string("stopped: ") + error.what());
    }
    if (!report_.failures.empty()) report_.cell += " FAIL";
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

  // What the revision holds: every path it lists, and of each file its size and mode.
  Tree listed(const stdfs::path& work) {
    Tree out;
    const nlohmann::json files = must({"files", work.string()});
    for (const auto& f : files["files"]) {
      const std::string path = f["path"];
      if (f.contains("folder")) {
        out[path] = Entry{true, "", false};
      } else {
        out[path] = Entry{false, std::to_string(f["size"].get<std::uint64_t>()), f["mode"].get<int>() == 1};
      }
    }
    return out;
  }
  static Tree sizes_of(const Tree& tree) {
    Tree out;
    for (const auto& [path, entry] : tree) {
      out[path] = entry.folder ? entry : Entry{false, std::to_string(entry.content.size()), entry.executable};
    }
    return out;
  }
  // The revision just committed in `work`, with the content of each file as
  // the working copy holds it: what the model merges.
  Tree committed(const stdfs::path& work, const std::string& what) {
    const Tree in_revision = listed(work);
    const Tree on_disk = snapshot(work);
    Tree out;
    for (const auto& [path, entry] : in_revision) {
      auto found = on_disk.find(path);
      if (found == on_disk.end()) throw std::runtime_error(what + ": the revision lists " + path + ", not on disk");
      out[path] = found->second;
    }
    if (sizes_of(out) != in_revision) throw std::runtime_error(what + ": the revision's sizes are not the files'");
    return out;
  }

  // -------------------------------------------------------------------------
  // Obstacles.

  struct ObstacleCase {
    ObstacleKind kind;
    WrittenPath at;
  };

  // The row's obstacles × written paths, whole or sampled. A row whose merge
  // writes nothing but the bystander the other side edited crosses that one.
  std::vector<ObstacleCase> obstacle_cases() {
    std::vector<WrittenPath> written = written_paths(expected_, mine_);
    if (written.empty()) {
      WrittenPath there;
      there.key = there.path = "there.txt";
      there.mine = Entry{false, "there\n", false};
      there.merged = Named{"there.txt", bystanders_.at("there.txt")};
      written.push_back(there);
    }
    std::vector<ObstacleCase> cross;
    for (const WrittenPath& at : written) {
      for (ObstacleKind kind : obstacles_at(at)) cross.push_back(ObstacleCase{kind, at});
    }
    report_.obstacle_cross = cross.size();
    if (obstacles_ == Obstacles::Every || cross.size() <= OBSTACLE_SAMPLE_FROM) return cross;
    std::set<std::size_t> chosen;
    for (ObstacleKind kind : ALL_OBSTACLE_KINDS) {
      std::vector<std::size_t> of_kind;
      for (std::size_t i = 0; i < cross.size(); ++i) {
        if (cross[i].kind == kind) of_kind.push_back(i);
      }
      if (!of_kind.empty()) chosen.insert(of_kind[(row_.index + static_cast<std::size_t>(kind)) % of_kind.size()]);
    }
    std::map<std::string, std::vector<std::size_t>> of_path;
    for (std::size_t i = 0; i < cross.size(); ++i) of_path[cross[i].at.key].push_back(i);
    for (const auto& [key, cases] : of_path) {
      const bool met = std::any_of(cases.begin(), cases.end(), [&](std::size_t i) { return chosen.count(i) != 0; });
      if (!met) chosen.insert(cases[row_.index % cases.size()]);
    }
    std::vector<ObstacleCase> out;
    for (std::size_t i : chosen) out.push_back(cross[i]);
    return out;
  }

  void run_obstacles() {
    for (const ObstacleCase& c : obstacle_cases()) {
      obstacle_variant(c);
      ++report_.obstacles;
    }
  }

  stdfs::path outside() const { return temp_.path() / "outside"; }

  void place(const stdfs::path& work, const ObstacleCase& c) {
    if (c.kind == ObstacleKind::FolderMadeAFile || c.kind == ObstacleKind::FolderMadeALink) {
      const stdfs::path folder = work / c.at.folder_above;
      stdfs::remove_all(folder);
      if (c.kind == ObstacleKind::FolderMadeAFile) write_bytes(folder, "my own file in place of the folder\n");
      else stdfs::create_directory_symlink(outside(), folder);
      return;
    }
    const stdfs::path at = work / obstacle_path(c.kind, c.at);
    stdfs::create_directories(at.parent_path());
    switch (c.kind) {
      case ObstacleKind::UntrackedFile: write_bytes(at, "my untracked notes\n"); break;
      case ObstacleKind::UntrackedFolder: write_bytes(at / UNTRACKED_ENTRY, "my untracked notes\n"); break;
      case ObstacleKind::LinkToNothing: stdfs::create_symlink("no-such-target", at); break;
      case ObstacleKind::LinkToOutside: stdfs::create_directory_symlink(outside(), at); break;
      case ObstacleKind::ModeChanged:
        stdfs::permissions(at, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                           c.at.mine->executable ? stdfs::perm_options::remove : stdfs::perm_options::add);
        break;
      case ObstacleKind::Edited: write_bytes(at, read_bytes(at) + "my uncommitted edit\n"); break;
      case ObstacleKind::FileToLink:
        stdfs::remove(at);
        stdfs::create_symlink("no-such-target", at);
        break;
      case ObstacleKind::OtherCaseFile: write_bytes(at, "my untracked notes\n"); break;
      case ObstacleKind::OtherCaseFolder: write_bytes(at / UNTRACKED_ENTRY, "my untracked notes\n"); break;
      case ObstacleKind::RenamedInCase: stdfs::rename(work / c.at.path, at); break;
      case ObstacleKind::FolderMadeAFile:
      case ObstacleKind::FolderMadeALink: break;
    }
  }

  // Everything the tree holds outside the repository's own folder, links and
  // untracked entries included: kind, mode, and bytes or target.
  static std::map<std::string, std::string> every_byte(const stdfs::path& tree) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(tree, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string relative = stdfs::relative(it->path(), tree).generic_string();
      if (relative == ".kestrine") {
        it.disable_recursion_pending();
        continue;
      }
      const auto status = stdfs::symlink_status(it->path());
      const std::string mode = std::to_string(static_cast<int>(status.permissions()));
      if (stdfs::is_symlink(status)) out[relative] = "link to " + stdfs::read_symlink(it->path()).string();
      else if (stdfs::is_directory(status)) out[relative] = "folder " + mode;
      else out[relative] = "file " + mode + " " + read_bytes(it->path());
    }
    return out;
  }
  static std::string differences(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::set<std::string> paths;
    for (const auto& [path, what] : before) paths.insert(path);
    for (const auto& [path, what] : after) paths.insert(path);
    std::string out;
    for (const std::string& path : paths) {
      const auto b = before.find(path), a = after.find(path);
      if (b != before.end() && a != after.end() && b->second == a->second) continue;
      out += (out.empty() ? "" : ", ") + path +
             (b == before.end() ? " (made)" : a == after.end() ? " (gone)" : " (changed)");
    }
    return out;
  }

  // The answer names `path` (or a path below it) whatever its letter case.
  static bool names_path(const ProbeRun& run, const std::string& path) {
    std::string text = run.line.value("error", "");
    for (const auto& warning : run.line.value("warnings", nlohmann::json::array())) {
      text += "\n" + warning.get<std::string>();
    }
    text = folded(text);
    const std::string wanted = folded(path);
    const std::string_view before_name = " \n\"'`(", after_name = " \n\"',:;)/";
    for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
      const bool starts = at == 0 || before_name.find(text[at - 1]) != std::string_view::npos;
      const std::size_t end = at + wanted.size();
      const bool ends = end == text.size() || after_name.find(text[end]) != std::string_view::npos;
      if (starts && ends) return true;
    }
    return false;
  }

  // The answer names the obstacle at `path`, or a folder above it that this
  // side does not hold: one the obstacle made, the user's as much as it.
  bool names_obstacle(const ProbeRun& run, const std::string& path) const {
    if (names_path(run, path)) return true;
    const FoldedTree held = fold(mine_);
    for (std::string above = parent_of(path); !above.empty(); above = parent_of(above)) {
      if (held.count(folded(above)) == 0 && names_path(run, above)) return true;
    }
    return false;
  }

  // What the user's obstacle leaves in a tree the merge wrote beside it.
  Tree leftovers_of(const ObstacleCase& c) const {
    Tree out;
    if (c.kind != ObstacleKind::UntrackedFolder) return out;
    const std::string folder = c.at.merged && c.at.merged->entry.folder ? c.at.merged->path : c.at.path;
    out[folder] = Entry{true, "", false};
    out[folder + "/" + UNTRACKED_ENTRY] = Entry{false, "my untracked notes\n", false};
    return out;
  }

  void obstacle_variant(const ObstacleCase& c) {
    const std::string standing = obstacle_path(c.kind, c.at);
    variant_ = std::string(obstacle_name(c.kind)) + " at " + c.at.path +
               (standing == c.at.path ? "" : " (the user's item at " + standing + ")");
    const stdfs::path work = fresh_copy("w");
    stdfs::remove_all(outside());
    write_bytes(outside() / "outside.txt", "outside the tree\n");
    place(work, c);
    const auto before = every_byte(work);
    const nlohmann::json anchors = must({"log", work.string(), "--limit", "1"});
    const ProbeRun merged = probe({"merge", work.string(), SIDE_BRANCH});
    if (read_bytes(outside() / "outside.txt") != "outside the tree\n" ||
        std::distance(stdfs::directory_iterator(outside()), stdfs::directory_iterator()) != 1) {
      fail("the merge wrote through the link into the folder outside");
    }
    if (in_the_way(c.kind, c.at)) {
      if (merged.ok() || merged.line.value("code", "") != "LocalModifications") {
        fail("the merge went on over the obstacle: " + merged.story());
        return;
      }
      ++report_.refused;
      if (!names_obstacle(merged, standing)) fail("the refusal does not name " + standing + ": " + merged.out);
      const auto after = every_byte(work);
      if (after != before) fail("the refused merge changed the tree: " + differences(before, after));
      const nlohmann::json now = must({"log", work.string(), "--limit", "1"});
      for (const char* anchor : {"head", "branch_head", "staged"}) {
        if (now[anchor] != anchors[anchor]) fail(std::string("the refused merge moved the anchor ") + anchor);
      }
      if (stdfs::exists(work / ".kestrine" / "merge-writes")) fail("the refused merge left a record of writes");
      return;
    }
    const Tree leftovers = leftovers_of(c);
    if (expected_.clean) {
      if (!merged.ok()) {
        fail("refused where nothing of the user's is in the way: " + merged.story());
        return;
      }
      check_merged(work, with_bystanders(expected_.tree), "the merge beside the obstacle", leftovers);
      return;
    }
    std::set<std::string> conflicts;
    if (!merge_answer(merged, conflicts)) return;
    const Tree held = snapshot(work);
    for (const auto& [path, entry] : leftovers) {
      const auto found = held.find(path);
      if (found == held.end() || !(found->second == entry)) fail("the merge lost the user's " + path);
    }
  }

  // The base revision, this side's on main and the other side's on the
  // branch, in a template folder; the model's outcome from the three.
  void set_up() {
    const stdfs::path work = temp_.path() / "template";
    const std::string path = row_path(row_.base);
    write_bytes(work / "here.txt", "here\n");
    write_bytes(work / "there.txt", "there\n");
    switch (row_.base) {
      case Base::File: write_bytes(work / "x", base_text()); break;
      case Base::InFolder:
        write_bytes(work / "d/x", base_text());
        write_bytes(work / "d/y", "beside x in d\n");
        break;
      case Base::Folder: write_bytes(work / "x/in.txt", "inside the folder\n"); break;
      case Base::EmptyFolder: stdfs::create_directories(work / "x"); break;
      case Base::Absent: break;
      case Base::NotUtf8PastWindow: write_bytes(work / "x", not_utf8_text()); break;
    }
    must({"init", work.string()});
    const std::string base = must({"commit", work.string(), "-m", "base"})["revision"];
    base_ = committed(work, "the base");
    must({"branch", work.string(), SIDE_BRANCH, "--from", base});
    must({"switch", work.string(), SIDE_BRANCH});
    row_.there->change(work, path, false);
    write_bytes(work / "there.txt", "there, edited there\n");
    side_head_ = must({"commit", work.string(), "-m", "the other side"})["revision"];
    theirs_ = committed(work, "the other side");
    remove_unkept_names(work);
    must({"switch", work.string(), "main"});
    row_.here->change(work, path, true);
    write_bytes(work / "here.txt", "here, edited here\n");
    main_head_ = must({"commit", work.string(), "-m", "this side"})["revision"];
    mine_ = committed(work, "this side");
    remove_unkept_names(work);
    bystanders_ = {{"here.txt", Entry{false, "here, edited here\n", false}},
                   {"there.txt", Entry{false, "there, edited there\n", false}}};
    expected_ = model_merge(base_, mine_, theirs_);
  }
  // A file the commit left out is the side's own, never merged: it goes
  // before the next step, so that the rows stay apart.
  static void remove_unkept_names(const stdfs::path& work) {
    std::vector<stdfs::path> unkept;
    for (const auto& entry : stdfs::recursive_directory_iterator(work)) {
      if (is_unkept_name(stdfs::relative(entry.path(), work).generic_string())) unkept.push_back(entry.path());
    }
    for (const stdfs::path& path : unkept) stdfs::remove_all(path);
  }

  Tree with_bystanders(Tree tree) const {
    for (const auto& [path, entry] : bystanders_) tree[path] = entry;
    return tree;
  }

  stdfs::path fresh_copy(const std::string& name) {
    const stdfs::path work = temp_.path() / name;
    stdfs::remove_all(work);
    stdfs::copy(temp_.path() / "template", work, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    return work;
  }

  // The merge, plain (`kill` none) or killed (or failing, `fault`) at a
  // step; false when the kill step is past the merge's last.
  bool variant(const std::string& name, const std::optional<std::string>& kill, bool fault = false) {
    variant_ = name;
    const stdfs::path work = fresh_copy("w");
    std::vector<std::string> environment;
    if (kill) environment.push_back(std::string(fault ? "KESTRINE_PROBE_FAIL_AT=" : "KESTRINE_PROBE_KILL_AT=") + *kill);
    const ProbeRun merged = probe({"merge", work.string(), SIDE_BRANCH}, environment);
    if (kill && !fault && !merged.killed) return false;
    if (fault && merged.killed) {
      fail("a run with a failing step was killed: " + merged.story());
      return true;
    }
    const bool plain_answer = merged.line.is_object() &&
                              (expected_.clean ? merged.ok() : !merged.ok() && merged.line.value("code", "") == "Conflict");
    const bool interrupted = merged.killed || (fault && !plain_answer);
    std::set<std::string> conflicts;
    bool committed_merge = false;
    if (interrupted) {
      const nlohmann::json log = must({"log", work.string(), "--limit", "1"});
      const bool merge_failed = fault && !merged.killed && merged.line.is_object() && !merged.ok() &&
                                merged.line.value("code", "") != "Conflict" &&
                                merged.line.value("error", "").rfind("merging ", 0) == 0;
      if (merge_failed && !log["staged"].is_null()) {
        fail("a merge that failed stays recorded, not taken back: " + merged.story());
        return true;
      }
      if (log["head"] != main_head_) {
        // Killed once its commit had made the revision (the open rolls a commit forward).
        if (!expected_.clean) {
          fail("a killed merge with conflicts made a revision");
          return true;
        }
        committed_merge = true;
      } else if (log["staged"].is_null()) {
        // Nothing recorded (or a failed merge taken back): nothing written either.
        const Tree now = snapshot(work);
        if (now != mine_with_bystanders()) fail("a merge stopped with no merge recorded wrote " + describe(now));
        if (!side_files(work).empty()) fail("a merge stopped with no merge recorded left side files");
        const ProbeRun again = probe({"merge", work.string(), SIDE_BRANCH});
        if (!merge_answer(again, conflicts)) return true;
        committed_merge = again.ok();
      } else {
        // The finishing commit, killed at the same step, then run again.
        std::optional<ProbeRun> finishing;
        if (kill && !fault) {
          const ProbeRun first = probe({"commit", work.string(), "-m", "finish"}, {"KESTRINE_PROBE_KILL_AT=" + *kill});
          if (!first.killed || must({"log", work.string(), "--limit", "1"})["head"] != main_head_) finishing = first;
        }
        if (!finishing) finishing = probe({"commit", work.string(), "-m", "finish"});
        if (finishing->killed) {
          if (!expected_.clean) fail("a killed commit with the conflict open made a revision");
          committed_merge = true;
        } else if (expected_.clean && fault && finishing->line.is_object() &&
                   finishing->line.value("code", "") == "Conflict") {
          // A text merge whose write failed is left to the user as a
          // conflict: it must stop the commit and be decidable.
          const std::string error = finishing->line.value("error", "");
          const auto from = error.find("when ");
          const auto to = error.find(" is still");
          if (from == std::string::npos || to == std::string::npos) {
            fail("the finishing commit's conflict names no path: " + error);
            return true;
          }
          check_conflicted(work, {error.substr(from + 5, to - from - 5)});
          return true;
        } else if (expected_.clean) {
          if (!finishing->ok()) {
            fail("the commit that finishes a killed clean merge failed: " + finishing->story());
            return true;
          }
          committed_merge = true;
        } else {
          if (finishing->ok()) {
            fail("the commit finishing a killed merge went through with its conflict open: " + finishing->out);
            return true;
          }
          for (const std::string& c : expected_.conflicts) conflicts.insert(c);
        }
      }
    } else {
      if (!merge_answer(merged, conflicts)) return true;
      committed_merge = merged.ok();
    }
    if (expected_.clean) {
      if (!committed_merge) {
        fail("no revision after a clean merge");
        return true;
      }
      check_merged(work, with_bystanders(expected_.tree), "the merge");
    } else {
      check_conflicted(work, conflicts);
    }
    return true;
  }
  Tree mine_with_bystanders() const {
    Tree out = mine_;
    out["here.txt"] = bystanders_.at("here.txt");
    out["there.txt"] = Entry{false, "there\n", false};
    return out;
  }

  // The merge's own answer: a revision for a clean row, else the conflicts
  // it names, which must meet the model's.
  bool merge_answer(const ProbeRun& merged, std::set<std::string>& conflicts) {
    if (expected_.clean) {
      if (!merged.ok()) {
        fail("a clean merge failed: " + merged.story());
        return false;
      }
      if (merged.line.value("other_parent", "") != side_head_) fail("the merge revision lacks the other parent");
      return true;
    }
    if (merged.ok()) {
      fail("merged without conflicts where the model has " + listed_conflicts() + "; holds " +
           describe(without_bystanders(snapshot(temp_.path() / "w"))));
      return false;
    }
    if (merged.line.value("code", "") != "Conflict") {
      fail("the merge failed: " + merged.story());
      return false;
    }
    for (const auto& path : merged.line.value("conflicts", nlohmann::json::array())) conflicts.insert(path.get<std::string>());
    check_conflicts_meet_model(conflicts);
    return true;
  }
  std::string listed_conflicts() const {
    std::string out;
    for (const std::string& c : expected_.conflicts) out += c + (expected_.exact.count(c) ? " " : "(or near) ");
    return out;
  }
  // Each conflict the model has is named (where no folder above it changed
  // kind, at its own path), and each named one is the model's.
  void check_conflicts_meet_model(const std::set<std::string>& named) {
    auto related = [](const std::string& a, const std::string& b) { return inside_or_equal(a, b) || inside_or_equal(b, a); };
    for (const std::string& c : expected_.conflicts) {
      const bool met = std::any_of(named.begin(), named.end(), [&](const std::string& n) {
        return expected_.exact.count(c) ? folded(n) == c : related(folded(n), c);
      });
      if (!met) fail("the model's conflict at " + c + " is not named");
    }
    for (const std::string& n : named) {
      const bool known = std::any_of(expected_.conflicts.begin(), expected_.conflicts.end(),
                                     [&](const std::string& c) { return related(folded(n), c); });
      if (!known) fail("the merge names a conflict at " + n + " where the model has " + listed_conflicts());
    }
  }

  // The revision holds `wanted`, and so does the working copy, with no side file.
  // Where the user's entries stay beside the merge (`leftovers`), the working
  // copy holds them too, and the further commit takes them.
  // `may_stay`: side files the decision leaves as the sound outcome (empty
  // ones no record can tell from anyone's): each stays, empty; no other does.
  void check_merged(const stdfs::path& work, const Tree& wanted, const std::string& what, const Tree& leftovers = {},
                    const std::set<std::string>& may_stay = {}) {
    const nlohmann::json log = must({"log", work.string(), "--limit", "1"});
    const nlohmann::json& top = log["revisions"][0];
    if (top.value("parent", "") != main_head_ || top.value("other_parent", "") != side_head_) {
      fail(what + ": the revision's parents are not both sides: " + top.dump());
    }
    Tree on_disk = wanted;
    for (const auto& [path, entry] : leftovers) on_disk[path] = entry;
    const Tree held = snapshot(work);
    if (held != on_disk) fail(what + ": the working copy holds " + describe(held) + ", not " + describe(on_disk));
    const std::set<std::string> sides = side_files(work);
    if (sides != may_stay) {
      std::string told;
      for (const std::string& side : sides) told += (may_stay.count(side) ? " " : " +") + side;
      for (const std::string& side : may_stay) told += sides.count(side) ? "" : " -" + side;
      fail(what + ": side files stay:" + told);
    }
    for (const auto& [path, entry] : snapshot(work, true)) {
      if (may_stay.count(path) && (entry.folder || !entry.content.empty())) fail(what + ": " + path + " is no empty file");
    }
    const Tree in_revision = listed(work);
    if (in_revision != sizes_of(wanted)) fail(what + ": the revision holds " + describe(in_revision));
    const ProbeRun again = probe({"commit", work.string(), "-m", "nothing"});
    if (leftovers.empty()) {
      if (again.line.value("code", "") != "NothingStaged") fail(what + ": a further commit: " + again.story());
    } else if (!again.ok()) {
      fail(what + ": the further commit of the user's own entries: " + again.story());
    } else if (listed(work) != sizes_of(on_disk)) {
      fail(what + ": the further commit holds " + describe(listed(work)) + ", not the user's entries beside the merge");
    }
    const ProbeRun verified = probe({"verify", work.string()});
    if (!verified.ok()) fail(what + ": verify: " + verified.story());
  }

  static std::set<std::string> side_files(const stdfs::path& tree) {
    std::set<std::string> out;
    for (const auto& [path, entry] : snapshot(tree, true)) {
      if (is_side_file(path)) out.insert(path);
    }
    return out;
  }

  // Makes the working files what `wanted` holds (the bystanders and the side files stay).
  static void write_tree(const stdfs::path& tree, const Tree& wanted) {
    const Tree now = without_bystanders(snapshot(tree));
    for (auto it = now.rbegin(); it != now.rend(); ++it) {
      const auto found = wanted.find(it->first);
      if (found != wanted.end() && found->second.folder == it->second.folder) continue;
      // A folder the decision does not keep goes whole, side files and all.
      if (it->second.folder) stdfs::remove_all(tree / it->first);
      else stdfs::remove(tree / it->first);
    }
    for (const auto& [path, entry] : wanted) {
      if (entry.folder) {
        if (!stdfs::is_directory(tree / path)) {
          if (stdfs::exists(tree / path)) stdfs::remove(tree / path);
          stdfs::create_directories(tree / path);
        }
        continue;
      }
      if (stdfs::is_directory(tree / path)) stdfs::remove_all(tree / path);
      write_bytes(tree / path, entry.content);
      stdfs::permissions(tree / path, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                                          stdfs::perms::others_read);
      if (entry.executable) set_executable(tree / path);
    }
  }

  // A copy of the tree at `from`, each file with its modification time.
  static void copy_keeping_times(const stdfs::path& from, const stdfs::path& to) {
    stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    for (const auto& entry : stdfs::recursive_directory_iterator(from)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const stdfs::path copied = to / stdfs::relative(entry.path(), from);
      stdfs::last_write_time(copied, stdfs::last_write_time(entry.path()));
    }
  }

  // Every conflict stops the commit until it is decided; each decision then commits.
  void check_conflicted(const stdfs::path& work, const std::set<std::string>& conflicts) {
    if (conflicts.empty()) return;
    const ProbeRun refused = probe({"commit", work.string(), "-m", "undecided"});
    if (refused.ok() || refused.line.value("code", "") != "Conflict") {
      fail("the commit went on with the conflict undecided: " + refused.story());
      return;
    }
    const bool plain = variant_ == "plain";  // the others decide for the other side only
    // This side is decided in a copy of the working copy that keeps each
    // file's time and bits (as cp -a does) and in a plain copy (new times,
    // as cp without -a makes), the other side in the working copy itself,
    // last: the merge's side files are found by the very files it wrote and
    // by their copies. An empty one is known only as a copy that kept its
    // time and bits: in a plain copy it holds an empty file that could be
    // anyone's, which stays beside the decision, a leftover with nothing in
    // it (no bytes of anyone's are lost).
    enum class Where { KeptCopy, PlainCopy, Itself };
    const std::vector<std::tuple<Where, bool, std::string>> decisions = {
        {Where::KeptCopy, true, "decided for this side"},
        {Where::PlainCopy, true, "decided for this side in a plain copy"},
        {Where::Itself, false, "decided for the other side"}};
    for (const auto& [where, take_mine, what] : decisions) {
      if (!plain && take_mine) continue;
      const stdfs::path decided = where == Where::KeptCopy    ? temp_.path() / "decided-mine"
                                  : where == Where::PlainCopy ? temp_.path() / "decided-mine-plain"
                                                              : work;
      if (where == Where::KeptCopy) {
        stdfs::remove_all(decided);
        copy_keeping_times(work, decided);
      } else if (where == Where::PlainCopy) {
        stdfs::remove_all(decided);
        stdfs::copy(work, decided, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      }
      const Tree chosen = without_bystanders(take_mine ? mine_ : theirs_);
      write_tree(decided, chosen);
      // The side files the decision may leave: in a plain copy, the empty
      // ones standing once the decided tree is written; elsewhere none.
      std::set<std::string> may_stay;
      if (where == Where::PlainCopy) {
        for (const auto& [path, entry] : snapshot(decided, true)) {
          if (is_side_file(path) && !entry.folder && entry.content.empty()) may_stay.insert(path);
        }
      }
      // A path inside another that the decision leaves a file is decided with
      // it: once that file is staged there is no such path to stage.
      for (const std::string& path : conflicts) {
        const bool below_a_decided_file = std::any_of(conflicts.begin(), conflicts.end(), [&](const std::string& c) {
          const auto held = chosen.find(c);
          return c != path && inside_or_equal(c, path) && held != chosen.end() && !held->second.folder;
        });
        if (!below_a_decided_file) must({"stage", decided.string(), path, "--resolved"});
      }
      const ProbeRun finished = probe({"commit", decided.string(), "-m", "decided"});
      if (!finished.ok()) {
        fail(what + ", the commit failed: " + finished.story());
        continue;
      }
      check_merged(decided, with_bystanders(chosen), what, {}, may_stay);
    }
  }

  Row row_;
  Kills kills_;
  Part part_;
  Obstacles obstacles_;
  TempFolder temp_;
  std::string variant_ = "set-up";
  std::string main_head_, side_head_;
  Tree base_, mine_, theirs_, bystanders_;
  Outcome expected_;
  RowReport report_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// ---------------------------------------------------------------------------
// The model itself, on trees made by hand: what it must find for the rows to mean anything.

// Faults this matrix found that are not mended yet: a failure of one of these rows at this step
// is printed as an open fault (where it lies), every other failure fails the test. A row leaves
// this list with the mend of its fault.
struct OpenFault {
  const char* failure_start;  // a regular expression over the failure's start: "<row> (<step>):"
  const char* where;
};
const OpenFault* open_fault_of(const std::string& failure) {
  // None is open now.
  static const std::vector<OpenFault> faults;
  for (const OpenFault& fault : faults) {
    if (std::regex_search(failure, std::regex(std::string("^") + fault.failure_start))) return &fault;
  }
  return nullptr;
}

TEST(MergeMatrixModel, MergesTreesByPathAndByName) {
  const Tree base = {{"x", Entry{false, base_text(), false}}, {"d", Entry{true}}, {"d/y", Entry{false, "y\n"}}};
  Tree mine = base, theirs = base;
  mine["x"].content = edited_apart(base_text(), true);
  theirs["x"].content = edited_apart(base_text(), false);
  theirs["x"].executable = true;
  Outcome apart = model_merge(base, mine, theirs);
  ASSERT_TRUE(apart.clean);
  EXPECT_EQ(apart.tree.at("x"), (Entry{false, edited_apart(edited_apart(base_text(), true), false), true}));
  // Overlapping edits, and edits of a text that is not UTF-8 in full, conflict.
  mine["x"].content = edited_overlapping(base_text(), true);
  theirs["x"].content = edited_overlapping(base_text(), false);
  EXPECT_EQ(model_merge(base, mine, theirs).conflicts, std::set<std::string>{"x"});
  Tree odd_base = base;
  odd_base["x"].content = not_utf8_text();
  Tree odd_mine = odd_base, odd_theirs = odd_base;
  odd_mine["x"].content = edited_apart(not_utf8_text(), true);
  odd_theirs["x"].content = edited_apart(not_utf8_text(), false);
  EXPECT_EQ(model_merge(odd_base, odd_mine, odd_theirs).conflicts, std::set<std::string>{"x"});
  // A name re-cased on one side takes the other side's edit.
  Tree recased = base;
  recased.erase("x");
  recased["X"] = base.at("x");
  Tree edited = base;
  edited["x"].content = edited_apart(base_text(), false);
  Outcome followed = model_merge(base, recased, edited);
  ASSERT_TRUE(followed.clean);
  EXPECT_EQ(followed.tree.count("x"), 0u);
  EXPECT_EQ(followed.tree.at("X").content, edited.at("x").content);
  // Two files made under two spellings: a conflict; a file added in a folder the other side deleted keeps the folder.
  Tree upper = base, lower = base;
  upper["N"] = Entry{false, "a\n"};
  lower["n"] = Entry{false, "b\n"};
  EXPECT_EQ(model_merge(base, lower, upper).conflicts, std::set<std::string>{"n"});
  Tree gone = base;
  gone.erase("d");
  gone.erase("d/y");
  Tree added = base;
  added["d/z"] = Entry{false, "z\n"};
  Outcome kept = model_merge(base, added, gone);
  ASSERT_TRUE(kept.clean);
  EXPECT_TRUE(kept.tree.at("d").folder);
  EXPECT_EQ(kept.tree.count("d/y"), 0u);
  // Inside a folder the other side made a file: a conflict, near the file.
  Tree filed = base;
  filed.erase("d/y");
  filed["d"] = Entry{false, "file\n"};
  Outcome nested = model_merge(base, added, filed);
  EXPECT_FALSE(nested.clean);
  EXPECT_EQ(nested.exact.count("d/z"), 0u);
}

void run_matrix(const std::vector<Base>& bases) {
  std::vector<Row> rows;
  const char* only = std::getenv("KESTRINE_MERGE_MATRIX_ROW");
  for (Base base : bases) {
    std::size_t index = 0;
    for (const Kind& here : kinds()) {
      for (const Kind& there : kinds()) {
        const bool suits = std::count(here.bases.begin(), here.bases.end(), base) &&
                           std::count(there.bases.begin(), there.bases.end(), base);
        if (!suits) continue;
        Row row{&here, &there, base, index++};
        if (only && ("|" + std::string(only) + "|").find("|" + row.name() + "|") == std::string::npos) continue;
        rows.push_back(row);
      }
    }
  }
  if (rows.empty()) GTEST_SKIP() << "no row of these bases is asked for";

  const char* kill_setting = std::getenv("KESTRINE_MERGE_MATRIX_KILLS");
  const std::string kills_text = kill_setting ? kill_setting : "sampled";
  const Kills kills = kills_text == "0" ? Kills::None : kills_text == "all" ? Kills::Every : Kills::Sampled;
  const char* part_setting = std::getenv("KESTRINE_MERGE_MATRIX_PART");
  const std::string part_text = part_setting ? part_setting : "both";
  const Part part = part_text == "merges" ? Part::Merges : part_text == "obstacles" ? Part::Obstacles : Part::Both;
  const char* obstacle_setting = std::getenv("KESTRINE_MERGE_MATRIX_OBSTACLES");
  const Obstacles obstacles =
      obstacle_setting && std::string(obstacle_setting) == "all" ? Obstacles::Every : Obstacles::Sampled;
  const std::size_t threads = std::max<std::uint64_t>(1, env_number("KESTRINE_MERGE_MATRIX_THREADS", 6));
  const auto started = std::chrono::steady_clock::now();
  std::vector<RowReport> reports(rows.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < std::min(threads, rows.size()); ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < rows.size(); i = next++) {
        reports[i] = RowRun(rows[i], kills, part, obstacles).run();
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

  // The matrix of each base: this side down, the other side across.
  std::printf("merge matrix (this side down, other side across; k<n>: killed and failed runs; o<n>[/<m>]: runs with "
              "an obstacle at a path the merge writes[, a sample of the row's m]; FAIL: a check failed)\n");
  for (std::size_t k = 0; k < kinds().size(); ++k) std::printf("  [%zu] %s\n", k, kinds()[k].name.c_str());
  std::size_t runs = 0, failed_rows = 0, clean_rows = 0;
  for (Base base : bases) {
    std::printf("over %s\n%-4s", base_name(base), "");
    std::vector<std::size_t> columns;
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      if (std::count(kinds()[k].bases.begin(), kinds()[k].bases.end(), base)) columns.push_back(k);
    }
    for (std::size_t k : columns) std::printf(" %-16zu", k);
    std::printf("\n");
    for (std::size_t h : columns) {
      std::printf("%-4zu", h);
      for (std::size_t o : columns) {
        std::string cell = "-";
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (rows[i].base == base && rows[i].here == &kinds()[h] && rows[i].there == &kinds()[o]) cell = reports[i].cell;
        }
        std::printf(" %-16s", cell.c_str());
      }
      std::printf("\n");
    }
  }
  std::size_t open_rows = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    runs += reports[i].runs;
    if (reports[i].cell.rfind("clean", 0) == 0) ++clean_rows;
    bool failed = false;
    bool open = false;
    for (const std::string& failure : reports[i].failures) {
      if (const OpenFault* fault = open_fault_of(failure)) {
        std::printf("OPEN FAULT, not mended yet (%s): %s\n", fault->where, failure.c_str());
        open = true;
        continue;
      }
      failed = true;
      ADD_FAILURE() << failure;
    }
    if (failed) ++failed_rows;
    if (open && !failed) ++open_rows;
  }
  std::printf("merge matrix: %zu rows (%zu clean, %zu in conflict), %zu failed, %zu on an open fault, %zu probe runs, "
              "%lld s\n",
              rows.size(), clean_rows, rows.size() - clean_rows, failed_rows, open_rows, runs,
              static_cast<long long>(seconds));
  if (part != Part::Merges) {
    std::size_t made = 0, cross = 0, refused = 0;
    for (const RowReport& report : reports) {
      made += report.obstacles;
      cross += report.obstacle_cross;
      refused += report.refused;
    }
    std::printf("obstacles: %zu runs of %zu obstacles x written paths (%s), %zu refused, %zu beside the merge\n", made,
                cross,
                obstacles == Obstacles::Every ? "the full cross"
                                              : "sampled; KESTRINE_MERGE_MATRIX_OBSTACLES=all runs all",
                refused, made - refused);
  }
}

// The rows over the bases KESTRINE_MERGE_MATRIX_BASE names (all when unset).
TEST(MergeMatrix, EveryPairOfChangeKindsOverEachBaseMergesAsTheModelSays) {
  const char* wanted = std::getenv("KESTRINE_MERGE_MATRIX_BASE");
  std::vector<Base> bases;
  for (Base base : all_bases()) {
    if (!wanted || !*wanted || std::string(wanted) == base_name(base)) bases.push_back(base);
  }
  ASSERT_FALSE(bases.empty()) << "no base is named " << wanted;
  run_matrix(bases);
}

}  // namespace
}  // namespace kestrine::revision::merge
