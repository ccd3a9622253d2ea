// The values of the fields whose key names a secret, wherever a text that leaves the process
// holds them: JSON members (`"password": "…"`, also inside a JSON-escaped string at any depth of
// escaping, `{\"api_key\":\"…\"}`, `{\\\"api_key\\\":…}`), quoted keys (`'token': '…'`),
// `key=value` pairs (`token=…`, a form body, a query, a command line), header lines
// (`X-Auth-Token: …`, `Cookie: …`, also as a YAML list item, `- token: …`), markup (an element
// `<Password>…</Password>`, a tag whose `name`, `id`, `type` or `autocomplete` names a secret
// loses its `value` or `content`) and a credential header's name (letters, digits and "-"; a
// field's name with "_" or "." is a word of a list there) written as a string beside its value
// (a pair or tuple, `["X-Api-Key", "…"]`, or a name/value record, `{"name": "Cookie", "value":
// "…"}`, `name=X-Api-Key&value=…`, also with its value first: `{"value": "…", "name": "Cookie"}`). A key names a secret when, written in lower case without
// "_", "-" and ".", it ends with password, passwd, passphrase, secret, secretkey, token, apikey,
// accesskey, privatekey, accountkey, secretkeybase, authorization or cookie ("access_token",
// "X-Api-Key", "client_secret", "db.password", "Set-Cookie", "AccountKey"; not "max_tokens",
// "token_type", "secret_store_path"), or with the plural of one ("passwords", "api_keys",
// "credentials"; the token names only alone or after a kind of token: "tokens", "access_tokens"),
// or is "pass" alone or a constant's last word ("DB_PASS"), an object's member also read alone
// after its last "." ("config.pass", "config.access_tokens");
// a quoted key is read without its blanks ("API Key"); a key written as an index, quoted or as a
// symbol, takes its separator after the "]" (`config["password"] = …`, `ENV['API_TOKEN'] = …`,
// `settings[:secret_key_base] = …`, also with ":" or "=>") and is read as an identifier's; a
// header's name (written with a "-", or at the start of a line, and followed by ":") also names
// one when it ends with key. An unquoted key
// takes ":" as well as "=" except for the names a sentence uses with a colon (the token names,
// "auth", "credential", "pwd", "pass") that are no header's, so that a sentence ("refresh token:
// timed out") keeps its words; those take a colon when written as an identifier ("access_token:",
// "refreshToken:") or when a credential follows ("token: T0k3n…"). A command-line flag whose name
// names a secret ("--api-key", "--token") takes the next word as its value when no "=" follows
// it; a program's flag that takes a password (`password_flags`: "mysql -pS3cret", "sshpass -p
// S3cret", "curl -u alice:S3cret") its argument's password, and a command that sets a variable
// written in capitals whose name names a secret ("setx API_KEY S3cret") the variable's value. A
// label of two words before a colon reads as one name when the first is capitalised ("API Key:
// …"); a hash's arrow (`:password=>"…"`, `'password' => '…'`) separates as "=" does; a markup
// tag whose `key` names a secret loses its `value`, or its text when it has none (`<entry
// key="db.password">…</entry>`).
//
// The value becomes "[REDACTED]": a quoted value within its quotes (escapes understood; a
// single-quoted one's doubled quote, "'it''s'", is of it), every item of a tuple or of a call's
// arguments (`auth=("alice", "…")`, `auth=HTTPBasicAuth('alice', '…')`, also after a call's name
// that names a secret: `HTTPBasicAuth('alice', '…')`, `set_password("…")`) but the first of two
// or more written as a string, a user's name (a quoted item within its quotes, a keyword's
// `password="…"` its value; read within a bounded look-ahead, past which the rest of the line
// goes), every string inside an array or object
// (its keys aside; the nesting counted, never followed by recursion) and, after a key written
// without quotes, every plain scalar of a YAML flow collection too ("api_keys: [k1, k2]"), a
// header line's value up to the line's end, any other up to white space, a double
// quote, an angle bracket, an "&" that begins the next field ("token=x&next=/home", also after
// markup's "&amp;"; any other "&" is of the value: "token=ab&cd") or markup's entity for a mark
// that ends a value ("&quot;"), or up to a ",", ";", "}", "]" or ")" that plainly ends it
// (before a blank, another such mark, a quote, the next field's key or the text's end: a "," or
// ";" inside a password stays in its value). An authorization's scheme word takes its credentials
// along ("Authorization: Basic dXM6cHc="), or all of its parameters ("Digest username=\"u\",
// response=\"…\"", "AWS4-HMAC-SHA256 Credential=…, Signature=…"). The credentials after the word
// "Bearer" or "Basic" are masked wherever they stand ("… sent Bearer abc.def …"), a word after it
// is kept ("Bearer token expired"); after any secret's key that word alone on its line takes the
// credential at the next line's start ("api_key: Bearer" then the token), and a word of prose
// after a key's colon that a word shaped as a credential follows on its line goes with it
// ("[app] Token: failed Zq8w…", `value_runs_to_credential`), as does an authorization's scheme
// and its parameters after a sentence's word ("Authorization: failed Digest username=…,
// response=…"). null, true, false, an empty value, and a value already hashed
// or redacted ("[hash:…]", "[REDACTED…]") stay as they are. A header written as one single-quoted
// argument of a command line (`curl -H 'X-Api-Key: …' https://…`) ends at its closing quote. An
// unquoted value that names a file ("./", "../", "~/", a drive's "C:\", or "/" with a "." or two
// more "/": "secret: /etc/app/secret.key not found") is no secret: the path and what follows stay.
//
// A value written on the lines below its key, nothing after the separator on the key's line
// (`password:` then an indented line, a header folded onto the next line, `"api_key" :` then
// the value) or a YAML block scalar's indicator (`password: |`, `>-`, `|2+`, a comment after it),
// is every line below indented deeper than the key's line (blank lines among them; a tab is deeper
// than the spaces of a key's line indented by spaces only: `common::text::indented_deeper`), and
// a block sequence's items written at the key's own indentation ("api_keys:" then "- k1"): each
// loses its text, the key's line stays as written. YAML's tags and anchors before the value or its block's
// indicator ("password: !!str |", "token: &t >-", "secret: !vault", "api_key: &a !!str …") are
// no part of it and stay; an alias ("password: *t") stands for the value under its anchor
// elsewhere in the text ("shared: &t …", inline, quoted, a block, a flow collection, a mapping or
// a sequence on the next lines), which loses its text (an alias whose anchor the text does not
// hold is read as the value). A tag of the document's own followed on its line by plain words
// ("password: !Abcdef words") is no tag: the whole is the value. A first line
// that is a mapping's entry is a structure of
// its own (its fields read as any other); one that opens a string, an array or an object is read
// as a value written after its key. A credential header's name at its record's start (its words
// joined by "-" or "_": "X-Api-Key:", "x_auth_token:", "Set-Cookie:") also takes the first line
// with text below it at its own indentation, when that line reads as the header's value: one word
// that reads as a credential ("X-Api-Key:" then the key), a cookie's pair first ("Cookie:" then
// "sid=…; csrftoken=…"), a scheme word and a credential ("Proxy-Authorization:" then "Digest …");
// it is masked as the same value written after the name is. A quoted key does the same
// (`"api_key":` then the key), and a quoted password's key takes that line whatever it holds, as
// an unquoted one does. Another header, a sentence or a word
// of prose below the name stays.
//
// A value written raw, outside a quoted string begun on its line (an even number of quotes before
// it there, none of them escaped), keeps its backslashes: "\n", "\r" and "\t" end nothing there,
// nor does "\"" in a header line's value or an authorization's credentials (in a bare value it
// still ends it: it stands for JSON written into the text). Inside a quoted string they are JSON's
// escapes, as above.
//
// A password's bare value set at a line's start (or after a log record's tag) with a colon or with
// blanks after its "=" (`password: my pass phrase`, `DB_PASSWORD= a b c d`) runs over its blanks
// up to the line's end, the next field's key or a flag; one written `NAME=value` ends at its
// first blank (`PGPASSWORD=S psql -h db` keeps the command). A command's name among the words
// (the first or a later one) begins that command only where, read alone with the rest of its
// line, it masks some of the words after its name (`value_reads_as_command`: "password: export
// PGPASSWORD S3cret", "password: a exec mysql -pS3cret"); otherwise it is a word of a passphrase,
// which goes whole ("password: export Hunter2", "password: battery zip Hunter2"). Past 16 such
// names read alone, the rest of the line goes. Within a line the value is one word, a command's
// name as well. An unquoted key's name is kept whole (`PGPASSWORD`, `DB_PASSWORD`): only its
// value goes. A sentence's key before a colon ("token:")
// takes a credential in quotes as one without ("token: \"T0k3n…\"").
//
// A text holding escapes ("%XX", a JSON "\u00XX", an HTML entity, "&quot;", "&#34;", "&#x22;",
// full-width letters) is also read decoded (at
// most three times over): a field written so (`pass%77ord=…`, `user%3Da%26password%3D…`,
// `"pass\u0077ord"`) loses the bytes that its value is written with. Each reading is one
// left-to-right scan, linear in the text's length (every look-ahead is bounded).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/text/secret_names.h"

