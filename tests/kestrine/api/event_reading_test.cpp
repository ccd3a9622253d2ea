// Event records, family by family: canonical documents read on both roads
// ("tagName" first, and "data" first) and written back byte for byte; bad
// documents fail with their exact texts on both roads; the envelope's own rules.
#include <gtest/gtest.h>

#include <string>

#include "kestrine/api/envelope.h"

namespace kestrine::api {
namespace {

// The parentheses matter: `std::string{64, '0'}` would pick the initializer-list constructor and
// give the two characters "@0" instead of 64 zeros. `H` and `HA` have 64 hex digits and `C` and
// `CA` have 32, the lengths the hash-like and id-like fields below are read with.
const std::string H(64, '0');
const std::string HA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string C(32, '0');
const std::string CA = "0123456789abcdef0123456789abcdef";
// 64 digits, a dash and 32 digits, 97 characters in all. Objects at namespace scope in one file
// are initialised in the order they are written, so this line has to stay below `HA` and `CA`.
const std::string ADDR = HA + "-" + CA;


struct EventCase {
  // Two arguments make a round-trip case and four make a failing one. Give both messages even when
  // they are equal: the test picks its branch by `direct_error` alone, so a buffered message given
  // with an empty direct one would never be compared.
  EventCase(std::string t, std::string d, std::string direct = "", std::string buffered = "")
      : tag(std::move(t)), data(std::move(d)), direct_error(std::move(direct)), buffered_error(std::move(buffered)) {}
  std::string tag;
  // Spliced into the document as raw JSON and, for a good case, compared with the writer's output
  // character by character. It therefore has to be in the writer's own form: no spaces, fields in
  // the written order, defaults spelled out.
  std::string data;
  // Empty: the document reads and is written back unchanged. Otherwise the
  // message (without position) on the direct and on the buffered road.
  std::string direct_error;
  // Differs from `direct_error` where the two roads notice the same mistake at different moments,
  // as for `[0,1]` given to `progress`.
  std::string buffered_error;
};

// With the tag first, the payload's type is known when `data` is reached, so it can be parsed
// directly. The tag goes in unescaped, so it must need no escaping. `progress` with `{"unused":0}`
// gives `{"tagName":"progress","data":{"unused":0}}`, which is also the form the writer is
// expected to produce.
std::string tag_first(const EventCase& c) { return R"({"tagName":")" + c.tag + R"(","data":)" + c.data + "}"; }
// The same two members swapped. The reader meets `data` before it knows which event it belongs to,
// so it has to hold the value until the tag arrives; this is the buffered road.
std::string data_first(const EventCase& c) { return R"({"data":)" + c.data + R"(,"tagName":")" + c.tag + R"("})"; }

// Holds no state; it exists so that the suites below can feed one test body. googletest names the
// runs by suite prefix and position, such as `General/EventDocuments.ReadOnBothRoads/0`, so
// putting a case in the middle renumbers those after it.
class EventDocuments : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventDocuments, ReadOnBothRoads) {
  const EventCase& c = GetParam();
  auto direct = read_event_document(tag_first(c));
  auto buffered = read_event_document(data_first(c));
  // An empty direct message stands for success on both roads; a case that succeeds on one road and
  // fails on the other cannot be expressed here. The nesting limit test below needs that, so it is
  // written separately.
  if (c.direct_error.empty()) {
    // `ASSERT_TRUE` leaves the function on failure, which keeps the dereferences below from
    // touching a result without a value. The streamed text is evaluated only when the assertion
    // fails, so `error()` is not called on a successful result.
    ASSERT_TRUE(direct.has_value()) << tag_first(c) << "\n" << direct.error().text();
    ASSERT_TRUE(buffered.has_value()) << data_first(c) << "\n" << buffered.error().text();
    // Both roads are compared with the tag-first text, because the writer puts `tagName` first
    // whatever order was read. The buffered input is thus not echoed as it came but brought to the
    // canonical order.
    EXPECT_EQ(event_to_json(*direct).value(), tag_first(c));
    EXPECT_EQ(event_to_json(*buffered).value(), tag_first(c));
    // The compact form carries the same event.
    MsgpackEncoder encoder;
    // Goes from JSON to MessagePack and back to JSON, so a field lost or swapped in the compact
    // form shows up as a text difference, without a comparison operator for each payload type.
    ASSERT_TRUE(write_event_msgpack(encoder, *direct).has_value());
    auto compact = read_event_msgpack(encoder.bytes());
    ASSERT_TRUE(compact.has_value()) << compact.error().text();
    EXPECT_EQ(event_to_json(*compact).value(), tag_first(c));
    // The three reads produced three separate events, so each is released by itself. This comes
    // last because the comparisons above still read their payloads.
    release_event(*compact);
    release_event(*direct);
    release_event(*buffered);
  } else {
    ASSERT_FALSE(direct.has_value()) << tag_first(c);
    // `message` leaves out the line and column, so a case need not count them. That a position
    // exists at all is checked separately on the next line, for the direct road; exact positions
    // are the business of the envelope cases.
    EXPECT_EQ(direct.error().message, c.direct_error) << tag_first(c);
    EXPECT_TRUE(direct.error().has_position());
    ASSERT_FALSE(buffered.has_value()) << data_first(c);
    EXPECT_EQ(buffered.error().message, c.buffered_error) << data_first(c);
  }
}

// Hostile texts: skipped members are checked for UTF-8 on both roads, error
// texts stay valid UTF-8, numbers convert without the locale.
INSTANTIATE_TEST_SUITE_P(
    Hardening, EventDocuments,
    ::testing::Values(
        EventCase{"progress", "{\"unused\":0,\"skipped\":\"a\xff\"}", "invalid unicode code point",
                  "invalid unicode code point"},
        EventCase{"progress", "{\"skipped\":[1,{\"k\":\"\xed\xa0\x80\"}],\"unused\":0}", "invalid unicode code point",
                  "invalid unicode code point"},
        EventCase{"progress", "{\"unused\":0,\"sk\xc3\":1}", "invalid unicode code point", "invalid unicode code point"},
        EventCase{"metadataClearRevision", "{\"revision\":\"\xc3\xa9" + std::string(62, '0') + "\"}",
                  "Invalid character '\\u{c3}' at position 0", "Invalid character '\\u{c3}' at position 0"},
        EventCase{"metadataClearRevision", R"({"revision":"0\n)" + std::string(62, '0') + R"("})",
                  "Invalid character '\\u{a}' at position 1", "Invalid character '\\u{a}' at position 1"},
        EventCase{"progress", R"({"unused":1e400})", "number out of range", "number out of range"},
        EventCase{"progress", R"({"unused":1.5e-400})", "invalid type: floating point `0.0`, expected u32",
                  "invalid type: floating point `0.0`, expected u32"}));

// For `[0,1]` the direct road stops after the one field and finds more input, hence "trailing
// characters", while the buffered road knows the whole sequence and reports its length, 2. A log
// level of `3` splits the same way. In base64, "AQI=" is two bytes with their padding; "AQI" and
// "AQ" lack it; "AQIDB" leaves one character after a full group of four, which cannot encode a
// byte and so gets the length message. 18446744073709551615 is 2^64-1, the largest u64.
INSTANTIATE_TEST_SUITE_P(
    General, EventDocuments,
    ::testing::Values(
        EventCase{"progress", R"({"unused":0})"},
        EventCase{"progress", R"({})", "missing field `unused`", "missing field `unused`"},
        EventCase{"progress", R"({"unused":1,"unused":2})", "duplicate field `unused`", "duplicate field `unused`"},
        EventCase{"progress", R"([0,1])", "trailing characters", "invalid length 2, expected 1 element in sequence"},
        EventCase{"progress", R"([])", "invalid length 0, expected struct KestrineProgressEventData with 1 element",
                  "invalid length 0, expected struct KestrineProgressEventData with 1 element"},
        EventCase{"progress", R"("7")", "invalid type: string \"7\", expected struct KestrineProgressEventData",
                  "invalid type: string \"7\", expected struct KestrineProgressEventData"},
        EventCase{"error", R"({"errorType":32,"errorInner":"boom"})"},
        EventCase{"error", R"([32])", "invalid length 1, expected struct KestrineErrorEventData with 2 elements",
                  "invalid length 1, expected struct KestrineErrorEventData with 2 elements"},
        EventCase{"error", R"({"errorType":32})", "missing field `errorInner`", "missing field `errorInner`"},
        EventCase{"complete", R"({"status":0,"error":{"errorCode":0,"message":"","traceLocations":[]}})"},
        EventCase{"complete",
                  R"({"status":-1,"error":{"errorCode":-1,"message":"bad \"x\"\n","traceLocations":[{"file":"a.rs","line":3,"column":9,"context":"opening"}]}})"},
        EventCase{"complete", R"({"error":{}})", "missing field `status`", "missing field `status`"},
        EventCase{"complete", R"({"status":0,"error":{"traceLocations":[{"file":"a","line":1,"context":""}]}})",
                  "missing field `column`", "missing field `column`"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"numeric","data":42}})"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"binary","data":"AQI="}})"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"boolean","data":true}})"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"address","data":")" + ADDR + R"("}})"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"context","data":")" + CA + R"("}})"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"hash","data":")" + HA + R"("}})"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"string","data":"v"}})"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"boolean"}})", "missing field `data`", "missing field `data`"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"Numeric","data":1}})",
                  "unknown variant `Numeric`, expected one of `address`, `boolean`, `binary`, `context`, `hash`, `numeric`, `string`",
                  "unknown variant `Numeric`, expected one of `address`, `boolean`, `binary`, `context`, `hash`, `numeric`, `string`"},
        EventCase{"metadata", R"({"key":"k","value":[]})", "invalid length 0, expected adjacently tagged enum Tagged",
                  "invalid length 0, expected adjacently tagged enum Tagged"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"binary","data":"AQI"}})", "Invalid padding",
                  "Invalid padding"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"binary","data":"AQ"}})", "Invalid padding",
                  "Invalid padding"},
        EventCase{"metadata", R"({"key":"k","value":{"tagName":"binary","data":"AQIDB"}})", "Invalid input length.",
                  "Invalid input length."},
        EventCase{"log", R"({"level":"warn","category":0,"timestamp":1700000000000,"location":"","message":"m"})"},
        EventCase{"log", R"({"level":"Info","category":0,"timestamp":1,"location":"","message":""})",
                  "unknown variant `Info`, expected one of `none`, `trace`, `debug`, `info`, `warn`, `error`",
                  "unknown variant `Info`, expected one of `none`, `trace`, `debug`, `info`, `warn`, `error`"},
        EventCase{"log", R"({"level":3,"category":0,"timestamp":1,"location":"","message":""})", "expected value",
                  "invalid type: integer `3`, expected string or map"},
        EventCase{"log", R"({"level":{"info":null,"x":null},"category":0,"timestamp":1,"location":"","message":""})",
                  "expected value", "invalid value: map, expected map with a single key"},
        EventCase{"end", R"({"unused":0})"},
        EventCase{"maintenance", R"({"message":"compacting"})"},
        EventCase{"filterExclude", R"({"reason":1,"path":"a/b"})"},
        EventCase{"fragmentWrite", R"({"fragment":{"flags":1,"size_payload":10,"size_content":20},"deduplicated":1})"},
        EventCase{"fragmentWrite", R"({"fragment":{"flags":1,"size_payload":10,"size_content":20},"deduplicated":true})",
                  "invalid type: boolean `true`, expected u8", "invalid type: boolean `true`, expected u8"},
        EventCase{"fragmentWrite", R"({"fragment":{"flags":1,"size_payload":10,"sizeContent":20},"deduplicated":0})",
                  "missing field `size_content`", "missing field `size_content`"},
        EventCase{"metadataClearRevision", R"({"revision":")" + H + R"("})"},
        EventCase{"metadataClearRevision", R"({"revision":")" + C + R"("})", "Invalid string length", "Invalid string length"},
        EventCase{"evictionBegin", R"({"targetFragments":10})"},
        EventCase{"compactionEnd", R"({"totalCompactedBytes":18446744073709551615})"}));

