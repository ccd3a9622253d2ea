/*
 * Checks the exact text of a file operation failure and the sorting of errno values into its
 * kinds. The text tests build the record directly, so no file is touched.
 */
#include "src/core/extensions/records/file_op_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vellumo::core::extensions::records {
namespace {

// The retry count is derived from the attempts, as attempts minus one: 4 attempts give 3 retries.
// Zero attempts must stay at 0 rather than wrap below zero, and 65535 gives 65534.
TEST(FileOpFailure, TextForm) {
  EXPECT_EQ((FileOpFailure{FileOpErrorKind::sharing_violation, 32, 4}.text()),
            "io_error_kind=sharing_violation os_error_code=Some(32) attempt_count=4 retry_count=3");
  EXPECT_EQ((FileOpFailure{FileOpErrorKind::other, std::nullopt, 1}.text()),
            "io_error_kind=other os_error_code=None attempt_count=1 retry_count=0");
  EXPECT_EQ((FileOpFailure{FileOpErrorKind::access_denied, -13, 0}.text()),
            "io_error_kind=access_denied os_error_code=Some(-13) attempt_count=0 retry_count=0");
  EXPECT_EQ((FileOpFailure{FileOpErrorKind::lock_violation, 11, 65535}.text()),
            "io_error_kind=lock_violation os_error_code=Some(11) attempt_count=65535 retry_count=65534");
}

TEST(FileOpFailure, Classes) {
  EXPECT_EQ(file_op_error_kind_from_errno(EACCES), FileOpErrorKind::access_denied);
  EXPECT_EQ(file_op_error_kind_from_errno(EPERM), FileOpErrorKind::access_denied);
  EXPECT_EQ(file_op_error_kind_from_errno(EBUSY), FileOpErrorKind::sharing_violation);
  // On Linux this is the same number as EAGAIN, 11.
  EXPECT_EQ(file_op_error_kind_from_errno(EWOULDBLOCK), FileOpErrorKind::lock_violation);
  EXPECT_EQ(file_op_error_kind_from_errno(ENOENT), FileOpErrorKind::not_found);
  EXPECT_EQ(file_op_error_kind_from_errno(EEXIST), FileOpErrorKind::already_exists);
  EXPECT_EQ(file_op_error_kind_from_errno(EINVAL), FileOpErrorKind::invalid_input);
  EXPECT_EQ(file_op_error_kind_from_errno(EIO), FileOpErrorKind::other);
  // Pins the numeric value, so inserting or reordering kinds before this one fails here.
  EXPECT_EQ(static_cast<int>(FileOpErrorKind::other), 6);
}

}  // namespace
}  // namespace vellumo::core::extensions::records
