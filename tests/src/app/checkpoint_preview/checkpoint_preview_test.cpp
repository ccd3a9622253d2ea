// The checkpoints:preview event: its keys, the hashed ids of its diagnostics, the one report per
// run for failed emits, the snapshot invariant report, and the RFC 3339 conversion.
#include "src/app/checkpoint_preview/checkpoint_preview.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "src/core/logging/handled_report.h"
#include "src/core/records/records.h"

namespace vellumo::app {
namespace {

using core::checkpoints::records::CheckpointPreviewReason;

const CheckpointPreviewOwner kOwner{"m1", "a1", "g1"};

// Lists the keys in the order the object iterates them. The order test relies on a Json type that
// keeps insertion order; a sorted one would put chatId first.
std::vector<std::string> keys_of(const core::records::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Swaps spdlog's process-wide default logger for one that writes to a string. The destructor puts
// the previous one back, also when an assertion leaves the test early.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("preview", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // The default level would drop debug and trace lines, and text() would then miss them.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // The body runs before the members are destroyed, so the default logger no longer points at out_
  // when the stream goes away.
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(CheckpointPreview, NewEventCarriesOnlyTheRequiredKeysInOrder) {
  common::ManualClock clock;
  auto event = new_checkpoint_preview_event(kOwner, "chat", "turn", CheckpointPreviewPhase::pending, clock);
  const auto json = core::records::to_json(event);
  // Exactly six keys: optional fields that are not set are left out, not written as null.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"version", "owner", "chatId", "turnId", "phase", "occurredAt"}));
  EXPECT_EQ(json["version"], 1);
  EXPECT_EQ(json["phase"], "pending");
  EXPECT_EQ(event.occurred_at, 1767225600000u);  // the manual clock's 2026-01-01T00:00:00Z
  // A preview-ready event carries the picture and nothing of a committed one.
  auto ready = new_checkpoint_preview_event(kOwner, "chat", "turn", CheckpointPreviewPhase::preview_ready, clock);
  ready.image_data_url = "data:image/png;base64,AAAA";
  // An optional field that is set comes after the required ones.
  EXPECT_EQ(keys_of(core::records::to_json(ready)).back(), "imageDataUrl");
  // On the wire the phase is spelled with a hyphen, unlike the enumerator.
  EXPECT_EQ(core::records::to_json(ready)["phase"], "preview-ready");
  // A clock before 1970.
  clock.set_wall(common::WallTime(std::chrono::seconds(-5)));
  // Five seconds before 1970 gives 0, not a negative or wrapped number.
  EXPECT_EQ(new_checkpoint_preview_event(kOwner, "c", "t", CheckpointPreviewPhase::failed, clock).occurred_at, 0u);
}

TEST(CheckpointPreview, IdsAreHashedInTheLogLine) {
  // The first 32 hex digits, 16 bytes, of the SHA-256 of "abc", a well-known test value. The event
  // below uses "abc" as its turn id so that the log line can be checked against it.
  EXPECT_EQ(diagnostic_id_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
  CapturedLog log;
  nlohmann::json sent;
  std::string name;
  // Keeps copies, because the name and the payload are only passed by reference for the call.
  EmitFunction emit = [&](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
    name = std::string(event);
    sent = payload;
    return {};
  };
  common::ManualClock clock;
  auto event = new_checkpoint_preview_event(kOwner, "chat-secret", "abc", CheckpointPreviewPhase::committed, clock);
  event.checkpoint_id = "c1";
  emit_checkpoint_preview(emit, std::move(event));
  EXPECT_EQ(name, "checkpoints:preview");
  EXPECT_EQ(sent["checkpointId"], "c1");
  // The payload carries the ids in clear; only the log line replaces them by hashes.
  EXPECT_EQ(sent["owner"]["generationId"], "g1");
  const std::string text = log.text();
  EXPECT_NE(text.find("[checkpoints] diagnostic_schema=scene_preview_v1 scene preview event emitted: phase=committed "
                      "turn_id_hash=ba7816bf8f01cfea414140de5dae2223 chat_id_hash=" +
                      diagnostic_id_hash("chat-secret") + " occurred_at_ms=1767225600000"),
            std::string::npos)
      << text;
  // The hash alone would not prove this: the raw chat id must not appear anywhere in the captured
  // log.
  EXPECT_EQ(text.find("chat-secret"), std::string::npos);
}

TEST(CheckpointPreview, TwoFailedEmitsWarnTwiceAndReportOnce) {
  // The once-per-run flag is process-wide. Without the reset, a failed emit in an earlier test
  // would already have used up the one report.
  detail::reset_preview_emit_failure_flag();
  core::logging::ScopedRecordingSink reports;
  CapturedLog log;
  EmitFunction failing = [](std::string_view, const nlohmann::json&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("window gone"));
  };
  common::ManualClock clock;
  // The two events differ in phase, so the tag checked below tells which of them was reported.
  emit_checkpoint_preview(failing, new_checkpoint_preview_event(kOwner, "c", "t", CheckpointPreviewPhase::pending, clock));
  emit_checkpoint_preview(failing, new_checkpoint_preview_event(kOwner, "c", "t", CheckpointPreviewPhase::skipped, clock));
  const std::string text = log.text();
  std::size_t warnings = 0;
  // Counts the occurrences by searching on from one past the last hit.
  for (auto at = text.find("scene preview event emit failed"); at != std::string::npos;
       at = text.find("scene preview event emit failed", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u);
  EXPECT_EQ(text.find("window gone"), std::string::npos) << "the emit's error is dropped";
  auto events = reports.events();
  // An assertion, because the checks below index events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].area, "scene_preview");
  EXPECT_EQ(events[0].failure, "preview_event_emit_failed");
  EXPECT_FALSE(events[0].keep_context);
  EXPECT_EQ(events[0].tags.at("phase"), "pending") << "the first failing event's phase";
  EXPECT_EQ(events[0].tags.at("failure_stage"), "event_emit");
  EXPECT_EQ(events[0].tags.at("diagnostic_schema"), "scene_preview_v1");
  EXPECT_EQ(events[0].extras.at("turn_id_hash"), diagnostic_id_hash("t"));
  EXPECT_EQ(events[0].extras.count("occurred_at_ms"), 1u);
}

TEST(CheckpointPreview, SnapshotInvariantIsReportedOncePerFlag) {
  core::logging::ScopedRecordingSink reports;
  // The once-only flag is handed in here, so a local one starts unset and needs no reset.
  std::atomic<bool> flag{false};
  common::ManualClock clock;
  auto event = new_checkpoint_preview_event(kOwner, "c", "t", CheckpointPreviewPhase::failed, clock);
  event.reason = CheckpointPreviewReason::snapshot_failed;
  report_preview_snapshot_invariant(event, flag);
  report_preview_snapshot_invariant(event, flag);
  auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "preview_snapshot_invariant_failed");
  // This tag names the broken invariant and is not copied from the event, whose reason is
  // snapshot_failed.
  EXPECT_EQ(events[0].tags.at("reason"), "missing_checkpoint");
  EXPECT_EQ(events[0].tags.at("failure_stage"), "snapshot_result");
  EXPECT_EQ(events[0].tags.at("phase"), "failed");
}

TEST(CheckpointPreview, Rfc3339ToEpochMilliseconds) {
  // An offset is subtracted: 05:06:07.123456789 at -02:30 is 07:36:07.123 UTC, with the digits
  // past the milliseconds cut off. The leap second 23:59:60 equals the next midnight. A lowercase
  // z is accepted, but a space at the end, a space for the T, a missing zone, hour 24, a dot
  // without digits and 29 February 2023 are refused.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T00:00:01.5Z ", std::nullopt},
      {"1970-01-01T01:00:00+01:00 ", std::nullopt},
      {"2026-03-04T05:06:07.123456789-02:30", 1772609767123},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T00:00:00z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"", std::nullopt},
  };
  // Comparing optionals keeps a refused text apart from a valid 0, which the +01:00 row gives.
  for (const auto& [text, expected] : cases) EXPECT_EQ(rfc3339_to_epoch_ms(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace vellumo::app
