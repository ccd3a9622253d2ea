// Outward texts that still carry a piece of a planted secret: each test drives a real path of the
// program (the log chain, an MCP server's error-stream relay, Blender's install output, the next
// start's snapshot tails, an error page, the connectivity probe's line) with a form or a cut the
// redaction tables do not enumerate, and prints what leaked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/text/line_assembler.h"
#include "common/unique_fd/unique_fd.h"
#include "common/url/url.h"
#include "src/core/auth/error_page.h"
#include "src/core/auth/response_redaction.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/logging/connectivity_probe/connectivity_probe.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/log_snapshots/log_snapshots.h"
#include "src/core/logging/record_chain/record_chain.h"
#include "src/core/logging/url_redaction.h"
#include "src/core/mcp/servers/mcp_servers.h"
#include "tests/src/core/logging/reader_paths.h"
#include "tests/src/core/logging/secret_key_spellings.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::ChainedLog;
using reader_paths::relayed;

namespace fs = std::filesystem;

constexpr std::size_t kLineLimit = 16384;

// The first piece of 5 bytes or more of `secret` found in `out`.
std::string leaked_piece(std::string_view out, std::string_view secret) {
  for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
    if (out.find(secret.substr(at, 5)) != std::string_view::npos) return std::string(secret.substr(at, 5));
  }
  return {};
}

// A private key a server writes to its standard error (as many libraries print one they could
// not load) is written over several lines: the relay logs each line as its own record, and
// Blender's install output tail and excerpt redact it line by line, so no record holds the
// "-----BEGIN … -----END" pair the private-key form needs and the key's body reaches the log,
// the window, the breadcrumbs and the install failure's answer. The whole text, redacted at once,
// is masked (the form is known).
TEST(OutwardLeak, APrivateKeyWrittenOverSeveralLinesLosesItsBody) {
  const std::string body_line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq9sEcReTbOdY";
  const std::string key = "-----BEGIN PRIVATE KEY-----\n" + body_line + "\n" + body_line.substr(0, 40) +
                          "Xw==\n-----END PRIVATE KEY-----";
  const std::string written = "failed to load signing key:\n" + key + "\nexiting\n";
  ASSERT_TRUE(leaked_piece(redact_secrets(written), body_line).empty()) << "the form is known whole";
  const std::vector<std::pair<std::string, std::string>> outs = {
      {"MCP error-stream relay (log file)", relayed(written)},
      {"install output tail (log)", blender::installer::output_tail(written, "")},
      {"install excerpt (answer)", blender::installer::output_excerpt(written)},
  };
  for (const auto& [path, out] : outs) {
    const std::string piece = leaked_piece(out, body_line);
    std::printf("  %-36s %s\n", path.c_str(), piece.empty() ? "clean" : ("leaks \"" + piece + "\"").c_str());
    EXPECT_TRUE(piece.empty()) << path << ":\n" << out;
  }
}

// A value a child writes below its key reaches neither the log nor an answer, through the real
// readers: the MCP error-stream relay, a failed start's quoted error stream, Blender's install
// output tail and excerpt. Every spelling of every name of the one list of secret names × a
// value below blank lines (however they break), a value indented by a tab under a key indented
// by spaces, a block of two such lines. The model: the whole text's redaction; where it masks
// the value, every path keeps no piece of it, and the key's name is still there to read.
TEST(OutwardLeak, AValueBelowItsKeyIsMaskedOnEveryPathForEverySecretName) {
  const std::string secret = "Wq5Zr8Kd3Lp7Nx";
  const std::string second = "Tj4Hm9Bs2Vc6Ge";
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"after a blank line", "K:\n\nV\n"},
      {"after blank CRLF lines", "K:\r\n\r\n\r\n  V\r\n"},
      {"tab under spaces", "  K:\n\tV\n"},
      {"block after a blank line", "  K: |\n\n\tV\n\tW\n"},
  };
  std::size_t checked = 0, skipped = 0, clean = 0;
  std::map<std::string, std::size_t> leaks_by_path;
  for (const auto& key : tests::secret_key_spellings()) {
    for (const auto& [form_name, form] : forms) {
      std::string text = "server starting\n";
      for (const char c : form) {
        text += c == 'K' ? key : c == 'V' ? secret : c == 'W' ? second : std::string(1, c);
      }
      text += "listening on 8080\n";
      const std::string whole = redact_secrets(text);
      if (!leaked_piece(whole, secret).empty() || !leaked_piece(whole, second).empty()) {
        ++skipped;  // no value of this key's in the whole text either
        continue;
      }
      const std::vector<std::pair<std::string, std::string>> outs = {
          {"MCP error-stream relay (log file)", relayed(text)},
          {"failed start's error stream (answer)", mcp::quoted_failed_stderr(text, false)},
          {"install output tail (log)", blender::installer::output_tail(text, "")},
          {"install excerpt (answer)", blender::installer::output_excerpt(text)},
      };
      for (const auto& [path, out] : outs) {
        ++checked;
        const std::string piece = leaked_piece(out, secret) + leaked_piece(out, second);
        if (piece.empty() && out.find(key) != std::string::npos) {
          ++clean;
        } else if (leaks_by_path[path]++ == 0) {
          ADD_FAILURE() << path << ", " << form_name << ", key " << key << ":\n" << out;
        }
      }
    }
  }
  std::printf("  %zu key spellings x %zu forms x 4 paths: %zu/%zu clean with the key kept (%zu texts the whole "
              "text keeps a value of)\n",
              tests::secret_key_spellings().size(), forms.size(), clean, checked, skipped);
  EXPECT_EQ(clean, checked);
  EXPECT_GT(checked, 0u);
}

