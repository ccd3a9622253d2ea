/*
 * Pins down how a Blender version is read from folder names and path components, and how staging
 * errors and system error kinds are worded. The version cases run as a table through one parser,
 * and the path cases then show which component of a whole path supplies the answer. The error
 * texts are compared in full, so any change of wording shows up here.
 */
#include "src/core/blender/records/blender_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vellumo::core::blender::records {
namespace {

using Version = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(BlenderHelpers, FolderVersions) {
  struct Case {
    std::string name;
    Version version;
  };
  // Parts after the minor are ignored, so "4.1.1" gives 4.1, but a trailing space spoils the
  // number. A plus sign is accepted and a minus is not. 4294967296 is one more than 32 bits can
  // hold. One hyphen may separate name and version, two may not.
  for (const Case& c : std::vector<Case>{
           {"Blender 4.2", std::pair{4u, 2u}},
           {"blender 4.1.1", std::pair{4u, 1u}},
           {"Blender4.2", std::pair{4u, 2u}},
           {"BLENDER 3.6.app", std::pair{3u, 6u}},
           {"Blender +4.+2", std::pair{4u, 2u}},
           {"Blender \t 4.2", std::pair{4u, 2u}},
           {"Blender 4", std::nullopt},
           {"Blender", std::nullopt},
           {"Blender 4.2 ", std::nullopt},
           {"Blender Foundation", std::nullopt},
           {"Blender 4.-2", std::nullopt},
           {"Blender 4.4294967296", std::nullopt},
           {"Blendr 4.2", std::nullopt},
           {"blender-4.2.3-linux-x64", std::pair{4u, 2u}},
           {"blender--4.2", std::nullopt},
       }) {
    EXPECT_EQ(blender_folder_version(c.name), c.version) << c.name;
  }
}

TEST(BlenderHelpers, VersionFromComponents) {
  EXPECT_EQ(blender_version_from_components(
                {"C:", "\\", "Program Files", "Blender Foundation", "Blender 4.2", "blender.exe"}),
            (std::pair{4u, 2u}));
  EXPECT_EQ(blender_version_from_components({"/", "opt", "blender 4.1.1", "blender"}), (std::pair{4u, 1u}));
  // The component ending in the byte 0xff is not valid UTF-8 and is passed over, so the answer is
  // 3.6 and not 9.9.
  EXPECT_EQ(blender_version_from_components({"/", "opt", std::string("Blender 9.9\xff"), "Blender 3.6"}),
            (std::pair{3u, 6u}));
  EXPECT_EQ(blender_version_from_components({"/", "usr", "bin", "blender"}), std::nullopt);
}

TEST(BlenderHelpers, StagingErrorTexts) {
  EXPECT_EQ(ArchiveStagingError::verification().debug_text(), "Verification");
  EXPECT_EQ(ArchiveStagingError::destination(IoErrorKind::storage_full).debug_text(), "Destination(StorageFull)");
  EXPECT_EQ(ArchiveStagingError::destination(common::os_error_kind(EACCES)).debug_text(),
            "Destination(PermissionDenied)");
  // A source error keeps the system's code and message, whereas a destination error is reduced to
  // its kind.
  EXPECT_EQ(ArchiveStagingError::source(IoError::from_errno(ENOENT)).debug_text(),
            "Source(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  EXPECT_EQ(common::os_error_kind_name(common::os_error_kind(EDQUOT)), "QuotaExceeded");
  EXPECT_EQ(common::os_error_kind_name(common::os_error_kind(EMFILE)), "TooManyOpenFiles");
  EXPECT_EQ(common::os_error_kind_name(common::os_error_kind(EIO)), "InputOutputError");
  // No system error has the number 9999, so it falls to the catch-all name.
  EXPECT_EQ(common::os_error_kind_name(common::os_error_kind(9999)), "Uncategorized");
}

}  // namespace
}  // namespace vellumo::core::blender::records
