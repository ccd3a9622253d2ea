// The lines of a stream read in pieces (a child's standard error or output), as the outward
// redaction (given by the reader) must see them: a line is handed on only when it is whole,
// however the reads split it (an unfinished line is carried to the next read).
//
// - A line of at most the bound is handed on as it was written, for the reader to redact.
// - A longer line is redacted whole (up to twice the bound: the bound and a look-ahead to the
//   line's end) and only then handed on in parts of at most the bound, cut from the redacted
//   text (at a blank in the part's second half where there is one).
// - A line longer than the look-ahead is cut there, its bytes not yet seen: the window before the
//   cut is redacted whole; when the redaction ran a value up to the cut (its end is a redaction
//   label: a credential header's value, a quoted string, a token), the value goes on past the cut,
//   and the rest of the line is masked whatever it holds; otherwise the word on either side of
//   the cut (up to the nearest blank, also when the cut falls at a blank: a value parted from its
//   name) is masked, and the text after it is handled again as a window. A part after a cut is
//   redacted behind what stood before the cut (up to the bound), so that a cut within a field's
//   key, its separator or a header's name still masks the value; only what the redaction made of
//   the part's own bytes is handed on (the part masked whole when that cannot be told), and a
//   private key's BEGIN marker the cut halved opens a held block as a whole one does.
// - A private key written over several lines (a line holding a "-----BEGIN … PRIVATE KEY-----"
//   marker, or the SSH2 form's "---- BEGIN … PRIVATE KEY ----", without its END marker) is held, with the lines that follow it, until the line holding
//   the END marker, and the held text is redacted as one and handed on by its lines; a block
//   still open at the bound (or at the stream's end) is handed on with every line after its BEGIN
//   line masked; past the bound, the lines that follow are masked while they may be of the key's
//   body (base64 characters only), its END line included. A line longer than the bound (or one a cut
//   ends) that opens a block hands on what stands before its BEGIN marker, and the block is held
//   from the marker on (the rest of that line masked).
// - A PuTTY key file's "Private-Lines: N" line goes on as it is, and the lines after it are masked
//   while they may be of the key's body (base64 characters only), up to the next that is not.
// - An element whose name names a secret (`<Password>`, `<ns:ApiKey>`) that a line leaves open is
//   held the same way, with the lines that follow it, up to the line holding its closing tag, and
//   the held text is redacted as one; past the bound (or after a line handed on in parts that
//   leaves one open), the held lines after its first and every line up to its closing tag are
//   masked.
// - A YAML flow collection that a line opens after a secret-named key or an anchor and leaves
//   open ("api_keys: [k1,", "common: &a {user: u,") is held the same way, up to the line that
//   closes it (brackets and braces counted outside quoted strings), and redacted as one; past the
//   bound (or `kFlowLineBound` lines), its lines after the first and every line up to the one
//   that closes it are masked, however many they are.
// - A quoted scalar that a line opens after a secret-named key or an anchor and leaves open
//   ("password: \"ab", then "  cd\"") is held the same way, up to the line holding its closing
//   quote, and redacted as one; past the bound (or `kFlowLineBound` lines), its lines after the
//   first and every line up to the closing quote's are masked. A line longer than the bound that
//   leaves one open masks the lines after it the same way; one that holds a key's value and
//   begins with a quote has the quoted part masked whole (the rest of the line too when the
//   scalar goes on past a cut).
// - A line that leaves a credential header's pair or name/value record to the next line
//   (`leaves_header_pair_to_next_line`: pretty-printed JSON, an HTTP archive's "headers") is held
//   and redacted together with the next line as such a key's line is (a pair's first item alone
//   on its line behind the "[" the array opened with on the line before).
// - A line that leaves a secret form open that the redaction reads over line breaks
//   (`leaves_form_open`: "machine h" then "  login alice" then "  password S"; "Authorization:
//   Bearer" then the token; "Incorrect API key provided:" then the key) is held as a key's line
//   is, with the lines after it while they leave the form open, and redacted together with the
//   line that ends it. Past `kOpenFormLineBound` lines or the bound (or when the stream goes
//   quiet: `lapse_open_form`) the held lines are handed on, redacted as one, and each line after
//   them is redacted behind the form's context (`open_form_context`) while the form stays open.
// - A line that ends with a secret-named key and its separator, nothing after them ("password:",
//   "api_key=", a YAML block's opener "password: |", a header "X-Auth-Token:" folded onto the next
//   line), leaves its value to the next line: it is held, and redacted together with the next
//   line (one line, each of the two at most the bound); a next line longer than the bound (and
//   each part of it past a cut) is redacted behind the key's line, only its share handed on, the
//   words either side of a forced cut masked. A key's line longer than the bound (handed on in
//   parts) that ends so leaves its value to the next line as well: that line is redacted after the
//   key line's last bound's worth (from a word's start). The key's names are the field redaction's (`secret_names.h`).
//   Blank lines right after the key's line (however they break) are held with it, and the first
//   line with text after them is redacted together with them, as when it follows the key's line
//   at once; past the bound, the key's line and the blank lines go on, and that first line is
//   redacted after the key's line alone. The lines after the value's first that are indented
//   deeper than the key's (`indented_deeper`), or blank, are the value's too: each is redacted
//   after the key's line and the value's line before it.
// Everything handed on is at most the bound; nothing carried holds more than three times the
// bound (the window and the look-behind before it).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::common::text {

