/*
 * Tests the parts beneath token lookup: the TOML document, the folder and file it lives in, and
 * the sealed blobs inside it. Documents are parsed and rendered purely in memory. The file tests
 * then send maps through store and load under a made-up environment, with either the real file
 * replacer or one that fails at a chosen step. The blob tests seal and open text directly with
 * keys of chosen length. Error texts are compared closely, because what a caller sees and what
 * goes to the log differ on purpose.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "kestrine/credential/token_store.h"
#include "tests/kestrine/credential/harness.h"

namespace kestrine::credential {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Documents.

IdentityToken token(std::string user, std::string blob, std::vector<std::string> domains = {},
                    std::optional<std::string> refresh = std::nullopt) {
  return IdentityToken{std::move(user), std::move(blob), std::move(domains), std::move(refresh)};
}

// One input document and its result. Either map is set and must equal the parsed value, or
// failure_start must begin the error text.
struct DocumentCase {
  const char* name;
  const char* text;
  std::optional<TokenMap> map;  // none: the document fails
  const char* failure_start;     // the failure's text starts with this
};

// The remotes key is required even when there is nothing to list, and so is the token key of a
// remote, while unknown keys are skipped. In array form the fields go by position: a token may
// leave out its last two, so ["u", "t"] parses and ["u"] fails with length 1. The last row has an
// empty failure_start, which accepts any error text.
std::vector<DocumentCase> document_cases() {
  return {
      {"empty remotes", "remotes = []\n", TokenMap{}, ""},
      {"empty file", "", std::nullopt, "missing field `remotes`"},
      {"no remotes key", "other = 1\n", std::nullopt, "missing field `remotes`"},
      {"unknown keys everywhere",
       "top = true\n[[remotes]]\nremote = \"https://a.example\"\nextra = [1, 2]\n[[remotes.token]]\n"
       "user_id = \"u1\"\ntoken = \"AAAA\"\nlater = { x = 1 }\n",
       TokenMap{{RemoteIdentity{"https://a.example", {token("u1", "AAAA")}}}}, ""},
      {"optional fields",
       "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\n"
       "acceptable_root_domains = [\"a.b\", \".c.d\"]\nrefresh_token = \"x\"\n",
       TokenMap{{RemoteIdentity{"r", {token("u", "t", {"a.b", ".c.d"}, "x")}}}}, ""},
      {"token without user", "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\ntoken = \"t\"\n", std::nullopt,
       "missing field `user_id`"},
      {"token without blob", "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\n", std::nullopt,
       "missing field `token`"},
      {"remote without tokens", "[[remotes]]\nremote = \"r\"\n", std::nullopt, "missing field `token`"},
      {"remote without key", "[[remotes]]\ntoken = []\n", std::nullopt, "missing field `remote`"},
      {"array form", "remotes = [[\"r\", [[\"u\", \"t\"], [\"v\", \"w\", [\"d\"], \"x\"]]]]\n",
       TokenMap{{RemoteIdentity{"r", {token("u", "t"), token("v", "w", {"d"}, "x")}}}}, ""},
      {"array form too short", "remotes = [[\"r\", [[\"u\"]]]]\n", std::nullopt,
       "invalid length 1, expected struct IdentityToken with 4 elements"},
      {"array form too long", "remotes = [[\"r\", [], 3]]\n", std::nullopt,
       "invalid length 3, expected struct RemoteIdentity with 2 elements"},
      {"wrong type", "[[remotes]]\nremote = 5\ntoken = []\n", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"record of wrong type", "remotes = [5]\n", std::nullopt,
       "invalid type: integer `5`, expected struct RemoteIdentity"},
      {"not TOML", "remotes = [\n", std::nullopt, ""},
  };
}

// Runs each row and names it in the trace, so a failure points to its document.
TEST(TokenDocuments, ReadIntoMapOrFailExactly) {
  for (const auto& c : document_cases()) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_token_map(c.text);
    if (c.map) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.map);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_THAT(parsed.error(), StartsWith(c.failure_start));
    }
  }
}

TEST(TokenDocuments, RoundTripIsByteStable) {
  // The quote in u"2 forces escaping, and the remote without tokens needs a form that can be read
  // back.
  TokenMap map{{RemoteIdentity{"https://auth.example/", {token("u1", "blob1", {"example.com", ".x.y"}),
                                                          token("u\"2", "blob2", {}, "refresh")}},
                RemoteIdentity{"empty", {}}}};
  auto text = render_token_map(map);
  ASSERT_TRUE(text.has_value());
  // The exact layout matters because files are compared byte for byte. A filled domain list takes
  // one line per item, an empty one stays inline, and an absent refresh token is left out
  // altogether. The empty remote still gets "token = []", since the parser rejects a remote
  // without that key.
  EXPECT_EQ(*text,
            "[[remotes]]\n"
            "remote = \"https://auth.example/\"\n"
            "\n"
            "[[remotes.token]]\n"
            "user_id = \"u1\"\n"
            "token = \"blob1\"\n"
            "acceptable_root_domains = [\n"
            "    \"example.com\",\n"
            "    \".x.y\",\n"
            "]\n"
            "\n"
            "[[remotes.token]]\n"
            "user_id = \"u\\\"2\"\n"
            "token = \"blob2\"\n"
            "acceptable_root_domains = []\n"
            "refresh_token = \"refresh\"\n"
            "\n"
            "[[remotes]]\n"
            "remote = \"empty\"\n"
            "token = []\n");
  auto back = parse_token_map(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, map);
  // Parsing and rendering again gives the same bytes, so loading and storing an unchanged map does
  // not alter the file.
  EXPECT_EQ(*render_token_map(*back), *text);
  EXPECT_EQ(*render_token_map(TokenMap{}), "remotes = []\n");
}

// A merge replaces the entry with the same user under the same remote and otherwise appends. The
// third call puts "3" where "1" was, so u stays ahead of v, and the same user under "s" is a
// separate entry.
TEST(TokenMapMerge, FollowsTheWritersRule) {
  TokenMap map;
  merge_identity_token(map, "r", token("u", "1"));
  merge_identity_token(map, "r", token("v", "2"));
  merge_identity_token(map, "r", token("u", "3"));
  merge_identity_token(map, "s", token("u", "4"));
  EXPECT_EQ(map, (TokenMap{{RemoteIdentity{"r", {token("u", "3"), token("v", "2")}},
                            RemoteIdentity{"s", {token("u", "4")}}}}));
}

// ---------------------------------------------------------------------------
// Folder and file.

TEST(TokenStoreFolder, AuthPathWinsAndEmptyMeansUnset) {
  TempFolder temp;
  auto configured = token_store_base_path(environment_of({{"KESTRINE_AUTH_PATH", (temp.path / "a").string()}}), false);
  ASSERT_TRUE(configured.has_value());
  // The configured path is used as it stands, with no sub-folders added, unlike the state folder
  // below.
  EXPECT_EQ(*configured, temp.path / "a");
  // An empty KESTRINE_AUTH_PATH counts as unset. XDG_STATE_HOME is then used, ahead of HOME, which
  // is set as well.
  auto fallback = token_store_base_path(
      environment_of({{"KESTRINE_AUTH_PATH", ""}, {"XDG_STATE_HOME", (temp.path / "state").string()},
                      {"HOME", temp.path.string()}}),
      false);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, temp.path / "state" / "Taldren" / "kestrine" / "config");
  // With none of the variables given there is no default location, and the call fails instead of
  // picking one.
  auto none = token_store_base_path(environment_of({}), false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_set::display(none.error()), "Failed to find base path");
}

TEST(TokenStoreFile, StoreCreatesPrivateFolderAndFileAndLoadsBack) {
  TempFolder temp;
  // Neither x nor y exists yet, so storing has to create two levels, and both are checked for mode
  // 0700.
  auto env = environment_of({{"KESTRINE_AUTH_PATH", (temp.path / "x" / "y").string()}});
  LogRecorder logs;
  // Loading never passes a missing file off as an empty map. It returns an error and logs it, and
  // the caller decides what that means.
  auto missing = run(load_token_map(env));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(error_set::display(missing.error()), StartsWith("Failed to load token map: "));
  EXPECT_TRUE(logs.any_contains("Failed to load token map file: "));

  TokenMap map{{RemoteIdentity{"r", {token("u", "blob", {"d"})}}}};
  auto stored = run(store_token_map(env, driver_file_replacer(), map));
  ASSERT_TRUE(stored.has_value()) << error_set::display(stored.error());
  EXPECT_EQ(mode_of(temp.path / "x"), 0700u);
  EXPECT_EQ(mode_of(temp.path / "x" / "y"), 0700u);
  EXPECT_EQ(mode_of(temp.path / "x" / "y" / "tokenstore.toml"), 0600u);
  auto loaded = run(load_token_map(env));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, map);
  // Counts the directory entries. Exactly one means that the token file is there and no temporary
  // file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path / "x" / "y"), fs::directory_iterator()), 1);
}

// The returned error gives the reason without the path. The path appears in the log entry, where
// it helps to find the broken file.
TEST(TokenStoreFile, UnparsableFileIsReportedWithItsPath) {
  TempFolder temp;
  auto env = environment_of({{"KESTRINE_AUTH_PATH", temp.path.string()}});
  write_file(temp.path / "tokenstore.toml", "nothing = 1\n");
  LogRecorder logs;
  auto loaded = run(load_token_map(env));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(error_set::display(loaded.error()), "Failed to load token map: missing field `remotes`");
  EXPECT_TRUE(logs.contains(4, "Failed to parse token map file in " + (temp.path / "tokenstore.toml").string() +
                                   ": missing field `remotes`"));
}

// A replacer that fails at one step of the write, the way the system would leave things.
FileReplacer failing_replacer(std::string step) {
  // The step is captured by value because the returned function outlives this call. The body is a
  // coroutine and reads step from the closure, not from its own frame, so the closure has to stay
  // alive until the coroutine has run.
  return [step](fs::path temporary, fs::path final_path,
                std::string bytes) -> boost::asio::awaitable<std::expected<void, io::IoError>> {
    // The temporary holds the complete new content and the final path is untouched, as when a
    // rename is refused.
    if (step == "rename") {
      // Written and flushed, then the rename fails.
      write_file(temporary, bytes);
      co_return std::unexpected(io::IoError::from_errno(EXDEV));
    }
    // The bytes are written but flushing them reports an I/O error, so the content cannot be
    // relied on even though it looks complete.
    if (step == "fsync") {
      write_file(temporary, bytes);
      co_return std::unexpected(io::IoError::from_errno(EIO));
    }
    // Any other step counts as a failed write: half of the bytes reach the temporary before the
    // disk is full. No branch removes the temporary, so cleaning up is left to the code that
    // called the replacer.
    write_file(temporary, bytes.substr(0, bytes.size() / 2));
    (void)final_path;
    co_return std::unexpected(io::IoError::from_errno(ENOSPC));
  };
}

// Goes through the three failing steps, each in a fresh folder, and expects the same outcome for
// each: an error, the old file unchanged and no leftovers.
TEST(TokenStoreFile, FailedWriteLeavesTheOldMapWhole) {
  for (std::string step : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    TempFolder temp;
    auto env = environment_of({{"KESTRINE_AUTH_PATH", temp.path.string()}});
    TokenMap old_map{{RemoteIdentity{"r", {token("u", "old")}}}};
    // The old map is stored with the real replacer, so there is a proper file that the failing
    // write could damage.
    ASSERT_TRUE(run(store_token_map(env, driver_file_replacer(), old_map)).has_value());
    std::string before = read_file(temp.path / "tokenstore.toml");

    TokenMap new_map{{RemoteIdentity{"r", {token("u", "new"), token("v", "more")}}}};
    auto stored = run(store_token_map(env, failing_replacer(step), new_map));
    ASSERT_FALSE(stored.has_value());
    EXPECT_THAT(error_set::display(stored.error()), StartsWith("Failed to store token map: "));
    // Comparing raw bytes catches a partly overwritten file as well as a replaced one.
    EXPECT_EQ(read_file(temp.path / "tokenstore.toml"), before);
    auto loaded = run(load_token_map(env));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, old_map);
    // The temporary is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path), fs::directory_iterator()), 1);
  }
}

// ---------------------------------------------------------------------------
// Blobs.

std::vector<std::uint8_t> key_of(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }

TEST(TokenBlobs, EmptyTextSealsTo40CharactersAndBack) {
  auto key = key_of(32, 7);
  auto blob = encrypt_user_token(key, "");
  ASSERT_TRUE(blob.has_value());
  // Sealing adds 28 bytes to the text. For empty text that leaves 28 bytes, which are nine groups
  // of three and one byte over, so base64 gives ten groups of four characters, the last ending in
  // "==".
  EXPECT_EQ(blob->size(), 40u);
  EXPECT_TRUE(blob->ends_with("=="));
  auto text = decrypt_user_token(key, *blob);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");
  auto again = encrypt_user_token(key, "");
  // The same key and text give a different blob each time, so equal tokens cannot be recognised by
  // comparing blobs, and no test may expect a fixed blob.
  EXPECT_NE(*again, *blob);
}

TEST(TokenBlobs, RoundTripAndLayout) {
  auto key = key_of(32, 1);
  // The last character takes two bytes in UTF-8, so the text is 25 bytes long and the decoded blob
  // must be 53. Sizes count bytes, not characters.
  std::string plain = "eyJhbGciOi.payload.sig \xc3\xa9";
  auto blob = encrypt_user_token(key, plain);
  ASSERT_TRUE(blob.has_value());
  auto raw = vellumo::common::base64_decode(*blob);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), plain.size() + 28);
  // The length alone would also fit text stored unsealed, so this checks that it cannot be read in
  // the decoded bytes.
  EXPECT_EQ(raw->find(plain), std::string::npos);
  EXPECT_EQ(*decrypt_user_token(key, *blob), plain);
}

// One blob and key that must fail to open, with the text shown to the caller and the text logged.
// If display is empty, the row expects a refusal by the base64 decoder, and log is not looked at.
struct BlobFailure {
  const char* name;
  std::string blob;
  std::vector<std::uint8_t> key;
  const char* display;
  const char* log;
};

TEST(TokenBlobs, FailuresTellTheirCauseOnlyInTheLog) {
  auto key = key_of(32, 1);
  std::string good = *encrypt_user_token(key, "token-text");
  std::string url_safe = good;
  // One byte of text gives 29 bytes, two over a multiple of three, so there is one "=". Dropping
  // it leaves 39 characters, which a strict decoder refuses although the data itself is whole.
  std::string unpadded = *encrypt_user_token(key, "a");  // 29 bytes: one "=" of padding
  ASSERT_TRUE(unpadded.ends_with("="));
  unpadded.pop_back();
  // A blob whose bytes hold "+" or "/" when written in the standard alphabet.
  std::string with_symbols;
  // Blobs differ from run to run, and one may happen to contain neither symbol. The loop seals new
  // texts until one does, and the assertion after it keeps the test from going on without a usable
  // blob.
  for (int i = 0; i < 200 && with_symbols.empty(); ++i) {
    std::string candidate = *encrypt_user_token(key, "token-" + std::to_string(i));
    if (candidate.find_first_of("+/") != std::string::npos) with_symbols = candidate;
  }
  ASSERT_FALSE(with_symbols.empty());
  // Rewrites the two symbols in the URL-safe alphabet. The blob was valid before, so the alphabet
  // is the sole reason for its refusal.
  for (char& c : with_symbols) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Valid base64 of n filler bytes, so these rows get through the decoder and fail on length or
  // content.
  auto bytes = [](std::size_t n) { return vellumo::common::base64_encode(std::string(n, 'x')); };
  // The boundary lies at 12 decoded bytes. With 11 the blob is malformed, and the caller sees a
  // bare message while the log adds the cause. With 12 or 27 it is passed on to decryption and
  // fails just as a wrong key does. Keys of 31 and 33 bytes are refused with an error of their
  // own, even for a good blob.
  std::vector<BlobFailure> cases = {
      {"wrong key", good, key_of(32, 2), "Failed to decrypt user token: Unspecified",
       "Failed to decrypt user token: Unspecified"},
      {"31-byte key", good, key_of(31, 1), "Failed to create unbound key: Unspecified",
       "Failed to create unbound key: Unspecified"},
      {"33-byte key", good, key_of(33, 1), "Failed to create unbound key: Unspecified",
       "Failed to create unbound key: Unspecified"},
      {"decoded 0 bytes", "", key, "Failed to decrypt user token", "Failed to decrypt user token: malformed token blob"},
      {"decoded 11 bytes", bytes(11), key, "Failed to decrypt user token",
       "Failed to decrypt user token: malformed token blob"},
      {"decoded 12 bytes", bytes(12), key, "Failed to decrypt user token: Unspecified",
       "Failed to decrypt user token: Unspecified"},
      {"decoded 27 bytes", bytes(27), key, "Failed to decrypt user token: Unspecified",
       "Failed to decrypt user token: Unspecified"},
      {"url-safe alphabet", with_symbols, key, "", ""},
      {"unpadded", unpadded, key, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row, so a message logged by an earlier row cannot satisfy this one.
    LogRecorder logs;
    auto text = decrypt_user_token(c.key, c.blob);
    ASSERT_FALSE(text.has_value());
    std::string shown = error_set::display(text.error());
    if (*c.display != '\0') {
      EXPECT_EQ(shown, c.display);
      EXPECT_TRUE(logs.contains(4, c.log));
    } else {
      // Refused by the strict decoder.
      EXPECT_THAT(shown, StartsWith("Failed to decrypt user token: "));
      // A decoder refusal has to carry its own reason. Otherwise a badly encoded blob could not be
      // told from a wrong key.
      EXPECT_NE(shown, "Failed to decrypt user token: Unspecified");
    }
  }
}

// A 16-byte key is refused when sealing too, with the same text as when opening, so no blob is
// ever produced under a key of that length.
TEST(TokenBlobs, KeyOfWrongLengthFailsEncryption) {
  auto sealed = encrypt_user_token(key_of(16, 1), "x");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(error_set::display(sealed.error()), "Failed to create unbound key: Unspecified");
}

// display() gives the text for users, and debug() starts with the variant's name. For an internal
// error the context comes first and the cause follows after a colon: "Failed to x" around "why"
// reads "Failed to x: why".
TEST(TokenStoreErrors, DisplayAndDebugNameTheVariant) {
  auto missing = token_not_found();
  EXPECT_TRUE(missing.is_not_found());
  EXPECT_EQ(missing.display(), "No token stored");
  EXPECT_THAT(missing.debug(), StartsWith("TokenNotFound("));
  TokenStoreError internal(error_set::traced_error_with_context(error_set::StringError("why"), "Failed to x"));
  EXPECT_EQ(internal.display(), "Failed to x: why");
  EXPECT_THAT(internal.debug(), StartsWith("Internal("));
}

}  // namespace
}  // namespace kestrine::credential