namespace vellumo::core::logging {

std::string redact_secret_fields(std::string_view text);

/// The text with the value under every YAML anchor masked ("common: &pw …", "- &pw …", a block or
/// a structure below the anchor's line), the anchor kept: for a part of a text read apart from the
/// rest (a line of a stream, a text's start), where an alias under a secret key ("password: *pw")
/// may stand in what this read does not see. An anchor is read where YAML writes one: at a line's
/// start, after a key's colon or a list item's "-", followed by a blank.
std::string mask_anchored_values(std::string_view text);

/// How deep a structure under a secret key is read again inside the strings of the one around it.
/// An array or object under a secret key is walked for its strings; one that opens inside a string
/// a walk read (escaped JSON inside a key, quotes the text does not pair as its writer meant) is
/// walked again on its own, reading the quotes apart from the walk before, and so on: at most this
/// many walks deep (and as many times the text's length in bytes). Past the bound, everything from
/// the string the structure opens in to the text's end is masked.
inline constexpr std::size_t kMaxStructureWalks = 8;

/// A character read as the ASCII blank, colon or equals sign it is drawn as: every space separator
/// of Unicode and its line and paragraph separators as the blank, every colon and equals sign of
/// another script, size or position as the ASCII one (the full-width forms U+FF01 to U+FF5E are
/// read as their ASCII letters and marks besides). The field redaction reads a text with them
/// decoded, and the secret forms take them where they take the ASCII separators.
struct LookAlike {
  char32_t code_point;
  char ascii;  // ' ', ':' or '='
};
std::span<const LookAlike> look_alike_characters();

/// One ending of a secret key's name (in lower case, without separators), as the redaction and
/// its cheap test read it, and as the tests enumerate it: the one list the line reader reads too.
using SecretKeyEnding = common::text::SecretKeyEnding;
/// The endings of the names of secret keys.
std::span<const SecretKeyEnding> secret_key_endings();
/// The further endings of a header's name that make it a credential header ("X-Auth-Key").
std::span<const std::string_view> secret_header_endings();

/// How a program's flag takes a password: in the flag's own word ("-pS3cret"), in its word or the
/// next one ("-p S3cret"), or as the part of a user's argument after its ":" ("-u alice:S3cret")
/// or its "%" ("-U alice%S3cret"); a long flag also after "=" ("--user=alice:S3cret").
enum class FlagValue { kSameWord, kSameOrNextWord, kUserColonPassword, kUserPercentPassword };
/// A flag of a program's command line that takes a password, as the redaction reads it and as the
/// tests enumerate it: within the program's command (up to the line's end or the next ";", "|"
/// or "&"; for a program that runs another command, up to that command's first word), the flag's
/// argument is masked, unless it is another flag.
struct PasswordFlag {
  std::string_view program;  // its name ("mysql", "curl"; also with ".exe")
  std::string_view after;    // the word that must stand right before it ("docker" for "login"), or none
  std::string_view flag;     // in its letter case ("-p", "-P", "--user")
  FlagValue value;
  // The program runs the command written after its flags (a password feeder: "sshpass -p S ssh
  // -p 2222 host", where the second "-p" is ssh's port): its own flags end at that command.
  bool runs_command = false;
};
std::span<const PasswordFlag> password_flags();
/// The commands that set a variable from their next two words ("export PGPASSWORD S3cret").
std::span<const std::string_view> variable_setters();

/// Whether a word begins a command the redaction reads for its flags or the variable it sets
/// ("export", "setx", "mysql", "curl", "docker" before "login"; also with ".exe"): a field's value
/// that is such a word is read as that command.
bool begins_command(std::string_view word);

/// Whether a password's value that begins at `at` with a command's name is that command: read
/// alone with the rest of its line (up to a line break, also JSON's "\n"), the command masks some
/// of the words after its name ("export PGPASSWORD S3cret", "mysql -u root -pS3cret", "unzip
/// a.zip -P S3cret"), or the line holds its name alone. A passphrase that merely begins with the
/// name ("export Hunter2", "zip horse battery") is none: at a line's start its words go whole.
bool value_reads_as_command(std::string_view text, std::size_t at);

/// Whether a secret's bare value that begins at `at` runs on past its first word to a credential:
/// a scheme word ("Bearer", "Basic") and the credential after it on its line or, the word alone
/// on its line, at the next line's start; or a word of prose and a word after it on its line
/// shaped as a credential ("failed Zq8w7e6r5t4y"; 8 characters or more with a digit, a capital
/// past its first or a mark of a token's alphabet). The field redaction masks the word and the
/// credential; the secret forms' passwords leave such a value to it.
bool value_runs_to_credential(std::string_view text, std::size_t at);

/// Whether `at` begins a line's first word (after blanks, a YAML list item's "-" or a log
/// record's tag, "[mcp-stderr:db] "; also after JSON's "\n"): where a password's bare words run
/// over their blanks.
bool begins_record_line(std::string_view text, std::size_t at);

/// Where an unquoted value beginning at `at` ends when it names a file rather than holding a
/// secret, as above ("/home/alice/.config/app/secret.key"); nothing when it does not. The secret
/// forms' password patterns keep such a value as the fields do.
std::optional<std::size_t> file_name_end(std::string_view text, std::size_t at);

/// Whether the "&" at `at` ends a value written bare: it begins the next field of a form body or
/// a query ("token=x&next=/home", also after markup's "&amp;"), or it is markup's entity for a
/// mark that ends a value ("&quot;", "&lt;"); any other "&" is a character of the value
/// ("token=ab&cd"). The one rule of the field redaction and of the secret forms' passwords.
bool ends_value_at_ampersand(std::string_view text, std::size_t at);

/// Whether places of one text stand inside a double-quoted string begun on their line (an odd
/// number of quotes before them there, or an escaped quote, JSON written inside a string): a
/// JSON string, whose backslashes are escapes. Outside one, a value is raw text, whose
/// backslashes are its own ("\n" is a backslash and a letter), as the field redaction and the
/// secret forms read it. The quotes are counted as the places asked about go right (each byte of
/// the text read once while they do; a place before the last one asked reads its line again).
class QuotedStringReader {
 public:
  bool inside(std::string_view text, std::size_t at);

