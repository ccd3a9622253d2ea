#include "platform/credential_store/credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vellumo::platform::credential_store {
namespace {

namespace fs = std::filesystem;

TEST(KeyFileBackendTest, StoresRawBytesInAPrivateFile) {
  const fs::path folder = fs::temp_directory_path() / ("cred-" + std::to_string(::getpid())) / "keys";
  fs::remove_all(folder.parent_path());
  auto backend = key_file_backend(folder);
  const CredentialTarget target{"vellumo", "vezivuzare-master-key"};
  auto empty = backend->read(target);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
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
  EXPECT_TRUE(fs::exists(root / "data" / "marker"));
  auto value = store->read(target);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "secret");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellumo::platform::credential_store
