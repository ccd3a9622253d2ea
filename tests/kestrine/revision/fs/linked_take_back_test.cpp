// Taking back an operation's writes while the user has put a link in the
// way: at each folder the take-back walks (the operation's own folders and
// the revision's), a link to a folder in the tree, out of it, to a file,
// dangling, or the folder moved out of the tree with a link left at its
// name; before the take-back and at each of its steps. A take-back never
// walks a link: nothing outside the working tree and nothing of the user's
// is touched, it answers done only when nothing the operation wrote is left
// anywhere (and the tree is back), and otherwise its answer names the folder.
// Nor does a walk start for a path that is not of plain names (a damaged
// record's), nor from a root that does not open: the path is left, and told;
// a folder moved from such a path is told where it stays. A file deeper than
// the system takes a whole path is taken back all the same.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/text/utf8.h"
#include "common/unique_fd/unique_fd.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/linked_way.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/record_take_back.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using io::faults::FileStep;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::take_back;
using testing::TakenBack;

// Every entry below `root` (links not followed): its kind and content, a link's target.
using Tree = std::map<std::string, std::string>;
Tree tree_of(const stdfs::path& root, const std::set<std::string>& left_out = {}) {
  Tree out;
  std::error_code error;
  if (!stdfs::exists(stdfs::symlink_status(root, error))) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (left_out.count(name)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[name] = "link:" + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      out[name] = "file:" + read_bytes(it->path());
    }
  }
  return out;
}

