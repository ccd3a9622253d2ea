#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/fs/faulty_calls.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

paths::RepoPath P(std::string_view text) { return paths::path_from_str(text); }

template <class T>
T ok_of(FsResult<T> result) {
  EXPECT_TRUE(result) << result.error().debug();
  return result ? std::move(*result) : T{};
}

struct ProviderTest : ::testing::Test {
  TempFolder temp;
  stdfs::path root = temp.path() / "work";
  std::shared_ptr<testing::FaultyCalls> calls = std::make_shared<testing::FaultyCalls>();
  ProviderHandle provider;
  ProviderTest() {
    stdfs::create_directories(root);
    provider = FilesystemProvider::make_os(root, calls);
  }
  std::set<std::string> list(std::string_view dir) {
    auto listing = run_coro(provider->open_dir_listing(P(dir)));
    EXPECT_TRUE(listing);
    std::set<std::string> names;
    while (true) {
      auto entry = run_coro(provider->next_dir_entry(*listing));
      EXPECT_TRUE(entry);
      if (!entry || !*entry) break;
      names.insert((*entry)->name + ((*entry)->info.kind == FileKind::Directory ? "/" : ""));
    }
    return names;
  }
};

TEST_F(ProviderTest, ListingYieldsOnlyFilesAndFolders) {
  write_bytes(root / "a.txt", "x");
  stdfs::create_directories(root / "sub");
  stdfs::create_symlink(root / "a.txt", root / "link");
  stdfs::create_directory_symlink(root / "sub", root / "dirlink");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(list(""), (std::set<std::string>{"a.txt", "sub/"}));
}

TEST_F(ProviderTest, FileInfoKinds) {
  write_bytes(root / "a.txt", "hello");
  stdfs::create_directories(root / "sub");
  stdfs::create_symlink(root / "a.txt", root / "link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* path;
    FileKind kind;
  } cases[] = {{"a.txt", FileKind::File}, {"sub", FileKind::Directory}, {"link", FileKind::None},
               {"pipe", FileKind::None},  {"missing", FileKind::None},  {"a.txt/below", FileKind::None}};
  for (const Case& c : cases) {
    auto info = run_coro(provider->node_file_info(P(c.path)));
    ASSERT_TRUE(info) << c.path;
    EXPECT_EQ(info->kind, c.kind) << c.path;
  }
  auto file = run_coro(provider->node_file_info(P("a.txt")));
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->mode_flag, 0);
  EXPECT_GT(file->modified, 0u);
}