// The longest line handed on whole.
inline constexpr std::size_t kLineAssemblyBound = 64 * 1024;
// The most lines a flow collection or a quoted scalar left open under a secret key is held over
// before it is masked (as one that outgrows the bound in bytes is): a flow's lines after them
// are masked up to the one that closes it; a quoted scalar is taken to go on over at most as many
// lines (held, or masked after its hold outgrew the bound), and the lines after them are read as
// new ones.
inline constexpr std::size_t kFlowLineBound = 128;
// The most lines a secret form written over lines (`leaves_form_open`: a login file's entry, a
// bearer header, a refused key quoted) is held over, its secret still to come, before they are
// handed on, redacted as one; the lines after them are then redacted behind the form's context
// (`open_form_context`) while it stays open.
inline constexpr std::size_t kOpenFormLineBound = 16;
// What a masked run around a forced cut becomes.
inline constexpr std::string_view kCutMask = "[REDACTED]";
// What every label of the outward redaction begins with ("[REDACTED]", "[REDACTED:jwt]").
inline constexpr std::string_view kRedactionLabelOpen = "[REDACTED";

class LineAssembler {
 public:
  using Emit = std::function<void(std::string_view line)>;
  // The outward redaction of one whole text.
  using Redact = std::function<std::string(std::string_view text)>;

  explicit LineAssembler(Redact redact, std::size_t bound = kLineAssemblyBound);

  // The bytes of one read; `emit` receives every line they complete (without its line feed, and
  // without a carriage return right before it) and every part a cut ends.
  void feed(std::string_view bytes, const Emit& emit);
  // The end of the stream: the unfinished line, when there is one (a carriage return at its end
  // removed), and a private-key block still open. `cut`: the stream was cut there (a read bound),
  // so that the unfinished line ends at a cut: redacted whole, then its last word masked (or
  // nothing more when the redaction ran a value up to the cut), the open block masked.
  void finish(const Emit& emit, bool cut = false);

  // Whether a quoted scalar a line left open under a secret key is held or masked, its closing
  // quote not yet seen.
  bool holding_quote() const { return held_quote_ != 0 || masked_quote_ != 0; }
  // Its quote, when one is (0 otherwise).
  char open_quote() const { return held_quote_ != 0 ? held_quote_ : masked_quote_; }
  // The stream has gone quiet with such a scalar open (no closing quote within the reader's
  // time): its held lines are handed on masked (the key's line redacted), and the lines after
  // are read as new ones. Nothing happens when none is open.
  void lapse_held_quote(const Emit& emit);
  // Whether lines that leave a secret form open (`leaves_form_open`) are held, its secret not yet
  // seen.
  bool holding_open_form() const { return held_value_ && held_form_; }
  // The stream has gone quiet with such lines held: they are handed on, redacted as one, and the
  // lines after them are redacted behind the form's context while it stays open. Nothing happens
  // when none are held.
  void lapse_open_form(const Emit& emit);
  // The context of the secret form that the lines read so far leave open (held, or handed on
  // before its secret came): what the next line is to be read behind; an empty text when none is
  // open.
  std::string open_form() const;
  // Whether an unfinished line (or an open private-key block) is carried.
  bool carrying() const { return !carried_.empty() || !held_.empty() || masking_ || block_masking_; }