// `flagServiceAccount` is a real boolean and refuses `0`, while `deduplicated` in the suite above
// is a u8 and refuses `true`; neither kind of flag is converted to the other. A `null` does not
// stand for an empty list either: `paths` must be a sequence.
INSTANTIATE_TEST_SUITE_P(
    AuthLockNotification, EventDocuments,
    ::testing::Values(
        EventCase{"authUrl", R"({"url":"https://sign.in/x"})"},
        EventCase{"authUserToken", R"({"id":"u","name":"n","token":"t","preferredUsername":"p","flagServiceAccount":false,"expires":9})"},
        EventCase{"authUserToken", R"({"id":"u","name":"n","token":"t","preferredUsername":"p","flagServiceAccount":0,"expires":9})",
                  "invalid type: integer `0`, expected a boolean", "invalid type: integer `0`, expected a boolean"},
        EventCase{"authIdentity", R"({"authUrl":"a","resource":"r","userId":"u","authorizedDomains":"d","expires":1,"token":"t"})"},
        EventCase{"lockFileStatus", R"({"path":"p","owner":"o","lockedAt":5})"},
        EventCase{"lockFileStatus", R"({"path":"p","owner":"o"})", "missing field `lockedAt`", "missing field `lockedAt`"},
        EventCase{"lockFileQuery", R"({"branch":")" + CA + R"(","path":"p","owner":"o","lockedAt":5})"},
        EventCase{"notificationBranchPushed", R"({"revision":")" + HA + R"(","revisionNumber":4,"branch":")" + CA + R"(","userId":"u"})"},
        EventCase{"notificationResourceLocked", R"({"userId":"u","branch":")" + CA + R"(","paths":["a","b"]})"},
        EventCase{"notificationResourceLocked", R"({"userId":"u","branch":")" + CA + R"(","paths":null})",
                  "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"}));

// An instance id is an array of exactly 16 byte values, so both a 32-digit hex string and an array
// of 15 are refused. In `branchMergeStartEnd` the nested `stats` is given by position, nine values
// in field order; that the error is about `hasConflicts` shows they were accepted, and 256 is one
// more than a u8 holds. With two variants the message says "`local` or `remote`"; with more it
// says "expected one of".
INSTANTIATE_TEST_SUITE_P(
    BranchMergePush, EventDocuments,
    ::testing::Values(
        EventCase{"branchInfo", R"({"id":")" + CA + R"(","name":"main","category":"","latest":")" + HA + R"(","latestRemote":")" + H +
                                    R"(","parent":")" + C + R"(","branchPoint":")" + H +
                                    R"(","creator":"me","created":1,"stack":[{"branch":")" + CA + R"(","revision":")" + HA +
                                    R"("}],"archived":false})"},
        EventCase{"branchListBegin", R"({"location":"remote"})"},
        EventCase{"branchListBegin", R"({"location":"both"})", "unknown variant `both`, expected `local` or `remote`",
                  "unknown variant `both`, expected `local` or `remote`"},
        EventCase{"branchSwitchBegin", R"({"branch":{"id":")" + CA + R"(","name":"b","latestLocal":")" + H + R"(","latestRemote":")" + H +
                                           R"(","revision":")" + HA + R"(","location":"local"}})"},
        EventCase{"branchDiffConflict", R"({"sourceChange":{"action":"move","path":"b","automerged":true,"fromPath":"a"},"targetChange":{"action":"keep","path":"b","automerged":false,"fromPath":""}})"},
        EventCase{"branchMultipleInstance", R"({"branch":")" + CA + R"(","instanceIds":[{"data":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]}],"instancePaths":["/w"]})"},
        EventCase{"branchMultipleInstance", R"({"branch":")" + CA + R"(","instanceIds":[{"data":")" + CA + R"("}],"instancePaths":[]})",
                  "invalid type: string \"" + CA + "\", expected an array of length 16",
                  "invalid type: string \"" + CA + "\", expected an array of length 16"},
        EventCase{"branchMultipleInstance", R"({"branch":")" + CA + R"(","instanceIds":[{"data":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]}],"instancePaths":[]})",
                  "invalid length 15, expected an array of length 16", "invalid length 15, expected an array of length 16"},
        EventCase{"cherryPickStartEnd", R"({"stats":{"fileUpdate":1,"fileUpdateTotal":2,"fileDelete":0,"fileDeleteTotal":0,"fileAutomerge":0,"fileConflict":1,"bytesUpdate":5,"bytesUpdateTotal":6,"discoveryComplete":true},"signature":")" +
                                          HA + R"(","hasConflicts":1})"},
        EventCase{"branchMergeStartEnd", R"({"stats":[1,2,0,0,0,1,5,6,true],"signature":")" + HA + R"(","hasConflicts":256})",
                  "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
        EventCase{"branchMergeIntoFileBegin", R"({"count":-1})", "invalid value: integer `-1`, expected usize",
                  "invalid value: integer `-1`, expected usize"},
        EventCase{"revertStartBegin", R"([")" + CA + R"(",")" + HA + R"("])",
                  "invalid length 2, expected struct KestrineRevertStartBeginEventData with 3 elements",
                  "invalid length 2, expected struct KestrineRevertStartBeginEventData with 3 elements"},
        EventCase{"branchPush", R"({"remote":"r","repository":")" + CA + R"(","branch":")" + CA + R"(","branchName":"b","remoteRevision":")" + H +
                                    R"(","localRevision":")" + HA + R"(","remoteHistory":1,"localHistory":2,"flagAlreadyPushed":false,"flagDefault":true,"flagLink":false,"flagLayer":false})"},
        EventCase{"branchPushStats", R"({"deduplicated":0,"copied":0,"put":-1})", "invalid value: integer `-1`, expected u64",
                  "invalid value: integer `-1`, expected u64"}));

