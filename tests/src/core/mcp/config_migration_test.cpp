/*
 * Runs the configuration migrations against a temporary folder and an in-memory key-value store,
 * then checks both the file and the stored mcp_version. The stored version decides which steps
 * still apply, and the state of the file decides whether they can be carried out. Further tests
 * cover the helper that puts one server into the file, its error texts, a failing write and the
 * update event. Each row of the version table gets its own folder and store, so no row depends on
 * an earlier one.
 */
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/mcp/config_migration.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::mcp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tests::archive::read_file;
using tests::archive::TempFolder;
using tests::archive::write_file;

// Keeps the values in a map and counts the saves, so a test can seed mcp_version beforehand and
// read back what the migration stored. Its save always succeeds.
class FakeStore final : public KeyValueStore {
 public:
  std::optional<json> get(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view key, json value) override { values[std::string(key)] = std::move(value); }
  std::expected<void, std::string> save() override {
    ++saves;
    return {};
  }
  std::map<std::string, json> values;
  int saves = 0;
};

// Writes fail with EIO; everything else is the system's.
class FailingWrites final : public fs_atomic::FileOps {
 public:
  std::expected<std::size_t, std::error_code> write(int, const void*, std::size_t) override {
    return std::unexpected(std::error_code(EIO, std::generic_category()));
  }
};

constexpr const char* kUrl = "https://exa.test/mcp";

// An exa entry that is launched through npx. Its custom member tells a replaced entry from an
// edited one: it is gone when the HTTP entry takes its place and still there when only the active
// flag changes.
const json kOldStdioExa = {{"command", "npx"},
                           {"args", {"-y", "exa-mcp-server"}},
                           {"env", {{"EXA_API_KEY", "k"}}},
                           {"active", true},
                           {"custom", 1}};

// A starting file; none means no file.
struct FileCase {
  const char* label;
  std::optional<std::string> text;
};
// What the file holds afterwards: none = no file, "=" = unchanged, else this JSON value.
struct Expectation {
  // When this is empty and unchanged is false, the test expects that no file exists at all;
  // unchanged takes precedence and compares the raw text with the starting text.
  std::optional<json> file;
  bool unchanged = false;
  int version = 4;
};

const FileCase kMissing{"missing", std::nullopt};
const FileCase kOldStdio{"old stdio exa", json{{"mcpServers", {{"exa", kOldStdioExa}}}, {"other", "kept"}}.dump()};
const FileCase kRootArray{"root array", "[1]"};
const FileCase kMalformed{"malformed", "{\"mcpServers\":"};
const FileCase kNoServers{"no mcpServers", "{}"};

struct Case {
  std::optional<json> stored;
  FileCase file;
  Expectation expected;
};

json http_exa() { return exa_http_entry(kUrl); }

// No version, 0, -3 or the string "2" gets every step: exa becomes an HTTP entry and the browser
// entry is added. From 2 only exa is replaced. From 3 the npx entry stays but is made inactive.
// From 4 the file is left alone, and a stored 9 comes back as 4.
TEST(McpConfigMigration, VersionTimesFile) {
  const json all_three = {{"mcpServers", {{"exa", http_exa()}, {"Tovra Browser MCP", browser_server_entry()}}},
                          {"other", "kept"}};
  json from_three = {{"mcpServers", {{"exa", kOldStdioExa}}}, {"other", "kept"}};
  from_three["mcpServers"]["exa"]["active"] = false;
  // With no file or a malformed one the version stops at 3, so the last step stays open for a
  // later start; a stored 4 is not lowered. A root array does reach 4, and its text is rewritten
  // in the pretty layout although it has no servers to change.
  const Case cases[] = {
      {std::nullopt, kMissing, {std::nullopt, false, 3}},
      {json(2), kMissing, {std::nullopt, false, 3}},
      {json(4), kMissing, {std::nullopt, false, 4}},
      {std::nullopt, kOldStdio, {all_three, false, 4}},
      {json("2"), kOldStdio, {all_three, false, 4}},
      {json(0), kOldStdio, {all_three, false, 4}},
      {json(-3), kOldStdio, {all_three, false, 4}},
      {json(2), kOldStdio, {json{{"mcpServers", {{"exa", http_exa()}}}, {"other", "kept"}}, false, 4}},
      {json(3), kOldStdio, {from_three, false, 4}},
      {json(4), kOldStdio, {std::nullopt, true, 4}},
      {json(9), kOldStdio, {std::nullopt, true, 4}},
      {std::nullopt, kRootArray, {json::array({1}), false, 4}},
      {std::nullopt, kMalformed, {std::nullopt, true, 3}},
      {json(3), kMalformed, {std::nullopt, true, 3}},
      {std::nullopt, kNoServers,
       {json{{"mcpServers", {{"exa", http_exa()}, {"Tovra Browser MCP", browser_server_entry()}}}}, false, 4}},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path file = temp.path() / kMcpConfigFileName;
    if (c.file.text) write_file(file, *c.file.text);
    FakeStore store;
    if (c.stored) store.values["mcp_version"] = *c.stored;
    const std::string label = std::string(c.file.label) + " / " + (c.stored ? c.stored->dump() : "none");

    // The call succeeds for a missing or malformed file too, so the result alone does not tell
    // whether the steps ran; the stored version does.
    ASSERT_TRUE(migrate_mcp_config(store, {temp.path(), kUrl, {}})) << label;
    EXPECT_EQ(store.values["mcp_version"], json(c.expected.version)) << label;
    EXPECT_GE(store.saves, 1) << label;
    if (c.expected.unchanged) {
      EXPECT_EQ(read_file(file), *c.file.text) << label;
    } else if (!c.expected.file) {
      EXPECT_FALSE(fs::exists(file)) << label;
    } else {
      EXPECT_EQ(read_file(file), c.expected.file->dump(2)) << label;  // pretty, keys sorted
    }
  }
}