 private:
  void end_line(const Emit& emit);
  void end_line_parts(const Emit& emit);
  // A part of a long line seen (after `context`, what stood before the cut that began it): the
  // secret element, and the quoted scalar under a secret key, it leaves open. `value_first`: the
  // part is the first of a line that holds a key's value.
  void note_element(std::string_view context, std::string_view part, bool value_first);
  void cut_window(const Emit& emit);
  void emit_redacted(std::string_view text, const Emit& emit);
  void emit_whole_line(std::string_view line, const Emit& emit);
  void release_open_block(const Emit& emit);
  // The lines held for a secret form handed on, redacted as one; the lines after them are read
  // behind the form's context.
  void release_open_form(const Emit& emit);
  // The key's line held for its value and `line` after it, redacted as one and handed on.
  void emit_held_value(std::string_view line, const Emit& emit);
  // A line after the value's first that goes on with it (`continues_value`): redacted after the
  // key's line, only the redaction's share of the line handed on.
  void emit_value_line(std::string_view line, const Emit& emit);
  // The first line of a key's value, below the key's line and no deeper than it: when it opens a
  // quoted scalar it leaves open, the lines after it are masked up to the closing quote.
  void mask_open_quoted_value(std::string_view line);
  // No value goes on below a key's line any longer.
  void end_value();
  // A line longer than the bound, handed on: when it ends with a key that leaves its value to the
  // next line, that line is redacted behind the line's end (its last bound's worth).
  void await_value_below(std::string_view line);
  // The line of the key whose value the current line may be (held, or going on below it).
  std::string value_key_line() const;
  // How many comment lines are held after the key's line.
  std::size_t held_comment_lines() const;
  // What the redaction makes of `line` read right below `key_line` (its share of the two).
  std::string redacted_behind(std::string_view key_line, std::string_view line);
  // After a long line below a key's line: the value goes on below it when the line is the
  // value's (`continues_value`), read after the key's line and the line's start; else it ends.
  void go_on_with_value(std::string_view key_line, std::string_view line);
  // A redacted text handed on by its lines.
  void emit_by_lines(std::string_view redacted, const Emit& emit);
  // A blank text longer than the bound (a line, or a window of one) between a key's line and
  // its value: the key's line (and the blank lines held with it) and the text go on, and the
  // value's first line, when it comes, is redacted after the key's line alone. False when the
  // text is not such.
  bool pass_blank_before_value(std::string_view blank, const Emit& emit);
  // A long or cut line that opens a private-key block: what stands before its BEGIN marker handed
  // on redacted, the marker held as the block's first line (what follows it on the line masked).
  bool hold_opened_block(std::string_view text, const Emit& emit);
  // A line after a private key that outgrew the bound: masked while it may be of the key's body
  // (base64 characters only) or is its END line (which ends the masking); false (and the masking
  // ended) for any other line, handed on as usual.
  bool mask_block_line(std::string_view line, const Emit& emit);
  // One masked kind (a flow, a quoted scalar, an element) closed on `line`: the masking goes on
  // while another is still open.
  void end_masked_kind(std::string_view line);
  // A part of a line that begins where a cut fell, handed on: redacted together with what stood
  // before the cut (`context_`), only what the redaction made of the part kept. False when the
  // part ends within a value the redaction ran up to its end (`at_cut`: the part itself ends at a
  // cut), so that the rest of the line must be masked.
  bool emit_after_cut(std::string_view part, bool at_cut, const Emit& emit);
  // What the next part's redaction is to see of `text` (up to the bound, from a word's start).
  void keep_context(std::string_view text);