// `CA.substr(1)` drops one digit, so the address has 96 characters instead of 97; the message then
// quotes the whole text, names the expected format and ends with the inner cause. `parent` is a
// fixed pair, so one hash is refused instead of being filled up. The nine counts of
// `fileStageProgress` all differ, so two of them swapped would change the written text.
INSTANTIATE_TEST_SUITE_P(
    FileAndDependency, EventDocuments,
    ::testing::Values(
        EventCase{"fileStageProgress", R"({"count":{"directoryModifyCount":1,"directoryAddCount":2,"directoryDeleteCount":3,"directoryMoveCount":4,"fileModifyCount":5,"fileAddCount":6,"fileDeleteCount":7,"fileMoveCount":8,"totalCount":36}})"},
        EventCase{"fileStageFile", R"({"fromPath":"","path":"a.txt","action":"add"})"},
        EventCase{"fileHistory", R"({"path":"p","repository":")" + CA + R"(","revision":")" + HA + R"(","revisionNumber":3,"parent":[")" + H + R"(",")" + HA +
                                     R"("],"address":")" + ADDR + R"(","size":9,"action":"delete","fromPath":""})"},
        EventCase{"fileHistory", R"({"path":"p","repository":")" + CA + R"(","revision":")" + HA + R"(","revisionNumber":3,"parent":[")" + H +
                                     R"("],"address":")" + ADDR + R"(","size":9,"action":"delete","fromPath":""})",
                  "invalid length 1, expected an array of length 2", "invalid length 1, expected an array of length 2"},
        EventCase{"fileObliterate", R"({"address":")" + ADDR + R"(","numFragments":1,"numPayloads":2})"},
        EventCase{"fileObliterate", R"({"address":")" + HA + "-" + CA.substr(1) + R"(","numFragments":1,"numPayloads":2})",
                  "invalid value: string \"" + HA + "-" + CA.substr(1) + "\", expected address format <64 hex>-<32 hex>, Invalid string length",
                  "invalid value: string \"" + HA + "-" + CA.substr(1) + "\", expected address format <64 hex>-<32 hex>, Invalid string length"},
        EventCase{"fileInfo", R"({"path":"p","context":")" + C + R"(","hash":")" + H + R"(","isFile":true,"isDir":false,"flagModified":false,"flagDeleted":false,"flagAdded":false,"flagConflict":false,"size":1,"localSize":1,"localHash":")" +
                                  H + R"(","filterSize":0})",
                  "missing field `mode`", "missing field `mode`"},
        EventCase{"fileDependencyListEntry", R"({"path":"p","tags":["t"],"depth":2})"},
        EventCase{"dependencyResolveItem", R"({"source":"s","target":"t","tags":[]})"},
        EventCase{"fileResetEnd", R"({"count":{"directoryResetCount":1,"directoryDeleteCount":2,"fileResetCount":3,"fileDeleteCount":4}})"}));

