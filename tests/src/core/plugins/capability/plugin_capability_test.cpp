/*
 * Exercises the path from a plugin's manifest text to the health, remedy and reason shown for it.
 * The early tests call the manifest reader and the verdict builder directly, with tables of
 * inputs. The Blender tests run the real evaluation coroutine against a fake whose probes return
 * preset answers and count their calls. The report tests write plugin folders under a temporary
 * root and pass in fake services that record warnings and runs, so they check which services were
 * reached as well as what was answered. Those counters and warnings build up over the life of a
 * harness, so expected counts cover every report made so far.
 */
#include "src/core/plugins/capability/plugin_capability.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <set>

#include "src/core/plugins/connection/plugin_connection.h"
#include "tests/src/core/plugins/support/plugin_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins::capability {
namespace {

namespace fs = std::filesystem;
using records::Json;
using tests::archive::TempFolder;
using tests::plugins::write_files;

// ---- Manifests ------------------------------------------------------------------------------

TEST(CapabilityManifest, ReadsDeclarationsAndRefusesContradictions) {
  struct Case {
    const char* text;
    bool ok;
    // The id that a refusal still carries. It is absent when the text is no object or has no
    // usable string id, and it is "a" when the id was read but a later declaration was refused.
    // The report needs this difference: a refusal with an id can still be listed, one without
    // cannot.
    std::optional<std::string> error_id;
  };
  // Near-identical rows pin one rule each. A provider of 7 is not a string and counts as no
  // provider, so it may stand beside a Blender extension, while "roblox_studio" may not. The
  // secret name api_key is refused but API_KEY passes. A connection refuses unknown keys such as
  // "extra", and its help link must use https, with the scheme matched regardless of case.
  const Case cases[] = {
      {"not json", false, std::nullopt},
      {"[1]", false, std::nullopt},
      {R"({"handler":"h.py"})", false, std::nullopt},
      {R"({"id":7})", false, std::nullopt},
      {R"({"id":"a","handler":"h.py"})", true, std::nullopt},
      {R"({"id":"a","blenderExtension":{"repo":"","id":"x"}})", false, "a"},
      {R"({"id":"a","blenderExtension":"x"})", false, "a"},
      {R"({"id":"a","blenderExtension":{"repo":"r","id":"x"},"mcpServer":{"provider":"roblox_studio"}})", false, "a"},
      {R"({"id":"a","blenderExtension":{"repo":"r","id":"x"},"mcpServer":{"provider":7}})", true, std::nullopt},
      {R"({"id":"a","secret":{"name":"api_key"}})", false, "a"},
      {R"({"id":"a","secret":{"name":"API_KEY"}})", true, std::nullopt},
      {R"({"id":"a","connection":{"name":"TOKEN","label":"L","provider":"roblox","extra":1}})", false, "a"},
      {R"({"id":"a","connection":{"name":"TOKEN","label":"L","provider":"roblox","helpUrl":"http://x.org"}})", false,
       "a"},
      {R"({"id":"a","connection":{"name":"TOKEN","label":"L","provider":"github"}})", false, "a"},
      {R"({"id":"a","connection":{"name":"TOKEN","label":"L","provider":"roblox","helpUrl":"HTTPS://x.org"}})", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_capability_manifest(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    // The error may only be read when parsing failed, and the check above does not stop the test,
    // so this needs its own guard.
    if (!read) { EXPECT_EQ(read.error().id, c.error_id) << c.text; }
  }
}

// A plugin may do without a handler only if something else supplies its function, either a
// non-empty builtinTools list or a string MCP provider, and it declares neither a handler nor any
// tools of its own. An empty tools list counts as none, so builtinTools ["x"] with tools [] still
// gives true, while a single entry in tools turns it to false.
TEST(CapabilityManifest, HandlerNotRequiredOnlyWithoutHandlerAndTools) {
  struct Case {
    const char* text;
    bool not_required;
  };
  const Case cases[] = {
      {R"({"id":"a","builtinTools":["x"]})", true},
      {R"({"id":"a","mcpServer":{"provider":"roblox_studio"}})", true},
      {R"({"id":"a","builtinTools":[]})", false},
      {R"({"id":"a","builtinTools":["x"],"handler":"h.py"})", false},
      {R"({"id":"a","builtinTools":["x"],"tools":[{"name":"t"}]})", false},
      {R"({"id":"a","builtinTools":["x"],"tools":[]})", true},
      {R"({"id":"a","mcpServer":{"provider":7}})", false},
  };
  for (const auto& c : cases) {
    auto read = read_capability_manifest(c.text);
    // Stops the test on a refused manifest, because the next line dereferences the result.
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->handler_not_required, c.not_required) << c.text;
  }
}

// ---- Verdicts -------------------------------------------------------------------------------

PluginCapabilityManifest manifest_with(bool blender = false, std::optional<std::string> secret = std::nullopt,
                                       bool connection = false) {
  // Sets just the declarations that the verdict rows vary. The handler and MCP findings are passed
  // to the builder separately, so the manifest needs no handler or provider here.
  PluginCapabilityManifest m;
  m.id = "demo";
  m.blender_extension = blender;
  m.secret_name = std::move(secret);
  if (connection) m.connection = ConnectionDeclaration{"TOKEN", "Roblox", "roblox", std::nullopt};
  return m;
}

// Each row feeds findings straight to the verdict builder, with no disk or probes involved.
// Several rows hold more than one problem at once, and the expected code shows which one is
// reported: a missing handler hides MCP, Blender and secret trouble, and missing Blender hides a
// missing secret. Moving a rule in the builder should break one of these rows.
TEST(CapabilityVerdict, FirstMatchingRuleWins) {
  using K = StudioSwitchOutcome::Kind;
  using BK = BlenderRequirement::Kind;
  struct Case {
    const char* name;
    PluginCapabilityManifest manifest;
    HandlerVerdict handler;
    McpVerdict mcp;
    // Empty when the studio switch was not run, as in the rows where the provider did not resolve.
    std::optional<StudioSwitchOutcome> studio;
    std::optional<BlenderRequirement> blender;
    // Name of the declared secret that has no stored value; empty when nothing is missing, even if
    // the manifest declares a secret.
    std::optional<std::string> missing_secret;
    bool connection_needs_setup;
    // Carries over a restart still owed from an earlier switch. With it set, an unchanged switch
    // gives studio_restart_needed, the same answer as a change made while the program runs;
    // without it, unchanged means ready.
    bool restart_pending;
    Health health;
    Remedy remedy;
    // Can be empty even when health is not ready: a plugin lacking just its connection is
    // described by the connect remedy alone.
    std::optional<std::string> code;
  };
  const auto H = HandlerVerdict::in_place;
  const auto N = McpVerdict::no_provider;
  const auto R = McpVerdict::resolved;
  // Also used in a row whose manifest declares no Blender extension. That row expects ready, so a
  // Blender finding must be ignored unless the manifest asks for Blender.
  const BlenderRequirement missing{BK::missing, {}, 0};
  // The last rows fix how a secret and a connection combine. When both are declared, either one is
  // enough: API_KEY missing with the connection set up is ready, and so is the reverse. With both
  // missing, the secret is the remedy offered. A connection declared alone and not set up gives
  // needs_setup with the connect remedy.
  const Case cases[] = {
      {"handler missing beats all", manifest_with(true, "API_KEY"), HandlerVerdict::missing, McpVerdict::too_old,
       std::nullopt, missing, "API_KEY", false, false, Health::unavailable, Remedy::none, "handler_missing"},
      {"outside", manifest_with(), HandlerVerdict::outside_store, N, {}, {}, {}, false, false, Health::unavailable,
       Remedy::none, "handler_outside_store"},
      {"unknown provider", manifest_with(), H, McpVerdict::unknown_provider, {}, {}, {}, false, false,
       Health::unavailable, Remedy::none, "manifest_invalid"},
      {"unsupported os", manifest_with(), H, McpVerdict::unsupported_os, {}, {}, {}, false, false, Health::needs_setup,
       Remedy::none, "studio_unsupported_os"},
      {"not installed", manifest_with(), H, McpVerdict::not_installed, {}, {}, {}, false, false, Health::needs_setup,
       Remedy::guide, "studio_not_installed"},
      {"too old", manifest_with(), H, McpVerdict::too_old, {}, {}, {}, false, false, Health::needs_setup, Remedy::guide,
       "studio_too_old"},
      {"sign in", manifest_with(), H, R, StudioSwitchOutcome{K::sign_in_needed}, {}, {}, false, false,
       Health::needs_setup, Remedy::guide, "studio_sign_in"},
      {"write failed", manifest_with(), H, R, StudioSwitchOutcome{K::write_failed}, {}, {}, false, false,
       Health::needs_setup, Remedy::guide, "studio_switch_write_failed"},
      {"changed while running", manifest_with(), H, R, StudioSwitchOutcome{K::changed, true}, {}, {}, false, false,
       Health::needs_setup, Remedy::guide, "studio_restart_needed"},
      {"unchanged, restart pending", manifest_with(), H, R, StudioSwitchOutcome{K::unchanged}, {}, {}, false, true,
       Health::needs_setup, Remedy::guide, "studio_restart_needed"},
      {"unchanged", manifest_with(), H, R, StudioSwitchOutcome{K::unchanged}, {}, {}, false, false, Health::ready,
       Remedy::none, std::nullopt},
      {"blender missing", manifest_with(true), H, N, {}, missing, {}, false, false, Health::unavailable, Remedy::none,
       "blender_missing"},
      {"blender not declared", manifest_with(false), H, N, {}, missing, {}, false, false, Health::ready, Remedy::none,
       std::nullopt},
      {"version unknown", manifest_with(true), H, N, {}, BlenderRequirement{BK::version_unknown}, {}, false, false,
       Health::unavailable, Remedy::none, "blender_version_unknown"},
      {"bridge 5", manifest_with(true), H, N, {}, BlenderRequirement{BK::bridge_state, {}, 5}, {}, false, false,
       Health::unavailable, Remedy::none, "extension_outdated"},
      {"bridge 7", manifest_with(true), H, N, {}, BlenderRequirement{BK::bridge_state, {}, 7}, {}, false, false,
       Health::unavailable, Remedy::none, "blender_disconnected"},
      {"blender before secret", manifest_with(true, "API_KEY"), H, N, {}, missing, "API_KEY", false, false,
       Health::unavailable, Remedy::none, "blender_missing"},
      {"secret missing", manifest_with(false, "API_KEY"), H, N, {}, {}, "API_KEY", false, false, Health::needs_setup,
       Remedy::secret, "secret_missing"},
      {"secret missing, connection set up", manifest_with(false, "API_KEY", true), H, N, {}, {}, "API_KEY", false,
       false, Health::ready, Remedy::none, std::nullopt},
      {"both missing", manifest_with(false, "API_KEY", true), H, N, {}, {}, "API_KEY", true, false,
       Health::needs_setup, Remedy::secret, "secret_missing"},
      {"secret set, connection missing", manifest_with(false, "API_KEY", true), H, N, {}, {}, {}, true, false,
       Health::ready, Remedy::none, std::nullopt},
      {"connection only", manifest_with(false, {}, true), H, N, {}, {}, {}, true, false, Health::needs_setup,
       Remedy::connect, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = build_plugin_capability(c.manifest, c.handler, c.mcp, c.studio, c.blender, c.missing_secret,
                                       c.connection_needs_setup, c.restart_pending);
    EXPECT_EQ(got.id, "demo") << c.name;
    EXPECT_EQ(got.health, c.health) << c.name;
    EXPECT_EQ(got.remedy, c.remedy) << c.name;
    EXPECT_EQ(got.reason_code, c.code) << c.name;
    // Code and readable reason come as a pair, so a row with no code must have no reason text
    // either.
    EXPECT_EQ(got.reason.has_value(), c.code.has_value()) << c.name;
  }
}

// Compares whole serialized strings, so key order, the spelling "needs-setup" and the omission of
// absent fields are all part of the contract. A change to any of them fails here even if the
// values stay right.
TEST(CapabilityVerdict, ParamsAndJsonShape) {
  auto too_old = build_plugin_capability(manifest_with(true), HandlerVerdict::in_place, McpVerdict::no_provider, {},
                                         BlenderRequirement{BlenderRequirement::Kind::too_old, "4.1", 0}, {}, false,
                                         false);
  // The version found, "4.1", appears both as a parameter and inside the sentence, so a client can
  // build its own wording from the code and parameters.
  EXPECT_EQ(to_json(too_old).dump(),
            R"({"id":"demo","health":"unavailable","remedy":"none","reason_code":"blender_version_too_old",)"
            R"("reason_params":{"version":"4.1"},"reason":"Blender 4.1 is installed; Blender 4.2 or newer is required"})");
  auto secret = build_plugin_capability(manifest_with(false, "API_KEY"), HandlerVerdict::in_place,
                                        McpVerdict::no_provider, {}, {}, "API_KEY", false, false);
  EXPECT_EQ(to_json(secret).dump(),
            R"({"id":"demo","health":"needs-setup","remedy":"secret","reason_code":"secret_missing",)"
            R"("reason_params":{"secret":"API_KEY"},"reason":"Required secret API_KEY is not configured"})");
  auto connect = build_plugin_capability(manifest_with(false, {}, true), HandlerVerdict::in_place,
                                         McpVerdict::no_provider, {}, {}, {}, true, false);
  // With no reason code, the three reason keys are left out rather than written as null.
  EXPECT_EQ(to_json(connect).dump(), R"({"id":"demo","health":"needs-setup","remedy":"connect"})");
}

// ---- Blender evaluation ---------------------------------------------------------------------

struct FakeBlender {
  // The defaults describe a working setup: 4.2 is the lowest accepted version and the bridge
  // answers. A test therefore changes only the part it is about.
  std::optional<LocatedBlender> located = LocatedBlender{"/opt/blender/blender", std::pair(4u, 2u)};
  // Consulted when the locator gives no version. Left empty, it stands for a version probe that
  // failed.
  std::optional<ProbedBlenderVersion> probed;
  // A default-constructed std::expected<void, E> holds success, so the bridge answers unless a
  // test assigns an error.
  std::expected<void, blender::BridgeProbeVerdict> bridge;
  // Holds an empty list, meaning the scan worked and found no process, which differs from holding
  // no list at all.
  std::optional<std::vector<std::optional<blender::RunningBlenderVersion>>> running =
      std::vector<std::optional<blender::RunningBlenderVersion>>{};
  std::optional<std::uint32_t> owner;
  OwnerLiveness liveness = OwnerLiveness::alive;
  // The counters let tests prove that a costly step was skipped, which the returned evaluation
  // alone would not show.
  int scans = 0;
  int bridge_probes = 0;
  int unanswerable_warnings = 0;

  // Every probe reads the fake through this, so a field changed before evaluate() takes effect and
  // the fake must outlive the run. That holds because evaluate() drives the context to its end
  // before returning. The captures of a coroutine lambda live in the closure, not in the coroutine
  // frame, so the closures must also last until their coroutines finish.
  BlenderProbes probes() {
    using Running = std::optional<std::vector<std::optional<blender::RunningBlenderVersion>>>;
    BlenderProbes p;
    p.locate = [this]() -> asio::awaitable<std::optional<LocatedBlender>> { co_return located; };
    p.probe_version = [this](fs::path) -> asio::awaitable<std::optional<ProbedBlenderVersion>> { co_return probed; };
    p.probe_bridge = [this]() -> asio::awaitable<std::expected<void, blender::BridgeProbeVerdict>> {
      ++bridge_probes;
      co_return bridge;
    };
    p.scan_processes = [this]() -> asio::awaitable<Running> {
      ++scans;
      co_return running;
    };
    p.bridge_owner_pid = [this] { return owner; };
    p.owner_liveness = [this](std::uint32_t) { return liveness; };
    p.warn_owner_unanswerable = [this](std::uint32_t) { ++unanswerable_warnings; };
    return p;
  }

  // Runs the coroutine synchronously on a private context. run() returns once no work is left, by
  // which time the completion handler has filled result; the handler may hold references to locals
  // for the same reason. An exception from the evaluation is rethrown in the handler and leaves
  // through run() into the test. If the handler never ran, value() throws instead of yielding a
  // made-up answer.
  BlenderEvaluation evaluate() {
    asio::io_context context;
    std::optional<BlenderEvaluation> result;
    asio::co_spawn(context, evaluate_blender_requirement(probes()), [&](std::exception_ptr error, BlenderEvaluation got) {
      if (error) std::rethrow_exception(error);
      result = std::move(got);
    });
    context.run();
    return result.value();
  }
};

// Follows the evaluation through its stages: locate, decide the version, probe the bridge, and
// scan processes only if the bridge is unreachable. Each stage can end the evaluation, and the
// expected scan and probe counts show where it stopped.
TEST(BlenderRequirementEvaluation, VersionAndBridgeStates) {
  using BK = BlenderRequirement::Kind;
  using V = blender::BridgeProbeVerdict;
  using Running = std::vector<std::optional<blender::RunningBlenderVersion>>;
  struct Case {
    const char* name;
    std::function<void(FakeBlender&)> setup;
    BK kind;
    std::string version;
    // Expected bridge state number, compared only in rows of kind bridge_state; elsewhere the 0 is
    // a filler.
    int index;
    std::optional<std::string> warning;
    int scans;
  };
  const std::string bridge_failed = "capability_bridge_probe_failed";
  // An unreachable bridge is refined by what else is known. No running process gives 1, a running
  // 4.3 gives 2, only a 3.6 gives 3, and a bridge owner that is gone gives 7. A port conflict (4)
  // and a needed restart (6) are final as they stand, so they expect no scan.
  const Case cases[] = {
      {"not found", [](FakeBlender& f) { f.located.reset(); }, BK::missing, "", 0, std::nullopt, 0},
      {"4.1 from the locator", [](FakeBlender& f) { f.located->version = std::pair(4u, 1u); }, BK::too_old, "4.1", 0,
       std::nullopt, 0},
      {"3.9", [](FakeBlender& f) { f.located->version = std::pair(3u, 9u); }, BK::too_old, "3.9", 0, std::nullopt, 0},
      {"probe fails",
       [](FakeBlender& f) { f.located->version.reset(); }, BK::version_unknown, "", 0,
       "capability_blender_version_probe_failed", 0},
      {"probe text used",
       [](FakeBlender& f) {
         // With the locator's version gone, the probe decides. The result repeats its full text
         // "4.1.3" rather than a string rebuilt from the numbers 4 and 1, which are what fall
         // short of 4.2.
         f.located->version.reset();
         f.probed = ProbedBlenderVersion{"4.1.3", 4, 1};
       },
       BK::too_old, "4.1.3", 0, std::nullopt, 0},
      {"bridge answers", [](FakeBlender&) {}, BK::met, "", 0, std::nullopt, 0},
      {"unreachable, none running", [](FakeBlender& f) { f.bridge = std::unexpected(V::unreachable); },
       BK::bridge_state, "", 1, bridge_failed, 1},
      {"unreachable, 4.3 running",
       [](FakeBlender& f) {
         f.bridge = std::unexpected(V::unreachable);
         f.running = Running{blender::RunningBlenderVersion{4, 3}};
       },
       BK::bridge_state, "", 2, bridge_failed, 1},
      {"unreachable, only 3.6 running",
       [](FakeBlender& f) {
         // 3.6 is below the 4.2 minimum, so this instance cannot be the one expected to host the
         // bridge and gets its own state, apart from the 4.3 row.
         f.bridge = std::unexpected(V::unreachable);
         f.running = Running{blender::RunningBlenderVersion{3, 6}};
       },
       BK::bridge_state, "", 3, bridge_failed, 1},
      {"unreachable, owner gone",
       [](FakeBlender& f) {
         // The process list is empty here as in the "none running" row, so the dead owner alone
         // moves the answer from 1 to 7. The scan count is still 1.
         f.bridge = std::unexpected(V::unreachable);
         f.owner = 4242;
         f.liveness = OwnerLiveness::not_alive;
       },
       BK::bridge_state, "", 7, bridge_failed, 1},
      {"unreachable, owner id 0 ignored",
       [](FakeBlender& f) {
         f.bridge = std::unexpected(V::unreachable);
         // Process id 0 is treated as no owner. Liveness is not_alive just as in the previous row,
         // yet the answer stays 1 instead of 7.
         f.owner = 0;
         f.liveness = OwnerLiveness::not_alive;
       },
       BK::bridge_state, "", 1, bridge_failed, 1},
      {"port conflict: no scan", [](FakeBlender& f) { f.bridge = std::unexpected(V::port_conflict); },
       BK::bridge_state, "", 4, bridge_failed, 0},
      {"needs restart", [](FakeBlender& f) { f.bridge = std::unexpected(V::extension_needs_restart); },
       BK::bridge_state, "", 6, bridge_failed, 0},
  };
  for (const auto& c : cases) {
    FakeBlender fake;
    c.setup(fake);
    auto got = fake.evaluate();
    EXPECT_EQ(got.requirement.kind, c.kind) << c.name;
    EXPECT_EQ(got.requirement.version, c.version) << c.name;
    if (c.kind == BK::bridge_state) { EXPECT_EQ(got.requirement.bridge_state, c.index) << c.name; }
    EXPECT_EQ(got.warning, c.warning) << c.name;
    EXPECT_EQ(fake.scans, c.scans) << c.name;
    // The bridge is probed exactly once when the version is acceptable and not at all otherwise: a
    // missing, too old or unknown Blender ends the evaluation first.
    EXPECT_EQ(fake.bridge_probes, c.kind == BK::met || c.kind == BK::bridge_state ? 1 : 0) << c.name;
  }
}

// When the system cannot say whether the owner process lives, the result is the same state 7 as
// for a dead owner, but a separate warning records that the answer was assumed.
TEST(BlenderRequirementEvaluation, UnanswerableOwnerCountsAsLostAndWarns) {
  FakeBlender fake;
  fake.bridge = std::unexpected(blender::BridgeProbeVerdict::unreachable);
  fake.owner = 77;
  fake.liveness = OwnerLiveness::unanswerable;
  auto got = fake.evaluate();
  EXPECT_EQ(got.requirement.bridge_state, 7);
  EXPECT_EQ(fake.unanswerable_warnings, 1);
}

// ---- The report over a fixture store --------------------------------------------------------

struct Harness {
  TempFolder temp;
  // Initialised from temp, so it must stay declared after it; members are initialised in
  // declaration order.
  fs::path root = temp.path() / "plugins";
  // Stands in for the secret store, keyed as plugin:<id>:<name>, with __connection as the name for
  // a stored connection.
  std::map<std::string, std::string> stored;
  // Keys whose read returns an error, which is a different outcome from a key that is simply
  // absent.
  std::set<std::string> failing_keys;
  bool secrets_open = true;
  std::vector<std::pair<std::string, std::string>> warnings;
  int studio_runs = 0;
  int blender_runs = 0;
  int secret_opens = 0;
  // Starts as unsupported so that the studio switch is not reached unless a test sets this to
  // resolved.
  McpVerdict mcp = McpVerdict::unsupported_os;
  std::function<StudioSwitchOutcome()> studio = [] { return StudioSwitchOutcome{}; };
  BlenderEvaluation blender{{BlenderRequirement::Kind::met, {}, 0}, std::nullopt};

  // Creates the root up front, so a report on a fresh harness meets an existing, empty store and
  // not a missing folder.
  Harness() { fs::create_directories(root); }

  // Passing false for handler leaves handler.py off the disk while the manifest may still name it,
  // which is how the tests produce a missing handler.
  void plugin(const std::string& id, const std::string& manifest, bool handler = true) {
    std::map<std::string, std::string> files{{"plugin.json", manifest}};
    if (handler) files["handler.py"] = "print('hi')\n";
    write_files(root / id, files);
  }

  // Builds services whose lambdas all refer back to this harness. Later changes to its fields are
  // seen by services already handed out, and the harness must outlive them.
  CapabilityServices services() {
    CapabilityServices s;
    s.resolve_mcp = [this](std::string_view, std::string_view) { return mcp; };
    s.apply_studio_switch = [this] {
      // Counted before the call, so a switch that throws is still counted as a run.
      ++studio_runs;
      return studio();
    };
    s.evaluate_blender = [this] {
      ++blender_runs;
      return blender;
    };
    // Keeps four outcomes apart: no reader when the store cannot be opened, an error when a read
    // fails, an empty optional when the key is absent, and the value itself.
    s.open_secret_store = [this]() -> std::optional<StoredValueReader> {
      ++secret_opens;
      if (!secrets_open) return std::nullopt;
      return [this](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
        if (failing_keys.contains(std::string(key))) return std::unexpected(std::string("read failed"));
        auto it = stored.find(std::string(key));
        if (it == stored.end()) return std::nullopt;
        return it->second;
      };
    };
    s.warn = [this](std::string_view code, std::optional<std::string_view> id) {
      // A warning with no plugin id is recorded with an empty string, which is what warned() looks
      // for by default.
      warnings.emplace_back(std::string(code), id ? std::string(*id) : std::string());
    };
    return s;
  }

  // Makes a complete report with a new set of services, while counters and warnings carry over
  // from earlier reports on the same harness.
  Json report() { return capability_report_json(capability_report(root, services())); }
  bool warned(const std::string& code, const std::string& id = "") const {
    return std::ranges::find(warnings, std::pair(code, id)) != warnings.end();
  }
};

// A root that could not be resolved and a root with no plugins both give an empty array, but only
// the first is asserted to warn. The sum of the counters is 0 only if every one is 0, so an empty
// store must not trigger the studio switch, the Blender evaluation or the opening of secrets.
TEST(CapabilityReport, UnavailableRootAndEmptyStore) {
  Harness h;
  EXPECT_EQ(capability_report_json(capability_report(std::unexpected(std::string("x")), h.services())), Json::array());
  EXPECT_TRUE(h.warned("root_unavailable"));
  EXPECT_EQ(h.report(), Json::array());
  EXPECT_EQ(h.studio_runs + h.blender_runs + h.secret_opens, 0);
}

// Six plugins go in and five entries come out. Plugin d has no readable id and is dropped, while e
// keeps its id and is listed as manifest_invalid. The folder b is written before a, yet a comes
// first, so the entries are ordered by id. Plugin f is ready without a handler file because its
// builtin tools make one unnecessary.
TEST(CapabilityReport, HandlerManifestAndOrder) {
  Harness h;
  h.plugin("b", R"({"id":"b","handler":"handler.py"})");
  h.plugin("a", R"({"id":"a","handler":"handler.py"})");
  h.plugin("c", R"({"id":"c","handler":"handler.py"})", false);
  h.plugin("d", "not json");
  h.plugin("e", R"({"id":"e","handler":"handler.py","blenderExtension":{"repo":"","id":"x"}})");
  h.plugin("f", R"({"id":"f","builtinTools":["search"]})", false);
  auto answer = h.report();
  // Must stop the test on a wrong size, since the lines below index into the array.
  ASSERT_EQ(answer.size(), 5u) << answer.dump();
  EXPECT_EQ(answer[0].dump(), R"({"id":"a","health":"ready","remedy":"none"})");
  EXPECT_EQ(answer[1]["id"], "b");
  EXPECT_EQ(answer[2]["reason_code"], "handler_missing");
  EXPECT_EQ(answer[3]["id"], "e");
  EXPECT_EQ(answer[3]["reason_code"], "manifest_invalid");
  EXPECT_EQ(answer[4].dump(), R"({"id":"f","health":"ready","remedy":"none"})");
  EXPECT_TRUE(h.warned("capability_handler_missing", "c"));
  EXPECT_TRUE(h.warned("capability_manifest_invalid", "e"));
  // Plugin e carries a Blender block, but its manifest was refused, so it must not cause an
  // evaluation.
  EXPECT_EQ(h.studio_runs + h.blender_runs + h.secret_opens, 0);
}

TEST(CapabilityReport, StudioPluginOnThisPlatformAndWithAResolvedServer) {
  Harness h;
  h.plugin("rs", R"({"id":"rs","mcpServer":{"provider":"roblox_studio"}})", false);
  h.plugin("zz", R"({"id":"zz","mcpServer":{"provider":"Roblox_Studio"}})", false);
  // Built only to borrow its real provider resolver; the two callbacks are placeholders needed to
  // construct it.
  auto defaults = default_capability_services([] { return std::optional<StoredValueReader>(); },
                                              [] { return BlenderEvaluation{}; });
  auto services = h.services();
  // Mixes the real resolver into the recording services. Provider names are matched with case, so
  // "roblox_studio" is known and gets the unsupported platform answer, while "Roblox_Studio" is an
  // unknown provider and makes the manifest invalid.
  services.resolve_mcp = defaults.resolve_mcp;
  auto answer = capability_report_json(capability_report(h.root, services));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0]["reason_code"], "studio_unsupported_os");
  EXPECT_EQ(answer[0]["remedy"], "none");
  EXPECT_EQ(answer[1]["reason_code"], "manifest_invalid");
  EXPECT_TRUE(h.warned("mcp_resolve_unknown_provider", "zz"));
  // The switch changes state outside the report, so it must not run unless a provider resolved.
  EXPECT_EQ(h.studio_runs, 0);