// A forced cut of a long line masks the word on either side of it; a header whose value is more
// than one word (a scheme and its credentials, a cookie's pairs) cut after its name keeps the
// words past the first one bare, as nothing before them names a secret any more. Cut at every
// position from the header's name to the secret's end.
TEST(OutwardLeak, AForcedCutAfterAHeaderNameLeavesTheRestOfItsValueBare) {
  constexpr std::size_t kBound = 512;
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"Authorization: Basic dXNlcjpodW50ZXIyc2VjcmV0", "dXNlcjpodW50ZXIyc2VjcmV0"},
      {"Authorization: Bearer 9f8e7d6c5b4a39281706f5e4", "9f8e7d6c5b4a39281706f5e4"},
      {"Proxy-Authorization: Basic YWxpY2U6UzNjcjN0UGFzcw==", "YWxpY2U6UzNjcjN0UGFzcw"},
      {"Cookie: theme=dark; lang=en; sessionid=7h1s1sTh3S3ss10n", "7h1s1sTh3S3ss10n"},
      {"X-Api-Key: Token a1b2c3d4e5f6g7h8i9j0", "a1b2c3d4e5f6g7h8i9j0"},
  };
  std::size_t cuts = 0;
  std::size_t leaks = 0;
  for (const auto& [form, secret] : forms) {
    std::size_t form_leaks = 0;
    for (std::size_t into = 0; into <= form.size(); ++into) {
      // The line's byte `kBound` falls `into` bytes into the form.
      const std::string line = std::string(kBound - into, 'p') + form + " tail\n";
      common::text::LineAssembler lines(&redact_secrets, kBound);
      std::string out;
      const auto log = [&](std::string_view part) { out += chain_record_text(part, kLineLimit) + "\n"; };
      lines.feed(line, log);
      lines.finish(log);
      ++cuts;
      if (!leaked_piece(out, secret).empty()) ++form_leaks;
    }
    leaks += form_leaks;
    std::printf("  %-58s %zu of %zu cuts leak\n", form.c_str(), form_leaks, form.size() + 1);
  }
  EXPECT_EQ(leaks, 0u) << "of " << cuts << " cuts";
  // Through the real relay, at its own 64 KiB bound.
  const std::string line = std::string(common::text::kLineAssemblyBound - 15, 'p') +
                           " Authorization: Basic dXNlcjpodW50ZXIyc2VjcmV0 tail\n";
  const std::string log = relayed(line);
  EXPECT_EQ(leaked_piece(log, "dXNlcjpodW50ZXIyc2VjcmV0"), "") << log.substr(log.size() - 200);
}

// The next start's snapshot takes the tail of the agent's SDK log and the Blender extension's log
// (files other programs write, never through the chain) and cuts them before the redaction. The
// tail is meant to begin after the first word it cut, but `read_log_tail_redacted` hands the cut
// tail to `redacted_tail` with the same size, which then never sees a cut: the halved word stays,
// and a field whose name the cut halved keeps its value with no name before it, as does the rest
// of a password whose user-info lost its ":". Cut at every position over each form.
TEST(OutwardLeak, TheSnapshotTailOfACompanionLogKeepsWhatItsCutHalved) {
  const fs::path root = fs::path(::testing::TempDir()) / ("outward-leak-" + std::to_string(::getpid()));
  fs::create_directories(root / "logs");
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"Authorization: Bearer 9f8e7d6c5b4a39281706f5e4", "9f8e7d6c5b4a39281706f5e4"},
      {"\"api_key\": \"k3yV4lu3Z9q8w7e6\"", "k3yV4lu3Z9q8w7e6"},
      {"password: Hunt3rTw0Secret", "Hunt3rTw0Secret"},
      {"X-Api-Key: a1b2c3d4e5f6g7h8i9j0", "a1b2c3d4e5f6g7h8i9j0"},
      {"postgres://svc:Sup3rSecretPassw0rd@db/prod", "Sup3rSecretPassw0rd"},
  };
  constexpr std::size_t kTail = 4096;
  std::size_t leaks = 0;
  for (const auto& [form, secret] : forms) {
    std::size_t form_leaks = 0;
    const std::size_t last = form.find(secret) + secret.size() - 5;
    for (std::size_t into = 1; into <= last; ++into) {
      // The tail's first byte falls `into` bytes into the form.
      const std::string after = " request done\n" + std::string(kTail - (form.size() - into) - 14 - 1, 'x') + "\n";
      const std::string text = std::string(1000, 'y') + "\nDEBUG sending " + form + after;
      {
        std::ofstream out(root / "logs" / "openai-sdk.log", std::ios::binary | std::ios::trunc);
        out << text;
      }
      const log_snapshots::LogTails tails = log_snapshots::read_log_tails(root, "1.0.0", kTail);
      const std::string out = tails.openai_sdk_log.value_or("");
      if (!leaked_piece(out, secret).empty() && ++form_leaks == 1) {
        std::printf("  e.g. \"%s\"\n", out.substr(0, out.find('\n')).c_str());
      }
    }
    leaks += form_leaks;
    std::printf("  %-48s %zu of %zu cuts leak\n", form.c_str(), form_leaks, last);
  }
  fs::remove_all(root);
  EXPECT_EQ(leaks, 0u);
}

// An error page (or a peer's answer body) with neither a blank nor a double quote stays whole up
// to its scan bound, on the claim that only its start reaches the 600-byte answer; but the
// redaction shrinks what stands before the bound (a long secret value becomes "[REDACTED]"), so
// the first part of a password the bound halves reaches the answer.
TEST(OutwardLeak, APageWithoutBlanksThatTheRedactionShrinksShowsThePasswordTheBoundHalved) {
  const std::string password = "Sup3rSecretPassw0rdValue";
  std::size_t leaks = 0;
  std::size_t cuts = 0;
  // An error page is read up to twice its scan limit (the limit and a look-ahead).
  constexpr std::size_t kPageBound = 2 * auth::kErrorPageScanLimit;
  for (const std::size_t bound : {kPageBound, auth::kResponseScanLimit}) {
    for (std::size_t into = 1; into < password.size(); ++into) {
      const std::string head = "&dsn=postgres://app:";
      const std::size_t pad = bound - into - head.size() - std::string("api_token=").size();
      const std::string page = "api_token=" + std::string(pad, 'A') + head + password + "@db:5432/prod&x=1";
      const std::string answer = bound == kPageBound
                                     ? auth::redact_error_page(page.substr(0, kPageBound + 1))
                                     : auth::redact_response_body(page);
      ++cuts;
      if (!leaked_piece(answer, password).empty()) {
        if (++leaks == 1) std::printf("  e.g. %s\n", answer.c_str());
      }
    }
  }
  std::printf("  %zu of %zu bound positions leak a piece of the password\n", leaks, cuts);
  EXPECT_EQ(leaks, 0u);
}

