// The names of the keys whose values are secrets, as every reader of outward text tells them: the
// field redaction that masks a whole text and the line reader that holds a key's line for the
// value its lines below may carry read the one list here, so that neither knows a name the other
// does not.
//
// A key names a secret when, written in lower case without "_", "-", "." and blanks, it ends with
// one of `secret_key_endings()` or with the plural of one (the token names only alone or after a
// kind of token: "tokens", "access_tokens", not "max_tokens"), or it is "pass" alone or a
// constant's last word ("DB_PASS"); an object's member is also read alone after its last "."
// ("config.pass", "config.access_tokens"); written as a header's name, also when it ends with one of
// `secret_header_endings()` ("X-Auth-Key").
//
// A value written on the lines below its key is every line indented deeper than the key's line:
// `indented_deeper` is that one rule for both readers; and a key's name is read before its
// separator by `key_name_read` in both (a quoted key with its blanks, a label of two words).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vellumo::common::text {

/// One ending of a secret key's name (in lower case, without separators).
struct SecretKeyEnding {
  std::string_view name;
  bool takes_colon = false;   // an unquoted key takes ":" as well as "="
  bool line_value = false;    // as a header, its value runs to the line's end
  bool scheme_value = false;  // its value is a scheme word and its credentials
};
std::span<const SecretKeyEnding> secret_key_endings();
/// The further endings of a header's name that make it a credential header ("X-Auth-Key").
std::span<const std::string_view> secret_header_endings();

/// The longest name a key's end is read for (its plural included: "proxyauthorizations").
inline constexpr std::size_t kLongestSecretName = 19;

/// How a key's name reads.
struct SecretName {
  bool secret = false;
  bool takes_colon = false;   // written unquoted, it takes ":" as well as "="
  bool line_value = false;    // written as a header line, its value runs to the line's end
  bool scheme_value = false;  // its value is a scheme word and its credentials
};
/// The key as written (`header`: written as a header's name).
SecretName match_secret_name(std::string_view key, bool header);
/// Whether a string names a credential header as a header pair writes it beside its value
/// (`["X-Api-Key", "…"]`, `{"name": "Cookie", "value": "…"}`): written as a header's name (letters,
/// digits and "-"; not "access_token") and naming a secret as a header's name does, and read as a
/// header's name: words joined by "-" ("X-Api-Key", "Proxy-Authorization"), or one of the headers
/// named by one word ("Authorization", "Cookie", "Apikey") or a password's ("Password"). Another
/// word alone is a word ("token", "secret", "auth": `["token", "refresh"]` is a list of them).
bool names_credential_header(std::string_view name);
/// Whether a record's member holds a header's value beside its name ("value", "val", in any case).
bool names_header_value_member(std::string_view key);
/// Whether a record's member holds the name its value member is the value of ("name", "key",
/// "header", in any case): only that member says whose value the record holds.
bool names_record_name_member(std::string_view key);
/// The longest name of a name/value record read (a header's, a variable's).
inline constexpr std::size_t kLongestRecordName = 64;
/// Whether the name a name/value record's name member holds makes its value member a secret: a
/// credential header's (`names_credential_header`, or any header's name that names a secret as a
/// header's does, "X-Auth-Token", "Token"), or a variable's or a field's named as a secret's key
/// is ("DB_PASSWORD", "API_TOKEN", "AWS_SECRET_ACCESS_KEY", "db.password"; at most
/// `kLongestRecordName` name characters, as `is_key_name_char` says).
bool names_secret_record(std::string_view name);
/// Whether a key names a password ("password", "DB_PASSWD", "passphrase", "pass", "passwords").
bool names_password_key(std::string_view key);
/// At most `kLongestSecretName` bytes of the key's end, in lower case, without separators and
/// blanks.
std::string normalised_name_tail(std::string_view key);

/// The longest quoted key read back to its opening quote.
inline constexpr std::size_t kLongestQuotedKeyName = 64;
/// Whether `c` may stand in a key's name as a field is written ("db.password", "X-Api-Key").
bool is_key_name_char(char c);
/// How the key whose last name characters are text[key_begin, key_end) reads, as every reader of
/// outward text reads a key before its separator: a key written in quotes (its closing quote at
/// `key_end`, or a blank and it) is read back to its opening quote, its blanks aside ("\"pass
/// phrase\"", "'API Key'"); an unquoted one before a colon also as a label of two words when the
/// first begins with a capital ("Pass Phrase", "API Key"), unless the key alone names a secret.
/// The answer is the name to match (`match_secret_name`): the key itself when neither applies.
std::string_view key_name_read(std::string_view text, std::size_t key_begin, std::size_t key_end, bool quoted,
                               bool colon);

/// Whether a line indented by `line_indentation` (its leading blanks) is deeper than a key's line
/// indented by `key_indentation`: it holds more blanks; or the key's indentation holds spaces only
/// and the line's holds a tab, which counts as deeper than any spaces before it (a log is no YAML:
/// a value indented by a tab under a key indented by spaces is still its value).
bool indented_deeper(std::string_view line_indentation, std::string_view key_indentation);

