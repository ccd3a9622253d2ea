// An in-memory stand-in for the library's thirteen command entries, for the checkpoint engine's
// tests: repositories keyed by their working folder, revisions holding whole copies of the
// working files, the events the engine reads, and injectable failures.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/core/checkpoints/kestrine/engine/kestrine_operations.h"

namespace vellumo::tests::checkpoints {

namespace engine = ::vellumo::core::checkpoints::kestrine::engine;

// The fake's entries.
const engine::KestrineOperations& fake_operations();

// Forgets every repository, failure and count.
void fake_reset();

// The `skip`-th next call (0: the next) of `op` ("revision::sync", …) fails with `code` after an
// error event carrying `detail`; `times` calls in a row fail.
void fake_fail(const std::string& op, std::int32_t code, const std::string& detail, int skip = 0, int times = 1);

// The commit messages of the repository whose working folder is `repo_dir`, oldest first.
std::vector<std::string> fake_messages(const std::string& repo_dir);

// Calls made per op name.
std::map<std::string, int> fake_calls();

// A commit also reports a revision of another repository after its own (as a layer pass does).
void fake_report_foreign_commit(bool on);
// The state check reports a healed staged state.
void fake_heal_state(bool on);
// `count` fragment checks report damage; a check with heal on repairs one when `healable`.
void fake_damage_fragments(int count, bool healable);
// A file whose content is `content` can no longer be read from the store ("Address not found"),
// whatever revision holds it.
void fake_lose_content(const std::string& content);

}  // namespace vellumo::tests::checkpoints
