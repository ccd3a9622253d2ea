/*
 * Pins the JSON form of the plugin records in both directions. Text goes through read_text into a
 * record, or through error_text when the read has to fail, and records go back through to_compact,
 * whose output is compared character for character. Field names, field order, omitted optionals
 * and the wording and column of an error are therefore all held fixed. The tests share constants
 * but no changing state.
 */
#include "src/core/plugins/records/plugin_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::plugins::records {
namespace {

using layer::read_text;
using layer::to_compact;
using namespace layer::testing;

// Left without its closing brace so that a test can append more fields. The fields stand in the
// order the writer emits them, which lets the same text serve as input and as the start of the
// expected output.
const std::string kEntry =
    R"({"id":"polyhaven","name":"Poly Haven","version":"1.0.0","description":"Free assets","publisher":"Vellumo",)"
    R"("official":true,"sizeBytes":1024,"bundleUrl":"https://x/b.zip","bundleSha256":"ab","requirements":["Blender 4.2+"])";

TEST(PluginRecords, Catalogue) {
  auto document = read_text<CatalogDocument>(R"({"schemaVersion":1,"plugins":[)" + kEntry +
                                             R"(,"bundled":true,"homepage":null}]})");
  ASSERT_TRUE(document) << document.error().text();
  ASSERT_EQ(document->plugins.size(), 1u);
  // The text says bundled is true and the record still reads false: a document cannot mark its own
  // entry as bundled. The flag is set in code, as with_home does below.
  EXPECT_FALSE(document->plugins[0].bundled);
  EXPECT_FALSE(document->plugins[0].homepage);
  EXPECT_EQ(to_compact(document->plugins[0]), kEntry + R"(,"bundled":false})");
  CatalogEntry with_home = document->plugins[0];
  with_home.homepage = "https://polyhaven.com";
  with_home.bundled = true;
  EXPECT_EQ(to_compact(with_home), kEntry + R"(,"bundled":true,"homepage":"https://polyhaven.com"})");
  EXPECT_EQ(to_compact(CatalogResponse{{}, std::nullopt}), R"({"plugins":[]})");
  EXPECT_EQ(to_compact(CatalogResponse{{}, "offline"}), R"({"plugins":[],"remoteError":"offline"})");

  const std::string missing_size =
      R"({"schemaVersion":1,"plugins":[{"id":"a","name":"n","version":"v","description":"d","publisher":"p","official":false,"bundleUrl":"u","bundleSha256":"s","requirements":[]}]})";
  // A missing field is known when the object closes, so the column is that of the entry's closing
  // brace: 30 characters up to the list's opening bracket plus 139 for the entry give 169.
  EXPECT_EQ(error_text<CatalogDocument>(missing_size), "missing field `sizeBytes` at line 1 column 169");
  EXPECT_EQ(error_text<CatalogDocument>(R"({"schemaVersion":-1,"plugins":[]})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 19");
  EXPECT_EQ(error_text<CatalogDocument>(R"([1])"),
            "invalid length 1, expected struct CatalogDocument with 2 elements at line 1 column 3");
  // A record may also be given as an array in field order. Eleven values are expected because
  // bundled is not among them, so the eleventh value in the next case lands in homepage.
  EXPECT_EQ(error_text<CatalogEntry>(R"(["a","b","c","d","e",true,1,"u","s"])"),
            "invalid length 9, expected struct CatalogEntry with 11 elements at line 1 column 36");
  auto positional = read_text<CatalogEntry>(R"(["a","b","c","d","e",true,1,"u","s",[],"h"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->homepage, "h");
  EXPECT_EQ(error_text<BundledManifest>(R"({"id":"a"})"), "missing field `name` at line 1 column 10");
  EXPECT_EQ(error_text<BundledManifest>("[]"),
            "invalid length 0, expected struct BundledManifest with 4 elements at line 1 column 2");
}

TEST(PluginRecords, SignatureFiles) {
  // The key b comes twice and the later value, 3, wins, which leaves two files. The map is ordered
  // by name, so a comes first although the text starts with b.
  auto sidecar = read_text<SignatureSidecar>(R"({"files":{"b":"2","a":"1","b":"3"},"signature":"sig"})");
  ASSERT_TRUE(sidecar) << sidecar.error().text();
  ASSERT_EQ(sidecar->files.size(), 2u);
  EXPECT_EQ(sidecar->files.begin()->first, "a");
  EXPECT_EQ(sidecar->files.at("b"), "3");
  EXPECT_EQ(error_text<SignatureSidecar>(R"({"files":{"a":1},"signature":"s"})"),
            "invalid type: integer `1`, expected a string at line 1 column 15");
  // The bracket is at column 10 but 9 is reported: a list where a map belongs is refused before
  // the bracket is consumed. The wrong number in the case above is reported at its own column, 15.
  EXPECT_EQ(error_text<SignatureSidecar>(R"({"files":[]})"),
            "invalid type: sequence, expected a map at line 1 column 9");
}

TEST(PluginRecords, Provenance) {
  auto document = read_text<ProvenanceDocument>(R"({"plugins":{"x":{}}})");
  ASSERT_TRUE(document);
  // An entry with no fields takes the defaults, and an id absent from the document gets the same
  // publisher, as the last check of this test shows.
  const ProvenanceEntry x = provenance_of(*document, "x");
  EXPECT_EQ(x.publisher, "Unknown");
  EXPECT_FALSE(x.official);
  EXPECT_FALSE(x.homepage);
  EXPECT_TRUE(x.requirements.empty());
  auto empty = read_text<ProvenanceDocument>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->plugins.empty());
  EXPECT_TRUE(read_text<ProvenanceDocument>("[]"));
  // A missing publisher has a default but an explicit null is refused; homepage is optional and
  // takes null.
  EXPECT_EQ(error_text<ProvenanceEntry>(R"({"publisher":null})"),
            "invalid type: null, expected a string at line 1 column 17");
  EXPECT_TRUE(read_text<ProvenanceEntry>(R"({"homepage":null})"));

  const ProvenanceDocument& builtin = builtin_provenance();
  EXPECT_EQ(builtin.plugins.size(), 8u);
  for (const char* id : {"blenderkit", "polyhaven", "ambientcg", "renderqueue", "roblox", "robloxstudio",
                         "imagegenerator", "videogenerator"}) {
    const ProvenanceEntry entry = provenance_of(builtin, id);
    EXPECT_EQ(entry.publisher, "Vellumo") << id;
    EXPECT_TRUE(entry.official) << id;
  }
  EXPECT_FALSE(provenance_of(builtin, "renderqueue").homepage);
  EXPECT_TRUE(provenance_of(builtin, "roblox").homepage);
  EXPECT_EQ(provenance_of(builtin, "roblox").requirements,
            (std::vector<std::string>{"Blender 4.2+", "A connected Roblox account"}));
  EXPECT_EQ(provenance_of(builtin, "robloxstudio").requirements,
            std::vector<std::string>{"Roblox Studio (latest)"});
  EXPECT_EQ(provenance_of(builtin, "imagegenerator").requirements,
            std::vector<std::string>{"Media generation beta"});
  EXPECT_EQ(provenance_of(builtin, "someone-else").publisher, "Unknown");
}

TEST(PluginRecords, Invocations) {
  const std::string params = R"({"plugin_id":"polyhaven","tool":"search","params":{"q":"wood","a":[{"z":1,"b":2}]}})";
  auto invocation = read_text<PublicInvocation>(R"({"type":"plugin_call","params":)" + params + "}");
  ASSERT_TRUE(invocation) << invocation.error().text();
  // Keys are written in sorted order at both levels, whatever order they came in: a before q, and
  // b before z inside the list.
  EXPECT_EQ(layer::to_compact(invocation->params.params), R"({"a":[{"b":2,"z":1}],"q":"wood"})");
  // The unknown field is refused at the end of its key, before its value is read: 114 characters
  // precede the comma, and the closing quote of extra is number 122. PluginCallRequest, further
  // down, ignores an unknown field instead.
  EXPECT_EQ(error_text<PublicInvocation>(R"({"type":"plugin_call","params":)" + params + R"(,"extra":1})"),
            "unknown field `extra`, expected `type` or `params` at line 1 column 122");
  EXPECT_EQ(error_text<PublicInvocation>(
                R"({"type":"plugin_call","params":{"plugin_id":"p","tool":"t","params":{},"x":0}})"),
            "unknown field `x`, expected one of `plugin_id`, `tool`, `params` at line 1 column 74");
  EXPECT_EQ(error_text<PublicInvocation>(
                R"({"type":"plugin_call","params":{"plugin_id":"p","tool":"t","params":[]}})"),
            "invalid type: sequence, expected a map at line 1 column 68");
  EXPECT_EQ(error_text<PublicParams>(R"(["p","t"])"),
            "invalid length 2, expected struct PublicParams with 3 elements at line 1 column 9");
  auto call = read_text<PluginCallRequest>(R"({"tool":"t","params":{},"other":true})");
  ASSERT_TRUE(call);
  EXPECT_EQ(error_text<PluginCallRequest>(R"({"tool":"t"})"), "missing field `params` at line 1 column 12");
}

TEST(PluginRecords, ConnectionAndCapabilityWriters) {
  PluginConnectionStatus status{"github", "GitHub", "github", std::nullopt, false, std::nullopt};
  // help_url and account are empty, so their keys are dropped rather than written as null;
  // connected stays even when false.
  EXPECT_EQ(to_compact(InstalledPluginConnection{"p", status}),
            R"({"id":"p","connection":{"name":"github","label":"GitHub","provider":"github","connected":false}})");
  status.help_url = "https://h";
  status.connected = true;
  status.account = PluginConnectionAccount{"42", std::nullopt};
  EXPECT_EQ(to_compact(status),
            R"({"name":"github","label":"GitHub","provider":"github","helpUrl":"https://h","connected":true,"account":{"id":"42"}})");
  EXPECT_EQ(to_compact(ResolvedMcpServer{"p", "s", "/bin/x", {"-v"}}),
            R"({"pluginId":"p","serverId":"s","command":"/bin/x","args":["-v"]})");
  // The enumerator needs_setup is written with a hyphen, while the keys of this record keep
  // underscores, unlike pluginId and serverId above.
  EXPECT_EQ(to_compact(PluginCapability{"p", CapabilityHealth::needs_setup, CapabilityRemedy::secret,
                                        std::nullopt, std::nullopt, std::nullopt}),
            R"({"id":"p","health":"needs-setup","remedy":"secret"})");
  PluginCapability full{"p", CapabilityHealth::unavailable, CapabilityRemedy::guide, "missing_app",
                        ValueObject{{"app", "Roblox Studio"}}, "Roblox Studio is missing"};
  EXPECT_EQ(to_compact(full),
            R"({"id":"p","health":"unavailable","remedy":"guide","reason_code":"missing_app","reason_params":{"app":"Roblox Studio"},"reason":"Roblox Studio is missing"})");
  EXPECT_EQ(to_compact(PluginConnectionError{std::string(kConnectionPreconditionFailed),
                                             std::string(kNoConnectionDeclaredMessage)}),
            R"({"code":"connection_precondition_failed","message":"Plugin does not declare a connection"})");
}

TEST(PluginRecords, RestartStudioOutcome) {
  // The kind field names the outcome held. A relaunch carries one more field; the other three are
  // written as kind alone.
  EXPECT_EQ(to_compact(RestartStudioOutcome(StudioRelaunched{false})),
            R"({"kind":"relaunched","reopened_place":false})");
  EXPECT_EQ(to_compact(RestartStudioOutcome(StudioNotRunning{})), R"({"kind":"not_running"})");
  EXPECT_EQ(to_compact(RestartStudioOutcome(StudioStillRunning{})), R"({"kind":"still_running"})");
  EXPECT_EQ(to_compact(RestartStudioOutcome(StudioLaunchFailed{})), R"({"kind":"launch_failed"})");
}

}  // namespace
}  // namespace vellumo::core::plugins::records
