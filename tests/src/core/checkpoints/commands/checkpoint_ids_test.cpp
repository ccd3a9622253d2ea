// Project id checks, variation set ids and the checkpoint report forms.
#include "src/core/checkpoints/commands/checkpoint_ids.h"

#include <gtest/gtest.h>

#include "src/core/checkpoints/commands/checkpoint_reports.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints {
namespace {

// 32 lowercase hex digits, the one id in the table below that passes both checks.
constexpr const char* kProject = "0123456789abcdef0123456789abcdef";

// The two checks differ in strictness: validate_project_id refuses empty ids, slashes, backslashes
// and "..", while require_project_id also refuses a single dot, upper case and a 33rd digit.
TEST(CheckpointIds, ProjectIdsFromOutsideAreChecked) {
  struct Case {
    std::string id;
    bool valid;     // validate_project_id
    bool required;  // require_project_id
  };
  const std::vector<Case> cases = {
      {kProject, true, true},
      {"a.b", true, false},
      {"", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"../../x", false, false},
      {"x..y", false, false},
      {"0123456789ABCDEF0123456789ABCDEF", true, false},
      {std::string(kProject) + "0", true, false},
  };
  for (const auto& c : cases) {
    auto valid = validate_project_id(c.id);
    EXPECT_EQ(valid.has_value(), c.valid) << c.id;
    EXPECT_EQ(require_project_id(c.id).has_value(), c.required) << c.id;
    if (!c.valid) {
      // The error shows the id JSON-quoted. Only the backslash row needs escaping: the three
      // characters a\b appear as "a\\b" between the quotes. The other refused ids are just wrapped
      // in quotes.
      const std::string quoted = c.id == "a\\b" ? std::string("\"a\\\\b\"") : "\"" + c.id + "\"";
      EXPECT_EQ(valid.error(), "Invalid project id: " + quoted);
    }
  }
  // This id passes the looser check, so the text here comes from the strict one and has the same
  // form.
  EXPECT_EQ(require_project_id("0123456789ABCDEF0123456789ABCDEF").error(),
            "Invalid project id: \"0123456789ABCDEF0123456789ABCDEF\"");
  // What passes is handed on as the checked form, with the text unchanged.
  EXPECT_EQ(require_project_id(kProject)->text(), kProject);
}

TEST(CheckpointIds, VariationSetIdSeparatesProjectAndLabel) {
  // The literal pins how the id is derived: a changed derivation fails here even if its ids are
  // still repeatable and distinct.
  EXPECT_EQ(variation_set_id(kProject, "lamps"), "36d2fb7796f5def57c1de9f6");
  EXPECT_EQ(variation_set_id(kProject, "lamps"), variation_set_id(kProject, "lamps"));
  EXPECT_NE(variation_set_id(kProject, "lamps"), variation_set_id(kProject, "lamp"));
  // The zero byte keeps "ab"+"c" and "a"+"bc" apart.
  EXPECT_NE(variation_set_id("ab", "c"), variation_set_id("a", "bc"));
  // Empty inputs are not refused and still give an id of the full 24 characters.
  EXPECT_EQ(variation_set_id("", "").size(), 24u);
}

TEST(CheckpointReports, FormsCarryTheirTags) {
  logging::ScopedRecordingSink reports;
  report_checkpoint_error("history_failed", "repository is locked", project_report_tags("not-a-hash"));
  report_agent_restore_execution_failure("restore-3");
  report_restore_coordinator_failure("restore-4");
  auto events = reports.events();
  // ASSERT stops the test here on a wrong count, since the indexing below needs three events, in
  // the order they were reported.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].area, "checkpoints");
  EXPECT_EQ(events[0].failure, "history_failed");
  EXPECT_TRUE(events[0].keep_context);
  // count checks only that the tag is present, whatever its value; at, used further down, also
  // compares the value and throws when the key is missing.
  EXPECT_EQ(events[0].tags.count("project-hash"), 1u) << "the error form keeps any project id";
  EXPECT_EQ(events[0].tags.count("kestrine-version"), 1u);
  EXPECT_EQ(events[0].extras.at("detail"), "repository is locked");
  EXPECT_EQ(events[1].failure, "agent_restore_execution_failed");
  EXPECT_EQ(events[1].tags.at("restore-phase"), "executing");
  EXPECT_FALSE(events[1].keep_context);
  EXPECT_EQ(events[2].failure, "agent_restore_coordinator_failed");
  EXPECT_EQ(events[2].tags.at("restore-outcome"), "channel_dropped");
  EXPECT_EQ(events[2].tags.at("restore-phase"), "terminal");
  EXPECT_EQ(events[2].tags.at("operation"), "agent_restore");
}

}  // namespace
}  // namespace vellumo::core::checkpoints
