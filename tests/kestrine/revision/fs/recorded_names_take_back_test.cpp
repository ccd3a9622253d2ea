// The names of a path a record of writes notes, judged by one rule for the
// take-back's walk and for every one of its steps: a note whose path the rule
// refuses is left (nothing of it is looked at, nothing outside the tree
// touched) and told once with why, and every other note is taken back; a note
// whose path the rule takes is taken back whatever its kind.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text/utf8.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/linked_way.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/record_take_back.h"
#include "tests/kestrine/revision/fs/recorded_names.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::rule_takes;
using testing::Spelling;
using testing::spellings;
using testing::TakenBack;

// Every entry below `root` (links not followed): its kind, a file's executable bit and content, a link's target.
using Tree = std::map<std::string, std::string>;
Tree tree_of(const stdfs::path& root) {
  Tree out;
  std::error_code error;
  if (!stdfs::exists(stdfs::symlink_status(root, error))) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (it->is_symlink()) {
      out[name] = "link:" + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "folder:" + std::to_string(st.st_ino);
    } else {
      out[name] = std::string((st.st_mode & 0100) != 0 ? "exec:" : "file:") + read_bytes(it->path());
    }
  }
  return out;
}

// Watches a folder outside the tree: a rename, a removal, a new entry or a change of anything in it is a touch.
class FolderWatch {
 public:
  explicit FolderWatch(const stdfs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(),
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MODIFY),
              0);
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  bool touched() const {
    alignas(struct inotify_event) char events[4096];
    bool touched = false;
    while (::read(fd_, events, sizeof events) > 0) touched = true;
    return touched;
  }

 private:
  int fd_;
};

// Whether a name can stand on disk at all (so that something can be put there): not empty, "." or "..",
// no '/' or NUL, at most 255 bytes.
bool makeable(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 255;
}

const char* kind_name(WriteStep step) {
  switch (step) {
    case WriteStep::Placed: return "placed";
    case WriteStep::Removed: return "removed";
    case WriteStep::RemovedTree: return "removed tree";
    case WriteStep::ModeSet: return "mode set";
    case WriteStep::MadeFolder: return "folder made";
    case WriteStep::MovedFolder: return "folder moved";
    case WriteStep::Temporary: return "temporary";
  }
  return nullptr;
}

constexpr std::string_view THE_OPERATIONS = "the operation's\n";
constexpr std::string_view THE_REVISIONS = "the revision's\n";