 private:
  std::size_t at_ = std::string_view::npos;  // the quotes are counted up to here
  bool odd_ = false;
  bool escaped_ = false;
};

/// Whether a field's key names a secret, as above (for the members of a parsed JSON value).
bool names_secret(std::string_view key);
/// Whether an unquoted value is a language's literal for no value or a truth value ("None",
/// "nil", "null", "undefined", "true", "False"): no secret, kept under a secret's key.
bool is_no_value_literal(std::string_view value);

/// Whether the key at `key_begin` ends a prompt for it on its line ("Enter passphrase:", "Please
/// enter your password:"): the words after it are the answer echoed, whole.
bool key_closes_prompt(std::string_view text, std::size_t key_begin);
/// Where the answer after a password's label whose key begins at `key_begin` ends, when the key
/// stands at its line's or its string's start behind a record's tokens ("INFO Password: 12 34 S",
/// "{\"msg\":\"Password: one, two; S\"}"): the rest of the line, up to a field of its own, goes
/// whole, as a prompt's answer does (a flag, a form body's next field or a command among its
/// words ends it too). npos for any other key, and for an answer the field's own rules read (a
/// quoted string, a file's path, a structure, a command, a literal). The secret forms' passwords
/// leave a label whose answer runs past their match to the field redaction.
std::size_t password_label_answer_end(std::string_view text, std::size_t key_begin);

/// Whether a string names a credential header as the header pairs above write one beside its
/// value: written as a header's name (letters, digits and "-": "X-Api-Key", "Cookie",
/// "Authorization"; not "access_token"), naming a secret as a header's name does, and read as a
/// header's name (words joined by "-", or a header named by one word: not "token" alone).
bool names_credential_header(std::string_view name);
/// Whether a record's member holds the name its value member is the value of ("name", "key",
/// "header").
bool names_record_name_member(std::string_view key);
/// Whether the name a name/value record's name member holds makes its value a secret (a
/// credential header's, or a variable's named as a secret's key is: "DB_PASSWORD").
bool names_secret_record(std::string_view name);
/// Whether the password field whose key begins at `key_begin` and whose value at `value` is a
/// database client's answer whether a password was sent, no password: "(using password: YES)",
/// "(using password: NO)" (MySQL's "Access denied" message). Both the field and the secret forms
/// keep it.
bool answers_whether_password_used(std::string_view text, std::size_t key_begin, std::size_t value);
/// Whether a record's member holds a header's value beside its name ("value", "val", in any case).
bool names_header_value_member(std::string_view key);

/// Whether the text may hold such a field (a cheap test before copying a line: it answers true
/// for every text that `redact_secret_fields` changes).
bool may_hold_secret_field(std::string_view text);

/// The guard every text passes before it leaves the process (a log line, a breadcrumb, a
/// report's detail, an error answer, a server's reason phrase): `redact_urls` (URLs written from
/// their parsed parts, every user-info left out), then `redact_secret_fields`; a JSON string in
/// the text whose lines leave a secret's value to the lines below a key is read first with its
/// escapes decoded (`redact_json_string_lines`).
std::string redact_outgoing_text(std::string_view text);

/// Whether `redact_outgoing_text` may change the text (it answers true for every text it changes).
bool may_need_redaction(std::string_view text);

}  // namespace vellumo::core::logging