  // From here h.report() uses the fake resolver, which ignores its arguments, so both plugins
  // resolve. A single run for the two shows that one switch outcome is shared across a report.
  h.mcp = McpVerdict::resolved;
  h.studio = [] { return StudioSwitchOutcome{StudioSwitchOutcome::Kind::sign_in_needed}; };
  answer = h.report();
  EXPECT_EQ(answer[0]["reason_code"], "studio_sign_in");
  EXPECT_EQ(h.studio_runs, 1);

  // An exception from the switch must not escape the report. It becomes the write-failed verdict
  // with a warning for the plugin, and the total rises to 2 because the earlier run is still
  // counted.
  h.studio = []() -> StudioSwitchOutcome { throw std::runtime_error("pool gone"); };
  answer = h.report();
  EXPECT_EQ(answer[0]["reason_code"], "studio_switch_write_failed");
  EXPECT_TRUE(h.warned("studio_switch_write_failed", "rs"));
  EXPECT_EQ(h.studio_runs, 2);
}

// The evaluation is shared by all plugins that declare an extension, but its warning is repeated
// for each of them. That includes b3, whose own verdict is the missing handler, and excludes p,
// which declares no extension.
TEST(CapabilityReport, BlenderEvaluatedOnceWarnedPerPlugin) {
  Harness h;
  // A fragment without its closing brace; each manifest adds its id before it and the brace after
  // it.
  const std::string ext = R"("handler":"handler.py","blenderExtension":{"repo":"r","id":"x"})";
  h.plugin("b1", R"({"id":"b1",)" + ext + "}");
  h.plugin("b2", R"({"id":"b2",)" + ext + "}");
  h.plugin("b3", R"({"id":"b3",)" + ext + "}", false);
  h.plugin("p", R"({"id":"p","handler":"handler.py"})");
  // State 1 is the "none running" result, which the report turns into blender_not_running.
  h.blender = {{BlenderRequirement::Kind::bridge_state, {}, 1}, "capability_bridge_probe_failed"};
  auto answer = h.report();
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(h.blender_runs, 1);
  EXPECT_EQ(answer[0]["reason_code"], "blender_not_running");
  EXPECT_EQ(answer[0]["reason"], "Blender is not running");
  EXPECT_EQ(answer[1]["reason_code"], "blender_not_running");
  EXPECT_EQ(answer[2]["reason_code"], "handler_missing");
  EXPECT_EQ(answer[3]["health"], "ready");
  EXPECT_TRUE(h.warned("capability_bridge_probe_failed", "b1"));
  EXPECT_TRUE(h.warned("capability_bridge_probe_failed", "b2"));
  EXPECT_TRUE(h.warned("capability_bridge_probe_failed", "b3"));
  EXPECT_FALSE(h.warned("capability_bridge_probe_failed", "p"));
}

