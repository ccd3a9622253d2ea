#include <gtest/gtest.h>

#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {
namespace {

TEST(RestartRequired, SetOnlyWhileTheSameVersionRunsAndClearedByGeneration) {
  RestartRequiredRecord record;
  record.note_restart_required(process::MajorMinor{4, 2}, {{4, 1}});
  record.note_restart_required(std::nullopt, {{4, 2}});
  EXPECT_FALSE(record.snapshot().pending);

  record.note_restart_required(process::MajorMinor{4, 2}, {{4, 1}, {4, 2}});
  const RestartRequiredState first = record.snapshot();
  EXPECT_EQ(first, (RestartRequiredState{true, 4, 2, 1}));

  // A newer request survives the clearing of the older snapshot.
  record.note_restart_required(process::MajorMinor{4, 3}, {{4, 3}});
  record.clear(first.generation);
  EXPECT_EQ(record.snapshot(), (RestartRequiredState{true, 4, 3, 2}));
  record.clear(2);
  EXPECT_FALSE(record.snapshot().pending);
}

}  // namespace
}  // namespace vellumo::core::blender::installer