/// How many comment lines may stand between a key's line that leaves its value to the lines
/// below it and the value's line (`is_comment_line`).
inline constexpr std::size_t kMostCommentLinesBetween = 4;

/// Whether `line` is a comment's line: blanks, then "#" with a blank after it or nothing ("# note",
/// "  # rotated", "#"; a carriage return at its end aside). One that runs into a word ("#S3cr3t")
/// is none: a value may begin with the mark. Both readers skip such lines between a key's line and
/// its value's.
bool is_comment_line(std::string_view line);

/// Whether a word that begins with "!" or "&" after a secret's key reads as a YAML tag or anchor
/// ("!!str", "!vault", "!e!secret", "!<tag:yaml.org,2002:str>", "&db_pass") rather than as a value
/// that begins with the mark ("!Tr0ub4dor&3", "&Zq8w7e6r"): a verbatim tag, or a name of letters
/// and "-_.:/!" alone. A word that does not is the value, whatever follows it.
bool reads_as_node_property(std::string_view word);

/// Whether a word standing on the line after a header's scheme word ("Authorization: Bearer",
/// then the next line) reads as its credential rather than as prose: 8 characters or more holding
/// a digit, a capital after its first letter or a mark of a token's alphabet ("+/=_-.~"). A word
/// of a sentence ("The", "Unfortunately", "(see") is none.
bool reads_as_next_line_credential(std::string_view word);

/// The most bytes a prompt for a secret is read over, from its line's start to its colon.
inline constexpr std::size_t kLongestSecretPrompt = 256;

/// Where a prompt for a secret that begins at `begin` in `line` (which ends where the line does)
/// ends: just past its colon, or npos when the text there reads as no such prompt. A prompt is
/// what a tool asks a secret with before it reads the answer: a record's tokens perhaps ("[sudo]",
/// a time, "INFO", "remote:", a logger's name after a level or before a dash, "INFO myapp",
/// "myapp -", tokens glued by their mark, "INFO:root:", "msg="), then at most six words of a
/// sentence, the first a prompt's own ("Enter", "Please", "Verify", "New", …) or the secret's word
/// itself, holding the secret's word (password, passwd, passphrase, "pass phrase", passcode, PIN,
/// token, secret, OTP, a key or a code after its kind: "API key", "secret key", "verification
/// code"), then perhaps what it is for ("for bob", "for key '/home/u/.ssh/id_ed25519'", "(empty
/// for no passphrase)", "again", "and press enter"), then a colon that ends its word or stands
/// after a blank ("Enter password for bob: ", "Enter password : ", "[sudo] password for
/// bob:", "bob@host's password:", "Password for 'https://u@host':"). A secret's word alone before
/// the colon, no prompt's word before it ("Password: …", "PIN: required"), is a key's label and
/// no prompt; nor is a sentence that merely names one ("the password for bob was changed").
std::size_t secret_prompt_end(std::string_view line, std::size_t begin);
/// The length of a Unicode blank at `at` (a no-break space U+00A0, U+1680, the spaces U+2000 to
/// U+200A, the narrow no-break space U+202F, U+205F, the ideographic space U+3000; in UTF-8), or 0.
/// A prompt's and a label's words are read apart by these as by a space or a tab, and a label's
/// colon may be the full-width one (U+FF1A): "INFO\u00a0Password\u3000\uff1a S".
std::size_t label_blank_length(std::string_view text, std::size_t at);
/// The length of the character drawn as a colon that ends `text` (the full-width one U+FF1A, and
/// those the outward redaction reads as a colon: U+2236, U+A789, U+FE13, U+FE55, …; ":" itself
/// aside), or 0. A label's and a prompt's colon may be any of them.
std::size_t drawn_colon_length_before(std::string_view text);

/// Where a password's label that begins at `begin` in `line` (which ends where the line does)
/// ends, just past its colon, or npos: the record's tokens a prompt may stand behind (a time, a
/// level, "[app]", "INFO myapp", "myapp -", "INFO:root:", "level=info msg="), or a record's
/// header read whole (a system log's, "<13>Jan  2 10:00:00 host app[12]:", "<165>1
/// 2027-01-02T10:00:00Z host app 12 - -", a host and a program's tag after a time, "host
/// app[12]:"), a C++ logging library's head ("I0102", then the time, the thread, "main.cc:12]"), a
/// source position ("app.py:12:", "src/x.cc:12:5:"), a channel's level ("local.INFO:"); then a
/// password's word alone ("Password", "passwd", "Passphrase"), then its colon ("2027-01-02
/// 10:00:00 INFO Password: …"), or one drawn as it (`drawn_colon_length_before`), Unicode blanks
/// and characters drawn as nothing read as blanks.
/// What follows on the line is the answer as typed, whole, as a prompt's is.
std::size_t password_label_end(std::string_view line, std::size_t begin);

}  // namespace vellumo::common::text