// The connectivity probe cuts its trigger (a text from the front end, such as the failure that
// prompted the probe) to 80 characters before its line reaches the log's redaction; a URL whose
// user-info the cut halves loses the "@" that marks it, and the first part of its password is
// logged at error level (the log file, the window, an error report's message).
TEST(OutwardLeak, TheProbeTriggerIsCutBeforeItIsRedacted) {
  const std::string password = "Sup3rSecretPassw0rd";
  std::size_t leaks = 0;
  for (std::size_t into = 0; into <= password.size(); ++into) {
    const std::string prefix = "sign-in failed for https://svc:";
    const std::string trigger = std::string(connectivity_probe::kTriggerChars - into - prefix.size(), 'p') + prefix +
                                password + "@gate.example/v1";
    const std::string line = connectivity_probe::probe_line(trigger, "https://gate.example/health", "ok", "ok");
    const std::string logged = chain_record_text(line, kLineLimit);
    if (!leaked_piece(logged, password).empty()) {
      if (++leaks == 1) std::printf("  e.g. %s\n", logged.c_str());
    }
  }
  std::printf("  %zu of %zu cut positions leak\n", leaks, password.size() + 1);
  EXPECT_EQ(leaks, 0u);
}

// The chain passes a record on unredacted when `may_need_secret_redaction` says no, which the
// header promises for every text the redaction would change; a key written with its separators
// inside the secret word ("pass_word", "pass-phrase") is masked by the redaction (it reads keys
// without "_", "-" and ".") but never looked at, so it reaches every output as written.
TEST(OutwardLeak, TheChainsCheapTestMissesKeysThatTheRedactionMasks) {
  const std::vector<std::string> endings = {"password", "passphrase", "secret", "token", "apikey", "cookie"};
  std::size_t changed = 0;
  std::size_t missed = 0;
  std::vector<std::string> examples;
  for (const auto& ending : endings) {
    for (std::size_t at = 1; at < ending.size(); ++at) {
      for (const char separator : {'_', '-', '.'}) {
        const std::string key = "DB_" + ending.substr(0, at) + separator + ending.substr(at);
        const std::string text = "connecting with " + key + "=Hunt3rTw0Val";
        if (redact_secrets(text) == text) continue;
        ++changed;
        if (!may_need_secret_redaction(text)) {
          ++missed;
          if (examples.size() < 4) examples.push_back(text);
        }
      }
    }
  }
  std::printf("  %zu of %zu spellings the redaction masks pass the chain's test unredacted, e.g.\n", missed, changed);
  for (const auto& example : examples) std::printf("    %s\n", example.c_str());
  ChainedLog log;
  spdlog::warn("connecting with DB_PASS_WORD=Hunt3rTw0Val");
  const std::string text = log.text();
  EXPECT_EQ(leaked_piece(text, "Hunt3rTw0Val"), "") << text;
  EXPECT_EQ(missed, 0u);
}