// The `exists` list of `sharedStoreInfo` travels as numbers, `[1,0]`, as do `forced` and `purged`,
// while `tracking` in a link entry is a boolean; the round trip would fail if the writer turned
// one form into the other. The two `linkInfo` cases differ in `stagedState` alone, which pins the
// error to that value.
INSTANTIATE_TEST_SUITE_P(
    LinkLayerSharedStore, EventDocuments,
    ::testing::Values(
        EventCase{"linkInfo", R"({"entry":{"link":")" + CA + R"(","linkNode":1,"linkPath":"libs/x","sourceNode":2,"sourcePath":"","branch":")" + C +
                                  R"(","tracking":true,"revision":")" + HA + R"(","flags":0},"remoteRevision":")" + H +
                                  R"(","stagedState":"modified","stagedFileCount":3})"},
        EventCase{"linkInfo", R"({"entry":{"link":")" + CA + R"(","linkNode":1,"linkPath":"libs/x","sourceNode":2,"sourcePath":"","branch":")" + C +
                                  R"(","tracking":true,"revision":")" + HA + R"(","flags":0},"remoteRevision":")" + H +
                                  R"(","stagedState":"changed","stagedFileCount":3})",
                  "unknown variant `changed`, expected one of `none`, `added`, `removed`, `modified`",
                  "unknown variant `changed`, expected one of `none`, `added`, `removed`, `modified`"},
        EventCase{"layerRemove", R"({"targetPath":"t","sourceRepository":")" + CA + R"(","sourcePath":"s","revision":")" + HA + R"(","forced":0,"purged":1,"fileCount":3,"directoryCount":1,"modifiedCount":0})"},
        EventCase{"sharedStoreInfo", R"({"useAutomatically":1,"remoteUrls":["a"],"paths":["/s"],"exists":[1,0]})"},
        EventCase{"sharedStoreList", R"({"stores":[{"remoteUrl":"u","storePath":"/s","instancePaths":["/w"],"instanceIds":[{"data":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}]}]})"},
        EventCase{"linkStagedEntry", R"({"path":"p","repository":")" + CA + R"(","stagedFileCount":1})"}));