// The take-back of the record at `outside/record` onto `revision`, by a provider of its own over `root`.
TakenBack take_back_onto(const stdfs::path& root, const stdfs::path& outside,
                         const repository::RepositoryContext& context, state::RevisionStateHandle revision) {
  auto loaded = load_write_record_blocking(outside / "record");
  EXPECT_TRUE(loaded && *loaded);
  if (!loaded || !*loaded) return {};
  ProviderHandle taking = FilesystemProvider::make_os(root);
  auto taken = run_coro(take_back_recorded_writes(context, *taking, **loaded, revision));
  TakenBack out;
  out.ok = taken.has_value();
  if (!taken) out.error = taken.error().debug();
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A record noting one path of names {north, middle, leaf} with one name spelled each way (above), at each
// depth, for each kind of note the record knows, alone or between two good notes (placings of
// good/before.txt and good/after.txt, the operation's files). The tree holds what that kind of note
// leaves: the operation's file (placed, temporary, mode set with its executable bit), its folder (made,
// moved there from a sibling moved-from), or nothing (removed, removed tree, which the revision holds as a
// file, or a folder holding inner.txt). Where a name the rule refuses can stand on disk above the last,
// a link out of the tree to the user's folder stands there instead of a folder: a look through it would
// tell a link. The oracle (the model of the rule above): a path the rule takes is taken back as its kind
// says and the answer is done; a path it refuses leaves the tree as it was, and the answer is not done,
// names that path once (no link line for it) with "not a path of plain names below the working tree's
// root". The good notes are taken back either way, and the user's folder outside is never touched.
TEST(RecordedNames, ARefusedNameLeavesOnlyItsNoteToldOnceAndEveryOtherNoteIsTakenBack) {
  const std::vector<std::string> base = {"north", "middle", "leaf"};
  std::vector<WriteStep> kinds;
  for (unsigned step = 0; step <= 255; ++step) {
    if (is_known_write_step(static_cast<std::uint8_t>(step))) kinds.push_back(static_cast<WriteStep>(step));
  }
  for (const WriteStep kind : kinds) ASSERT_NE(kind_name(kind), nullptr) << "a kind of note this test does not set up";
  TempFolder stores;
  auto repo = revision::testing::FolderRepository::open(stores.path() / "repo");
  auto context = repo->root_context(base::AddressContext{});
  const base::AddressContext content_id = base::new_time_ordered_id();
  auto stored = run_coro(immutable::write_immutable_content(context->revision_store(), context->make_write_options(),
                                                            io::SharedBytes::copy_of(THE_REVISIONS), content_id));
  ASSERT_TRUE(stored);
  std::string matrix;
  std::size_t rows = 0, wrong = 0, taken_rows = 0, left_rows = 0;
  for (const Spelling& spelling : spellings()) {
    for (std::size_t depth = 0; depth < base.size(); ++depth) {
      for (const WriteStep kind : kinds) {
        std::string cells;
        bool line_sound = true;
        for (const bool between : {false, true}) {
          TempFolder temp;
          const stdfs::path root = temp.path() / "tree";
          const stdfs::path outside = temp.path() / "outside";
          const stdfs::path users = temp.path() / "users";
          stdfs::create_directories(root / "good");
          stdfs::create_directories(outside);
          write_bytes(users / "mine.txt", "the user's\n");
          std::vector<std::string> names = base;
          if (spelling.name != "plain") names[depth] = spelling.text;
          std::string path = names[0];
          for (std::size_t i = 1; i < names.size(); ++i) path += "/" + names[i];
          const bool takes = rule_takes(path);
          const std::string parent = path.substr(0, path.rfind('/'));
          const std::string source = parent + "/moved-from";
          auto revision = state::RevisionState::new_empty(state::state_storage(*context));
          // The revision holds the path (where its names can be held at all) for the notes taken back from it.
          const bool from_revision =
              kind == WriteStep::Removed || kind == WriteStep::RemovedTree || kind == WriteStep::ModeSet;
          // A revision's names hold no '/', backslash or NUL and are never "..".
          bool holdable = true;
          for (const std::string& name : names) {
            holdable = holdable && makeable(name) && name.find('\\') == std::string::npos;
          }
          if (from_revision && holdable) {
            std::uint32_t at = 0;
            for (std::size_t i = 0; i < names.size(); ++i) {
              node::Node record;
              record.name_hash = fsutil::folded_name_hash(names[i]);
              const bool file = i + 1 == names.size() && kind != WriteStep::RemovedTree;
              if (file) {
                record.flags = node::flags::File;
                record.size = THE_REVISIONS.size();
                record.address = *stored;
              }
              auto added = run_coro(state::add_child_node(*revision, at, names[i], record));
              ASSERT_TRUE(added) << added.error().debug();
              at = *added;
            }
            if (kind == WriteStep::RemovedTree) {
              node::Node inner;
              inner.flags = node::flags::File;
              inner.name_hash = fsutil::folded_name_hash("inner.txt");
              inner.size = THE_REVISIONS.size();
              inner.address = *stored;
              ASSERT_TRUE(run_coro(state::add_child_node(*revision, at, "inner.txt", inner)));
            }
          }
          // The folders above the last name; a refused name there that can stand on disk is a link out.
          stdfs::path os = root;
          bool reached = true;
          for (std::size_t i = 0; i + 1 < names.size() && reached; ++i) {
            if (!makeable(names[i])) {
              reached = false;
            } else if (!takes && i == depth) {
              stdfs::create_directory_symlink(users, os / names[i]);
              reached = false;
            } else {
              os /= names[i];
              stdfs::create_directories(os);
            }
          }
          reached = reached && makeable(names.back());
          if (reached) os /= names.back();
          FileIdentity identity;
          std::string note_source;
          const auto identity_at = [](const stdfs::path& at) {
            struct stat st {};
            EXPECT_EQ(::lstat(at.c_str(), &st), 0);
            return identity_of(io::file_info_from_stat(st, true));
          };
          if (reached) {
            switch (kind) {
              case WriteStep::Placed:
              case WriteStep::Temporary:
                write_bytes(os, std::string(THE_OPERATIONS));
                identity = identity_at(os);
                break;
              case WriteStep::ModeSet:
                write_bytes(os, std::string(THE_REVISIONS));
                ::chmod(os.c_str(), 0755);
                identity = identity_at(os);
                break;
              case WriteStep::MadeFolder: {
                stdfs::create_directory(os);
                const std::optional<FileIdentity> made = folder_identity_blocking(os);
                ASSERT_TRUE(made);
                identity = *made;
                note_source = path;
                break;
              }
              case WriteStep::MovedFolder:
                stdfs::create_directory(os);
                identity = identity_at(os);
                note_source = source;
                break;
              case WriteStep::Removed:
              case WriteStep::RemovedTree: break;
            }
          } else if (kind == WriteStep::MovedFolder) {
            note_source = source;
          }
          write_bytes(root / "good" / "before.txt", std::string(THE_OPERATIONS));
          write_bytes(root / "good" / "after.txt", std::string(THE_OPERATIONS));
          {
            auto record = WriteRecord::begin_blocking(outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
            ASSERT_TRUE(record) << record.error().to_string();
            if (between) {
              ASSERT_TRUE((*record)->note_blocking(
                  RecordedWrite{WriteStep::Placed, "good/before.txt", "", identity_at(root / "good" / "before.txt")}));
            }
            ASSERT_TRUE((*record)->note_blocking(RecordedWrite{kind, path, note_source, identity}));
            if (between) {
              ASSERT_TRUE((*record)->note_blocking(
                  RecordedWrite{WriteStep::Placed, "good/after.txt", "", identity_at(root / "good" / "after.txt")}));
            }
          }
          const Tree before = tree_of(root);
          const Tree users_before = tree_of(users);
          const FolderWatch watch(users);
          const TakenBack taken = take_back_onto(root, outside, *context, revision);
          const Tree after = tree_of(root);
          // What the model leaves: the good notes taken back, and the path taken back as its kind says or left.
          Tree want = before;
          if (between) {
            want.erase("good/before.txt");
            want.erase("good/after.txt");
          }
          if (takes) {
            const std::string revisions = "file:" + std::string(THE_REVISIONS);
            switch (kind) {
              case WriteStep::Placed:
              case WriteStep::Temporary:
              case WriteStep::MadeFolder: want.erase(path); break;
              case WriteStep::ModeSet: want[path] = revisions; break;
              case WriteStep::Removed: want[path] = revisions; break;
              case WriteStep::RemovedTree:
                want[path] = after.count(path) != 0 && after.at(path).rfind("folder:", 0) == 0 ? after.at(path) : "folder";
                want[path + "/inner.txt"] = revisions;
                break;
              case WriteStep::MovedFolder:
                want[source] = want[path];
                want.erase(path);
                break;
            }
          }
          const std::string marker = depth == 0   ? "/middle/leaf"
                                     : depth == 1 ? "north/"
                                                  : "north/middle/";
          const bool users_kept = !watch.touched() && tree_of(users) == users_before;
          std::string why;
          if (!users_kept) why += " the user's folder outside touched;";
          if (after != want) {
            why += " the tree:";
            for (const auto& [name, text] : after) {
              if (want.count(name) == 0 || want.at(name) != text) why += " has " + name + "=" + text.substr(0, 40);
            }
            for (const auto& [name, text] : want) {
              if (after.count(name) == 0) why += " lacks " + name;
            }
            why += ";";
          }
          if (takes && !taken.ok) why += " not done: " + taken.error.substr(0, 300) + ";";
          if (!takes) {
            if (taken.ok) {
              why += " answered done;";
            } else {
              if (count_of(taken.error, marker) != 1) {
                why += " the path named " + std::to_string(count_of(taken.error, marker)) + " times;";
              }
              if (taken.error.find("a link stands where") != std::string::npos) why += " a link told;";
              if (taken.error.find(NOT_A_PATH_BELOW_THE_ROOT) == std::string::npos) why += " no reason told;";
              if (!why.empty()) why += " (" + taken.error.substr(0, 300) + ")";
            }
          }
          const bool sound = why.empty();
          ++rows;
          wrong += sound ? 0 : 1;
          (takes ? taken_rows : left_rows) += 1;
          line_sound = line_sound && sound;
          cells += std::string(between ? " | between: " : "alone: ") + (takes ? "taken back" : "left, told") +
                   (sound ? "" : " WRONG:" + why);
        }
        const std::string row = spelling.name + " at " + std::to_string(depth) + ", " + kind_name(kind);
        EXPECT_TRUE(line_sound) << row << ": " << cells;
        char line[900];
        std::snprintf(line, sizeof line, "  %-44s -> %s\n", row.c_str(), cells.substr(0, 800).c_str());
        matrix += line;
      }
    }
  }
  std::printf("a recorded path with one name spelled each way, at each depth, of each kind, alone or between good "
              "notes (%zu rows, %zu taken back, %zu left, %zu wrong)\n%s",
              rows, taken_rows, left_rows, wrong, matrix.c_str());
  EXPECT_GT(taken_rows, 0u);
  EXPECT_EQ(wrong, 0u);
}

// A removed tree (north/tree) taken back from a revision whose folder there holds inner.txt and one more
// entry, a file or a folder holding a file, named each way a revision can hold a name (no '/', backslash or
// NUL, never "..": each control byte, UTF-8 broken each way, a trailing blank, 255 bytes), between two good
// notes. The oracle (the model of the rule): inner.txt and the good notes are taken back; an entry the rule
// takes is written back, and the answer is done; one it refuses is not written, and the answer is not
// done, naming it once, with "not a path of plain names below the working tree's root" (or, for a name
// the revision holds but cannot read back, that it could not be read).
TEST(RecordedNames, ARemovedTreeWritesBackEveryNameButTheOnesTheRuleRefusesAndTellsThem) {
  TempFolder stores;
  auto repo = revision::testing::FolderRepository::open(stores.path() / "repo");
  auto context = repo->root_context(base::AddressContext{});
  auto stored = run_coro(immutable::write_immutable_content(context->revision_store(), context->make_write_options(),
                                                            io::SharedBytes::copy_of(THE_REVISIONS),
                                                            base::new_time_ordered_id()));
  ASSERT_TRUE(stored);
  std::string matrix;
  std::size_t rows = 0, wrong = 0, taken_rows = 0;
  for (const Spelling& spelling : spellings()) {
    const std::string& name = spelling.text;
    if (spelling.name == "plain" || !makeable(name) || name.find('\\') != std::string::npos) continue;
    for (const bool folder : {false, true}) {
      TempFolder temp;
      const stdfs::path root = temp.path() / "tree";
      const stdfs::path outside = temp.path() / "outside";
      stdfs::create_directories(root / "north");
      stdfs::create_directories(root / "good");
      stdfs::create_directories(outside);
      auto revision = state::RevisionState::new_empty(state::state_storage(*context));
      node::Node file;
      file.flags = node::flags::File;
      file.size = THE_REVISIONS.size();
      file.address = *stored;
      node::Node a_folder;
      const auto add = [&](std::uint32_t parent, const std::string& child, node::Node record) {
        record.name_hash = fsutil::folded_name_hash(child);
        auto added = run_coro(state::add_child_node(*revision, parent, child, record));
        EXPECT_TRUE(added) << added.error().debug();
        return added ? *added : 0;
      };
      const std::uint32_t north = add(0, "north", a_folder);
      const std::uint32_t tree = add(north, "tree", a_folder);
      add(tree, "inner.txt", file);
      const std::uint32_t spelled = add(tree, name, folder ? a_folder : file);
      if (folder) add(spelled, "deep.txt", file);
      write_bytes(root / "good" / "before.txt", std::string(THE_OPERATIONS));
      write_bytes(root / "good" / "after.txt", std::string(THE_OPERATIONS));
      const auto identity_at = [](const stdfs::path& at) {
        struct stat st {};
        EXPECT_EQ(::lstat(at.c_str(), &st), 0);
        return identity_of(io::file_info_from_stat(st, true));
      };
      {
        auto record = WriteRecord::begin_blocking(outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
        ASSERT_TRUE(record) << record.error().to_string();
        ASSERT_TRUE((*record)->note_blocking(
            RecordedWrite{WriteStep::Placed, "good/before.txt", "", identity_at(root / "good" / "before.txt")}));
        ASSERT_TRUE((*record)->note_blocking(RecordedWrite{WriteStep::RemovedTree, "north/tree", "", {}}));
        ASSERT_TRUE((*record)->note_blocking(
            RecordedWrite{WriteStep::Placed, "good/after.txt", "", identity_at(root / "good" / "after.txt")}));
      }
      const TakenBack taken = take_back_onto(root, outside, *context, revision);
      const Tree after = tree_of(root);
      const std::string path = "north/tree/" + name;
      const bool takes = rule_takes(path);
      const std::string revisions = "file:" + std::string(THE_REVISIONS);
      std::string why;
      if (after.count("good/before.txt") != 0 || after.count("good/after.txt") != 0) why += " a good note left;";
      if (after.count("north/tree/inner.txt") == 0 || after.at("north/tree/inner.txt") != revisions) {
        why += " inner.txt not written back;";
      }
      const bool written = folder ? after.count(path + "/deep.txt") != 0 : after.count(path) != 0;
      if (written != takes) why += written ? " written back;" : " not written back;";
      if (takes && !taken.ok) why += " not done: " + taken.error.substr(0, 300) + ";";
      if (!takes) {
        if (taken.ok) {
          why += " answered done;";
        } else {
          if (count_of(taken.error, "north/tree") != 1) {
            why += " named " + std::to_string(count_of(taken.error, "north/tree")) + " times;";
          }
          if (taken.error.find(NOT_A_PATH_BELOW_THE_ROOT) == std::string::npos &&
              taken.error.find("could not be read") == std::string::npos) {
            why += " no reason told;";
          }
          if (!why.empty()) why += " (" + taken.error.substr(0, 300) + ")";
        }
      }
      const bool sound = why.empty();
      ++rows;
      taken_rows += takes ? 1 : 0;
      wrong += sound ? 0 : 1;
      const std::string row = spelling.name + (folder ? ", a folder" : ", a file");
      EXPECT_TRUE(sound) << row << ":" << why;
      char line[600];
      std::snprintf(line, sizeof line, "  %-40s -> %s%s\n", row.c_str(), takes ? "written back" : "left, told",
                    sound ? "" : (" WRONG:" + why).substr(0, 500).c_str());
      matrix += line;
    }
  }
  std::printf("a removed tree whose revision folder holds a name spelled each way a revision can hold one (%zu rows, "
              "%zu written back, %zu wrong)\n%s",
              rows, taken_rows, wrong, matrix.c_str());
  EXPECT_GT(taken_rows, 0u);
  EXPECT_EQ(wrong, 0u);
}

// A record of refused notes, 1, as many as are named, one more, and 10,000,
// each a path refused for a control character (short) or for its length
// (4,096 bytes, and 60,000 and 60,001, as long as a record keeps one, the
// last of 2-byte characters), as removals, and as a folder moved back to
// such a path. The oracle: the answer is not done,
// names the first MAX_KEPT_PATHS_TOLD notes once each and then how many more
// ("and N more"), and its size is bounded whatever the count and the length:
// at most BOUND_PER_NOTE for each note named (a path a tree can hold, every
// byte of it escaped, and its reason); a path shortened is cut between
// characters.
TEST(RecordedNames, TheAnswerForRefusedNotesIsBoundedWhateverTheirCountAndLength) {
  TempFolder stores;
  auto repo = revision::testing::FolderRepository::open(stores.path() / "repo");
  auto context = repo->root_context(base::AddressContext{});
  constexpr std::size_t BOUND_PER_NOTE = 20 * 1024;
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const std::size_t count : {std::size_t{1}, MAX_KEPT_PATHS_TOLD, MAX_KEPT_PATHS_TOLD + 1, std::size_t{10000}}) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{4096}, std::size_t{60000}, std::size_t{60001}}) {
      if (count * length > 1000000) continue;  // the record's size, not the answer's, is what that would test
      for (const bool moved : {false, true}) {
        TempFolder temp;
        const stdfs::path root = temp.path() / "tree";
        const stdfs::path outside = temp.path() / "outside";
        stdfs::create_directories(root);
        stdfs::create_directories(outside);
        const auto refused = [&](std::size_t i) {
          const std::string number = std::to_string(i);
          if (length == 0) return "north/n\x01" + number;
          std::string path = "north/" + number + (length % 2 == 1 ? "/x" : "/");
          // 60,001 bytes: UTF-8 text of 2-byte characters after an 'x', so that a cut at a fixed byte falls inside one.
          while (path.size() < length) path += path.size() % 200 == 0 ? "/" : length % 2 == 1 ? "\xC3\xA9" : "n";
          path.resize(length);
          return path;
        };
        {
          auto record = WriteRecord::begin_blocking(outside / "record", WriteRecordHeader{MERGE_WRITES, {}, {}}, false);
          ASSERT_TRUE(record) << record.error().to_string();
          for (std::size_t i = 0; i < count; ++i) {
            const RecordedWrite write = moved ? RecordedWrite{WriteStep::MovedFolder, "moved" + std::to_string(i), refused(i), {}}
                                              : RecordedWrite{WriteStep::Removed, refused(i), "", {}};
            ASSERT_TRUE((*record)->note_blocking(write));
          }
        }
        const TakenBack taken = take_back_onto(root, outside, *context, state::RevisionState::new_empty(state::state_storage(*context)));
        const std::size_t named = std::min(count, MAX_KEPT_PATHS_TOLD);
        std::string why;
        if (taken.ok) why += " answered done;";
        if (taken.error.size() > named * BOUND_PER_NOTE + 1024) why += " " + std::to_string(taken.error.size()) + " bytes;";
        if (taken.error.find(NOT_A_PATH_BELOW_THE_ROOT) == std::string::npos) why += " no reason told;";
        // Every path here is UTF-8 text: none is shown cut inside a character (a U+FFFD where one was cut).
        if (!vellumo::common::text::is_valid_utf8(taken.error) || taken.error.find("\xEF\xBF\xBD") != std::string::npos) {
          why += " a character cut;";
        }
        const std::string more = "and " + std::to_string(count - named) + " more";
        if ((count > named) != (taken.error.find(more) != std::string::npos)) why += " not \"" + more + "\";";
        const bool sound = why.empty();
        ++rows;
        wrong += sound ? 0 : 1;
        char row[200];
        std::snprintf(row, sizeof row, "%zu %s %s", count, moved ? "folders moved back to" : "removals of",
                      length == 0 ? "a control character" : (std::to_string(length) + " bytes").c_str());
        EXPECT_TRUE(sound) << row << ":" << why;
        char line[400];
        std::snprintf(line, sizeof line, "  %-52s -> %8zu bytes%s\n", row, taken.error.size(),
                      sound ? "" : (" WRONG:" + why).substr(0, 300).c_str());
        matrix += line;
      }
    }
  }
  std::printf("the answer for refused notes by their count and length (%zu rows, %zu wrong)\n%s", rows, wrong,
              matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrine::revision::fs