bool owner_may_execute(const stdfs::path& path) {
  return (stdfs::status(path).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
}

// The owner's execute bit is what a query and a listing report, what
// set_file_mode puts on the file (a flag of 2 leaves it), and what a written
// file ends with: the node's bit, whether the file had one before, whatever
// the path the write takes (one job for a small file, a seam of the test's own
// step by step, an empty file).
TEST_F(ProviderTest, TheExecuteBitIsReportedSetAndWritten) {
  write_bytes(root / "tool", "#!/bin/sh\n");
  stdfs::permissions(root / "tool", stdfs::perms::owner_exec | stdfs::perms::group_exec, stdfs::perm_options::add);
  write_bytes(root / "plain", "x");
  EXPECT_EQ(ok_of(run_coro(provider->node_file_info(P("tool")))).mode_flag, 1);
  EXPECT_EQ(ok_of(run_coro(provider->node_file_info(P("plain")))).mode_flag, 0);
  auto listing = ok_of(run_coro(provider->open_dir_listing(P(""))));
  std::map<std::string, std::uint8_t> listed;
  while (auto entry = ok_of(run_coro(provider->next_dir_entry(listing)))) listed[entry->name] = entry->info.mode_flag;
  EXPECT_EQ(listed, (std::map<std::string, std::uint8_t>{{"plain", 0}, {"tool", 1}}));

  struct ModeCase {
    std::uint8_t flag;
    bool before;
    bool after;
  };
  for (const ModeCase& c : {ModeCase{1, false, true}, ModeCase{0, true, false}, ModeCase{2, true, true},
                            ModeCase{2, false, false}, ModeCase{1, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "flag " << int(c.flag) << " before " << c.before);
    write_bytes(root / "m", "m");
    stdfs::permissions(root / "m", stdfs::perms::owner_exec,
                       c.before ? stdfs::perm_options::add : stdfs::perm_options::remove);
    ASSERT_TRUE(run_coro(provider->set_file_mode(P("m"), c.flag)));
    EXPECT_EQ(owner_may_execute(root / "m"), c.after);
  }
  // Read permission decides the other classes: 0640 becomes 0750.
  stdfs::permissions(root / "m", stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  ASSERT_TRUE(run_coro(provider->set_file_mode(P("m"), 1)));
  EXPECT_EQ(stdfs::status(root / "m").permissions(), stdfs::perms{0750});

  auto repo = revision::testing::FolderRepository::open(temp.path() / "repo");
  auto context = repo->root_context(base::AddressContext{});
  auto node_of = [&](std::string_view content, bool executable) {
    node::Node node;
    node.flags = node::flags::File;
    node.mode = executable ? 1 : 0;
    node.size = content.size();
    if (!content.empty()) {
      auto address = run_coro(immutable::write_immutable_content(
          context->revision_store(), context->make_write_options(), io::SharedBytes::copy_of(content), context->id()));
      EXPECT_TRUE(address);
      if (address) node.address = *address;
    }
    return node;
  };
  auto production = FilesystemProvider::make_os(root);
  struct WriteCase {
    const char* name;
    std::string content;
    bool executable;
    bool before;  // the file on disk has the bit before the write
  };
  const WriteCase writes[] = {
      {"small, set", "echo", true, false},         {"small, cleared", "echo", false, true},
      {"small, kept", "echo", true, true},         {"empty, set", "", true, false},
      {"empty, cleared", "", false, true},         {"larger, set", std::string(300000, 'z'), true, false},
      {"larger, cleared", std::string(300000, 'z'), false, true},
  };
  for (const ProviderHandle& writer : {provider, production}) {
    for (const WriteCase& c : writes) {
      SCOPED_TRACE(::testing::Message() << c.name << (writer == provider ? " (step by step)" : " (one job)"));
      write_bytes(root / "w", "before");
      stdfs::permissions(root / "w", stdfs::perms::owner_exec,
                         c.before ? stdfs::perm_options::add : stdfs::perm_options::remove);
      const node::Node node = node_of(c.content, c.executable);
      FileInfo written = ok_of(run_coro(writer->write_node_file(P("w"), node, *context)));
      EXPECT_EQ(read_bytes(root / "w"), c.content);
      EXPECT_EQ(owner_may_execute(root / "w"), c.executable);
      EXPECT_EQ(written.mode_flag, c.executable ? 1 : 0);
      std::vector<FilesystemProvider::SmallFile> batch{{P("b"), node}};
      // Content of one stored piece goes the batch's way too.
      if (c.content.empty() || c.content.size() > 1000 || !writer->folds_file_steps()) continue;
      write_bytes(root / "b", "before");
      stdfs::permissions(root / "b", stdfs::perms::owner_exec,
                         c.before ? stdfs::perm_options::add : stdfs::perm_options::remove);
      auto answers = run_coro(writer->write_small_files(batch, *context));
      ASSERT_TRUE(answers.front() && *answers.front());
      EXPECT_EQ(owner_may_execute(root / "b"), c.executable);
      EXPECT_EQ((*answers.front())->mode_flag, c.executable ? 1 : 0);
    }
  }
}

TEST_F(ProviderTest, FileBeforeNineteenSeventyHasTimeZero) {
  write_bytes(root / "old", "x");
  struct timespec times[2] = {{-1000, 0}, {-1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old").c_str(), times, 0), 0);
  auto info = run_coro(provider->node_file_info(P("old")));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modified, 0u);
}

TEST_F(ProviderTest, UnreadableMetadataIsAnErrorNotAMissingFile) {
  write_bytes(root / "a.txt", "x");
  for (int code : {EACCES, EIO}) {
    calls->metadata_errors[root / "a.txt"] = code;
    auto info = run_coro(provider->node_file_info(P("a.txt")));
    ASSERT_FALSE(info) << code;
  }
}

TEST_F(ProviderTest, AnUnreadableListingEntryFailsThatCallAndTheListingGoesOn) {
  write_bytes(root / "bad", "x");
  write_bytes(root / "good", "y");
  calls->failing_entries.insert("bad");
  auto listing = run_coro(provider->open_dir_listing(P("")));
  ASSERT_TRUE(listing);
  int failures = 0;
  std::set<std::string> names;
  for (int i = 0; i < 4; ++i) {
    auto entry = run_coro(provider->next_dir_entry(*listing));
    if (!entry) {
      ++failures;
      continue;
    }
    if (!*entry) break;
    names.insert((*entry)->name);
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(names, (std::set<std::string>{"good"}));
}

// A name that is not text is the caller's to leave out: the listing hands it
// out as it is, with its ASCII letters folded into its hash.
TEST_F(ProviderTest, NameThatIsNotTextIsHandedOutAsListed) {
  write_bytes(root / std::string("BAD\xff"), "x");
  auto listing = run_coro(provider->open_dir_listing(P("")));
  ASSERT_TRUE(listing);
  auto entry = ok_of(run_coro(provider->next_dir_entry(*listing)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, std::string("BAD\xff"));
  EXPECT_EQ(entry->name_hash, fsutil::folded_name_hash(std::string("bad\xff")));
  EXPECT_TRUE(name_left_out_reason(entry->name));
  EXPECT_FALSE(ok_of(run_coro(provider->next_dir_entry(*listing))));
}

TEST(LeftOutNames, ReasonsAndPrintableForms) {
  struct Case {
    std::string name;
    std::optional<std::string> reason;
    std::string printable;
  };
  const Case cases[] = {
      {"plain.txt", std::nullopt, "plain.txt"},
      {"Grüße €.blend", std::nullopt, "Grüße €.blend"},
      {"tab\there", "its name holds a control character", "tab\\x09here"},
      {"del\x7f", "its name holds a control character", "del\\x7f"},
      {"back\\slash", "its name holds a backslash", "back\\x5cslash"},
      {"bad\xff\xfe", "its name is not UTF-8 text", "bad\\xff\\xfe"},
      {"cut\xc3", "its name is not UTF-8 text", "cut\\xc3"},
      {"over\xc0\xaflong", "its name is not UTF-8 text", "over\\xc0\\xaflong"},
      {"mixed ü\xe2\x82", "its name is not UTF-8 text", "mixed ü\\xe2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printable);
    EXPECT_EQ(name_left_out_reason(c.name), c.reason);
    EXPECT_EQ(printable_name(c.name), c.printable);
  }
}

TEST_F(ProviderTest, CheckedJoinRefusesUnsafeNamesAndLinksBelowTheRoot) {
  const stdfs::path outside = temp.path() / "outside";
  stdfs::create_directories(outside);
  write_bytes(outside / "keep.txt", "keep");
  stdfs::create_directory_symlink(outside, root / "escape");
  for (const char* text : {"a/../b", "a/./b", "escape/keep.txt", "escape/new.txt"}) {
    EXPECT_FALSE(run_coro(provider->create_empty_file(P(text)))) << text;
    EXPECT_FALSE(run_coro(provider->remove_path_tree(P(text)))) << text;
    EXPECT_FALSE(run_coro(provider->create_directories(P(text)))) << text;
  }
  auto refused = run_coro(provider->create_empty_file(P("escape/keep.txt")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::InvalidPath>());
  EXPECT_FALSE(run_coro(provider->create_directories(P("escape"))));
  EXPECT_EQ(read_bytes(outside / "keep.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
  // The link itself can be removed; what it points at stays.
  ASSERT_TRUE(run_coro(provider->remove_path_tree(P("escape"))));
  EXPECT_FALSE(stdfs::exists(root / "escape"));
  EXPECT_EQ(read_bytes(outside / "keep.txt"), "keep");
}

// The walk opens folder after folder below the root: a link anywhere on the
// way is refused, a file on the way leaves the operation to fail by itself.
TEST_F(ProviderTest, CheckedJoinWalksFolderByFolder) {
  const stdfs::path outside = temp.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(root / "a" / "b");
  stdfs::create_directory_symlink(outside, root / "a" / "b" / "escape");
  write_bytes(root / "a" / "f.txt", "file");
  for (const char* text : {"a/b/escape/new.txt", "a/b/escape/deeper/new.txt"}) {
    SCOPED_TRACE(text);
    auto refused = run_coro(provider->create_empty_file(P(text)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().holds<error_set::InvalidPath>()) << refused.error().debug();
    auto folders = run_coro(provider->create_directories(P(text)));
    ASSERT_FALSE(folders);
    EXPECT_TRUE(folders.error().holds<error_set::InvalidPath>());
  }
  EXPECT_TRUE(stdfs::is_empty(outside));
  auto through_file = run_coro(provider->create_empty_file(P("a/f.txt/x")));
  ASSERT_FALSE(through_file);
  EXPECT_FALSE(through_file.error().holds<error_set::InvalidPath>());
  EXPECT_EQ(read_bytes(root / "a" / "f.txt"), "file");
  ASSERT_TRUE(run_coro(provider->create_empty_file(P("a/b/new.txt"))));
  EXPECT_TRUE(stdfs::is_regular_file(root / "a" / "b" / "new.txt"));
}

// One record of hashes per file and operation, while the file keeps its size
// and time; the provider's own writes and renames drop it.
TEST_F(ProviderTest, FileHashesAreSharedWithinTheOperation) {
  auto first = provider->file_hashes(P("a.txt"), 5, 1000);
  EXPECT_EQ(provider->file_hashes(P("a.txt"), 5, 1000), first);
  EXPECT_NE(provider->file_hashes(P("a.txt"), 5, 1001), first);  // touched since
  auto edited = provider->file_hashes(P("a.txt"), 5, 1001);
  EXPECT_NE(provider->file_hashes(P("a.txt"), 6, 1001), edited);  // resized
  EXPECT_NE(provider->file_hashes(P("b.txt"), 0, 0), provider->file_hashes(P("b.txt"), 0, 0));  // time unknown
  auto d = provider->file_hashes(P("d/x.txt"), 1, 5);
  auto sibling = provider->file_hashes(P("d.txt"), 1, 5);
  auto written = provider->file_hashes(P("w.txt"), 0, 7);
  ASSERT_TRUE(run_coro(provider->create_empty_file(P("w.txt"))));
  EXPECT_NE(provider->file_hashes(P("w.txt"), 0, 7), written);
  stdfs::create_directories(root / "d");
  ASSERT_TRUE(run_coro(provider->rename_path(P("d"), P("e"))));
  EXPECT_NE(provider->file_hashes(P("d/x.txt"), 1, 5), d);
  EXPECT_EQ(provider->file_hashes(P("d.txt"), 1, 5), sibling);  // not below the renamed folder
  // Another operation knows nothing of this one's.
  EXPECT_NE(FilesystemProvider::make_os(root, calls)->file_hashes(P("d.txt"), 1, 5), sibling);
}

// What a comparison by content found a file holding is answered for that
// content with the stamp it was seen with, kept beside the file's hashes,
// and goes with a change of the file's stamp or a write of it.
TEST_F(ProviderTest, CheckedContentIsNotedWithTheStampItWasSeenWith) {
  base::Address held;
  held.hash.bytes.fill(7);
  base::Address other;
  other.hash.bytes.fill(8);
  auto hashes = provider->file_hashes(P("a.txt"), 5, 1000);
  provider->note_checked_content(P("a.txt"), 5, 1000, held);
  EXPECT_EQ(provider->file_hashes(P("a.txt"), 5, 1000), hashes);  // the same record
  EXPECT_EQ(provider->checked_content(P("a.txt"), held), (ContentStamp{5, 1000}));
  EXPECT_FALSE(provider->checked_content(P("a.txt"), other));
  EXPECT_FALSE(provider->checked_content(P("b.txt"), held));
  provider->note_checked_content(P("t.txt"), 5, 0, held);  // time unknown: nothing noted
  EXPECT_FALSE(provider->checked_content(P("t.txt"), held));
  provider->note_checked_content(P("a.txt"), 6, 1001, other);  // seen again, edited
  EXPECT_FALSE(provider->checked_content(P("a.txt"), held));
  EXPECT_EQ(provider->checked_content(P("a.txt"), other), (ContentStamp{6, 1001}));
  (void)provider->file_hashes(P("a.txt"), 6, 1002);  // touched since
  EXPECT_FALSE(provider->checked_content(P("a.txt"), other));
  provider->note_checked_content(P("w.txt"), 0, 7, held);
  ASSERT_TRUE(run_coro(provider->create_empty_file(P("w.txt"))));
  EXPECT_FALSE(provider->checked_content(P("w.txt"), held));
}

TEST_F(ProviderTest, EmptyFileReplacesALinkAtItsDestination) {
  const stdfs::path outside = temp.path() / "target.txt";
  write_bytes(outside, "outside");
  stdfs::create_symlink(outside, root / "f.txt");
  ASSERT_TRUE(run_coro(provider->create_empty_file(P("f.txt"))));
  EXPECT_FALSE(stdfs::is_symlink(root / "f.txt"));
  EXPECT_EQ(stdfs::file_size(root / "f.txt"), 0u);
  EXPECT_EQ(read_bytes(outside), "outside");
}

TEST_F(ProviderTest, RemovePathRetriesOnceAndRemovePathTreeTakesTheTree) {
  write_bytes(root / "d/x.txt", "x");
  auto shallow = run_coro(provider->remove_path(P("d")));
  EXPECT_FALSE(shallow);  // not empty, after its one retry
  EXPECT_TRUE(stdfs::exists(root / "d/x.txt"));
  calls->remove_failures[root / "d/x.txt"] = 1;
  EXPECT_TRUE(run_coro(provider->remove_path(P("d/x.txt"))));  // busy once, then removed
  EXPECT_FALSE(stdfs::exists(root / "d/x.txt"));
  write_bytes(root / "d/y/z.txt", "z");
  EXPECT_TRUE(run_coro(provider->remove_path_tree(P("d"))));
  EXPECT_FALSE(stdfs::exists(root / "d"));
  EXPECT_TRUE(run_coro(provider->remove_path(P("missing"))));
  EXPECT_TRUE(run_coro(provider->remove_path_tree(P("missing"))));
}

// A failed metadata read still tries the removal and gives its outcome: the
// path is gone, or the removal's error is returned (never success with the
// path still there).
TEST_F(ProviderTest, RemovePathAfterAFailedMetadataReadTriesTheRemoval) {
  write_bytes(root / "f.txt", "f");
  stdfs::create_directories(root / "empty");
  calls->metadata_errors[root / "f.txt"] = EIO;
  calls->metadata_errors[root / "empty"] = EIO;
  EXPECT_TRUE(run_coro(provider->remove_path(P("f.txt"))));
  EXPECT_FALSE(stdfs::exists(root / "f.txt"));
  EXPECT_TRUE(run_coro(provider->remove_path(P("empty"))));
  EXPECT_FALSE(stdfs::exists(root / "empty"));
  write_bytes(root / "busy.txt", "b");
  calls->metadata_errors[root / "busy.txt"] = EIO;
  calls->remove_failures[root / "busy.txt"] = 1;
  auto busy = run_coro(provider->remove_path(P("busy.txt")));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().debug().find("busy"), std::string::npos) << busy.error().debug();
  EXPECT_TRUE(stdfs::exists(root / "busy.txt"));
}

// The retry after a failed removal gives the entry and its folder the owner's
// write permission; a link is removed without its target being touched.
TEST_F(ProviderTest, RemovePathRetryAddsWritePermissionAndNeverFollowsALink) {
  auto mode_of = [](const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const stdfs::path outside = temp.path() / "outside.txt";
  write_bytes(outside, "outside");
  ::chmod(outside.c_str(), 0444);
  write_bytes(root / "ro/f.txt", "f");
  stdfs::create_symlink(outside, root / "ro/link");
  ::chmod((root / "ro").c_str(), 0555);

  calls->remove_failures[root / "ro/link"] = 1;
  EXPECT_TRUE(run_coro(provider->remove_path(P("ro/link"))));
  EXPECT_FALSE(stdfs::is_symlink(root / "ro/link"));
  EXPECT_EQ(mode_of(outside), 0444u);
  EXPECT_EQ(read_bytes(outside), "outside");
  EXPECT_EQ(mode_of(root / "ro"), 0755u) << "the folder's write permission, which unlinking needs";

  ::chmod((root / "ro").c_str(), 0555);
  ::chmod((root / "ro/f.txt").c_str(), 0444);
  calls->remove_failures[root / "ro/f.txt"] = 2;
  auto refused = run_coro(provider->remove_path(P("ro/f.txt")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(mode_of(root / "ro/f.txt"), 0644u);
  EXPECT_EQ(mode_of(root / "ro"), 0755u);
}

TEST_F(ProviderTest, WriteNodeFileCreatesParentsAndEmptiesForSizeZero) {
  node::Node node;
  node.flags = node::flags::File;
  auto repo = revision::testing::FolderRepository::open(temp.path() / "repo");
  auto repository = repo->root_context(base::AddressContext{});
  auto written = run_coro(provider->write_node_file(P("x/y/z.txt"), node, *repository));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->kind, FileKind::File);
  EXPECT_EQ(written->size, 0u);
  EXPECT_EQ(calls->folder_creations.load(), 1);
  write_bytes(root / "long.txt", "long content");
  ASSERT_TRUE(run_coro(provider->write_node_file(P("long.txt"), node, *repository)));
  EXPECT_EQ(stdfs::file_size(root / "long.txt"), 0u);

  // Folders that are all there are not created again; a missing one is.
  ASSERT_TRUE(run_coro(provider->write_node_file(P("x/y/other.txt"), node, *repository)));
  ASSERT_TRUE(run_coro(provider->create_directories(P("x/y"))));
  EXPECT_EQ(calls->folder_creations.load(), 1);
  ASSERT_TRUE(run_coro(provider->write_node_file(P("x/new/z.txt"), node, *repository)));
  EXPECT_TRUE(stdfs::is_regular_file(root / "x/new/z.txt"));
  EXPECT_EQ(calls->folder_creations.load(), 2);
  // A file where a folder should be fails the write; a link there is refused.
  EXPECT_FALSE(run_coro(provider->write_node_file(P("long.txt/z.txt"), node, *repository)));
  stdfs::create_directory_symlink(root / "x", root / "linked");
  auto refused = run_coro(provider->write_node_file(P("linked/y/z.txt"), node, *repository));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::InvalidPath>());
  EXPECT_FALSE(stdfs::exists(root / "x/y/y"));
}

TEST_F(ProviderTest, WriteNodeFileWritesStoredContentAndReportsAFailedRead) {
  auto repo = revision::testing::FolderRepository::open(temp.path() / "repo");
  auto context = repo->root_context(base::AddressContext{});
  const std::string content(100000, 'q');
  auto address = run_coro(immutable::write_immutable_content(
      context->revision_store(), context->make_write_options(),
      io::SharedBytes::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())),
      context->id()));
  ASSERT_TRUE(address);
  node::Node node;
  node.flags = node::flags::File;
  node.size = content.size();
  node.address = *address;
  const stdfs::path outside = temp.path() / "target.txt";
  write_bytes(outside, "outside");
  stdfs::create_symlink(outside, root / "f.txt");
  auto written = run_coro(provider->write_node_file(P("f.txt"), node, *context));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size, content.size());
  EXPECT_EQ(read_bytes(root / "f.txt"), content);
  EXPECT_EQ(read_bytes(outside), "outside");
  calls->failing_writes.insert(root / "g.txt");
  auto failed = run_coro(provider->write_node_file(P("g.txt"), node, *context));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug().find(std::string(READ_FILE_CONTEXT)), std::string::npos);
}

// Over the system's own calls, small files are written together in one job,
// each as its own write: every file ends holding its old or its new content
// whole, one file's failure leaves the others written, no temporary file
// stays, and the time recorded for a written file is the one on disk.
TEST_F(ProviderTest, SmallFilesWrittenTogetherEndWholeAndRecordTheirTimes) {
  auto repo = revision::testing::FolderRepository::open(temp.path() / "repo");
  auto context = repo->root_context(base::AddressContext{});
  auto store = [&](std::size_t size, char fill) {
    const std::string content(size, fill);
    auto address = run_coro(immutable::write_immutable_content(
        context->revision_store(), context->make_write_options(),
        io::SharedBytes::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())),
        context->id()));
    EXPECT_TRUE(address);
    node::Node node;
    node.flags = node::flags::File;
    node.size = content.size();
    node.address = address ? *address : base::Address{};
    return std::pair{node, content};
  };
  const stdfs::path outside = temp.path() / "outside";
  stdfs::create_directories(outside);
  write_bytes(outside / "kept.txt", "outside");
  write_bytes(root / "old.txt", "old content");
  write_bytes(root / "plain.txt", "a plain file");
  stdfs::create_symlink(outside / "kept.txt", root / "link.txt");
  stdfs::create_directory_symlink(outside, root / "linked");
  stdfs::create_directories(root / "busy/child");
  write_bytes(storage::temporary_path_for(root / "stale.txt"), "stale temporary");

  struct Case {
    const char* path;
    std::size_t size;
    const char* before;  // what the path holds when the write fails; null: the write succeeds
    bool invalid_path = false;
  };
  const std::vector<Case> cases = {
      {"new/deep/a.txt", 300, nullptr},           // missing folders are made
      {"old.txt", 3000, nullptr},                 // replaced whole
      {"link.txt", 40, nullptr},                  // the link is replaced, never written through
      {"linked/x.txt", 10, "", true},             // a link among the folders is refused
      {"plain.txt/x.txt", 10, ""},                // a file where a folder should be
      {"busy", 20, ""},                           // a folder with files at the file's place: written, not renamed
      {"faulted.txt", 30, "kept on a failed write"},
      {"last.txt", 1, nullptr},                   // written after all the failures
      {"stale.txt", 700, ""},                     // a file at its temporary name refuses it, and stays
  };
  write_bytes(root / "faulted.txt", "kept on a failed write");
  std::vector<FilesystemProvider::SmallFile> files;
  std::vector<std::string> contents;
  for (const Case& c : cases) {
    auto [node, content] = store(c.size, static_cast<char>('a' + files.size()));
    files.push_back({P(c.path), node});
    contents.push_back(content);
  }
  auto production = FilesystemProvider::make_os(root);
  ASSERT_TRUE(production->folds_file_steps());
  EXPECT_FALSE(provider->folds_file_steps()) << "a seam of a test's own sees every step";

  // The write of "faulted.txt" (the fifth file that data reaches) fails.
  io::faults::fail_nth(io::faults::FileStep::Write, 5);
  SyncProgressCounters progress;
  auto synced = run_coro(sync_small_files_recording_mtime(*context, *production, files, progress));
  io::faults::reset();
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().holds<error_set::InvalidPath>()) << "the first failure in order: " << synced.error().debug();

  std::map<base::Hash, std::uint64_t> recorded;
  for (const auto& record : production->pending_mtimes.take_all()) recorded[record.key] = record.time;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    const auto key = repository::mutable_key_file_mtime(context->id(), c.path);
    if (c.before) {
      EXPECT_EQ(recorded.count(key), 0u);
      if (*c.before) {
        EXPECT_EQ(read_bytes(root / c.path), c.before);
      }
      continue;
    }
    ++written;
    EXPECT_FALSE(stdfs::is_symlink(root / c.path));
    EXPECT_EQ(read_bytes(root / c.path), contents[i]);
    auto on_disk = run_coro(production->node_file_info(P(c.path)));
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(recorded.count(key), 1u);
    EXPECT_EQ(recorded[key], on_disk->modified);
  }
  EXPECT_EQ(progress.file_update.load(), written);
  EXPECT_EQ(read_bytes(outside / "kept.txt"), "outside");
  EXPECT_FALSE(stdfs::exists(outside / "x.txt"));
  EXPECT_TRUE(stdfs::is_directory(root / "busy/child"));
  // What stood at stale.txt's temporary name is nobody's write here: it stays, as it was.
  const stdfs::path stale = storage::temporary_path_for(root / "stale.txt");
  EXPECT_EQ(read_bytes(stale), "stale temporary");
  EXPECT_FALSE(stdfs::exists(root / "stale.txt"));
  for (const auto& entry : stdfs::recursive_directory_iterator(temp.path())) {
    if (entry.path() == stale) continue;
    EXPECT_FALSE(entry.path().filename().string().ends_with(storage::TEMPORARY_FILE_SUFFIX)) << entry.path();
  }
  // One at a time through write_node_file, a missing store entry is a failed read.
  node::Node missing = files.back().node;
  missing.address.hash.bytes[0] ^= 0xFF;
  auto refused = run_coro(production->write_node_file(P("missing.txt"), missing, *context));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(stdfs::exists(root / "missing.txt"));
}

// The comparison reads as little as the file's size allows: a small file by
// its whole hash (its content need not even be in the store), a mid-size one
// by its hash once the store's record names a plain payload, a large one by
// the tree walk; what the store cannot answer is decided by chunking the file
// as storing it would.
TEST_F(ProviderTest, ComparisonWithStoredContentBySize) {
  using file_times::ContentComparison;
  auto repo = revision::testing::FolderRepository::open(temp.path() / "repo");
  auto context = repo->root_context(base::AddressContext{});
  auto address_of = [&](const std::string& content, bool keep) {
    if (content.empty()) return base::Address{};
    immutable::WriteOptions options = context->make_write_options();
    options.dry_run = keep ? 0 : 1;
    auto address = run_coro(immutable::write_immutable_content(
        context->revision_store(), options, io::SharedBytes::copy_of(std::string_view(content)), context->id()));
    EXPECT_TRUE(address);
    return address ? *address : base::Address{};
  };
  struct Case {
    const char* name;
    std::size_t size;
    bool stored;
    bool edited;
    ContentComparison expected;
  };
  const Case cases[] = {
      {"empty against no content", 0, true, false, ContentComparison::Same},
      {"small, not in the store", 20000, false, false, ContentComparison::Same},
      {"small, edited", 20000, true, true, ContentComparison::Different},
      {"mid-size", 100000, true, false, ContentComparison::Same},
      {"mid-size, edited", 100000, true, true, ContentComparison::Different},
      {"mid-size, not in the store", 100000, false, false, ContentComparison::Same},
      {"large", 2 << 20, true, false, ContentComparison::Same},
      {"large, edited", 2 << 20, true, true, ContentComparison::Different},
      {"large, not in the store", 2 << 20, false, false, ContentComparison::Same},
      {"large, not in the store, edited", 2 << 20, false, true, ContentComparison::Different},
  };
  std::mt19937_64 random(37);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    for (char& byte : content) byte = static_cast<char>(random());
    const base::Address address = address_of(content, c.stored);
    if (c.edited) content[content.size() / 2] ^= 1;
    write_bytes(root / "f.bin", content);
    auto compared = run_coro(provider->compare_with_store(context->revision_store(), P("f.bin"), address, c.size));
    ASSERT_TRUE(compared) << compared.error().debug();
    EXPECT_EQ(*compared, c.expected);
  }
  // One hash per file whoever asks: the cache's hash decides, the file is not read again.
  const std::string small(1000, 's');
  write_bytes(root / "s.bin", small);
  const base::Address address = address_of(small, true);
  FileHashCache cache;
  EXPECT_EQ(ok_of(run_coro(
                provider->compare_with_store(context->revision_store(), P("s.bin"), address, small.size(), &cache))),
            ContentComparison::Same);
  ASSERT_TRUE(cache.content_hash.get());
  EXPECT_EQ(*cache.content_hash.get(), address.hash);
  FileHashCache stale;
  stale.content_hash.set(base::Hash{{1}});
  stale.content_hash.set(address.hash);  // a set cell never changes
  EXPECT_EQ(ok_of(run_coro(
                provider->compare_with_store(context->revision_store(), P("s.bin"), address, small.size(), &stale))),
            ContentComparison::Different);
}

TEST_F(ProviderTest, LooksLikeTextNeverFails) {
  write_bytes(root / "empty", "");
  write_bytes(root / "text", std::string(10000, 'a'));
  write_bytes(root / "binary", std::string("ab\0cd", 5));
  std::string long_text(4096, 'a');
  long_text += std::string("\0", 1);
  write_bytes(root / "late_nul", long_text);
  EXPECT_FALSE(run_coro(provider->looks_like_text(P("empty"))));
  EXPECT_FALSE(run_coro(provider->looks_like_text(P("missing"))));
  EXPECT_TRUE(run_coro(provider->looks_like_text(P("text"))));
  EXPECT_FALSE(run_coro(provider->looks_like_text(P("binary"))));
  EXPECT_TRUE(run_coro(provider->looks_like_text(P("late_nul"))));  // only the first 4,096 bytes count
  const std::uint8_t package[] = {0xC1, 0x83, 0x2A, 0x9E, 'a'};
  EXPECT_FALSE(content_looks_like_text(package));
}

TEST(OperationBracket, SourcesAndFinishing) {
  auto body = [](ProviderHandle) -> boost::asio::awaitable<FsResult<int>> { co_return 7; };
  auto invalid = run_coro(with_filesystem_operation<int>(invalid_filesystem_source(), body));
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().debug().find(std::string(INVALID_PROVIDER_TEXT)), std::string::npos);
  EXPECT_NE(invalid.error().debug().find(std::string(START_OPERATION_CONTEXT)), std::string::npos);
  auto swfs = run_coro(with_filesystem_operation<int>(swfs_filesystem_source("/mnt"), body));
  ASSERT_FALSE(swfs);
  EXPECT_NE(swfs.error().debug().find("SWFS feature not enabled"), std::string::npos);

  TempFolder temp;
  ProviderHandle kept;
  auto ok = run_coro(with_filesystem_operation<int>(
      os_filesystem_source(temp.path()), [&](ProviderHandle p) -> boost::asio::awaitable<FsResult<int>> {
        kept = p;
        co_return 7;
      }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_TRUE(kept->finalized.load());
  auto again = finalize_fs_operation(*kept);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().debug().find(std::string(ALREADY_FINALIZED_TEXT)), std::string::npos);

  // A failing body and a failing finish: the body's error is the result.
  auto both = run_coro(with_filesystem_operation<int>(
      os_filesystem_source(temp.path()), [](ProviderHandle p) -> boost::asio::awaitable<FsResult<int>> {
        (void)finalize_fs_operation(*p);
        co_return std::unexpected(LibraryErrorKind(error_set::traced_error("the body failed")));
      }));
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().debug().find("the body failed"), std::string::npos);
  EXPECT_EQ(both.error().debug().find(std::string(ALREADY_FINALIZED_TEXT)), std::string::npos);
}

// The records an operation's body left are handed to the source's queue once
// the body has returned, whatever it returned; without a queue they stay.
TEST(OperationBracket, PendingRecordsGoToTheRecordsOwner) {
  TempFolder temp;
  auto owner = std::make_shared<repository::FileTimeQueue>();
  ProviderHandle kept;
  auto body = [&](bool fail) {
    return [&, fail](ProviderHandle p) -> boost::asio::awaitable<FsResult<int>> {
      kept = p;
      p->pending_mtimes.push(repository::FileTimeRecord{base::Hash{{1}}, 10});
      p->pending_mtimes.push(repository::FileTimeRecord{base::Hash{{2}}, 20});
      if (fail) co_return std::unexpected(LibraryErrorKind(error_set::traced_error("the body failed")));
      co_return 1;
    };
  };
  ASSERT_TRUE(run_coro(with_filesystem_operation<int>(os_filesystem_source(temp.path(), nullptr, owner), body(false))));
  EXPECT_EQ(kept->pending_mtimes.size(), 0u);
  EXPECT_EQ(owner->size(), 2u);
  ASSERT_FALSE(run_coro(with_filesystem_operation<int>(os_filesystem_source(temp.path(), nullptr, owner), body(true))));
  EXPECT_EQ(owner->size(), 4u);
  EXPECT_EQ(owner->take_all()[3], (repository::FileTimeRecord{base::Hash{{2}}, 20}));
  ASSERT_TRUE(run_coro(with_filesystem_operation<int>(os_filesystem_source(temp.path()), body(false))));
  EXPECT_EQ(kept->pending_mtimes.size(), 2u);
}

}  // namespace
}  // namespace kestrine::revision::fs