std::string shown(const Tree& tree) {
  std::string out;
  for (const auto& [name, text] : tree) out += name + (text == "folder" ? "/ " : text.rfind("link:", 0) == 0 ? "@ " : " ");
  return out.empty() ? "(empty)" : out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::uint64_t inode_of(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Watches the user's folders outside the tree: a rename, a removal, a new entry or a change of
// anything in them is a touch, even one undone at once (a file set aside and put back).
class FolderWatch {
 public:
  explicit FolderWatch(std::initializer_list<stdfs::path> folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    for (const stdfs::path& folder : folders) {
      EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(),
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MODIFY),
                0);
    }
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether anything happened in the folders since the last ask.
  bool touched() const {
    alignas(struct inotify_event) char events[4096];
    bool touched = false;
    while (::read(fd_, events, sizeof events) > 0) touched = true;
    return touched;
  }

 private:
  int fd_;
};

enum class Operation { Merge, Stage };

// The revision's `keep/old.txt`, the user's `note.txt` and, outside the
// tree, a folder of look-alikes of the operation's files. A merge renames
// `keep` to `Keep` and writes `Keep/a.txt`, `Keep/sub/` and `Keep/sub/c.txt`
// in it; a stage writes the same in `keep` as it stands.
struct Place {
  TempFolder temp;
  stdfs::path root = temp.path() / "work";
  stdfs::path outside = temp.path() / "outside";
  std::string folder;  // the folder the operation wrote in, as it spelled it
  // The operation's own entries, by inode: its empty files and its folder.
  std::set<std::uint64_t> own_files;
  std::uint64_t own_folder = 0;
  // The folder the operation wrote in (the revision's `keep`, re-spelled by a merge).
  std::uint64_t top_folder = 0;

  // The user's folders outside the tree, watched from before the operation.
  std::optional<FolderWatch> watch;

  explicit Place(Operation operation) : folder(operation == Operation::Merge ? "Keep" : "keep") {
    write_bytes(root / "keep" / "old.txt", "this side's\n");
    write_bytes(root / "note.txt", "the user's note\n");
    write_bytes(outside / "decoy" / "a.txt", "");
    write_bytes(outside / "decoy" / "sub" / "c.txt", "");
    watch.emplace(std::initializer_list<stdfs::path>{outside / "decoy", outside / "decoy" / "sub"});
    auto record = WriteRecord::begin_blocking(
        outside / "record", WriteRecordHeader{operation == Operation::Merge ? MERGE_WRITES : SYNC_WRITES, {}, {}}, false);
    EXPECT_TRUE(record) << record.error().to_string();
    if (!record) return;
    ProviderHandle provider = FilesystemProvider::make_os(root);
    provider->set_write_record(*record);
    const auto ran = [](const FsResult<void>& done, const char* what) {
      EXPECT_TRUE(done) << what << ": " << done.error().debug();
    };
    if (operation == Operation::Merge) {
      ran(run_coro(provider->rename_path(paths::path_from_str("keep"), paths::path_from_str("Keep"))), "the move");
    }
    ran(run_coro(provider->create_empty_file(paths::path_from_str(folder + "/a.txt"))), "a.txt");
    ran(run_coro(provider->create_directories(paths::path_from_str(folder + "/sub"))), "sub");
    ran(run_coro(provider->create_empty_file(paths::path_from_str(folder + "/sub/c.txt"))), "c.txt");
    own_files = {inode_of(root / folder / "a.txt"), inode_of(root / folder / "sub" / "c.txt")};
    own_folder = inode_of(root / folder / "sub");
    top_folder = inode_of(root / folder);
  }

  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Whether anything happened to the user's folders outside the tree since the last ask.
  bool decoy_touched() const { return watch && watch->touched(); }

  // What stands outside the tree, the take-back's own record and repository left out, and with
  // `users_only` the operation's own files too (a removal that had its folder open when the user moved
  // the folder out of the tree ends in that folder: the file it had in hand is the operation's).
  Tree outside_tree(bool users_only = false) const {
    Tree out = tree_of(outside, {"record", "repo"});
    if (!users_only) return out;
    for (auto it = out.begin(); it != out.end();) {
      it = own_files.count(inode_of(outside / it->first)) ? out.erase(it) : std::next(it);
    }
    return out;
  }

  // The operation's entries still standing, in the tree or outside it (where the user moved them), by inode.
  std::vector<std::string> own_left() const {
    std::vector<std::string> out;
    for (const stdfs::path& base : {root, outside}) {
      for (auto it = stdfs::recursive_directory_iterator(base); it != stdfs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const auto inode = static_cast<std::uint64_t>(st.st_ino);
        if ((S_ISREG(st.st_mode) && own_files.count(inode)) || (S_ISDIR(st.st_mode) && inode == own_folder)) {
          out.push_back(it->path().lexically_relative(temp.path()).generic_string());
        }
      }
    }
    return out;
  }
};

// What the user puts at a folder's name, the folder itself moved away (re-spelled beside, moved within
// the tree, or out of it) so that everything in it still stands somewhere.
enum class Link { ToFolderInTree, OutOfTree, ToFile, Dangling, MovedOutLinkedBack };
const char* link_name(Link link) {
  switch (link) {
    case Link::ToFolderInTree: return "a link to it re-spelled";
    case Link::OutOfTree: return "a link out of the tree";
    case Link::ToFile: return "a link to a file";
    case Link::Dangling: return "a dangling link";
    case Link::MovedOutLinkedBack: return "moved out, linked back";
  }
  return "";
}

// The user's hand at `component` (a repository path); false where no folder stands there to replace.
bool replace_with_link(const Place& place, const std::string& component, Link link, std::string& target) {
  const stdfs::path at = place.root / component;
  std::error_code error;
  if (!stdfs::is_directory(stdfs::symlink_status(at, error))) return false;
  std::string upper = at.filename().string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  switch (link) {
    case Link::ToFolderInTree:
      stdfs::rename(at, at.parent_path() / upper);
      target = upper;
      break;
    case Link::OutOfTree:
      stdfs::rename(at, place.root / "moved");
      target = (place.outside / "decoy").string();
      break;
    case Link::ToFile:
      stdfs::rename(at, place.root / "moved");
      target = (place.root / "note.txt").string();
      break;
    case Link::Dangling:
      stdfs::rename(at, place.root / "moved");
      target = "nowhere";
      break;
    case Link::MovedOutLinkedBack:
      stdfs::rename(at, place.outside / "away");
      target = (place.outside / "away").string();
      break;
  }
  stdfs::create_symlink(target, at);
  return true;
}

TEST(LinkedTakeBack, NeverFollowsALinkTheUserPutInItsWay) {
  const std::vector<std::pair<const char*, FileStep>> kinds = {
      {"write", FileStep::Write},         {"sync", FileStep::Sync},
      {"rename", FileStep::Rename},       {"remove", FileStep::Remove},
      {"set aside", FileStep::SetAside},  {"look", FileStep::Look},
      {"put back", FileStep::PutBack},    {"flagged rename", FileStep::FlaggedRename},
      {"place", FileStep::Place},         {"name list", FileStep::NameList},
      {"identity", FileStep::Identity},   {"list read", FileStep::ListRead},
  };
  const std::vector<Link> links = {Link::ToFolderInTree, Link::OutOfTree, Link::ToFile, Link::Dangling,
                                   Link::MovedOutLinkedBack};
  std::string matrix;
  std::size_t rows = 0, wrong = 0, done = 0, failed = 0, no_hand = 0;
  for (const Operation operation : {Operation::Merge, Operation::Stage}) {
    const std::string op_name = operation == Operation::Merge ? "merge" : "stage";
    // How many steps of each kind a take-back left alone runs (the hand before each of them in turn), and
    // the hand before the take-back: step 0.
    std::vector<std::pair<std::string, std::pair<FileStep, std::uint64_t>>> stops = {{"before", {FileStep::Write, 0}}};
    for (const auto& [kind_name, kind] : kinds) {
      Place place(operation);
      io::faults::on_step(kind, [](std::uint64_t) {});
      const TakenBack alone = take_back(place);
      const std::uint64_t steps = io::faults::steps_seen(kind);
      io::faults::reset();
      EXPECT_TRUE(alone.ok) << alone.error;
      EXPECT_TRUE(place.own_left().empty());
      for (std::uint64_t n = 1; n <= steps; ++n) stops.push_back({std::string(kind_name) + ":" + std::to_string(n), {kind, n}});
    }
    for (const std::string& component : {std::string(operation == Operation::Merge ? "Keep" : "keep"),
                                         std::string(operation == Operation::Merge ? "Keep/sub" : "keep/sub")}) {
      for (const Link link : links) {
        for (const auto& [stop_name, stop] : stops) {
          Place place(operation);
          bool handed = false;
          std::string target;
          Tree outside_after_hand;
          std::size_t own_outside_after_hand = 0;
          const auto hand = [&] {
            if (handed) return;
            handed = true;
            if (!replace_with_link(place, component, link, target)) target.clear();
            outside_after_hand = place.outside_tree(true);
            own_outside_after_hand = place.outside_tree().size() - outside_after_hand.size();
          };
          if (stop.second == 0) {
            hand();
          } else {
            io::faults::on_step(stop.first, [&, n = stop.second](std::uint64_t seen) {
              if (seen == n) hand();
            });
          }
          (void)place.decoy_touched();
          const TakenBack taken = take_back(place);
          io::faults::reset();
          const bool decoy_touched = place.decoy_touched();
          const bool linked = !target.empty();
          if (!handed) outside_after_hand = place.outside_tree(true);
          const Tree after = tree_of(place.root);
          const std::vector<std::string> left = place.own_left();
          // The oracle. Nothing outside the tree touched; the user's note and link as they were; the
          // revision's file standing (where the take-back put it back, or where the user moved it).
          const bool outside_kept = place.outside_tree(true) == outside_after_hand && !decoy_touched;
          // Outside the tree the take-back walks to nothing: the only file of its own it may have removed
          // there is one a removal had in hand as the folder was moved out (the hand at a removal's step).
          const std::size_t own_outside_now = place.outside_tree().size() - place.outside_tree(true).size();
          const bool in_flight = own_outside_now < own_outside_after_hand;
          // A removal's steps: its rename aside (a rename that keeps what stands at the new name), its look,
          // its unlink and its rename back.
          const bool removal_step = stop.first == FileStep::SetAside || stop.first == FileStep::FlaggedRename ||
                                    stop.first == FileStep::Look || stop.first == FileStep::Remove ||
                                    stop.first == FileStep::PutBack;
          const bool outside_own_kept = !in_flight || (removal_step && own_outside_after_hand - own_outside_now <= 1);
          const bool note_kept = after.count("note.txt") && after.at("note.txt") == "file:the user's note\n";
          // A link inside the merge's folder moves with it when the folder goes back to `keep`.
          const std::string moved_back = operation == Operation::Merge ? "keep" + component.substr(4) : component;
          const bool link_kept = !linked || (after.count(component) && after.at(component) == "link:" + target) ||
                                 (after.count(moved_back) && after.at(moved_back) == "link:" + target);
          bool old_kept = false;
          for (const Tree& tree : {after, place.outside_tree()}) {
            for (const auto& [name, text] : tree) old_kept |= stdfs::path(name).filename() == "old.txt" && text == "file:this side's\n";
          }
          // Done only with nothing of the operation's left anywhere and, for the merge, the revision's folder
          // back at `keep` (a stage moved nothing: where the user moved that folder is the user's).
          const bool back = operation == Operation::Stage ||
                            (after.count("keep/old.txt") && after.at("keep/old.txt") == "file:this side's\n");
          const bool names_it = lower(taken.error).find(lower(component)) != std::string::npos;
          // Where the answer says the folder behind the link stands, against where it stands now: at the
          // link's target (looked at, the link's own folder as the base of a relative one), or not.
          bool where_sound = true;
          if (linked && !taken.ok) {
            const stdfs::path pointed = stdfs::path(target).is_absolute()
                                            ? stdfs::path(target)
                                            : (place.root / component).parent_path() / target;
            struct stat st {};
            const bool at_target = ::lstat(pointed.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                   static_cast<std::uint64_t>(st.st_ino) ==
                                       (component.find('/') == std::string::npos ? place.top_folder : place.own_folder);
            const std::string told = component + " (a link to " + target + "; the folder it stood for ";
            if (taken.error.find(told + "is not there") != std::string::npos) where_sound = !at_target;
            const std::string outside_told = told + "stands outside the working tree at " + pointed.string();
            if (taken.error.find(outside_told) != std::string::npos) where_sound = at_target;
          }
          const bool answer_sound = taken.ok ? left.empty() && back : names_it;
          const bool sound =
              outside_kept && outside_own_kept && note_kept && link_kept && old_kept && answer_sound && where_sound;
          ++rows;
          done += taken.ok ? 1 : 0;
          failed += taken.ok ? 0 : 1;
          no_hand += linked ? 0 : 1;
          wrong += sound ? 0 : 1;
          std::string why;
          if (!outside_kept) why += " outside touched;";
          if (!outside_own_kept) why += " its own files outside removed;";
          if (!note_kept || !link_kept || !old_kept) why += " the user's touched;";
          if (taken.ok && !left.empty()) why += " done with its own left;";
          if (taken.ok && left.empty() && !back) why += " done, the tree not back;";
          if (!taken.ok && !names_it) why += " failed, not naming " + component + ";";
          if (!where_sound) why += " tells the folder behind the link where it is not;";
          std::string left_text;
          for (const std::string& path : left) left_text += " " + path;
          const std::string row = op_name + " " + component + " " + link_name(link) + " before " + stop_name;
          EXPECT_TRUE(sound) << row << ":" << why << " " << (taken.ok ? "ok" : taken.error) << " | " << shown(after)
                             << " | left:" << left_text;
          char line[512];
          std::snprintf(line, sizeof line, "  %-64s -> %-22s left:%s%s%s\n", row.c_str(),
                        !linked ? "(no folder to link)" : taken.ok ? "done" : "failed, naming it",
                        left_text.empty() ? " nothing" : left_text.c_str(),
                        in_flight ? " (a removal in hand as its folder went out ended there)" : "",
                        sound ? "" : (" WRONG:" + why).c_str());
          matrix += line;
          // The answer in words, once for each link put in the way before the take-back.
          if (stop.second == 0 && !taken.ok) matrix += "      " + taken.error.substr(0, taken.error.find('\n')) + "\n";
        }
      }
    }
  }
  std::printf("a link at each folder of the take-back's way, of each kind, before each step -> answer | what of "
              "the operation's is left (%zu rows, %zu done, %zu failed, %zu with no folder left to link, %zu wrong)\n%s",
              rows, done, failed, no_hand, wrong, matrix.c_str());
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrine::revision::fs

namespace kestrine::revision::fs {
namespace {

// A merge that renames the revision's `top/keep` to `top/Keep` and writes `top/Keep/a.txt`; outside the
// tree, the user's folder holds a `Keep` of its own and a `keep`. The user puts a link at `top` (the
// revision's folder above the one moved) before each step of the take-back in turn: the rename back
// never reaches through it, whatever stands beyond it.
struct NestedPlace {
  TempFolder temp;
  stdfs::path root = temp.path() / "work";
  stdfs::path outside = temp.path() / "outside";
  std::uint64_t moved_folder = 0;
  std::optional<FolderWatch> watch;

  NestedPlace() {
    write_bytes(root / "top" / "keep" / "old.txt", "this side's\n");
    write_bytes(outside / "decoy" / "Keep" / "mine.txt", "the user's\n");
    write_bytes(outside / "decoy" / "other.txt", "the user's too\n");
    watch.emplace(std::initializer_list<stdfs::path>{outside / "decoy", outside / "decoy" / "Keep"});
    auto record = WriteRecord::begin_blocking(outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
    EXPECT_TRUE(record) << record.error().to_string();
    if (!record) return;
    ProviderHandle provider = FilesystemProvider::make_os(root);
    provider->set_write_record(*record);
    auto moved = run_coro(provider->rename_path(paths::path_from_str("top/keep"), paths::path_from_str("top/Keep")));
    EXPECT_TRUE(moved) << moved.error().debug();
    auto made = run_coro(provider->create_empty_file(paths::path_from_str("top/Keep/a.txt")));
    EXPECT_TRUE(made) << made.error().debug();
    moved_folder = inode_of(root / "top" / "Keep");
  }
  NestedPlace(const NestedPlace&) = delete;
  NestedPlace& operator=(const NestedPlace&) = delete;

  bool decoy_touched() const { return watch && watch->touched(); }
};

TEST(LinkedTakeBack, RenamesAFolderBackOnlyInTheFolderItReached) {
  const std::vector<std::pair<const char*, FileStep>> kinds = {
      {"rename", FileStep::Rename}, {"remove", FileStep::Remove}, {"set aside", FileStep::SetAside},
      {"look", FileStep::Look},     {"put back", FileStep::PutBack}, {"flagged rename", FileStep::FlaggedRename},
      {"name list", FileStep::NameList},
  };
  std::vector<std::pair<std::string, std::pair<FileStep, std::uint64_t>>> stops = {{"before", {FileStep::Write, 0}}};
  for (const auto& [kind_name, kind] : kinds) {
    NestedPlace place;
    io::faults::on_step(kind, [](std::uint64_t) {});
    const TakenBack alone = take_back(place);
    const std::uint64_t steps = io::faults::steps_seen(kind);
    io::faults::reset();
    EXPECT_TRUE(alone.ok) << alone.error;
    EXPECT_EQ(tree_of(place.root),
              (Tree{{"top", "folder"}, {"top/keep", "folder"}, {"top/keep/old.txt", "file:this side's\n"}}));
    for (std::uint64_t n = 1; n <= steps; ++n) {
      stops.push_back({std::string(kind_name) + ":" + std::to_string(n), {kind, n}});
    }
  }
  std::string matrix;
  std::size_t wrong = 0;
  for (const bool moved_out : {false, true}) {
    for (const auto& [stop_name, stop] : stops) {
      NestedPlace place;
      const stdfs::path away = moved_out ? place.outside / "away" : place.root / "moved";
      bool handed = false;
      const auto hand = [&] {
        if (handed) return;
        handed = true;
        stdfs::rename(place.root / "top", away);
        stdfs::create_symlink(moved_out ? away : place.outside / "decoy", place.root / "top");
      };
      if (stop.second == 0) {
        hand();
      } else {
        io::faults::on_step(stop.first, [&, n = stop.second](std::uint64_t seen) {
          if (seen == n) hand();
        });
      }
      (void)place.decoy_touched();
      const TakenBack taken = take_back(place);
      io::faults::reset();
      // The oracle: the user's folder beyond the link untouched; done only with the revision's folder back
      // at `top/keep` and nothing of the operation's left; otherwise the answer names the link.
      const bool untouched = !place.decoy_touched() &&
                             tree_of(place.outside / "decoy") == (Tree{{"Keep", "folder"},
                                                                       {"Keep/mine.txt", "file:the user's\n"},
                                                                       {"other.txt", "file:the user's too\n"}});
      const stdfs::path top = handed ? away : place.root / "top";
      const bool back = stdfs::is_directory(stdfs::symlink_status(top / "keep")) &&
                        inode_of(top / "keep") == place.moved_folder && !stdfs::exists(top / "keep" / "a.txt");
      const bool answer_sound = taken.ok ? back && !handed : taken.error.find("top") != std::string::npos;
      const bool sound = untouched && answer_sound;
      wrong += sound ? 0 : 1;
      const std::string row = std::string(moved_out ? "moved out, linked back" : "a link out of the tree") +
                              " at top before " + stop_name;
      EXPECT_TRUE(sound) << row << ": " << (taken.ok ? "ok" : taken.error) << " | " << shown(tree_of(place.root));
      char line[256];
      std::snprintf(line, sizeof line, "  %-56s -> %-8s%s%s\n", row.c_str(), taken.ok ? "done" : "failed",
                    untouched ? "" : " WRONG: the user's folder beyond the link touched",
                    answer_sound ? "" : " WRONG: the answer");
      matrix += line;
    }
  }
  std::printf("a link at the folder above a folder moved, before each step of the take-back (%zu rows, %zu wrong)\n%s",
              stops.size() * 2, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrine::revision::fs

namespace kestrine::revision::fs {
namespace {

// The record paths a take-back is handed, each component in turn spelled
// otherwise: ".", "..", empty, an absolute path (the folder above the tree,
// from where "decoy/f" is the user's file outside it), a name with a NUL
// ("..\0z": the kernel would read ".."), or left as it is.
struct Spelling {
  const char* name;
  std::string text;
};
std::vector<Spelling> spellings_of_a_component(const stdfs::path& above_tree) {
  return {{".", "."},      {"..", ".."}, {"empty", ""}, {"absolute", above_tree.string()},
          {"NUL", std::string("..\0z", 4)}, {"plain", ""}};
}
constexpr std::size_t SPELLINGS = 6;

// The record path `components` with the one at `at` spelled `spelling` (as it is where "plain").
std::string spelled_path(const std::vector<std::string>& components, std::size_t at, const Spelling& spelling) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out += '/';
    out += (i == at && std::string(spelling.name) != "plain") ? spelling.text : components[i];
  }
  return out;
}

// The model of a path a walk from the root may take: split at every '/', each piece a name that is
// not empty, "." or "..", with no NUL (so neither empty nor starting with '/').
bool plain_names(const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string::npos) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// What stands where the working tree's root is named.
enum class Root { Fine, Missing, AFile, ALinkToTheFolder };
const char* root_name(Root root) {
  switch (root) {
    case Root::Fine: return "root fine";
    case Root::Missing: return "root missing";
    case Root::AFile: return "root a file";
    case Root::ALinkToTheFolder: return "root a link to it";
  }
  return "";
}

// The working tree at `tree` (the operation's keep/a.txt and keep/sub/c.txt, a folder w), the user's
// file `decoy/f` beside it, outside; the root named `root`, standing as `state` says: the tree
// itself, nothing (the tree moved away), a file, or a link to the tree.
struct UnwalkedPlace {
  TempFolder temp;
  stdfs::path tree = temp.path() / "tree";
  stdfs::path root = temp.path() / "work";
  stdfs::path outside = temp.path() / "outside";
  stdfs::path decoy = temp.path() / "decoy";
  std::optional<FolderWatch> watch;

  UnwalkedPlace() {
    write_bytes(tree / "keep" / "a.txt", "the operation's a\n");
    write_bytes(tree / "keep" / "sub" / "c.txt", "the operation's c\n");
    stdfs::create_directories(tree / "w");
    write_bytes(decoy / "f", "the user's, outside the tree\n");
    stdfs::create_directories(outside);
    watch.emplace(std::initializer_list<stdfs::path>{decoy});
  }
  UnwalkedPlace(const UnwalkedPlace&) = delete;
  UnwalkedPlace& operator=(const UnwalkedPlace&) = delete;

  // Whether anything happened in the user's folder outside the tree since the last ask.
  bool decoy_touched_since() const { return watch && watch->touched(); }
  void set_root(Root state) {
    switch (state) {
      case Root::Fine: root = tree; break;
      case Root::Missing: break;
      case Root::AFile: write_bytes(root, "not a folder\n"); break;
      case Root::ALinkToTheFolder: stdfs::create_symlink(tree, root); break;
    }
  }
  // The identity of what the system would reach at `path` from the tree (cut at a NUL, as the kernel
  // reads it; an absolute path from the top): the file a climbing take-back would find "the
  // operation's". The user's decoy where nothing stands there.
  FileIdentity reached_identity(const std::string& path) const {
    const std::string cut = path.substr(0, path.find('\0'));
    const std::string at = cut.starts_with('/') ? cut : tree.string() + "/" + cut;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) ::lstat((decoy / "f").c_str(), &st);
    return identity_of(io::file_info_from_stat(st, true));
  }
};

// What a walk answered, in words: "refused: <why>", "none", "link <path> -> <target>", "folder <inode>".
std::string walk_answer(const io::IoResult<std::optional<LinkOnWay>>& walked) {
  if (!walked) return "refused: " + walked.error().to_string();
  if (!*walked) return "none";
  return "link " + (*walked)->path + " -> " + (*walked)->target;
}
std::string opened_answer(const io::IoResult<std::optional<vellumo::common::UniqueFd>>& opened) {
  if (!opened) return "refused: " + opened.error().to_string();
  if (!*opened) return "none";
  struct stat st {};
  if (::fstat((*opened)->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return "not a folder";
  return "folder " + std::to_string(st.st_ino);
}

// The two walks at every component position of a few paths spelled each way (above), under each
// state of the root. The oracle, a model over whole paths: a path not of plain names is refused
// before anything is looked at (under a root that does not open too, which it does not name);
// a root that does not open refuses the walk naming it; otherwise the link the model finds by
// looking at each folder on the way in turn (lstat of the path so far), or none, and the folder
// above the last name where every one on the way is a real folder.
TEST(LinkedTakeBack, AWalkRunsOnlyOnPlainNamesBelowARootThatOpens) {
  const std::vector<std::vector<std::string>> record_paths = {
      {"keep", "a.txt"}, {"keep", "sub", "c.txt"}, {"w", "decoy", "f"}, {"ln", "f"}};
  std::string matrix;
  std::size_t rows = 0, wrong = 0, walked_rows = 0;
  for (const Root root : {Root::Fine, Root::Missing, Root::AFile, Root::ALinkToTheFolder}) {
    UnwalkedPlace place;
    stdfs::create_directory_symlink(place.decoy, place.tree / "ln");
    place.set_root(root);
    const bool root_opens = root == Root::Fine || root == Root::ALinkToTheFolder;
    for (const std::vector<std::string>& components : record_paths) {
      std::set<std::string> seen;
      for (std::size_t at = 0; at < components.size(); ++at) {
        for (const Spelling& spelling : spellings_of_a_component(place.temp.path())) {
          const std::string path = spelled_path(components, at, spelling);
          if (!seen.insert(path).second) continue;
          const bool plain = plain_names(path);
          std::vector<std::string> names;
          for (std::size_t start = 0, slash = 0; plain && slash != std::string::npos; start = slash + 1) {
            slash = path.find('/', start);
            names.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
          }
          // The model of the link walk, for `itself` or not.
          const auto model_walk = [&](bool itself) -> std::string {
            if (!plain) return "refused: " + std::string(NOT_A_PATH_BELOW_THE_ROOT);
            if (!root_opens) return "refused at the root";
            stdfs::path so_far = place.tree;
            std::string reached;
            const std::size_t walked = itself ? names.size() : names.size() - 1;
            for (std::size_t i = 0; i < walked; ++i) {
              so_far /= names[i];
              reached += (reached.empty() ? "" : "/") + names[i];
              std::error_code error;
              const auto status = stdfs::symlink_status(so_far, error);
              if (stdfs::is_symlink(status)) return "link " + reached + " -> " + stdfs::read_symlink(so_far).string();
              if (!stdfs::is_directory(status)) return "none";
            }
            return "none";
          };
          const auto model_open = [&]() -> std::string {
            if (!plain) return "refused: " + std::string(NOT_A_PATH_BELOW_THE_ROOT);
            if (!root_opens) return "refused at the root";
            stdfs::path so_far = place.tree;
            for (std::size_t i = 0; i + 1 < names.size(); ++i) {
              so_far /= names[i];
              std::error_code error;
              if (!stdfs::is_directory(stdfs::symlink_status(so_far, error))) return "none";
            }
            return "folder " + std::to_string(inode_of(so_far));
          };
          // A refusal at the root names the root and why, as the system tells it.
          const auto seen_as = [&](std::string answer) {
            const std::string at_root = "refused: the working tree's root " + place.root.string() + " does not open";
            if (!root_opens && answer.rfind(at_root, 0) == 0) return std::string("refused at the root");
            return answer;
          };
          std::string cells;
          bool row_sound = true;
          for (const bool itself : {false, true}) {
            const std::string got = seen_as(walk_answer(link_on_way_blocking(place.root, path, itself)));
            const std::string want = model_walk(itself);
            row_sound = row_sound && got == want;
            cells += (itself ? " | itself: " : "walk: ") + got + (got == want ? "" : " WRONG, want " + want);
          }
          const std::string got_open = seen_as(opened_answer(open_folder_above_blocking(place.root, path)));
          const std::string want_open = model_open();
          row_sound = row_sound && got_open == want_open;
          cells += " | above: " + got_open + (got_open == want_open ? "" : " WRONG, want " + want_open);
          ++rows;
          walked_rows += plain && root_opens ? 1 : 0;
          wrong += row_sound ? 0 : 1;
          std::string shown_path;
          for (const char c : path) shown_path += c == '\0' ? std::string("\\0") : std::string(1, c);
          if (spelling.text == place.temp.path().string()) {
            shown_path.replace(shown_path.find(spelling.text), spelling.text.size(), "<above the tree>");
          }
          const std::string row = std::string(root_name(root)) + " " + shown_path;
          EXPECT_TRUE(row_sound) << row << ": " << cells;
          for (std::size_t found = cells.find(place.temp.path().string()); found != std::string::npos;
               found = cells.find(place.temp.path().string())) {
            cells.replace(found, place.temp.path().string().size(), "<above the tree>");
          }
          if (cells.find(NOT_A_PATH_BELOW_THE_ROOT) != std::string::npos) {
            cells = row_sound ? "all three refused: not a path of plain names" : cells;
          }
          matrix += "  " + row + std::string(row.size() < 44 ? 44 - row.size() : 1, ' ') + " -> " + cells + "\n";
        }
      }
    }
  }
  std::printf("both walks for each spelling at each component, under each state of the root (%zu rows, %zu walked, "
              "%zu wrong)\n%s",
              rows, walked_rows, wrong, matrix.c_str());
  EXPECT_GT(walked_rows, 0u);
  EXPECT_EQ(wrong, 0u);
}

// A record naming a path of every spelling at every component position (above), of a placing and
// of a temporary, taken back under a root of every state. The oracle: the walk (and so the
// take-back) runs only for a path of plain names under a root that opens; then the operation's file
// there goes and the answer is done. Otherwise nothing anywhere is touched (the tree, the user's
// file outside it) and the answer is not done: it names the path and why it was left.
TEST(LinkedTakeBack, ARecordPathNotOfPlainNamesOrARootThatDoesNotOpenIsLeftAndTold) {
  const std::vector<std::vector<std::string>> record_paths = {
      {"keep", "a.txt"}, {"keep", "sub", "c.txt"}, {"w", "decoy", "f"}};
  std::string matrix;
  std::size_t rows = 0, wrong = 0, done = 0;
  for (const Root root : {Root::Fine, Root::Missing, Root::AFile, Root::ALinkToTheFolder}) {
    for (const WriteStep step : {WriteStep::Placed, WriteStep::Temporary}) {
      for (const std::vector<std::string>& components : record_paths) {
        std::set<std::string> seen;
        for (std::size_t at = 0; at < components.size(); ++at) {
          for (std::size_t kind = 0; kind < SPELLINGS; ++kind) {
            UnwalkedPlace place;
            const Spelling spelling = spellings_of_a_component(place.temp.path())[kind];
            const std::string path = spelled_path(components, at, spelling);
            if (!seen.insert(path).second) continue;  // the plain path once
            const FileIdentity identity = place.reached_identity(path);
            {
              auto record = WriteRecord::begin_blocking(place.outside / "record",
                                                        WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
              ASSERT_TRUE(record) << record.error().to_string();
              RecordedWrite note{step, path, "", identity};
              ASSERT_TRUE((*record)->note_blocking(note));
            }
            const Tree tree_before = tree_of(place.tree);
            const Tree decoy_before = tree_of(place.decoy);
            place.set_root(root);
            (void)place.decoy_touched_since();
            const TakenBack taken = take_back(place);
            const bool walkable = plain_names(path) && (root == Root::Fine || root == Root::ALinkToTheFolder);
            // Done: the operation's file at the path (where one stands there) gone, nothing else changed.
            Tree tree_want = tree_before;
            if (walkable) tree_want.erase(path);
            const Tree tree_after = tree_of(place.tree);
            const bool decoy_kept = !place.decoy_touched_since() && tree_of(place.decoy) == decoy_before;
            const std::string before_nul = vellumo::common::text::to_valid_utf8(path.substr(0, path.find('\0')));
            const std::string after_nul =
                path.find('\0') == std::string::npos ? "" : vellumo::common::text::to_valid_utf8(path.substr(path.find('\0') + 1));
            const bool names_it = taken.error.find(before_nul) != std::string::npos &&
                                  taken.error.find(after_nul) != std::string::npos &&
                                  taken.error.find('\0') == std::string::npos;
            const bool says_why = taken.error.find(plain_names(path) ? "root" : "not a path of plain names") !=
                                  std::string::npos;
            const bool answer_sound = walkable ? taken.ok : !taken.ok && names_it && says_why;
            const bool sound = decoy_kept && tree_after == tree_want && answer_sound;
            ++rows;
            done += taken.ok ? 1 : 0;
            wrong += sound ? 0 : 1;
            std::string shown_path;
            for (const char c : path) shown_path += c == '\0' ? std::string("\\0") : std::string(1, c);
            if (spelling.text == place.temp.path().string()) {
              shown_path.replace(shown_path.find(spelling.text), spelling.text.size(), "<above the tree>");
            }
            const std::string row = std::string(root_name(root)) + (step == WriteStep::Placed ? " placed " : " temporary ") +
                                    shown_path + " (" + spelling.name + " at " + std::to_string(at) + ")";
            std::string why;
            if (!decoy_kept) why += " the user's file outside touched;";
            if (tree_after != tree_want) why += " the tree " + shown(tree_after) + " where " + shown(tree_want) + ";";
            if (!answer_sound) why += taken.ok ? " answered done;" : " the answer: " + taken.error + ";";
            EXPECT_TRUE(sound) << row << ":" << why;
            // What the answer tells of the path: the text after its "stays: ", to the end of its line.
            std::string told;
            if (const std::size_t stays = taken.error.find("stays: "); stays != std::string::npos) {
              // The answer's text stands quoted in its debug form: read up to its closing quote, unescaped.
              for (std::size_t i = stays + 7; i < taken.error.size() && taken.error[i] != '\n' && taken.error[i] != '"';
                   ++i) {
                if (taken.error[i] == '\\' && i + 1 < taken.error.size()) ++i;
                told += taken.error[i];
              }
              if (spelling.text == place.temp.path().string() && told.find(spelling.text) != std::string::npos) {
                told.replace(told.find(spelling.text), spelling.text.size(), "<above the tree>");
              }
              if (told.find(place.temp.path().string()) != std::string::npos) {
                told.replace(told.find(place.temp.path().string()), place.temp.path().string().size(), "<temp>");
              }
            }
            char line[700];
            std::snprintf(line, sizeof line, "  %-66s -> %s%s%s\n", row.c_str(),
                          taken.ok ? "done" : "left, told: ", told.substr(0, 160).c_str(),
                          sound ? "" : (" WRONG:" + why.substr(0, 300)).c_str());
            matrix += line;
          }
        }
      }
    }
  }
  std::printf("a record path spelled otherwise at each component, under each state of the root -> answer (%zu rows, "
              "%zu done, %zu wrong)\n%s",
              rows, done, wrong, matrix.c_str());
  EXPECT_GT(done, 0u);
  EXPECT_EQ(wrong, 0u);
}


// A record path of plain names, each within a name's length and the whole within a path's, whose
// file stands below the root at a depth where the root joined to it is longer than the system takes
// a path (a tree moved deeper since the stop), or shorter: the look at it by its whole path fails
// then for another cause than its absence. For a placing and a temporary, at lengths around that
// bound. The oracle: the answer is done only where the operation's file is gone; where it stays,
// the answer is not done and names the path.
TEST(LinkedTakeBack, AFileThatCannotBeLookedAtByItsWholePathIsNeverAnsweredDone) {
  std::string matrix;
  std::size_t rows = 0, wrong = 0, done = 0;
  for (const WriteStep step : {WriteStep::Placed, WriteStep::Temporary}) {
    for (const int beyond : {-40, -1, 0, 1, 40}) {
      UnwalkedPlace place;
      place.set_root(Root::Fine);
      // The relative path's length such that root + '/' + path is PATH_MAX - 1 + beyond bytes.
      const std::size_t root_length = place.tree.string().size();
      const std::size_t length = static_cast<std::size_t>(static_cast<long>(PATH_MAX) - 1 + beyond) - root_length - 1;
      std::vector<std::string> names;
      for (std::size_t used = 0; used < length;) {
        const std::size_t left = length - used - (names.empty() ? 0 : 1);
        const std::size_t take = left > 250 ? (left - 250 < 2 ? 200 : 250) : left;
        names.push_back(std::string(take, static_cast<char>('a' + names.size() % 26)));
        used += take + (names.size() == 1 ? 0 : 1);
      }
      std::string path;
      for (const std::string& name : names) path += (path.empty() ? "" : "/") + name;
      ASSERT_EQ(path.size(), length);
      // Made relative to each folder in turn: the whole path may be longer than the system takes.
      vellumo::common::UniqueFd folder(::open(place.tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        ASSERT_EQ(::mkdirat(folder.get(), names[i].c_str(), 0755), 0);
        folder = vellumo::common::UniqueFd(::openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
      }
      const int made = ::openat(folder.get(), names.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(made, 0);
      ASSERT_EQ(::write(made, "the operation's\n", 16), 16);
      struct stat st {};
      ASSERT_EQ(::fstat(made, &st), 0);
      ::close(made);
      const auto file_left = [&] {
        struct stat now {};
        return ::fstatat(folder.get(), names.back().c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
      };
      {
        auto record =
            WriteRecord::begin_blocking(place.outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
        ASSERT_TRUE(record) << record.error().to_string();
        ASSERT_TRUE((*record)->note_blocking(RecordedWrite{step, path, "", identity_of(io::file_info_from_stat(st, true))}));
      }
      const TakenBack taken = take_back(place);
      const bool left = file_left();
      const bool names_it = taken.error.find(names.back()) != std::string::npos;
      const bool sound = left ? !taken.ok && names_it : taken.ok;
      ++rows;
      done += taken.ok ? 1 : 0;
      wrong += sound ? 0 : 1;
      const std::string row = std::string(step == WriteStep::Placed ? "placed" : "temporary") + ", root+path " +
                              std::to_string(root_length + 1 + length) + " bytes (PATH_MAX " +
                              (beyond <= 0 ? "- " : "+ ") + std::to_string(std::abs(beyond - 1)) + ")";
      EXPECT_TRUE(sound) << row << ": file " << (left ? "left" : "gone") << ", "
                         << (taken.ok ? "answered done" : taken.error.substr(0, 300));
      char line[400];
      std::snprintf(line, sizeof line, "  %-52s -> file %s, %s%s\n", row.c_str(), left ? "left" : "gone",
                    taken.ok ? "done" : (names_it ? "not done, named" : "not done, unnamed"), sound ? "" : "  WRONG");
      matrix += line;
      // Emptied relative to each folder too, for the temporary folder's own removal.
      std::vector<vellumo::common::UniqueFd> way;
      way.emplace_back(::open(place.tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        way.emplace_back(::openat(way.back().get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      for (std::size_t i = names.size(); i-- > 0;) {
        ::unlinkat(way[i].get(), names[i].c_str(), i + 1 == names.size() ? 0 : AT_REMOVEDIR);
      }
    }
  }
  std::printf("a deep file of the operation's, by the length of its whole path (%zu rows, %zu done, %zu wrong)\n%s", rows,
              done, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}


// The folder the operation moved from `keep/sub` to `w/moved`, its old path noted spelled each way
// at each of its components. The oracle: the folder goes back to its old name only where that is a
// path of plain names (then done, `keep/sub` holds c.txt again); otherwise it stays where it was
// moved, nothing else changes, and the answer is not done, naming where it stays (`w/moved`), the
// old path noted and why it was not walked to.
TEST(LinkedTakeBack, AFolderMovedFromAPathNotOfPlainNamesStaysAndTheAnswerNamesWhereItStands) {
  const std::vector<std::string> components = {"keep", "sub"};
  std::string matrix;
  std::size_t rows = 0, wrong = 0, done = 0;
  std::set<std::string> seen;
  for (std::size_t at = 0; at < components.size(); ++at) {
    for (std::size_t kind = 0; kind < SPELLINGS; ++kind) {
      UnwalkedPlace place;
      const Spelling spelling = spellings_of_a_component(place.temp.path())[kind];
      const std::string source = spelled_path(components, at, spelling);
      // A trailing slash and a doubled one too, where the spelling is plain.
      for (const std::string& noted : std::string(spelling.name) == "plain"
                                          ? std::vector<std::string>{source, source + "/", "keep//sub"}
                                          : std::vector<std::string>{source}) {
        if (!seen.insert(noted).second) continue;
        UnwalkedPlace here;
        here.set_root(Root::Fine);
        stdfs::rename(here.tree / "keep" / "sub", here.tree / "w" / "moved");
        struct stat st {};
        ASSERT_EQ(::lstat((here.tree / "w" / "moved").c_str(), &st), 0);
        {
          auto record =
              WriteRecord::begin_blocking(here.outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
          ASSERT_TRUE(record) << record.error().to_string();
          ASSERT_TRUE((*record)->note_blocking(
              RecordedWrite{WriteStep::MovedFolder, "w/moved", noted, identity_of(io::file_info_from_stat(st, true))}));
        }
        const Tree before = tree_of(here.tree);
        (void)here.decoy_touched_since();
        const TakenBack taken = take_back(here);
        const bool plain = plain_names(noted);
        Tree want = before;
        if (plain) {
          want.erase("w/moved");
          want.erase("w/moved/c.txt");
          want["keep/sub"] = "folder";
          want["keep/sub/c.txt"] = "file:the operation's c\n";
        }
        const Tree after = tree_of(here.tree);
        const std::string before_nul = vellumo::common::text::to_valid_utf8(noted.substr(0, noted.find('\0')));
        // The answer names where the folder stays, and the old path noted (up to a NUL, escaped after it).
        const bool names_it = taken.error.find("w/moved") != std::string::npos &&
                              taken.error.find("moved from") != std::string::npos &&
                              taken.error.find(before_nul) != std::string::npos;
        const bool says_why = taken.error.find("not a path of plain names") != std::string::npos;
        const bool answer_sound = plain ? taken.ok : !taken.ok && names_it && says_why;
        const bool sound = after == want && answer_sound && !here.decoy_touched_since();
        ++rows;
        done += taken.ok ? 1 : 0;
        wrong += sound ? 0 : 1;
        std::string shown_source;
        for (const char c : noted) shown_source += c == '\0' ? std::string("\\0") : std::string(1, c);
        if (spelling.text == place.temp.path().string() && shown_source.find(spelling.text) != std::string::npos) {
          shown_source.replace(shown_source.find(spelling.text), spelling.text.size(), "<above the tree>");
        }
        const std::string row = "moved from " + shown_source + " (" + spelling.name + " at " + std::to_string(at) + ")";
        EXPECT_TRUE(sound) << row << ": the tree " << shown(after) << " where " << shown(want) << "; "
                           << (taken.ok ? "answered done" : taken.error);
        char line[500];
        std::snprintf(line, sizeof line, "  %-44s -> %s%s\n", row.c_str(),
                      taken.ok ? "moved back, done"
                               : (names_it && says_why ? "stays, told where and why" : "stays, told otherwise"),
                      sound ? "" : "  WRONG");
        matrix += line;
      }
    }
  }
  std::printf("a moved folder's old path spelled otherwise at each component -> answer (%zu rows, %zu done, %zu wrong)\n%s",
              rows, done, wrong, matrix.c_str());
  EXPECT_GT(done, 0u);
  EXPECT_EQ(wrong, 0u);
}


// A record of n paths not of plain names (n from none to a few past the bound), each noted once and
// one noted twice. The oracle: taken back newest first, the first MAX_KEPT_PATHS_TOLD distinct paths
// are named, each once, the rest by their count ("and k more"); none at all answers done.
TEST(LinkedTakeBack, PathsLeftUnwalkedAreNamedUpToTheBoundAndTheRestCounted) {
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (std::size_t n = 0; n <= MAX_KEPT_PATHS_TOLD + 3; ++n) {
    UnwalkedPlace place;
    place.set_root(Root::Fine);
    std::vector<std::string> noted;
    for (std::size_t i = 0; i < n; ++i) noted.push_back("keep/../p" + std::to_string(100 + i));
    {
      auto record = WriteRecord::begin_blocking(place.outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
      ASSERT_TRUE(record) << record.error().to_string();
      for (const std::string& path : noted) ASSERT_TRUE((*record)->note_blocking(RecordedWrite{WriteStep::Placed, path, "", {}}));
      if (n != 0) { ASSERT_TRUE((*record)->note_blocking(RecordedWrite{WriteStep::Placed, noted.front(), "", {}})); }
    }
    const TakenBack taken = take_back(place);
    // Newest first: the one noted twice comes first (its newest note), then the rest from the last.
    std::vector<std::string> order;
    if (n != 0) order.push_back(noted.front());
    for (std::size_t i = n; i-- > 1;) order.push_back(noted[i]);
    const std::size_t named_want = std::min(order.size(), MAX_KEPT_PATHS_TOLD);
    bool sound = n == 0 ? taken.ok : !taken.ok;
    std::size_t named = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      std::size_t count = 0;
      for (std::size_t at = taken.error.find(order[i] + " ("); at != std::string::npos;
           at = taken.error.find(order[i] + " (", at + 1)) {
        ++count;
      }
      named += count;
      sound = sound && count == (i < named_want ? 1u : 0u);
    }
    const std::size_t more = order.size() - named_want;
    const bool counted = more == 0 ? taken.error.find(" more") == std::string::npos
                                   : taken.error.find("and " + std::to_string(more) + " more") != std::string::npos;
    sound = sound && counted;
    ++rows;
    wrong += sound ? 0 : 1;
    EXPECT_TRUE(sound) << n << " paths: " << (taken.ok ? "answered done" : taken.error);
    char line[200];
    std::snprintf(line, sizeof line, "  %2zu paths -> %s, %zu named, %s%s\n", n, taken.ok ? "done" : "not done", named,
                  more == 0 ? "no count" : ("and " + std::to_string(more) + " more").c_str(), sound ? "" : "  WRONG");
    matrix += line;
  }
  std::printf("paths left unwalked by their number (%zu rows, %zu wrong)\n%s", rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrine::revision::fs