TEST(McpConfigMigration, AddServerConfigErrors) {
  TempFolder temp;
  const fs::path file = temp.path() / kMcpConfigFileName;
  auto missing = add_server_config(temp.path(), "x", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read config file: No such file or directory (os error 2)");
  write_file(file, "[]");
  EXPECT_EQ(add_server_config(temp.path(), "x", json::object()).error(), "Config root is not an object");
  write_file(file, R"({"mcpServers":[]})");
  EXPECT_EQ(add_server_config(temp.path(), "x", json::object()).error(), "mcpServers is not an object");
  write_file(file, "{");
  // Only the start of the message is compared, because the parser's own wording follows it.
  EXPECT_EQ(add_server_config(temp.path(), "x", json::object()).error().rfind("Failed to parse config: ", 0), 0u);
  write_file(file, R"({"mcpServers":{"x":1,"y":2}})");
  // The entry under x is replaced as a whole while its neighbour y survives. The output is sorted
  // by key, so a comes before b.
  ASSERT_TRUE(add_server_config(temp.path(), "x", json{{"b", 1}, {"a", 2}}, "mcp_config.json"));
  EXPECT_EQ(read_file(file), "{\n  \"mcpServers\": {\n    \"x\": {\n      \"a\": 2,\n      \"b\": 1\n    },\n    \"y\": 2\n  }\n}");
}

TEST(McpConfigMigration, AFailedWriteLeavesTheFileIntact) {
  TempFolder temp;
  const fs::path file = temp.path() / kMcpConfigFileName;
  const std::string original = json{{"mcpServers", {{"exa", kOldStdioExa}}}}.dump();
  write_file(file, original);
  FailingWrites failing;
  fs_atomic::Io io;
  io.ops = &failing;

  auto added = add_server_config(temp.path(), "y", json::object(), std::nullopt, io);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().rfind("Failed to write config file: ", 0), 0u) << added.error();
  EXPECT_EQ(read_file(file), original);

  FakeStore store;
  store.values["mcp_version"] = 3;
  // The migration reports success although its write failed. What keeps the step open is the
  // version staying at 3: storing 4 here would skip the step for good.
  ASSERT_TRUE(migrate_mcp_config(store, {temp.path(), kUrl, io}));
  EXPECT_EQ(read_file(file), original);
  EXPECT_EQ(store.values["mcp_version"], json(3)) << "migration 4 is tried again at the next start";
  // No temporary file is left behind.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++count;
  EXPECT_EQ(count, 1u);
}

TEST(McpConfigMigration, EmitsMcpUpdate) {
  std::string event;
  json payload;
  emit_mcp_update(
      [&](std::string_view name, const json& body) -> std::expected<void, std::string> {
        event = name;
        payload = body;
        return {};
      },
      "exa");
  EXPECT_EQ(event, "mcp-update");
  EXPECT_EQ(payload, json({{"server", "exa"}}));
  emit_mcp_update([](std::string_view, const json&) -> std::expected<void, std::string> { return std::unexpected("x"); },
                  "exa");  // logged, not thrown
}

}  // namespace
}  // namespace vellumo::core::mcp