  Redact redact_;
  std::size_t bound_;
  std::size_t window_;
  std::string carried_;
  bool halved_ = false;   // the carried text begins where a cut of its line fell
  std::string context_;   // when halved: what stood before the cut (up to the bound), unredacted
  std::string cut_value_key_;  // when the halved line is a key's value: the key's line, a line feed
                               // and the line's indentation, read before the context
  bool masking_ = false;  // the rest of the current line is masked (and dropped)
  std::string held_;      // the lines of an open private-key block, joined by line feeds
  std::string held_element_;  // when the held lines are an open element's: its name, in lower case
  int held_flow_ = 0;          // when they are an open flow collection's: how deep it stands open
  int masked_flow_ = 0;        // within a flow collection that outgrew the bound: how deep
  char held_quote_ = 0;        // when they are an open quoted scalar's: its quote
  char masked_quote_ = 0;      // within a quoted scalar that outgrew the bound: its quote
  std::size_t masked_quote_lines_ = 0;  // and its lines so far (held, then masked)
  std::size_t held_lines_ = 0;  // the lines of the open flow collection or quoted scalar held so far
  bool held_value_ = false;    // the held line is a key's that leaves its value to the next line
  bool held_form_ = false;     // and the held lines leave a secret form open (`leaves_form_open`);
                               // `held_lines_` counts them
  std::string value_key_;      // the key's line whose value the lines after it go on with
  bool awaiting_value_ = false;  // only blank lines followed the key's line: the value is yet to come
  bool value_form_ = false;    // the key's line is an open secret form's context (`open_form_context`)
  std::optional<std::string> value_previous_;  // the value's last line with text
  bool value_blank_ = false;   // a blank line followed it
  bool block_masking_ = false;  // within a private-key block that outgrew the bound: lines masked
  std::string masked_element_;  // within an element that outgrew the bound: its name
  std::string line_element_;    // a secret element the parts of the current long line left open
  char line_quote_ = 0;         // and the quote of a quoted scalar under a secret key they left open
};

// The start of a text that only its first `bound` bytes of may stand for, as the outward
// redaction must see it: the whole text redacted when it is no longer; otherwise its first
// `bound` bytes through a line assembler (of the same bound), each line redacted whole (a private
// key over several lines as one), the line the bound cuts ended as a cut one (`finish` with
// `cut`), the lines joined by line feeds. What a caller cuts of the result is cut from redacted
// text.
std::string redacted_head(std::string_view text, std::size_t bound, const LineAssembler::Redact& redact);

// Where a text cut at `at` may end without halving a word: just after the last blank at or
// before `at`, or 0 when there is none.
std::size_t word_start_before(std::string_view text, std::size_t at);