// In the positional `revisionCommitStats` the first array has the ten values it needs and the
// second 23 of its 24, so the error names the inner struct. For hashes, 63 digits fail as an odd
// count before the length is judged. Replacing the third digit with `g` keeps 64 characters, so
// the text passes both of those checks and fails at position 2, counted from 0.
INSTANTIATE_TEST_SUITE_P(
    RepositoryAndRevision, EventDocuments,
    ::testing::Values(
        EventCase{"repositoryCloneProgress", R"({"count":{"fileComplete":1,"fileRetain":0,"fileReplace":0,"fileCount":3,"fileInflight":1,"fragmentInflight":2,"bytesTransferred":10,"bytesTotal":20,"discoveryComplete":false}})"},
        EventCase{"repositoryData", R"({"remoteUrl":"u","id":")" + CA + R"(","instanceId":{"data":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]},"name":"n","description":"","defaultBranch":")" + C +
                                        R"(","defaultBranchName":"main","creator":"c","created":7})"},
        EventCase{"repositoryStatusFile", R"({"path":"p","size":1,"action":"copy","type":"file","flagStaged":true,"flagMerged":false,"flagConflict":false,"flagConflictUnresolved":false,"flagConflictAutomerged":false,"flagConflictMine":false,"flagConflictTheirs":false,"flagDirty":true,"fromPath":"q"})"},
        EventCase{"repositoryVerifyStateEnd", R"({})", "missing field `healedStagedState`", "missing field `healedStagedState`"},
        EventCase{"repositoryVerifyFragment", R"({"hash":")" + HA + R"(","groupIndex":1,"bucketIndex":2,"indexPath":"i","entryCount":3,"packfileEntryCount":4,"matchCount":1,"matches":[{"slot":1,"index":2,"repository":")" + CA +
                                                  R"(","addressHash":")" + HA + R"(","addressContext":")" + CA +
                                                  R"(","flags":0,"sizePayload":1,"sizeContent":2,"packOffset":3,"packFile":4,"lastAccess":5}],"error":""})"},
        EventCase{"revisionCommitStats", R"({"files":{"added":1,"modified":0,"deleted":0,"moved":0,"copied":0,"directoriesDeleted":0,"filesRead":0,"bytesTransferred":0,"files":1,"fileBytes":0},"fragments":{"fragmentsProduced":0,"fragmentContentBytes":0,"fragmentsDeduplicated":0,"deduplicatedContentBytes":0,"fragmentsProcessed":0,"processedContentBytes":0,"dataFragments":0,"dataPayloadBytes":0,"dataContentBytes":0,"fragmentlists":0,"fragmentlistPayloadBytes":0,"noPayloadFragments":0,"noPayloadContentBytes":0,"localWrites":0,"localMetadataWrites":0,"localPayloadWrites":0,"localPayloadBytes":0,"remoteWrites":0,"remoteCopyWrites":0,"remotePutWrites":0,"remotePutBytes":0,"remoteAlreadyDurable":0,"localOnlyWrites":0,"remoteUploadFailed":24}})"},
        EventCase{"revisionCommitStats", R"([[1,0,0,0,0,0,0,0,1,0],[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]])",
                  "invalid length 23, expected struct FragmentWriteCounts with 24 elements",
                  "invalid length 23, expected struct FragmentWriteCounts with 24 elements"},
        EventCase{"revisionResolve", R"({"repository":")" + CA + R"(","branch":")" + CA + R"(","target":"latest","revisionNumber":0,"revision":")" + H + R"(","remote":0,"local":1})"},
        EventCase{"revisionResolve", R"({"repository":")" + CA + R"(","branch":")" + CA + R"(","target":"Latest","revisionNumber":0,"revision":")" + H + R"(","remote":0,"local":1})",
                  "unknown variant `Latest`, expected one of `number`, `latest`, `signature`",
                  "unknown variant `Latest`, expected one of `number`, `latest`, `signature`"},
        EventCase{"revisionFind", R"({"signature":")" + HA.substr(0, 63) + R"("})", "Odd number of digits", "Odd number of digits"},
        EventCase{"revisionFind", R"({"signature":"00g)" + HA.substr(3) + R"("})", "Invalid character 'g' at position 2",
                  "Invalid character 'g' at position 2"},
        EventCase{"revisionSyncProgress", R"({"fileUpdate":1,"fileUpdateTotal":2,"fileDelete":3,"fileDeleteTotal":4,"fileAutomerge":5,"fileConflict":6,"bytesUpdate":7,"bytesUpdateTotal":8,"discoveryComplete":true})"},
        EventCase{"revisionInfo", R"({"repository":")" + CA + R"(","revision":")" + HA + R"(","revisionNumber":2,"parent":[")" + H + R"(",")" + H + R"("]})"}));

// Error codes are spelled with a capital, so `none` is unknown here although the log level and
// link state tables use that spelling. `alreadyDurable` is required, unlike the trailing flags of
// `storagePutItemComplete`, which have defaults. A repeated key is an error even when both values
// are equal, as with `targetContext`. `creationTimestamp` is signed: -5 survives the round trip.
INSTANTIATE_TEST_SUITE_P(
    RevisionTreeAndStorage, EventDocuments,
    ::testing::Values(
        EventCase{"revisionTreeLoaded", R"({"handleId":12})"},
        EventCase{"revisionTreeNodeInfo", R"({"id":1,"nodeId":2,"repository":")" + CA + R"(","revision":")" + HA + R"(","name":"n","parentId":0,"kind":1,"stagedAction":0,"mode":420,"size":3,"address":")" +
                                              ADDR + R"(","fileId":")" + C + R"(","errorCode":"None"})"},
        EventCase{"revisionTreeInfo", R"({"id":1,"repository":")" + CA + R"(","revision":")" + HA + R"(","parent":[")" + H + R"(",")" + H +
                                          R"("],"creationTimestamp":-5,"authorIdentity":"a","metadataKeyCount":0,"errorCode":"Internal"})"},
        EventCase{"revisionTreeMetadataGetComplete", R"({"entryId":3,"key":"k","value":{"tagName":"string","data":"v"},"errorCode":"AddressNotFound"})"},
        EventCase{"revisionTreeBatchComplete", R"({"batchId":3,"errorCode":"none"})",
                  "unknown variant `none`, expected one of `None`, `InvalidArguments`, `AddressNotFound`, `Internal`, `SlowDown`",
                  "unknown variant `none`, expected one of `None`, `InvalidArguments`, `AddressNotFound`, `Internal`, `SlowDown`"},
        EventCase{"storageOpened", R"({"handleId":5})"},
        EventCase{"storagePutItemComplete", R"({"id":1,"address":")" + ADDR + R"(","errorCode":"SlowDown","storedLocal":1,"storedRemote":0})"},
        EventCase{"storageUploadItemComplete", R"({"id":1,"address":")" + ADDR + R"(","errorCode":"None"})",
                  "missing field `alreadyDurable`", "missing field `alreadyDurable`"},
        EventCase{"storageMutableCompareAndSwapItemComplete", R"({"id":1,"previous":")" + HA + R"(","errorCode":"None"})"},
        EventCase{"storageCopyItemComplete", R"({"id":1,"sourcePartition":")" + C + R"(","targetPartition":")" + CA + R"(","sourceAddress":")" + ADDR +
                                                 R"(","targetContext":")" + CA + R"(","targetContext":")" + CA + R"(","errorCode":"None"})",
                  "duplicate field `targetContext`", "duplicate field `targetContext`"},
        // The storage read's data travels as an array of byte values and is read back.
        EventCase{"storageGetData", R"({"id":1,"address":")" + ADDR + R"(","offset":0,"bytes":[0,1,255]})"},
        EventCase{"storageGetData", R"({"id":1,"address":")" + ADDR + R"(","offset":0,"bytes":[256]})",
                  "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"}));

