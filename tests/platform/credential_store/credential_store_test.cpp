/*
 * Runs the key-file back end and the default store against real folders under the temporary
 * directory, checking both the values handed back and the files left on disk. A read has three
 * outcomes kept apart here: an error, a success with no value, and a success with bytes, which is
 * why results are dereferenced twice. The owner and mode checks are driven by a table through an
 * injected facts function, while the link and folder-closing tests rely on real file system
 * entries.
 */
#include "platform/credential_store/credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace vellumo::platform::credential_store {
namespace {

namespace fs = std::filesystem;

TEST(KeyFileBackendTest, StoresRawBytesInAPrivateFile) {
  const fs::path folder = fs::temp_directory_path() / ("cred-" + std::to_string(::getpid())) / "keys";
  // Clears what an earlier run with the same pid may have left, or the first read could find an
  // old key. It also means the write below has to create both folder levels.
  fs::remove_all(folder.parent_path());
  auto backend = key_file_backend(folder);
  const CredentialTarget target{"vellumo", "vezivuzare-master-key"};
  auto empty = backend->read(target);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // The explicit length matters: built from the bare literal, the string would end at its leading
  // NUL and be empty. The NUL, the 0xff and the final newline are bytes that text handling would
  // lose or change.
  const std::string secret("\x00\x01\xff\n", 4);
  ASSERT_TRUE(backend->write(target, secret));
  auto value = backend->read(target);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, secret);
  struct stat info {};
  ASSERT_EQ(::stat((folder / "vezivuzare-master-key.vellumo.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  fs::remove_all(folder.parent_path());
}

TEST(KeyFileBackendTest, NamedSecretsHaveFilesOfTheirOwnBesideTheUnnamedOne) {
  const fs::path folder = fs::temp_directory_path() / ("cred-named-" + std::to_string(::getpid())) / "keys";
  fs::remove_all(folder.parent_path());
  auto backend = key_file_backend(folder);
  ASSERT_TRUE(backend->write(CredentialTarget{"org.kestrine", "identity"}, "plain"));
  ASSERT_TRUE(backend->write(CredentialTarget{"org.kestrine", "identity", "tokenstore_encryption_key"}, "named"));
  EXPECT_TRUE(fs::exists(folder / "identity.org.kestrine.key"));
  EXPECT_TRUE(fs::exists(folder / "identity.org.kestrine.tokenstore_encryption_key.key"));
  EXPECT_EQ(**backend->read(CredentialTarget{"org.kestrine", "identity"}), "plain");
  // Both reads come after both writes, so a shared file would show up as "named" in the first of
  // them.
  EXPECT_EQ(**backend->read(CredentialTarget{"org.kestrine", "identity", "tokenstore_encryption_key"}), "named");
  // A name that would leave the folder is refused, never used.
  EXPECT_FALSE(backend->read(CredentialTarget{"org.kestrine", "identity", "../x"}));
  // The read above and this write each get a bad name, since both paths have to refuse it before
  // touching a file.
  EXPECT_FALSE(backend->write(CredentialTarget{"org.kestrine", "identity", "a/b"}, "x"));
  fs::remove_all(folder.parent_path());
}

TEST(DefaultStoreTest, ForcedFileBackEndWritesTheMarker) {
  const fs::path root = fs::temp_directory_path() / ("cred-default-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("VELLUMO_CREDENTIAL_BACKEND", "file", 1);
  auto store = default_credential_store(root / "keys", root / "data" / "marker", root / "data" / "snapshot");
  const CredentialTarget target{"s", "u"};
  auto none = store->read(target);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store->write(target, "secret"));
  EXPECT_TRUE(fs::exists(root / "keys" / "u.s.key"));
  // Nothing created the data folder beforehand, so finding the marker shows that the store made
  // the folder too.
  EXPECT_TRUE(fs::exists(root / "data" / "marker"));
  auto value = store->read(target);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "secret");
  fs::remove_all(root);
}

// A fresh private folder under $TMPDIR, removed at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // same string then holds the real name.
    std::string pattern = (fs::temp_directory_path() / "cred-XXXXXX").string();
    // A fatal ASSERT cannot be used in a constructor because it expands to a return with a value,
    // hence the non-fatal failure.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << std::strerror(errno);
    path_ = pattern;
  }
  ~TemporaryFolder() {
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The facts the key-file back end sees are the real ones with the owner and the permission bits
// of the table's row: the suite runs as root in CI, where chmod and chown prove nothing.
struct FactsRow {
  std::string name;
  bool folder_ours;
  mode_t folder_mode;
  bool file_ours;
  mode_t file_mode;
  std::string refusal;  // empty: the key is read
};

TEST(KeyFileBackendTest, RefusesAFolderOrKeyFileOfAnotherUserOrOpenToOthers) {
  const uid_t user = ::geteuid();
  // Only has to differ from our uid; no such account need exist, as it appears just in the
  // replaced facts.
  const uid_t stranger = user + 1000;
  const std::vector<FactsRow> rows = {
      {"private", true, 0700, true, 0600, ""},
      {"read_only_key", true, 0700, true, 0400, ""},
      {"folder_others_may_look_in", true, 0755, true, 0600, ""},
      {"folder_writable_by_all", true, 0777, true, 0600, "writable by group or others (mode 0777)"},
      {"folder_writable_by_group", true, 0770, true, 0600, "writable by group or others (mode 0770)"},
      {"folder_of_another_user", false, 0700, true, 0600, "belongs to uid"},
      {"key_readable_by_all", true, 0700, true, 0644, "open to group or others (mode 0644)"},
      {"key_readable_by_group", true, 0700, true, 0640, "open to group or others (mode 0640)"},
      {"key_writable_by_others", true, 0700, true, 0602, "open to group or others (mode 0602)"},
      {"key_of_another_user", true, 0700, false, 0600, "belongs to uid"},
      {"foreign_key_in_open_folder", false, 0777, false, 0644, "belongs to uid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryFolder root;
    const fs::path folder = root.path() / "keys";
    const CredentialTarget target{"vellumo", "vezivuzare-master-key"};
    // Written with the default options, so a real, private key exists before the row's facts
    // apply. A row with a refused folder could not store its own key.
    ASSERT_TRUE(key_file_backend(folder)->write(target, "key-bytes"));

    KeyFileOptions options;
    options.user = user;
    options.facts = [&](int fd, const fs::path& path) -> std::expected<FileFacts, int> {
      auto facts = system_file_facts()(fd, path);
      if (!facts) return facts;
      // The back end asks about the folder and the key file through the same function, and the
      // path tells which half of the row applies.
      const bool is_folder = path == folder;
      facts->owner = (is_folder ? row.folder_ours : row.file_ours) ? user : stranger;
      // The file type bits stay real and the rest comes from the row: a folder of 040700 with 0777
      // in the row becomes 040777. Without the type bits it would no longer look like a folder.
      facts->mode = (facts->mode & S_IFMT) | (is_folder ? row.folder_mode : row.file_mode);
      return facts;
    };
    auto backend = key_file_backend(folder, options);
    auto value = backend->read(target);
    if (row.refusal.empty()) {
      ASSERT_TRUE(value) << value.error().message;
      ASSERT_TRUE(*value);
      EXPECT_EQ(**value, "key-bytes");
    } else {
      ASSERT_FALSE(value);
      // The row holds just a fragment, as the full text has varying parts such as the path or uid.
      // The last row breaks the owner and mode rules together and must still name the owner.
      EXPECT_NE(value.error().message.find(row.refusal), std::string::npos) << value.error().message;
      EXPECT_NE(value.error().message.find("not used"), std::string::npos);
    }
    // A folder that fails the checks is never written into either.
    const bool folder_refused = !row.folder_ours || (row.folder_mode & 022) != 0;
    EXPECT_EQ(backend->write(target, "new-key").has_value(), !folder_refused);
  }
}

TEST(KeyFileBackendTest, AFolderOthersMayLookInIsClosed) {
  TemporaryFolder root;
  const fs::path folder = root.path() / "keys";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // mkdir filters its mode through the umask; under 077 the folder would start as 0700 and the
  // test would prove nothing. chmod sets exactly 0755.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto backend = key_file_backend(folder);
  // A read of a missing key is enough to tighten the folder to 0700; no write is needed.
  auto value = backend->read({"s", "u"});
  ASSERT_TRUE(value);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(KeyFileBackendTest, LinksAreNeverFollowed) {
  TemporaryFolder root;
  const fs::path real = root.path() / "real";
  const CredentialTarget target{"s", "u"};
  // The key is good when reached by its real path, so the link is the one reason left for each
  // refusal below.
  ASSERT_TRUE(key_file_backend(real)->write(target, "key"));
  // The folder is a link.
  fs::create_directory_symlink(real, root.path() / "linked");
  auto through_link = key_file_backend(root.path() / "linked")->read(target);
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().message.find("is not a folder; not used"), std::string::npos);
  // The key file is a link.
  const fs::path other = root.path() / "other";
  // Mode 0700 lets this folder pass its own checks, so the refusal has to come from the key file.
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  fs::create_symlink(real / "u.s.key", other / "u.s.key");
  auto link_key = key_file_backend(other)->read(target);
  ASSERT_FALSE(link_key);
  EXPECT_NE(link_key.error().message.find("is a link; not used"), std::string::npos);
}

}  // namespace
}  // namespace vellumo::platform::credential_store
