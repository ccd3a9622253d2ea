/*
 * Checks how Linux error numbers become text, kinds and yes-or-no answers. A number or a
 * std::error_code maps to an OsErrorKind, each kind has a fixed name, and the is_ functions group
 * related errors for callers. The category of an error code counts as much as its number. The
 * expected texts and numbers are those of Linux with glibc.
 */
#include "common/os_error/os_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace vellumo::common {
namespace {

TEST(OsErrorTextTest, DescriptionFollowedByNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::error_code(ECONNREFUSED, std::system_category())),
            "Connection refused (os error 111)");
  // std::errc yields the generic category and not the system one used above, yet the text and
  // number must come out in the same form.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::timed_out)), "Connection timed out (os error 110)");
  // Set directly before the call, because any library call in between may overwrite errno.
  errno = EPIPE;
  EXPECT_EQ(last_os_error_text(), "Broken pipe (os error 32)");
}

// One errno with the kind it maps to and that kind's printed name. Several numbers may share a
// kind, as EACCES and EPERM do.
struct KindCase {
  int errnum;
  OsErrorKind kind;
  const char* name;
};

class OsErrorKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(OsErrorKindTest, MapsErrnoToKindAndName) {
  const auto& c = GetParam();
  EXPECT_EQ(os_error_kind(c.errnum), c.kind);
  // The overload taking an error code must agree with the one taking a bare number.
  EXPECT_EQ(os_error_kind(os_error_code(c.errnum)), c.kind);
  EXPECT_EQ(os_error_kind_name(c.kind), c.name);
}

// EMFILE, the limit of one process, has a kind of its own, while ENFILE, the limit of the whole
// system, falls to uncategorized. So does 9999, which is no errno at all: an unknown number gives
// a kind and not a failure.
INSTANTIATE_TEST_SUITE_P(
    Errnos, OsErrorKindTest,
    ::testing::Values(KindCase{ENOENT, OsErrorKind::not_found, "NotFound"},
                      KindCase{EACCES, OsErrorKind::permission_denied, "PermissionDenied"},
                      KindCase{EPERM, OsErrorKind::permission_denied, "PermissionDenied"},
                      KindCase{ECONNREFUSED, OsErrorKind::connection_refused, "ConnectionRefused"},
                      KindCase{ECONNRESET, OsErrorKind::connection_reset, "ConnectionReset"},
                      KindCase{EBUSY, OsErrorKind::resource_busy, "ResourceBusy"},
                      KindCase{ETIMEDOUT, OsErrorKind::timed_out, "TimedOut"},
                      KindCase{EAGAIN, OsErrorKind::would_block, "WouldBlock"},
                      KindCase{EEXIST, OsErrorKind::already_exists, "AlreadyExists"},
                      KindCase{EXDEV, OsErrorKind::crosses_devices, "CrossesDevices"},
                      KindCase{ENOSPC, OsErrorKind::storage_full, "StorageFull"},
                      KindCase{EDQUOT, OsErrorKind::quota_exceeded, "QuotaExceeded"},
                      KindCase{EMFILE, OsErrorKind::too_many_open_files, "TooManyOpenFiles"},
                      KindCase{EIO, OsErrorKind::input_output_error, "InputOutputError"},
                      KindCase{EINPROGRESS, OsErrorKind::in_progress, "InProgress"},
                      KindCase{ENAMETOOLONG, OsErrorKind::invalid_filename, "InvalidFilename"},
                      KindCase{ENOTDIR, OsErrorKind::not_a_directory, "NotADirectory"},
                      KindCase{ENFILE, OsErrorKind::uncategorized, "Uncategorized"},
                      KindCase{9999, OsErrorKind::uncategorized, "Uncategorized"}));

// The kinds no errno gives still have their names (errors a caller makes itself).
TEST(OsErrorKindTest, KindsWithoutErrnoHaveNames) {
  EXPECT_EQ(os_error_kind_name(OsErrorKind::invalid_data), "InvalidData");
  EXPECT_EQ(os_error_kind_name(OsErrorKind::write_zero), "WriteZero");
  EXPECT_EQ(os_error_kind_name(OsErrorKind::unexpected_eof), "UnexpectedEof");
  EXPECT_EQ(os_error_kind_name(OsErrorKind::other), "Other");
}

// Every kind has a name of its own.
TEST(OsErrorKindTest, NamesAreDistinct) {
  std::set<std::string_view> names;
  // Relies on the kinds being numbered from 0 without gaps and on uncategorized being the last. A
  // kind added after it would not be visited here.
  for (int k = 0; k <= static_cast<int>(OsErrorKind::uncategorized); ++k) {
    names.insert(os_error_kind_name(static_cast<OsErrorKind>(k)));
  }
  // A set drops repeats, so two kinds sharing one name would leave it smaller than the number of
  // kinds.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(OsErrorKind::uncategorized) + 1);
}

TEST(OsErrorTextTest, DescriptionAlone) {
  EXPECT_EQ(os_error_description(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_description(EIO), "Input/output error");
}

TEST(OsErrorClassifierTest, DecidesOnKindNotNumberAlone) {
  EXPECT_TRUE(is_not_found(os_error_code(ENOENT)));
  // ENOTDIR has the kind not_a_directory but counts as not found too: a path that runs through a
  // plain file leads to nothing.
  EXPECT_TRUE(is_not_found(os_error_code(ENOTDIR)));
  EXPECT_TRUE(is_access_denied(os_error_code(EPERM)));
  EXPECT_TRUE(is_refused(os_error_code(ECONNREFUSED)));
  // EPIPE counts as a reset, since writing to a connection the peer has closed reports it in place
  // of ECONNRESET.
  EXPECT_TRUE(is_reset(os_error_code(EPIPE)));
  EXPECT_TRUE(is_busy(os_error_code(ETXTBSY)));
  EXPECT_TRUE(is_timed_out(os_error_code(ETIMEDOUT)));
  // On Linux EWOULDBLOCK is the same number as EAGAIN, which the table maps to would_block.
  EXPECT_TRUE(is_would_block(os_error_code(EWOULDBLOCK)));
  EXPECT_FALSE(is_busy(os_error_code(ENOENT)));
  // An error of another category with the same number is not an OS error of that kind.
  EXPECT_FALSE(is_not_found(std::error_code(ENOENT, std::iostream_category())));
  // ENOENT is 2, but in the iostream category 2 does not mean a missing file, so the kind falls
  // back to uncategorized.
  EXPECT_EQ(os_error_kind(std::error_code(ENOENT, std::iostream_category())), OsErrorKind::uncategorized);
}

}  // namespace
}  // namespace vellumo::common
