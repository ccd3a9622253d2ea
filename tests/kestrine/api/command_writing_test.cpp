// Requests as the service reads them: the documented JSON texts of commands and
// globals, the compact form's layout, and the writers' one failure (bad UTF-8).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/api/envelope.h"

namespace kestrine::api {
namespace {

// Builds a string value that is not released here. Text placed in a command goes with
// release_command or release_message, and text used alone is dropped by the test that made it.
KestrineString text(std::string_view value) { return KestrineString::make(value); }

// The std::string values end with this call, so the returned array must hold text of its own. An
// empty list gives an array that JSON shows as [].
KestrineArray<KestrineString> texts(std::vector<std::string> values) {
  std::vector<KestrineString> items;
  for (auto& v : values) items.push_back(text(v));
  return KestrineArray<KestrineString>::from_vec(std::move(items));
}

// Wraps the payload as a command, encodes it and releases it before returning, whether or not
// encoding worked, so the tests do not drop their payloads themselves. A failure comes back as
// "ERROR " plus its text, which makes a mismatch show the reason.
template <class R>
std::string command_json(const R& payload) {
  KestrineCommand command = make_command(payload);
  std::string out;
  auto r = encode_command_json(out, command);
  release_command(command);
  return r ? out : "ERROR " + r.error().text();
}

// The MessagePack counterpart of command_json. A failure gives the bare word "ERROR", without the
// reason.
template <class R>
std::string command_compact(const R& payload) {
  KestrineCommand command = make_command(payload);
  MsgpackEncoder out;
  auto r = encode_command(out, command);
  release_command(command);
  return r ? out.take() : "ERROR";
}

TEST(CommandJson, DocumentedExamples) {
  KestrineRepositoryStatusArgs status{};
  status.staged = 1;
  status.count = 1;
  status.paths = texts({"a.txt"});
  EXPECT_EQ(command_json(status),
            R"({"RepositoryStatus":{"staged":1,"scan":0,"check_dirty":0,"reset":0,"sync_point":0,"revision_only":0,"count":1,"paths":["a.txt"]}})");

  KestrineAuthLoginInteractiveArgs login{};
  login.no_browser = 1;
  EXPECT_EQ(command_json(login), R"({"AuthLoginInteractive":{"remote_url":"","no_browser":1}})");

  // A payload without fields is still an object, {}. AuthClear differs because it has an _unused
  // field, which is written like any other.
  EXPECT_EQ(command_json(KestrineRepositoryFlushArgs{}), R"({"RepositoryFlush":{}})");
  EXPECT_EQ(command_json(KestrineAuthClearArgs{}), R"({"AuthClear":{"_unused":0}})");
  EXPECT_EQ(command_json(KestrineLinkListArgs{}), R"({"LinkList":{}})");

  KestrineRepositoryCloneArgs clone{};
  clone.vfs = KestrineVfsMode::Swfs;
  clone.use_shared_store = KestrineUseSharedStore::Inherit;
  // The largest 32-bit unsigned value has to appear as 4294967295, not as -1.
  clone.dependency_depth_limit = 4294967295u;
  std::string clone_json = command_json(clone);
  EXPECT_NE(clone_json.find(R"("vfs":"swfs")"), std::string::npos);
  EXPECT_NE(clone_json.find(R"("use_shared_store":"inherit")"), std::string::npos);
  // The closing brace is part of the searched text, so this also checks that the limit is the last
  // field of its record.
  EXPECT_NE(clone_json.find(R"("dependency_depth_limit":4294967295})"), std::string::npos);

  KestrineFileDiffArgs diff{};
  diff.paths = texts({"a.txt"});
  diff.source_revision = text("r1");
  diff.context_lines = 3;
  EXPECT_EQ(command_json(diff),
            R"({"FileDiff":{"paths":["a.txt"],"source_revision":"r1","target_revision":"","diff3":0,"context_lines":3,"ignore_whitespace_eol":0,"ignore_whitespace_inline":0}})");

  KestrineFileMetadataSetArgs metadata{};
  // The second format is the raw value 0, as a zeroed field would hold, and the JSON names it
  // "binary".
  metadata.formats = KestrineArray<KestrineMetadataFormat>::from_vec(
      {KestrineMetadataFormat::Boolean, static_cast<KestrineMetadataFormat>(0)});
  EXPECT_EQ(command_json(metadata),
            R"({"FileMetadataSet":{"paths":[],"keys":[],"values":[],"formats":["boolean","binary"],"entries":[]}})");

  KestrineRevisionHistoryArgs history{};
  history.branch = text("main");
  history.length = 20;
  history.only_branch = 1;
  EXPECT_EQ(command_json(history), R"({"RevisionHistory":{"revision":"","branch":"main","date":0,"length":20,"only_branch":1}})");

  KestrineRevisionTreeDeleteArgs tree_delete{};
  tree_delete.batch_id = 3;
  tree_delete.handle.handle_id = 12;
  tree_delete.entries = KestrineArray<KestrineRevisionTreeDeleteEntry>::from_vec({KestrineRevisionTreeDeleteEntry{1, 40}});
  EXPECT_EQ(command_json(tree_delete),
            R"({"RevisionTreeDelete":{"batch_id":3,"handle":{"handle_id":12},"entries":[{"entry_id":1,"node_id":40}]}})");

  KestrineStorageCloseArgs close{};
  // JSON keeps the handle as an object with its handle_id, although it has a single field. The
  // compact form writes just the number.
  close.handle.handle_id = 2;
  EXPECT_EQ(command_json(close), R"({"StorageClose":{"handle":{"handle_id":2}}})");

  KestrineStoragePutItem put_item{};
  // The array stays in scope until the test ends, so its bytes outlast both the encoding and the
  // release. They are written as a list of unsigned numbers, hence 255, while the zeroed partition
  // and context each become 32 hex digits.
  std::uint8_t bytes[] = {1, 2, 255};
  put_item.data = KestrineBytes{bytes, 3};
  KestrineStoragePutArgs put{};
  put.handle.handle_id = 5;
  put.items = KestrineArray<KestrineStoragePutItem>::from_vec({put_item});
  EXPECT_EQ(command_json(put),
            R"({"StoragePut":{"handle":{"handle_id":5},"items":[{"id":0,"partition":"00000000000000000000000000000000","context":"00000000000000000000000000000000","data":[1,2,255],"remote_write":0,"local_cache":0,"fixed_size_chunk":0}]}})");

  KestrineBranchResetArgs reset{};
  reset.revision = text("r");
  reset.branch = text("b");
  EXPECT_EQ(command_json(reset), R"({"BranchReset":{"revision":"r","branch":"b"}})");
}

TEST(CommandCompact, LayoutOfIndicesAndRecords) {
  // A field-less payload is an empty group; a one-field record is its value alone.
  EXPECT_EQ(command_compact(KestrineServiceStartArgs{}), std::string("\x6d\x90", 2));
  // The command's index comes first, then the value 1 with no array around it, since the record
  // has one field.
  EXPECT_EQ(command_compact(KestrineBranchListArgs{1}), std::string("\x0d\x01", 2));
  KestrineStorageMutableListItem item{};
  item.key_type = KestrineMutableKeyType::BranchLatestPointer;
  KestrineStorageMutableListArgs list{};
  list.handle.handle_id = 5;
  list.items = KestrineArray<KestrineStorageMutableListItem>::from_vec({item});
  // The length is given because the text contains a zero byte, which would otherwise end it early.
  // After the index come an array of two, the handle as a bare 5, a list of one item and that
  // item's three fields: a zero, 16 bytes announced by c4 10, and the key type.
  std::string expected("\xcc\x85\x92\x05\x91\x93\x00\xc4\x10", 9);
  expected += std::string(16, '\0');
  expected += "\x03";
  EXPECT_EQ(command_compact(list), expected);
  KestrineRepositoryMetadataSetArgs set{};
  set.formats = KestrineArray<KestrineMetadataFormat>::from_vec({KestrineMetadataFormat::Boolean, KestrineMetadataFormat::Binary});
  // Three fields make an array of three: two empty lists, then the two formats, with Boolean as 1
  // and Binary as 6.
  EXPECT_EQ(command_compact(set), std::string("\x4d\x93\x90\x90\x92\x01\x06", 7));
}

TEST(Requests, VerifyStateRequestIsWrittenAsDocumented) {
  MessageToServer message;
  message.globals.repository_path = text("D:\\p\\repo");
  message.globals.offline = 1;
  message.globals.local = 1;
  KestrineRepositoryVerifyStateArgs verify{};
  verify.heal = 1;
  message.command = make_command(verify);
  // In a raw string the doubled backslashes are literal, so they are the JSON escapes of the
  // single backslashes in the path. Fields left unset are expected too, as zeros or empty texts.
  std::string expected =
      R"({"globals":{"repository_path":"D:\\p\\repo",)"
      R"("working_directory":"","correlation_id":"","identity":"",)"
      R"("force":0,"offline":1,"local":1,"remote":0,"dry_run":0,)"
      R"("max_connections":0,"search_limit":0,"search_nearest":0,"no_gc":0,"in_memory":0,)"
      R"("file_count_limit":0,"file_size_limit":0,"compress_task_limit":0,"store_keep_alive":0,"store_keep_alive_seconds":0,)"
      R"("sync_data":0,"cache":0,"identity_token":"","access_token":"","stats":0,"event_interval_ms":0},)"
      R"("command":{"RepositoryVerifyState":{"path":"","heal":1,"skip_store_check":0}}})";
  EXPECT_EQ(encode_message(message, SERIALISATION_JSON).value(), expected);

  // A request written before the store check could be left out reads as one that asks for it.
  std::string without_store_check = expected;
  // The removed piece, comma included, is 21 characters long. If the field were renamed, find
  // would return npos and replace would throw std::out_of_range.
  without_store_check.replace(without_store_check.find(R"(,"skip_store_check":0)"), 21, "");
  auto older = decode_request_json(without_store_check);
  ASSERT_TRUE(older.has_value()) << older.error().text();
  // The absent field is read as 0, so writing the request again restores the full text.
  EXPECT_EQ(encode_message_json(*older).value(), expected);
  release_message(*older);

  // The service's reading of both forms gives the same request back.
  auto json_back = decode_request_json(expected);
  ASSERT_TRUE(json_back.has_value()) << json_back.error().text();
  EXPECT_EQ(encode_message_json(*json_back).value(), expected);
  // Encoding leaves the message intact, so the same one serves both forms and is released at the
  // end. Each decoded request is released separately.
  auto compact = encode_message(message, SERIALISATION_COMPACT).value();
  // The cast matters where char is signed, since 0x93 would then compare as a negative number. In
  // MessagePack it opens an array of three.
  EXPECT_EQ(static_cast<std::uint8_t>(compact[0]), 0x93);
  // The one-byte array header reaches only 15 elements, so 25 need the longer form that starts
  // with 0xdc.
  EXPECT_EQ(static_cast<std::uint8_t>(compact[1]), 0xdc);  // 25 globals
  auto compact_back = decode_request_compact(compact);
  ASSERT_TRUE(compact_back.has_value()) << compact_back.error().text();
  EXPECT_EQ(encode_message_json(*compact_back).value(), expected);
  release_message(*json_back);
  release_message(*compact_back);
  release_message(message);
}

TEST(Requests, TextsThatAreNotUtf8FailTheWholeRequest) {
  MessageToServer message;
  message.globals.repository_path = text("ok");
  KestrineLinkRemoveArgs remove{};
  // The literal is split because b is a hex digit and would otherwise be taken into the \xff
  // escape. The bad byte follows the a, hence index 1 in the error.
  remove.link_path = text("a\xff" "b");
  message.command = make_command(remove);
  auto json = encode_message(message, SERIALISATION_JSON);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().message, "invalid utf-8 sequence of 1 bytes from index 1");
  ASSERT_EQ(json.error().context.size(), 1u);
  EXPECT_EQ(json.error().context[0], "json serialize");
  EXPECT_FALSE(encode_message(message, SERIALISATION_COMPACT).has_value());
  // A failed encoding does not release the message, so that is still done here.
  release_message(message);

  std::string out;
  // The byte e2 opens a three-byte sequence and the third byte is missing. The error gives index
  // 2, where the sequence starts, and calls it incomplete rather than invalid.
  KestrineString truncated = text("ab\xe2\x82");
  EXPECT_EQ(write_json(out, truncated).error().message, "incomplete utf-8 byte sequence from index 2");
  truncated.drop();
}

TEST(Requests, StringEscapes) {
  std::string out;
  // The 14 bytes include both bytes of the final two-byte character; a count of 13 would cut it in
  // half and make the text invalid UTF-8.
  KestrineString value = text(std::string("q\"b\\\b\f\n\r\t\x01\x7f/\xc3\xa9", 14));
  ASSERT_TRUE(write_json(out, value).has_value());
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\x7f/\xc3\xa9\"");
  value.drop();
}

}  // namespace
}  // namespace kestrine::api