// A caseless secret form's pattern takes U+017F for "s" and U+212A for "k": every caseless
// form's sample with its words so spelled (all of them, or the first "s" alone), which the
// redaction masks, reaches the log through the chain masked too (its cheap test finds it).
TEST(OutwardLeak, CaselessFormsSpelledWithOtherLettersReachTheLogMasked) {
  const auto spelled = [](std::string_view words, bool first_only) {
    std::string out;
    bool done = false;
    for (const char c : words) {
      const bool s = c == 's' || c == 'S';
      const bool k = c == 'k' || c == 'K';
      if ((s || k) && !(first_only && (done || k))) {
        out += s ? "\xC5\xBF" : "\xE2\x84\xAA";
        done = true;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::size_t masked_by_redaction = 0;
  std::size_t leaked = 0;
  for (const SecretForm& form : secret_forms()) {
    if (!form.folded) continue;
    const std::string sample(form.sample);
    const std::size_t secret_at = sample.find(form.secret);
    for (const bool first_only : {false, true}) {
      const std::string text =
          "at " + spelled(sample.substr(0, secret_at), first_only) + sample.substr(secret_at) + " then";
      if (text == "at " + sample + " then" || redact_secrets(text).find(form.secret) != std::string::npos) {
        continue;
      }
      ++masked_by_redaction;
      ChainedLog log;
      spdlog::warn("{}", text);
      const std::string logged = log.text();
      const bool leak = !leaked_piece(logged, form.secret).empty();
      leaked += leak ? 1 : 0;
      std::printf("  %-24s %-10s %s\n", std::string(form.label).c_str(), first_only ? "first s" : "every s, k",
                  leak ? "LEAKED" : "masked");
      EXPECT_FALSE(leak) << logged;
    }
  }
  std::printf("  %zu spellings the redaction masks, %zu reach the log as written\n", masked_by_redaction, leaked);
  EXPECT_GT(masked_by_redaction, 0u);
}

// Secret forms no table enumerates, each as a program prints it (a URL in an error, a bare token,
// a field or flag): every one reaches the log as written.
TEST(OutwardLeak, SecretFormsOutsideTheTables) {
  const std::vector<std::tuple<std::string, std::string, std::string>> forms = {
      {"bot token in a URL path", "request to https://api.telegram.org/bot7312456789:AAHk9sT3cr3tB0tT0k3nZq/getMe failed",
       "AAHk9sT3cr3tB0tT0k3nZq"},
      {"webhook token in a URL path", "POST https://hooks.slack.com/services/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 404",
       "Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2"},
      {"GitHub fine-grained token", "Bad credentials: github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz",
       "abcdefghijklmnopqrstuvwxyz"},
      {"AWS temporary key id", "signing with ASIAZ3XAMPLEK3Y1D9Q7 failed", "ASIAZ3XAMPLEK3Y1D9Q7"},
      {"Slack bot token", "auth.test answered invalid_auth for xoxb-1234567890-0987654321-AbCdEfGhIjKl",
       "AbCdEfGhIjKl"},
      {"Google API key", "API key not valid: AIzaSyD3xAmpl3K3yV4lu3Zq9w8e7r6t5y4u3i2", "AIzaSyD3xAmpl3K3yV4lu3"},
      {"plural JSON key", R"({"tokens": ["t0k3nV4lu3Zq9w8e7"]})", "t0k3nV4lu3Zq9w8e7"},
      {"credentials JSON key", R"({"credentials": "alice:Hunt3rTw0Secret"})", "Hunt3rTw0Secret"},
      {"docker auth field", R"({"auths": {"ghcr.io": {"auth": "YWxpY2U6SHVudDNyVHcwU2VjcmV0"}}})",
       "YWxpY2U6SHVudDNyVHcwU2VjcmV0"},
      {"pwd field", "login user=alice pwd=Hunt3rTw0Secret", "Hunt3rTw0Secret"},
      {"flag and value", "spawned: server --api-key k3yV4lu3Z9q8w7e6 --verbose", "k3yV4lu3Z9q8w7e6"},
      {"token flag and value", "usage error near --token t0k3nV4lu3Zq9w8e7", "t0k3nV4lu3Zq9w8e7"},
      {"JSON key with a blank", R"({"API Key": "k3yV4lu3Z9q8w7e6"})", "k3yV4lu3Z9q8w7e6"},
  };
  std::size_t leaks = 0;
  for (const auto& [name, written, secret] : forms) {
    const std::string out = chain_record_text(written, kLineLimit);
    const std::string piece = leaked_piece(out, secret);
    std::printf("  %-28s %s\n", name.c_str(), piece.empty() ? "masked" : ("leaks: " + out).c_str());
    if (!piece.empty()) ++leaks;
  }
  EXPECT_EQ(leaks, 0u);
}


// More forms no table enumerates: a token key written as an identifier ("access_token") with a
// colon in the middle of a line (only a header's name, or a key at a line's start, takes a colon
// today), a header echoed as a name/value pair (as an HTTP archive or a client's request dump
// writes it), a bare value holding a character that ends a bare value (",", ";", "}"), and a URL
// whose password holds a raw blank. Each goes through the log chain as one record.
TEST(OutwardLeak, FieldFormsOutsideTheTablesKeepTheirValues) {
  const std::vector<std::tuple<std::string, std::string, std::string>> forms = {
      {"token key, colon, mid-line", "oauth callback: access_token: ya29Zq8w7e6r5t4y3u expires_in: 3599",
       "ya29Zq8w7e6r5t4y3u"},
      {"refresh token key, mid-line", "stored refresh_token: R3fr3shZq8w7e6r5 for alice", "R3fr3shZq8w7e6r5"},
      {"header as name/value pair", R"({"name": "X-Api-Key", "value": "k3yV4lu3Z9q8w7e6"})", "k3yV4lu3Z9q8w7e6"},
      {"cookie as name/value pair", R"({"name": "Cookie", "value": "sessionid=7h1s1sTh3S3ss10n"})",
       "7h1s1sTh3S3ss10n"},
      {"bare value holding a comma", "connect host=db password=Hunt3r,Tw0Secret user=app", "Tw0Secret"},
      {"bare value holding a semicolon", "retry with api_key=k3yV4l;u3Z9q8w7e6 now", "u3Z9q8w7e6"},
      {"bare value holding a brace", "opts {password=Hunt3r}Tw0Secret}", "Tw0Secret"},
      {"URL password holding a blank", "proxy http://corp:Hunt3rTw0 Secret@10.0.0.5:3128 refused", "Hunt3rTw0"},
  };
  std::size_t leaks = 0;
  for (const auto& [name, written, secret] : forms) {
    const std::string out = chain_record_text(written, kLineLimit);
    const std::string piece = leaked_piece(out, secret);
    std::printf("  %-32s %s\n", name.c_str(), piece.empty() ? "masked" : ("leaks: " + out).c_str());
    if (!piece.empty()) ++leaks;
  }
  EXPECT_EQ(leaks, 0u) << "of " << forms.size() << " forms";
}

// Through the real relay at its own bound: a line longer than twice the bound is cut before its
// redaction, and a cut that falls inside a JSON key or a private key's BEGIN line leaves the
// value (the key's body lines) with nothing before it naming a secret.
TEST(OutwardLeak, TheRelaysWindowCutInsideAKeyLeavesItsValueBare) {
  constexpr std::size_t kWindow = 2 * common::text::kLineAssemblyBound;
  const std::string body_line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq9sEcReTbOdY";
  const std::vector<std::tuple<std::string, std::string, std::string, std::size_t>> forms = {
      {"JSON password field", R"({"password": "Hunt3rTw0Secret"} tail)", "Hunt3rTw0Secret", 3},
      {"token header line", "X-Auth-Token: T0k3nV4lu3Zq9w8e7 tail", "T0k3nV4lu3Zq9w8e7", 4},
      {"private key over lines",
       "-----BEGIN PRIVATE KEY-----\n" + body_line + "\n" + body_line + "\n-----END PRIVATE KEY-----", body_line, 5},
  };
  std::size_t leaks = 0;
  for (const auto& [name, form, secret, into] : forms) {
    // Written alone, the relay masks it: the form is known.
    ASSERT_EQ(leaked_piece(relayed("p " + form + "\n"), secret), "") << name;
    // Byte `kWindow` of the line is byte `into` of the form.
    const std::string written = std::string(kWindow - into - 1, 'p') + " " + form + "\n";
    const std::string log = relayed(written);
    const std::string piece = leaked_piece(log, secret);
    std::printf("  cut %zu bytes into a %-24s %s\n", into, name.c_str(), piece.empty() ? "clean" : ("leaks \"" + piece + "\"").c_str());
    if (!piece.empty()) ++leaks;
  }
  EXPECT_EQ(leaks, 0u) << "of " << forms.size() << " forms";
}

// Kestrine's "remote … is invalid" and its connection texts show a remote through
// `without_user_info` alone, which stops looking for the user-info's "@" at the first "?" or "#";
// a password holding one of them (the very remote that does not parse) and a query's token are
// shown as written. The log's own URL rule (`url_for_log`) masks both.
TEST(OutwardLeak, KestrinesRemoteDisplayKeepsAPasswordHoldingAQueryOrFragmentMark) {
  const std::vector<std::pair<std::string, std::string>> remotes = {
      {"kestrines://alice:Hunt3r?Tw0Val@host/repo", "Tw0Val"},
      {"kestrines://alice:Hunt3r#Tw0Val@host/repo", "Tw0Val"},
      {"alice:Hunt3r?Tw0Val@host:repo", "Tw0Val"},
      {"kestrines://host/repo?access_token=T0k3nV4lu3Zq9", "T0k3nV4lu3Zq9"},
  };
  std::size_t leaks = 0;
  for (const auto& [remote, secret] : remotes) {
    // What Kestrine's display (`redacted_remote`) shows of the remote.
    const std::string shown = "remote " + common::url::redacted_url(remote) + " is invalid";
    const bool leaked = shown.find(secret) != std::string::npos;
    const bool logged_clean = url_for_log(remote).find(secret) == std::string::npos;
    std::printf("  %-46s shown: %s (the log's rule: %s)\n", remote.c_str(), leaked ? "leaks" : "clean",
                logged_clean ? "clean" : "leaks");
    if (leaked) ++leaks;
  }
  EXPECT_EQ(leaks, 0u);
}

// Shapes in which a credential header or a secret-named field stands that no table enumerates:
// a header as a [name, value] pair or a tuple (as clients dump their request headers), a token key
// in a YAML list item, an Authorization header whose scheme takes parameters (Digest, AWS
// Signature V4: the value is the whole line, not its first word), a field as an XML element or an
// HTML form input (error pages), and a form body written percent-encoded. Each goes through the
// log chain as one record and through the error-page redaction an answer quotes.
TEST(OutwardLeak, HeaderAndFieldShapesOutsideTheTablesKeepTheirValues) {
  const std::vector<std::tuple<std::string, std::string, std::string>> forms = {
      {"header as a [name, value] pair", R"({"headers": [["X-Api-Key", "k3yV4lu3Z9q8w7e6"]]})", "k3yV4lu3Z9q8w7e6"},
      {"header as a tuple", "headers=[('Authorization', 'Token k3yV4lu3Z9q8w7e6')]", "k3yV4lu3Z9q8w7e6"},
      {"token key in a YAML list item", "servers:\n  - token: T0k3nV4lu3Zq9w8e7\n", "T0k3nV4lu3Zq9w8e7"},
      {"Digest authorization", R"(Authorization: Digest username="alice", response="6629fae49393a05397450978507c4ef1")",
       "6629fae49393a05397450978507c4ef1"},
      {"AWS Signature V4 authorization",
       "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/aws4_request, "
       "SignedHeaders=host, Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"XML element", "<Error><Password>Hunt3rTw0Secret</Password></Error>", "Hunt3rTw0Secret"},
      {"HTML form input", R"(<input type="hidden" name="api_key" value="k3yV4lu3Z9q8w7e6">)", "k3yV4lu3Z9q8w7e6"},
      {"percent-encoded form body", "body=user%3Dalice%26password%3DHunt3rTw0Secret%26x%3D1", "Hunt3rTw0Secret"},
  };
  std::size_t leaks = 0;
  for (const auto& [name, written, secret] : forms) {
    const std::string logged = chain_record_text(written, kLineLimit);
    const std::string page = auth::redact_error_page(written);
    const bool log_leaks = !leaked_piece(logged, secret).empty();
    const bool page_leaks = !leaked_piece(page, secret).empty();
    std::printf("  %-32s log: %-6s error page: %s\n", name.c_str(), log_leaks ? "leaks" : "masked",
                page_leaks ? "leaks" : "masked");
    if (log_leaks || page_leaks) ++leaks;
  }
  EXPECT_EQ(leaks, 0u) << "of " << forms.size() << " forms";
}

// A record written over lines whose value stands alone on a line as a bare JSON string (a pair's
// second item, an array under "value", a value below its key): the JSON-lines tail reads such a
// line as part of the record around it, not as a record of its own, so the value is masked as in
// the whole text.
TEST(OutwardLeak, AJsonLinesTailReadsABareStringLineAsPartOfItsRecord) {
  const std::string secret = "Zq8w7e6r5t4yAbCd";
  const std::vector<std::string> texts = {
      "[\n  \"X-Api-Key\",\n  \"" + secret + "\"\n]",
      "{\n \"name\": \"X-Api-Key\",\n \"value\": [\n \"" + secret + "\"\n ]\n}",
      "{\"password\":\n    \"" + secret + "\"}",
      "{\"event\": \"start\"}\n{\n  \"token\":\n  \"" + secret + "\"\n}\n{\"event\": \"end\"}",
  };
  std::size_t leaks = 0;
  for (const std::string& text : texts) {
    const std::string whole = redact_secrets(text);
    const std::string tail = redacted_jsonl_tail(text + "\n", 1 << 20, false).value_or("");
    const bool whole_leaks = !leaked_piece(whole, secret).empty(), tail_leaks = !leaked_piece(tail, secret).empty();
    std::printf("  %-60s whole: %-6s tail: %s\n", testing::PrintToString(text.substr(0, 40)).c_str(),
                whole_leaks ? "leaks" : "masked", tail_leaks ? "leaks" : "masked");
    EXPECT_FALSE(whole_leaks) << text;
    if (tail_leaks) ++leaks;
    // The record lines around the run stay records: written compactly, as before.
    if (text.starts_with("{\"event\"")) { EXPECT_NE(tail.find("{\"event\":\"start\"}"), std::string::npos) << tail; }
  }
  EXPECT_EQ(leaks, 0u);
}

// The same record pretty-printed with a value line longer than the line reader's bound: the line
// goes on alone behind the name's line, and its value (quoted or not, after the member's quoted
// name) is masked whole, never the member's name taken for the value. Lengths either side of the
// bound and of twice the bound, through the relay and the reader read at once or split at the
// value's first bytes; the matrix is printed.
TEST(OutwardLeak, AHeaderValueLineLongerThanTheBoundLosesItsValue) {
  const std::string secret = "Zq8w7e6r5t4yAbCd";
  const std::size_t bound = common::text::kLineAssemblyBound;
  std::size_t leaks = 0;
  std::printf("%-8s %-12s %-8s %s\n", "pad", "value", "split", "outcome");
  for (const std::size_t pad : {bound - 200, bound + 100, bound + 4000, 2 * bound + 100}) {
    for (const bool quoted : {true, false}) {
      const std::string value = secret + std::string(pad, 'q');
      const std::string value_text = quoted ? "\"" + value + "\"" : value;
      const std::string text = "{\n  \"name\": \"X-Api-Key\",\n  \"value\": " + value_text + "\n}\n";
      const std::size_t value_at = text.find(secret);
      for (const std::size_t split : {std::size_t{0}, value_at, value_at + 3}) {
        const std::string out = reader_paths::by_lines(text, split);
        const std::string piece = leaked_piece(out, secret);
        std::printf("%-8zu %-12s %-8zu %s\n", pad, quoted ? "quoted" : "plain", split,
                    piece.empty() ? "masked" : ("leaks \"" + piece + "\"").c_str());
        if (!piece.empty()) ++leaks;
      }
      const std::string piece = leaked_piece(relayed(text), secret);
      std::printf("%-8zu %-12s %-8s %s\n", pad, quoted ? "quoted" : "plain", "relay",
                  piece.empty() ? "masked" : ("leaks \"" + piece + "\"").c_str());
      if (!piece.empty()) ++leaks;
    }
  }
  EXPECT_EQ(leaks, 0u);
}

// A header echoed beside its name (an HTTP archive's "headers", a client's request dump), or a
// variable in a container's environment (`{"name": "DB_PASSWORD", "value": "…"}`), in every
// layout a writer lays it out in: every credential header name, secret-named variables and some
// ordinary names of both x a name/value record (name first, value first, another member between
// them) or a [name, value] pair (a header's only: a variable's name and value in an array are a
// list of words) x on one line or pretty-printed (members on lines of their own, indented by one,
// two or four blanks, "\n" or "\r\n" lines) or as YAML's block sequence (`- name: …` and `  value:
// …` below it) x as written or inside a JSON string (a log record's "\n" escapes); on every path
// that text takes out (the whole text, a log record through the chain, the MCP error-stream
// relay, a failed start's quoted answer, the error page, the install excerpt, a report's text, a
// JSON-lines record, the line reader at every split). The oracle: a secret's value shows no piece
// of 5 bytes on any path; an ordinary one stays whole. A member between name and value is read
// on one line or in YAML (the line reader holds a JSON record's line for the next one only). The
// matrix is printed.
TEST(OutwardLeak, AHeaderBesideItsNameLosesItsValueInEveryLayout) {
  struct Name {
    std::string name;
    bool credential;
    bool header;  // a header's name (a variable's is in no pair)
  };
  const std::vector<Name> names = {{"Authorization", true, true},     {"Proxy-Authorization", true, true},
                                   {"Cookie", true, true},            {"Set-Cookie", true, true},
                                   {"X-Api-Key", true, true},         {"X-Auth-Token", true, true},
                                   {"x-client-secret", true, true},   {"Accept", false, true},
                                   {"Content-Type", false, true},     {"User-Agent", false, true},
                                   {"DB_PASSWORD", true, false},      {"API_TOKEN", true, false},
                                   {"AWS_SECRET_ACCESS_KEY", true, false}, {"DB_HOST", false, false},
                                   {"MAX_TOKENS", false, false}};
  struct Layout {
    std::string name;
    std::string indent;      // one level
    std::string line_break;  // none: on one line
    bool yaml = false;
  };
  const std::vector<Layout> layouts = {{"one line", "", ""},
                                       {"members over lines, indent 1", " ", "\n"},
                                       {"members over lines, indent 2", "  ", "\n"},
                                       {"members over lines, indent 4, CRLF", "    ", "\r\n"},
                                       {"YAML block sequence, indent 2", "  ", "\n", true},
                                       {"YAML block sequence, indent 4, CRLF", "    ", "\r\n", true}};
  const std::vector<std::string> shapes = {"name first", "value first", "member between", "pair"};
  // Whether a layout writes a shape for a name (the pairs of YAML are no layout of these).
  const auto writes = [](const Layout& layout, const std::string& shape, const Name& name) {
    if (shape == "pair") return name.header && !layout.yaml;
    if (shape == "member between") return layout.yaml || layout.line_break.empty();
    return true;
  };
  // The record laid out: `{"headers": [ <item> ]}`, each member or item on a line of its own; in
  // YAML, `headers:` and the item below it.
  const auto written = [](const Layout& layout, const std::string& shape, const std::string& name,
                          const std::string& value) {
    const std::string& br = layout.line_break;
    const auto at = [&](int depth) {
      std::string out;
      for (int i = 0; i < depth; ++i) out += layout.indent;
      return out;
    };
    if (layout.yaml) {
      std::vector<std::string> members = {"name: " + name, "value: " + value};
      if (shape == "value first") std::swap(members[0], members[1]);
      if (shape == "member between") members.insert(members.begin() + 1, "in: header");
      std::string out = "headers:" + br;
      for (std::size_t i = 0; i < members.size(); ++i) out += at(1) + (i == 0 ? "- " : "  ") + members[i] + br;
      return out + "count: 1";
    }
    const std::string space = br.empty() ? " " : "";
    const std::string name_string = "\"" + name + "\"", value_string = "\"" + value + "\"";
    std::string item;
    if (shape == "pair") {
      item = at(2) + "[" + br + at(3) + name_string + "," + space + br + at(3) + value_string + br + at(2) + "]";
    } else {
      std::vector<std::string> members = {"\"name\": " + name_string, "\"value\": " + value_string};
      if (shape == "value first") std::swap(members[0], members[1]);
      if (shape == "member between") members.insert(members.begin() + 1, "\"in\": \"header\"");
      item = at(2) + "{";
      for (std::size_t i = 0; i < members.size(); ++i) {
        item += br + at(3) + members[i] + (i + 1 < members.size() ? "," + space : "");
      }
      item += br + at(2) + "}";
    }
    return "{" + br + at(1) + "\"headers\": [" + br + item + br + at(1) + "]" + br + "}";
  };
  using Path = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Path>> paths = {
      {"whole text", [](const std::string& t) { return redact_secrets(t); }},
      {"log record", [](const std::string& t) { return chain_record_text(t, kLineLimit); }},
      {"MCP error-stream relay", [](const std::string& t) { return relayed(t + "\n"); }},
      {"failed start's answer", [](const std::string& t) { return mcp::quoted_failed_stderr(t, false); }},
      {"error page", [](const std::string& t) { return auth::redact_error_page(t); }},
      {"install excerpt", [](const std::string& t) { return blender::installer::output_excerpt(t); }},
      {"report text", [](const std::string& t) { return redact_for_report(t); }},
      {"JSON-lines record", [](const std::string& t) { return redact_jsonl_line(t); }},
      {"JSON-lines tail", [](const std::string& t) { return redacted_jsonl_tail(t + "\n", 1 << 20, false).value_or(""); }},
      {"line reader, every split",
       [](const std::string& t) {
         std::string out;
         for (std::size_t split = 0; split <= t.size(); ++split) out += reader_paths::by_lines(t + "\n", split);
         return out;
       }},
  };
  // layout -> path -> shape -> (sound, all)
  std::map<std::string, std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>>> matrix;
  std::size_t failures = 0, texts = 0;
  // The record as a log record's string holds it (`{"log": "{\n \"name\": …"}`).
  const auto in_a_json_string = [](const std::string& text) {
    std::string out = "{\"log\": \"";
    for (const char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
    }
    return out + "\"}";
  };
  std::size_t left_out = 0;
  for (const auto& layout : layouts) {
    for (const bool wrapped : {false, true}) {
      for (const auto& shape : shapes) {
        for (const auto& entry : names) {
          const std::string& name = entry.name;
          const bool credential = entry.credential;
          if (!writes(layout, shape, entry)) {
            ++left_out;
            continue;
          }
          const std::string value = "Zq8w" + std::to_string(texts) + "e6r5t4yAbCd";
          const std::string record = written(layout, shape, name, value);
          const std::string text = wrapped ? in_a_json_string(record) : record;
          ++texts;
          for (const auto& [path, run] : paths) {
            const std::string out = run(text);
            const bool sound = credential ? leaked_piece(out, value).empty() : out.find(value) != std::string::npos;
            auto& cell = matrix[layout.name + (wrapped ? ", inside a JSON string" : "")][path][shape];
            ++cell.second;
            if (sound) {
              ++cell.first;
            } else if (++failures <= 12) {
              ADD_FAILURE() << layout.name << (wrapped ? ", inside a JSON string" : "") << " / " << shape << " / " << name << " / " << path << ": "
                            << (credential ? "the value leaks" : "an ordinary header's value is lost")
                            << "\n  text: " << testing::PrintToString(text)
                            << "\n  out:  " << testing::PrintToString(out.substr(0, 400));
            }
          }
        }
      }
    }
  }
  std::printf("%zu names x %zu shapes x %zu layouts x 2 places (as written, inside a JSON string): %zu texts "
              "(%zu left out: a variable's pair, a YAML pair, a member between over JSON lines)\n",
              names.size(), shapes.size(), layouts.size(), texts, left_out);
  std::printf("  sound of all, by shape:");
  for (const auto& shape : shapes) std::printf(" %-15s", shape.c_str());
  std::printf("\n");
  for (const auto& [layout, by_path] : matrix) {
    std::printf("  %s\n", layout.c_str());
    for (const auto& [path, by_shape] : by_path) {
      std::printf("    %-26s", path.c_str());
      for (const auto& shape : shapes) {
        const auto cell = by_shape.find(shape);
        if (cell == by_shape.end()) {
          std::printf(" %-15s", "-");
        } else {
          std::printf(" %-15s", (std::to_string(cell->second.first) + "/" + std::to_string(cell->second.second)).c_str());
        }
      }
      std::printf("\n");
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Records and pairs that hold no secret, whatever words they hold: a header-like word as a
// record's value or another member's (`{"name": "X-Request-Id", "value": "Token"}`), a secret's
// name in a member that names nothing (`{"kind": "X-Api-Key", "value": …}`), a pair whose first
// word is no header's name (`["token", "refresh"]`). Every member holding the name x names
// (secret and ordinary) x values (header-like words) x another member (none, before, between) x
// name first or value first, on one line, pretty-printed and as YAML; and pairs of words. The
// model: a record loses its value only when its name member ("name", "key", "header") holds a
// secret's name, a pair only when its first word is a credential header's name; every other
// text keeps every byte, on each path (the whole text, a report's text, a JSON-lines record and
// tail, the parsed JSON walk, the line reader at every split). The matrix is printed.
TEST(OutwardLeak, AnOrdinaryRecordKeepsEveryByte) {
  struct Word {
    std::string text;
    bool secret;
  };
  const std::vector<std::string> members = {"name", "key", "header", "kind", "type"};
  const std::vector<Word> names = {{"X-Api-Key", true},     {"Authorization", true}, {"DB_PASSWORD", true},
                                   {"token", true},         {"X-Request-Id", false}, {"Content-Type", false},
                                   {"DB_HOST", false},      {"refresh", false}};
  const std::vector<std::string> values = {"Token", "Authorization", "x-api-key", "secret", "refresh"};
  const std::vector<std::string> others = {"", "before", "between"};
  const std::vector<Word> pair_heads = {{"X-Api-Key", true}, {"Authorization", true}, {"token", false},
                                        {"refresh", false},  {"secret", false},       {"auth", false},
                                        {"credential", false}, {"Accept", false},     {"X-Request-Id", false}};
  enum class Layout { kOneLine, kPretty, kYaml };
  const auto json_record = [](Layout layout, const std::vector<std::pair<std::string, std::string>>& members) {
    const std::string br = layout == Layout::kPretty ? "\n" : "";
    const std::string in = layout == Layout::kPretty ? "    " : "";
    std::string item = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      item += br + in + "\"" + members[i].first + "\": \"" + members[i].second + "\"" +
              (i + 1 < members.size() ? (br.empty() ? ", " : ",") : "");
    }
    return "{" + br + "  \"items\": [" + br + "  " + item + br + "  }" + br + "  ]" + br + "}";
  };
  const auto yaml_record = [](const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "items:\n";
    for (std::size_t i = 0; i < members.size(); ++i) out += std::string(i == 0 ? "  - " : "    ") + members[i].first + ": " + members[i].second + "\n";
    return out + "count: 1";
  };
  struct Case {
    std::string kind;  // the matrix's row
    std::string text;
    std::string value;  // the value the model judges
    bool masked;
    bool json;
    bool one_line;
    bool between = false;  // another member stands between the name and the value
  };
  std::vector<Case> cases;
  std::size_t left_out = 0, not_judged = 0;
  for (const Layout layout : {Layout::kOneLine, Layout::kPretty, Layout::kYaml}) {
    const std::string layout_name = layout == Layout::kOneLine ? "one line" : layout == Layout::kPretty ? "pretty" : "YAML";
    for (const auto& member : members) {
      for (const auto& name : names) {
        for (const auto& value : values) {
          for (const auto& other : others) {
            for (const bool value_first : {false, true}) {
              // YAML's "key:" at a line's start reads as a header of that name: its value goes.
              if (layout == Layout::kYaml && member == "key" && !name.secret) {
                ++left_out;
                continue;
              }
              std::vector<std::pair<std::string, std::string>> record = {{member, name.text}, {"value", value}};
              if (value_first) std::swap(record[0], record[1]);
              if (other == "before") record.insert(record.begin(), std::pair<std::string, std::string>("note", "Token"));
              if (other == "between") record.insert(record.begin() + 1, std::pair<std::string, std::string>("in", "header"));
              const bool named = member == "name" || member == "key" || member == "header";
              cases.push_back({layout_name + ", record, " + (named ? "name member" : "other member") +
                                   (name.secret ? ", secret's name" : ", ordinary name"),
                               layout == Layout::kYaml ? yaml_record(record) : json_record(layout, record), value,
                               named && name.secret, layout != Layout::kYaml, layout == Layout::kOneLine,
                               other == "between"});
            }
          }
        }
      }
    }
    if (layout == Layout::kYaml) continue;
    for (const auto& head : pair_heads) {
      for (const std::string second : {"refresh", "Token", "scope-read"}) {
        const std::string br = layout == Layout::kPretty ? "\n    " : " ";
        const std::string text = "{\"items\": [[" + br + "\"" + head.text + "\"," + br + "\"" + second + "\"]]}";
        cases.push_back({layout_name + ", pair, " + (head.secret ? "credential header" : "a word"), text, second,
                         head.secret, true, layout == Layout::kOneLine});
      }
    }
  }
  const auto count = [](const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> matrix;  // row -> path -> (sound, all)
  std::size_t failures = 0, reported = 0;
  for (const auto& c : cases) {
    const std::string compact = c.json ? nlohmann::json::parse(c.text).dump() : c.text;
    // What each path hands on, and what it hands on for a text it leaves alone.
    std::vector<std::tuple<std::string, std::string, std::string>> outs;
    outs.emplace_back("whole text", redact_secrets(c.text), c.text);
    outs.emplace_back("report text", redact_for_report(c.text), c.text);
    outs.emplace_back("JSON-lines record", redact_jsonl_line(c.text), compact);
    outs.emplace_back("JSON-lines tail", redacted_jsonl_tail(c.text + "\n", 1 << 20, false).value_or(""),
                      (c.one_line ? compact : c.text) + "\n");
    nlohmann::json parsed = c.json ? nlohmann::json::parse(c.text) : nlohmann::json(c.text);
    const nlohmann::json original = parsed;
    redact_json_value(parsed);
    outs.emplace_back("parsed JSON walk", parsed.dump(), original.dump());
    for (std::size_t split = 0; split <= c.text.size(); ++split) {
      outs.emplace_back("line reader, split " + std::to_string(split), reader_paths::by_lines(c.text + "\n", split),
                        c.text + "\n");
    }
    for (const auto& [path, out, untouched] : outs) {
      // The line reader holds a record's line for the next one only: a secret's value with a
      // member between it and its name over lines is read apart from that name.
      if (c.masked && c.between && !c.one_line && path.starts_with("line reader")) {
        ++not_judged;
        continue;
      }
      const bool sound = c.masked ? count(out, c.value) < count(untouched, c.value) : out == untouched;
      auto& cell = matrix[c.kind][path.starts_with("line reader") ? "line reader, every split" : path];
      ++cell.second;
      if (sound) {
        ++cell.first;
        continue;
      }
      ++failures;
      // The first fault of each cell.
      if (cell.second - cell.first == 1 && ++reported <= 24) {
        ADD_FAILURE() << c.kind << " / " << path << ": "
                      << (c.masked ? "the secret's value stays" : "an ordinary text loses a byte")
                      << "\n  text: " << testing::PrintToString(c.text) << "\n  out:  " << testing::PrintToString(out);
      }
    }
  }
  std::printf("%zu texts (records: %zu members x %zu names x %zu values x %zu others x 2 orders x 3 layouts, %zu left "
              "out: YAML's \"key:\" with an ordinary name; pairs: %zu heads x 3 seconds x 2 layouts); %zu line reader "
              "runs not judged (a secret's record over lines with a member between)\n",
              cases.size(), members.size(), names.size(), values.size(), others.size(), left_out, pair_heads.size(),
              not_judged);
  for (const auto& [row, by_path] : matrix) {
    std::printf("  %s\n", row.c_str());
    for (const auto& [path, cell] : by_path) std::printf("    %-26s %5zu/%-5zu sound\n", path.c_str(), cell.first, cell.second);
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::logging