// A storage put answer may leave out its two trailing flags, in both forms.
TEST(EventDefaults, PutItemCompleteFlagsDefaultToZero) {
  // The keyed form stops after `errorCode`, so both flags are left to their defaults.
  auto keyed = read_event_document(R"({"tagName":"storagePutItemComplete","data":{"id":1,"address":")" + ADDR + R"(","errorCode":"None"}})");
  ASSERT_TRUE(keyed.has_value()) << keyed.error().text();
  // Values are assigned by position: the fourth, 1, lands in `storedLocal` and the fifth, absent,
  // leaves `storedRemote` at 0. A default can therefore only be used from the end of the array
  // backwards.
  auto positional = read_event_document(R"({"tagName":"storagePutItemComplete","data":[1,")" + ADDR + R"(","None",1]})");
  ASSERT_TRUE(positional.has_value()) << positional.error().text();
  auto* a = event_payload<KestrineStoragePutItemCompleteEventData>(*keyed);
  auto* b = event_payload<KestrineStoragePutItemCompleteEventData>(*positional);
  // `event_payload` yields a pointer to the payload of the type asked for; the null checks have to
  // stop the test before the fields are read.
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->storedLocal, 0);
  EXPECT_EQ(a->storedRemote, 0);
  EXPECT_EQ(b->storedLocal, 1);
  EXPECT_EQ(b->storedRemote, 0);
  // Two values leave out `errorCode`, the third field, which has no default. The message still
  // speaks of 5 elements, the full count, although four were enough above.
  auto two = read_event_document(R"({"tagName":"storagePutItemComplete","data":[1,")" + ADDR + R"("]})");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "invalid length 2, expected struct KestrineStoragePutItemCompleteEventData with 5 elements");
}

TEST(EventDefaults, ErrorDetailMembersDefault) {
  // One value by position fills `status`; the whole `error` detail is absent and takes its
  // default. The reverse does not hold: a `complete` with `error` but no `status` is refused in
  // the General suite.
  auto event = read_event_document(R"({"tagName":"complete","data":[5]})");
  ASSERT_TRUE(event.has_value());
  // Defaults are written out in full, so a document read from a short form does not come back as
  // it was given. That is why this case stands here and not among the round trips.
  EXPECT_EQ(event_to_json(*event).value(),
            R"({"tagName":"complete","data":{"status":5,"error":{"errorCode":0,"message":"","traceLocations":[]}}})");
  // Defaults apply inside the nested record too: `[7]` sets `errorCode`, and `message` and
  // `traceLocations` stay empty.
  auto partial = read_event_document(R"({"tagName":"complete","data":{"status":1,"error":[7]}})");
  ASSERT_TRUE(partial.has_value()) << partial.error().text();
  EXPECT_EQ(event_payload<KestrineCompleteEventData>(*partial)->error.errorCode, 7);
  release_event(*partial);
}

// Compared with `text()`, not `message`, so the expected string ends with the line and column.
struct EnvelopeCase {
  std::string document;
  std::string expected;  // full error text
};

// A fixture of its own, since these documents break the envelope itself and cannot be built from a
// tag and a payload by the two helpers above.
class EnvelopeErrors : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeErrors, FailWithTheirTexts) {
  auto event = read_event_document(GetParam().document);
  ASSERT_FALSE(event.has_value()) << GetParam().document;
  EXPECT_EQ(event.error().text(), GetParam().expected);
}

// Columns count from 1 and point at the last character read. In `{"tagName":"progress"}` the
// closing brace is character 22, and that is where `data` is known to be absent. A duplicate is
// reported at the closing quote of the second key: 26 for the repeated `tagName`. When both
// members are absent, `tagName` is the one named. In `{"data":1,"data":2}` the first value is not
// judged, because no tag says what type it should have, so the duplicate is the first error.
INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeErrors,
    ::testing::Values(
        EnvelopeCase{R"({"tagName":"progress"})", "missing field `data` at line 1 column 22"},
        EnvelopeCase{R"({"data":{"unused":0}})", "missing field `tagName` at line 1 column 21"},
        EnvelopeCase{R"({})", "missing field `tagName` at line 1 column 2"},
        EnvelopeCase{R"({"x":1})", "missing field `tagName` at line 1 column 7"},
        EnvelopeCase{R"({"tagName":"end","tagName":"end"})", "duplicate field `tagName` at line 1 column 26"},
        EnvelopeCase{R"({"tagName":"end","data":{"unused":0},"data":1})", "duplicate field `data` at line 1 column 43"},
        EnvelopeCase{R"({"data":1,"data":2})", "duplicate field `data` at line 1 column 16"},
        EnvelopeCase{R"([])", "invalid length 0, expected adjacently tagged enum KestrineEvent at line 1 column 2"},
        EnvelopeCase{R"(["end"])", "invalid length 1, expected adjacently tagged enum KestrineEvent at line 1 column 7"},
        EnvelopeCase{R"(["end",[0],1])", "trailing characters at line 1 column 12"},
        EnvelopeCase{R"(7)", "invalid type: integer `7`, expected adjacently tagged enum KestrineEvent at line 1 column 1"},
        EnvelopeCase{R"({"tagName":7,"data":{}})", "expected value at line 1 column 12"}));

TEST(Envelope, UnknownTagListsAllTags) {
  // Tags are matched by case: `end` is known, `End` is not.
  auto event = read_event_document(R"({"tagName":"End","data":{"unused":0}})");
  ASSERT_FALSE(event.has_value());
  const std::string& message = event.error().message;
  // `rfind` with a start of 0 can match only at index 0, so this is a "starts with" check that
  // does not search the rest of the long message.
  EXPECT_EQ(message.rfind("unknown variant `End`, expected one of `progress`, `error`, `complete`, ", 0), 0u) << message;
  // The full list is not spelled out here. Finding these two names side by side shows that the
  // list goes on past the first three tags and pins the order at one further place.
  EXPECT_NE(message.find("`revisionCommitStats`, `branchPushStats`"), std::string::npos);
}