// Covers each way a stored credential can be present, absent or unusable, then repeats the report
// with the store closed.
TEST(CapabilityReport, SecretsAndConnections) {
  Harness h;
  const std::string connection = R"("connection":{"name":"TOKEN","label":"Roblox","provider":"roblox"})";
  h.plugin("s1", R"({"id":"s1","handler":"handler.py","secret":{"name":"API_KEY"}})");
  h.plugin("s2", R"({"id":"s2","handler":"handler.py","secret":{"name":"API_KEY"}})");
  h.plugin("s3", R"({"id":"s3","handler":"handler.py","secret":{"name":"API_KEY"}})");
  h.plugin("sc", R"({"id":"sc","handler":"handler.py","secret":{"name":"API_KEY"},)" + connection + "}");
  h.plugin("c1", R"({"id":"c1","handler":"handler.py",)" + connection + "}");
  h.plugin("c2", R"({"id":"c2","handler":"handler.py",)" + connection + "}");
  h.stored["plugin:s1:API_KEY"] = "";
  h.stored["plugin:s2:API_KEY"] = "k";
  // A failed read is reported as a missing secret, so the plugin is not shown as ready, and the
  // warning preserves the real cause.
  h.failing_keys.insert("plugin:s3:API_KEY");
  StoredConnection roblox{"roblox", "access", "refresh", 0, {}, std::nullopt, std::nullopt};
  // Plugin sc has no API_KEY stored, but its connection matches the declared provider, and one of
  // the two is enough for ready.
  h.stored["plugin:sc:__connection"] = serialize_stored_connection(roblox);
  StoredConnection other = roblox;
  // The record is well formed but belongs to another provider than the declared "roblox", so c1
  // must still ask to connect.
  other.provider = "other";
  h.stored["plugin:c1:__connection"] = serialize_stored_connection(other);
  // Text that cannot be parsed counts as no connection and adds a warning, instead of failing the
  // whole report.
  h.stored["plugin:c2:__connection"] = "{broken";

  auto answer = h.report();
  ASSERT_EQ(answer.size(), 6u);
  std::map<std::string, Json> by_id;
  // Looks entries up by id so that the checks do not depend on their position.
  for (const auto& entry : answer) by_id[entry["id"]] = entry;
  EXPECT_EQ(by_id["s1"]["reason_code"], "secret_missing");
  EXPECT_EQ(by_id["s1"]["reason"], "Required secret API_KEY is not configured");
  EXPECT_EQ(by_id["s1"]["reason_params"]["secret"], "API_KEY");
  EXPECT_EQ(by_id["s2"]["health"], "ready");
  EXPECT_EQ(by_id["s3"]["reason_code"], "secret_missing");
  EXPECT_TRUE(h.warned("capability_secret_read_failed", "s3"));
  EXPECT_EQ(by_id["sc"]["health"], "ready");
  EXPECT_EQ(by_id["c1"].dump(), R"({"id":"c1","health":"needs-setup","remedy":"connect"})");
  EXPECT_EQ(by_id["c2"]["remedy"], "connect");
  EXPECT_TRUE(h.warned("capability_connection_read_failed", "c2"));
  // Six plugins need stored values, yet the store is opened once and its reader is reused.
  EXPECT_EQ(h.secret_opens, 1);

  // With the store closed nothing can be confirmed, so even s2 and sc, ready a moment ago, fall
  // back to needs-setup. Secrets and connections warn under different codes.
  h.secrets_open = false;
  answer = h.report();
  EXPECT_TRUE(h.warned("capability_secret_store_unavailable", "s2"));
  EXPECT_TRUE(h.warned("capability_connection_store_unavailable", "c1"));
  for (const auto& entry : answer) EXPECT_EQ(entry["health"], "needs-setup") << entry.dump();
}

}  // namespace
}  // namespace vellumo::core::plugins::capability
