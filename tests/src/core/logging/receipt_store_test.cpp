#include "src/core/logging/log_snapshots/receipt_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vellumo::core::logging::log_snapshots {
namespace {

namespace fs = std::filesystem;

class ReceiptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("receipt-store-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "committed");
    write(root / "committed" / "ever_installed_v1", "");
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::path root;
  static constexpr std::int64_t kNow = 1'800'000'000;
};

TEST(ReceiptRules, ArtifactVersionsAndReceiptTexts) {
  for (const char* good : {"2.1.25", "0.0.0", "999.999.999", "10.0.1"}) EXPECT_TRUE(is_artifact_version(good)) << good;
  for (const char* bad : {"2.1", "2.1.25.1", "01.1.1", "1.1.1000", "", "a.b.c", "1..1", "1.1.1 "}) {
    EXPECT_FALSE(is_artifact_version(bad)) << bad;
  }
  EXPECT_TRUE(is_receipt_text("abc-DEF_123 ~!"));
  EXPECT_TRUE(is_receipt_text(std::string(1024, 'x')));
  for (const std::string& bad : {std::string(), std::string(1025, 'x'), std::string("tab\there"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(is_receipt_text(bad)) << bad;
  }
}

TEST_F(ReceiptStoreTest, TakesTheHandoffOverOnceAndReservesEightAttempts) {
  write(root / "committed" / "installer_receipt_handoff_v1", "receipt-one");
  FileReceiptStore store(root);
  auto taken = store.take_pending_receipt("2.1.25", kNow);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(taken->pending);
  EXPECT_EQ(taken->pending->receipt, "receipt-one");
  EXPECT_EQ(taken->pending->artifact_version, "2.1.25");
  EXPECT_EQ(taken->pending->consumed_at_unix_seconds, kNow);
  EXPECT_FALSE(fs::exists(root / "committed" / "installer_receipt_handoff_v1"));
  EXPECT_TRUE(fs::exists(root / "pending-receipt-v1" / "state.json"));
  EXPECT_FALSE(fs::exists(root / "pending-receipt-staging-v1"));
  // A second start finds the published record.
  auto again = store.take_pending_receipt("2.1.26", kNow + 5);
  ASSERT_TRUE(again && again->pending);
  EXPECT_EQ(again->pending->artifact_version, "2.1.25");

  for (int i = 1; i <= 8; ++i) {
    auto reserved = store.reserve_receipt_attempt(kNow + 1, false);
    ASSERT_TRUE(reserved && *reserved) << i;
    EXPECT_TRUE(fs::exists(root / "pending-receipt-v1" / ("initial-attempt-" + std::to_string(i))));
  }
  auto ninth = store.reserve_receipt_attempt(kNow + 1, false);
  ASSERT_TRUE(ninth);
  EXPECT_FALSE(*ninth);
  // Stale: once when allowed, without a marker; expired: never, and removed.
  EXPECT_FALSE(*store.reserve_receipt_attempt(kNow + 900, false));
  EXPECT_TRUE(*store.reserve_receipt_attempt(kNow + 900, true));
  EXPECT_FALSE(*store.reserve_receipt_attempt(kNow + kReceiptExpirySeconds, true));
  EXPECT_FALSE(fs::exists(root / "pending-receipt-v1"));
}

TEST_F(ReceiptStoreTest, RefusesBadHandoffsCorruptRecordsLinksAndAHeldLock) {
  FileReceiptStore store(root);
  struct Case {
    std::string handoff;
    std::string version;
    std::string code;
  };
  const std::vector<Case> cases = {
      {std::string(1025, 'x'), "2.1.25", "installer_handoff_invalid"},
      {"with\ttab", "2.1.25", "installer_handoff_invalid"},
      {"caf\xC3\xA9", "2.1.25", "installer_handoff_invalid"},
      {"fine", "2.01.25", "artifact_version_invalid"},
  };
  for (const auto& c : cases) {
    write(root / "committed" / "installer_receipt_handoff_v1", c.handoff);
    auto taken = store.take_pending_receipt(c.version, kNow);
    ASSERT_FALSE(taken) << c.handoff;
    EXPECT_EQ(taken.error(), c.code) << c.handoff;
    EXPECT_FALSE(fs::exists(root / "pending-receipt-v1"));
  }
  // No installation mark: the handoff waits.
  fs::remove(root / "committed" / "ever_installed_v1");
  write(root / "committed" / "installer_receipt_handoff_v1", "fine");
  ASSERT_TRUE(store.take_pending_receipt("2.1.25", kNow));
  EXPECT_FALSE(store.take_pending_receipt("2.1.25", kNow)->pending);
  write(root / "committed" / "ever_installed_v1", "");
  ASSERT_TRUE(store.take_pending_receipt("2.1.25", kNow)->pending);

  // An unknown file makes the pending folder corrupt.
  write(root / "pending-receipt-v1" / "extra", "x");
  EXPECT_EQ(store.take_pending_receipt("2.1.25", kNow).error(), "pending_state_corrupt");
  fs::remove(root / "pending-receipt-v1" / "extra");
  // A link in place of the pending folder is never followed.
  fs::rename(root / "pending-receipt-v1", root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "pending-receipt-v1");
  EXPECT_EQ(store.reserve_receipt_attempt(kNow, false).error(), "pending_state_corrupt");
  fs::remove(root / "pending-receipt-v1");
  fs::rename(root / "elsewhere", root / "pending-receipt-v1");

  // Another holder of the lock: the change fails at once.
  const int fd = ::open((root / "pending-receipt-publication-v1.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &range), 0);
  EXPECT_EQ(store.take_pending_receipt("2.1.25", kNow).error(), "pending_state_io_failed");
  ::close(fd);
  EXPECT_TRUE(store.clear_pending_receipt());
  EXPECT_FALSE(fs::exists(root / "pending-receipt-v1"));
}

}  // namespace
}  // namespace vellumo::core::logging::log_snapshots