TEST(Envelope, OtherMembersAndArrayFormGiveTheSameEvent) {
  // Foreign members are skipped before, between and after the two that count, whatever their type:
  // array, null and string here, an empty object on the next line.
  auto object = read_event_document(R"({"a":[{"b":[1,2]}],"tagName":"end","c":null,"data":{"unused":3},"d":"e"})");
  auto reversed = read_event_document(R"({"data":{"unused":3},"z":{},"tagName":"end"})");
  auto array = read_event_document(R"(["end",{"unused":3}])");
  // A variant name may also be written as an object with one key and a null value. The payload is
  // given by position, so two unusual forms are combined in one document.
  auto tag_object = read_event_document(R"({"tagName":{"end":null},"data":[3]})");
  // Loops over pointers so that the four results are not copied into the list. `**event` below
  // therefore goes first through the pointer and then through the result.
  for (auto* event : {&object, &reversed, &array, &tag_object}) {
    ASSERT_TRUE(event->has_value()) << event->error().text();
    EXPECT_EQ(event_to_json(**event).value(), R"({"tagName":"end","data":{"unused":3}})");
  }
}

TEST(Envelope, BufferedRoadHoldsUnknownKeysToTheNestingLimit) {
  // Brackets nested 130 deep are past the limit that the buffered road applies. They sit under the
  // key `x`, which `progress` does not have, so nothing but the depth can be at fault.
  std::string deep = std::string(130, '[') + std::string(130, ']');
  // Here the payload type is known, so the value of `x` is skipped without being kept, and its
  // depth does not make the read fail.
  auto direct = read_event_document(R"({"tagName":"progress","data":{"unused":1,"x":)" + deep + "}}");
  EXPECT_TRUE(direct.has_value());
  // With `data` first, the reader cannot tell yet that `x` is unknown and has to take in the value
  // whole, so the limit strikes before the tag is seen.
  auto buffered = read_event_document(R"({"data":{"unused":1,"x":)" + deep + R"(},"tagName":"progress"})");
  ASSERT_FALSE(buffered.has_value());
  EXPECT_EQ(buffered.error().message, "recursion limit exceeded");
}

TEST(Replies, JsonReplies) {
  auto event = decode_message_json(R"({"Event":{"tagName":"end","data":{"unused":0}}})");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, MessageToClient::Kind::Event);
  // Checks the tag through the trait and not as a number, so the test stays right if the tags are
  // renumbered.
  EXPECT_EQ(event->event.tag, EventTag<KestrineEndEventData>::value);

  // Both elements of the list must have the same type. `std::pair{...}` deduces `const char*` for
  // a literal; as arrays the two texts, being of different lengths, would have different types.
  // The values are the two ends of the i32 range.
  for (auto [text, value] : {std::pair{"{\"ApiResult\":-2147483648}", INT32_MIN}, std::pair{"{\"ApiResult\":2147483647}", INT32_MAX}}) {
    auto reply = decode_message_json(text);
    ASSERT_TRUE(reply.has_value()) << text;
    EXPECT_EQ(reply->kind, MessageToClient::Kind::ApiResult);
    EXPECT_EQ(reply->api_result, value);
  }
  // One past the largest i32. The ten digits fill columns 14 to 23, and the error points at the
  // last of them.
  EXPECT_EQ(decode_message_json(R"({"ApiResult":2147483648})").error().text(),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 23");
  EXPECT_EQ(decode_message_json(R"({"ApiResult":1.5})").error().text(),
            "invalid type: floating point `1.5`, expected i32 at line 1 column 16");
  EXPECT_EQ(decode_message_json(R"({"Result":1})").error().text(),
            "unknown variant `Result`, expected `Event` or `ApiResult` at line 1 column 9");
  // A bare variant name, which is enough for a unit variant such as a log level, is refused here
  // because `ApiResult` has to carry a number.
  EXPECT_FALSE(decode_message_json(R"("ApiResult")").has_value());
  // Spaces after the document are passed over; the error points at the `x` in column 17, not at
  // the space in column 16.
  EXPECT_EQ(decode_message_json(R"({"ApiResult":1} x)").error().text(), "trailing characters at line 1 column 17");
  // Goes through the entry point that takes the format as an argument. It keeps the error and adds
  // one context entry naming the step, which calling `decode_message_json` directly would not
  // show.
  auto wrapped = decode_message(R"({"Result":1})", SERIALISATION_JSON);
  ASSERT_FALSE(wrapped.has_value());
  ASSERT_EQ(wrapped.error().context.size(), 1u);
  EXPECT_EQ(wrapped.error().context[0], "json deserialize");
}