// Whether `line` holds a private key's BEGIN marker ("-----BEGIN", upper-case letters, digits and
// blanks, "PRIVATE KEY", "-----" or " BLOCK-----"; or the SSH2 form's "---- BEGIN", its label,
// "PRIVATE KEY ----") with no END marker after it.
bool opens_private_key_block(std::string_view line);
// The name of the element whose name begins at `at` (right after its "<" or "</"), as the
// reader compares it: its name characters (letters, digits, "_", "-", ".", ":"), a character
// drawn as nothing inside it read without it (raw, or spelled as a reference, percent-encoded or
// escaped: "<Api&shy;Key>" reads "ApiKey", `without_invisible_characters_of_names`); `end` is
// set to where the name ends in `text`. Empty when no name character stands at `at`.
std::string element_name_at(std::string_view text, std::size_t at, std::size_t& end);
// The name (in lower case) of an element whose name names a secret ("<Password>", "<ns:ApiKey>",
// "<Api&shy;Key>", read as `element_name_at` reads it) that `line` opens and leaves open (its
// closing tag on a later line), or an empty text.
std::string open_secret_element(std::string_view line);
// Whether the reader holds `line` for the lines below it, where its secret may go on: it opens a
// private key, a secret element, a flow collection or a quoted scalar under a secret key or an
// anchor and leaves it open, or leaves a secret key's value to the next line. (It holds a line
// that leaves a secret form open too, `leaves_form_open`, which the forms' patterns read over
// JSON's escaped line breaks themselves.)
bool holds_lines_below(std::string_view line);
// Whether `text` (a line, or lines read as one) ends within a secret form that the outward
// redaction reads over line breaks, its secret not yet written: a login file's entry ("machine
// <host>" or "default", then "login", "account" or "port" and their words) before its "password"
// and the password; an authorization header's name ("Authorization:", "Proxy-Authorization:")
// and its scheme word ("Bearer", "Basic") before the credential; a provider's answer quoting the
// key it refused ("Incorrect API key provided:") before the key. The words are read as the forms'
// patterns read them: apart at white space and at JSON's escapes of a line break or a tab ("\n",
// "\t", "\r"), an entry's word or password in double quotes with its blanks.
bool leaves_form_open(std::string_view text);
// A line that stands for what `text` leaves open (`leaves_form_open`), no secret in it: the
// redaction reads a line after it as after `text` ("machine h login" for "machine api.example.com\n
// login"). An empty text when `text` leaves none open.
std::string open_form_context(std::string_view text);
// Whether `line`, within a quoted scalar that `quote` opened on a line before it, closes it (a
// backslash escapes the byte after it in a double-quoted one, a doubled quote stands for one in
// a single-quoted one).
bool closes_quoted_scalar(std::string_view line, char quote);
// Whether `line` is a PuTTY key file's "Private-Lines: N" line: the private key's body stands on
// the lines after it.
bool opens_putty_private_lines(std::string_view line);
// Whether `line` may stand within a private key's body: base64 characters only (or nothing).
bool may_be_private_key_body(std::string_view line);
// Whether `line` holds a private key's END marker.
bool closes_private_key_block(std::string_view line);
// Whether `line` ends with a secret-named key and its separator (":" or "="; a YAML block's
// opener "key: |"), nothing after them: the key's value stands on the next line. The key's name
// is read as the field redaction reads it (`key_name_read`: "Pass Phrase:", "\"pass phrase\":"; an
// index's, "ENV['API_TOKEN'] =", "settings[:secret_key_base] =");
// tags and anchors after the separator aside ("password:!!binary |"). A YAML anchor with nothing
// after it ("common: &a", "- &a |") holds its line whatever the key: an alias under a secret key
// may name the value below it on a later line. With
// `name_may_be_halved` (the line begins where a cut fell), a key that begins at the line's first
// byte counts whatever its name (a separator alone too, and so does a line with nothing in it).
// A line that ends with such a key, its separator and a scheme word alone ("api_key: Bearer",
// "authorizations: Basic"; after an authorization's key any scheme word) leaves the credential to
// the next line as well.
bool leaves_value_to_next_line(std::string_view line, bool name_may_be_halved = false);
// Whether `line` leaves a credential header's pair or name/value record to the next line: it ends
// with a record's name member and the secret's name it holds written as a string and a ","
// (`"name": "X-Api-Key",`, `"name": "DB_PASSWORD",`), or with a credential header's name alone,
// a pair's first item (`"Authorization",`), or with a record's value member and a "," (`"value":
// "…",`, its name on the next line); or it is such a record's member written as YAML's block
// mapping (`- name: X-Api-Key`, `  value: …`). The next line is redacted behind it.
bool leaves_header_pair_to_next_line(std::string_view line);
// Whether `line`, after a key's line that left its value to the lines below it, goes on with that
// value: a blank line, or one indented deeper than the key's line (a YAML block's line, a header's
// folded line; a tab deeper than the spaces of a key's line indented by spaces only), or a block
// sequence's item at the key's indentation ("- k1").
bool continues_value(std::string_view key_line, std::string_view line);
// Where the body of a private key that `text` opens and leaves open begins (just after its BEGIN
// marker), or npos when it leaves none open.
std::size_t private_key_body_start(std::string_view text);

}  // namespace vellumo::common::text