TEST(Replies, CompactReplies) {
  MessageToClient reply;
  // `kind` says which of the reply's members is meant, so it has to be set together with `event`.
  // `make_event` on the next line derives the tag from the payload type.
  reply.kind = MessageToClient::Kind::Event;
  reply.event = make_event(KestrineBranchPushStatsEventData{1, 2, 3});
  auto bytes = encode_reply_compact(reply).value();
  // Byte by byte: 92 opens an array of two, 00 is the index of `Event`, 92 opens tag and payload,
  // cc e8 is the tag 232, and 93 01 02 03 is the payload by position. The tag takes the cc prefix
  // because single-byte integers end at 127. The explicit length 9 is needed because the text
  // holds a zero byte, at which a plain literal would end.
  EXPECT_EQ(bytes, std::string("\x92\x00\x92\xcc\xe8\x93\x01\x02\x03", 9));
  auto decoded = decode_message_compact(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->event.tag, 232u);

  // Tag 235 is past the last tag; leftover bytes and truncation fail.
  EXPECT_EQ(decode_message_compact(std::string("\x92\x00\x92\xcc\xeb\x93\x01\x02\x03", 9)).error().text(),
            "invalid value: integer `235`, expected variant index 0 <= i < 235");
  // `std::string(1, '\0')` really appends a zero byte; appending the literal `"\0"` would add
  // nothing and the check would lose its point.
  EXPECT_FALSE(decode_message_compact(bytes + std::string(1, '\0')).has_value());
  EXPECT_FALSE(decode_message_compact(bytes.substr(0, bytes.size() - 1)).has_value());
  // The outer index has its own range: 0 is an event and 1 a result, so 2 is refused. No line or
  // column follows the compact messages.
  EXPECT_EQ(decode_message_compact(std::string("\x92\x02\x00", 3)).error().text(),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");

  MessageToClient result;
  result.kind = MessageToClient::Kind::ApiResult;
  // A negative value, so the round trip also covers the signed encoding.
  result.api_result = -7;
  auto result_bytes = encode_reply_compact(result).value();
  auto result_back = decode_message_compact(result_bytes);
  ASSERT_TRUE(result_back.has_value());
  EXPECT_EQ(result_back->api_result, -7);
}

TEST(Replies, CompactCountsAreBoundedByTheInput) {
  // An array head announcing 2^32-1 elements in a 7-byte message fails before
  // anything is allocated for it.
  std::string bytes("\x92\x00\x92\x0e\xdd\xff\xff", 7);
  // The head byte dd is followed by a length of four bytes. Two ff end the literal above and these
  // two complete it, so the count is whole and what the message lacks is the elements themselves.
  bytes += std::string("\xff\xff", 2);
  auto decoded = decode_message_compact(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "unexpected end of MessagePack data");
}

// Compact errors describe a `str` whose bytes are not UTF-8 in valid UTF-8.
TEST(CompactErrors, StrDescriptionsAreValidUtf8) {
  // 92 opens tag and payload, 00 is tag 0 and a3 announces a string of three bytes: c3, "(" and
  // ff. The first part needs its explicit length because of the zero byte. c3 opens a two-byte
  // sequence that "(" cannot continue, and ff cannot occur in UTF-8 at all.
  const std::string frame = std::string("\x92\x00\xa3", 3) + "\xc3(\xff";
  auto event = read_event_msgpack(frame);
  ASSERT_FALSE(event.has_value());
  // ef bf bd is the replacement character U+FFFD. Each of the two bad bytes becomes one, and the
  // "(" between them is kept, so the broken c3 does not swallow its neighbour.
  EXPECT_EQ(event.error().message, "invalid type: string \"\xef\xbf\xbd(\xef\xbf\xbd\", expected u32");
}

// The writer's UTF-8 failure texts: where the well-formed prefix ends and how
// many bytes of a sequence had begun.
TEST(JsonWriting, Utf8FailureTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The count covers the bytes that could still have begun a sequence. After e0 the second byte
  // must be at least a0, and after ed at most 9f, so in both cases 1 byte is bad; f0 90 80
  // followed by "A" had begun properly, so 3 are. The index counts bytes: the é before it takes
  // two, hence index 2. If the text ends in mid-sequence, the message says "incomplete" and gives
  // no count. That literal is split before "A" because A is a hex digit and would otherwise join
  // the escape.
  const Case cases[] = {
      {"plain \xc3\xa9", ""},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc3\xa9\xf0\x90\x80" "A", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ab\xf0\x90\x80", "incomplete utf-8 byte sequence from index 2"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"\xf5\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto written = write_json_string(out, c.text);
    // Success is mapped to the empty string, so the first case, whose expected text is empty,
    // stands for a text that is written without an error.
    EXPECT_EQ(written ? std::string() : written.error().message, c.expected) << c.text;
  }
}

// An enumeration value outside its table is refused by both writers, unless
// the table names a fallback variant; variant indices and event tags outside
// the table are refused when visited (and so when released).
TEST(RecordWriting, OutOfRangeEnumValuesAndTagsAreRefused) {
  // The braces zero the fields that are not set below, so the level is the one value the writers
  // can object to.
  KestrineLogEventData log{};
  log.message = KestrineString::make("m");
  log.level = static_cast<base::LogLevel>(9);
  // The string made above is from here on released through the event, not through `log`.
  KestrineEvent event = make_event(log);
  auto json = event_to_json(event);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().message, "invalid value: integer `9`, expected enum KestrineLogLevel");
  MsgpackEncoder compact;
  auto packed = write_event_msgpack(compact, event);
  ASSERT_FALSE(packed.has_value());
  // Compares the two messages with each other, so JSON and MessagePack cannot drift apart in their
  // wording.
  EXPECT_EQ(packed.error().message, json.error().message);
  // The tag is still valid; a bad level inside the payload does not keep the event from being
  // released.
  release_event(event);

  std::string out;
  auto node = write_json(out, static_cast<KestrineNodeType>(3));
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().message, "invalid value: integer `3`, expected enum KestrineNodeType");
  // Empties the buffer, so that the comparison below sees nothing the refused write may have left
  // there.
  out.clear();
  // 77 is in no table either, but this enumeration names a fallback, so the write succeeds and
  // yields `"binary"`.
  ASSERT_TRUE(write_json(out, static_cast<KestrineMetadataFormat>(77)).has_value());
  EXPECT_EQ(out, R"("binary")");

  KestrineEvent stray = make_event(KestrineMaintenanceEventData{KestrineString::make("kept")});
  // Copying a `KestrineString` copies its pointer, not the text; the comparison after the refused
  // release relies on that.
  const KestrineString held = stray.data.maintenance.message;
  // Tags start at 0, so the count itself is the first value past the table. The payload is left
  // untouched and still holds the string.
  stray.tag = static_cast<std::uint32_t>(EVENT_TAG_COUNT);
  // The visitor is called with whatever payload type the tag selects, hence `auto&`. The return
  // type is spelled out because `return {}` alone gives the compiler nothing to deduce.
  auto visited = visit_event_payload(stray, [](auto&) -> ApiResult<void> { return {}; });
  ASSERT_FALSE(visited.has_value());
  EXPECT_EQ(visited.error().message, "event tag " + std::to_string(EVENT_TAG_COUNT) + " out of range");
  // The tag is what tells which payload is held. With one out of range the release has nothing to
  // go by and leaves the data as it is, which the unchanged pointer on the next line shows.
  release_event(stray);
  EXPECT_EQ(stray.data.maintenance.message.pointer, held.pointer);
  // The true tag has to be put back before the second release; otherwise that one would be refused
  // as well and the string would never be freed.
  stray.tag = EventTag<KestrineMaintenanceEventData>::value;
  release_event(stray);

  KestrineCommand command{};
  // Lies clearly past the table and not just at its edge, and the message must give this very
  // number: count plus 4. The command is otherwise zeroed and owns nothing, so it needs no
  // release.
  command.tag = static_cast<std::uint32_t>(COMMAND_VARIANT_COUNT) + 4;
  auto command_visit = visit_command_payload(command, [](auto&) -> ApiResult<void> { return {}; });
  ASSERT_FALSE(command_visit.has_value());
  EXPECT_EQ(command_visit.error().message,
            "command variant index " + std::to_string(COMMAND_VARIANT_COUNT + 4) + " out of range");
}

}  // namespace
}  // namespace kestrine::api
