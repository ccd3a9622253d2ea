// A secret key written as an index or an object's member (`config["password"] = "…"`,
// `ENV['API_TOKEN'] = '…'`, `settings[:secret_key_base] = "…"`, `config.password = "…"`, as a
// Python traceback or a Ruby or Node error prints a line of code), and a tuple or a call's
// arguments under a secret key or a secret-named call (`auth=("alice", "…")`,
// `HTTPBasicAuth('alice', '…')`), leave the process on no path: the key and a user's name written
// as a string stay, the secret's bytes go. Every spelling of every secret name × index form ×
// separator × quote kind, and every tuple shape × separator, through every reader path (the
// whole text, the process logger, the line reader at every split, the MCP error-stream relay);
// the oracle is small: no piece of the secret, the key as written, the lines around it, and,
// for a tuple, the same path's reading of the key with its value written alone. Ordinary indexes,
// members and tuples stay as written. The matrices are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/text/secret_names.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/reader_paths.h"
#include "tests/src/core/logging/secret_key_spellings.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::Cell;
using reader_paths::ChainedLog;
using reader_paths::relayed;

constexpr std::string_view kSecret = "Wq5Zr8Kd3Lp7Nx";
constexpr std::string_view kSecond = "Tj4Hm9Bs2Vc6Ge";
constexpr std::string_view kUser = "alice.martin";

// Every "$K$", "$S$", "$T$" and "$U$" of `text` written as the key, the secrets and the user.
std::string planted(std::string text, std::string_view key = "") {
  const std::pair<std::string_view, std::string_view> marks[] = {
      {"$K$", key}, {"$S$", kSecret}, {"$T$", kSecond}, {"$U$", kUser}};
  for (const auto& [mark, with] : marks) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
      text.replace(at, mark.size(), with);
    }
  }
  return text;
}

// The pieces of 4 bytes of either secret in `out`.
std::vector<std::string> pieces_in(std::string_view out) { return reader_paths::pieces_in(out, {kSecret, kSecond}); }

std::string logged(const std::string& text) {
  ChainedLog log;
  spdlog::warn("{}", text);
  return log.text();
}

using Path = std::function<std::string(const std::string&)>;

// The paths every text is driven through (the line reader at every split is added by the tests,
// the relay for the texts it is asked for).
std::vector<std::pair<std::string, Path>> paths() {
  return {
      {"whole text", [](const std::string& t) { return redact_secrets(t); }},
      {"outgoing text", [](const std::string& t) { return redact_outgoing_text(t); }},
      {"process logger", [](const std::string& t) { return logged(t); }},
  };
}

// Each text through every path: `check` judges one output (the path's name given).
void through_every_path(const std::string& text, bool relay,
                        const std::function<void(const std::string&, const std::string&)>& check) {
  for (const auto& [path, read] : paths()) check(path, read(text));
  for (std::size_t split = 0; split < text.size(); ++split) check("line reader, every split", by_lines(text, split));
  if (relay) check("MCP error-stream relay", relayed(text));
}

TEST(IndexedKeyPaths, AKeyWrittenAsAnIndexOrAMemberLosesItsValueOnEveryPath) {
  // "$K$" is the key's spelling.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"[\"..\"]", "os.environ[\"$K$\"]"},
      {"['..']", "ENV['$K$']"},
      {"[:..]", "settings[:$K$]"},
      {".key", "config.$K$"},
      {"[\"..\"] nested", "config[\"db\"][\"$K$\"]"},
      {"[ '..' ] spaced", "ENV[ '$K$' ]"},
      {"[:\"..\"]", "settings[:\"$K$\"]"},
  };
  const std::vector<std::string> separators = {" = ", "=", ": ", " => "};
  const std::vector<std::pair<std::string, std::string>> values = {
      {"double quotes", "\"$S$\""}, {"single quotes", "'$S$'"}, {"bare", "$S$"}};
  // Where the line stands: a traceback's line of code, after a message's words.
  const std::vector<std::pair<std::string, std::string>> places = {
      {"traceback", "Traceback (most recent call last):\n  File \"app.py\", line 12, in <module>\n    "},
      {"after words", "boot failed while running "},
  };
  std::map<std::string, std::map<std::string, Cell>> matrix;  // form -> path -> cell
  std::size_t texts = 0, failures = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& key : keys) {
    for (const auto& [form_name, form] : forms) {
      const std::string written_key = planted(form, key);
      for (const auto& separator : separators) {
        for (const auto& [value_name, value] : values) {
          for (const auto& [place_name, place] : places) {
            const std::string text = place + written_key + separator + planted(value) + "\nKeyError: 'x'\ndone\n";
            ++texts;
            const bool relay = place_name == places.front().first && separator == separators.front() &&
                               value_name == values.front().first;
            through_every_path(text, relay, [&](const std::string& path, const std::string& out) {
              Cell& cell = matrix[form_name][path];
              ++cell.reads;
              const bool sound = pieces_in(out).empty() && out.find(written_key) != std::string::npos &&
                                 out.find("KeyError: 'x'") != std::string::npos && out.find("done\n") != std::string::npos;
              if (sound) {
                ++cell.sound;
              } else if (++failures <= 12) {
                ADD_FAILURE() << form_name << " / " << path << ", " << value_name << ", " << place_name
                              << "\n  text: " << testing::PrintToString(text)
                              << "\n  out:  " << testing::PrintToString(out);
              }
            });
          }
        }
      }
    }
  }
  std::printf("%zu key spellings x %zu index forms x %zu separators x %zu quote kinds x %zu places: %zu texts\n",
              keys.size(), forms.size(), separators.size(), values.size(), places.size(), texts);
  reader_paths::print_and_expect_sound(matrix);
  EXPECT_EQ(failures, 0u);
  // The key and the value's quotes stay, as for `password = "…"`.
  EXPECT_EQ(redact_secrets("    config[\"password\"] = \"S3cr3tV4lue\"\n"), "    config[\"password\"] = \"[REDACTED]\"\n");
  EXPECT_EQ(redact_secrets("ENV['API_TOKEN'] = 'S3cr3tV4lue'"), "ENV['API_TOKEN'] = '[REDACTED]'");
  EXPECT_EQ(redact_secrets("settings[:secret_key_base] = \"S3cr3tV4lue\""), "settings[:secret_key_base] = \"[REDACTED]\"");
  EXPECT_EQ(redact_secrets("config.pass = \"S3cr3tV4lue\""), "config.pass = \"[REDACTED]\"");
  EXPECT_EQ(redact_secrets("{\"password\" => \"S3cr3tV4lue\"}"), "{\"password\" => \"[REDACTED]\"}");
  EXPECT_EQ(redact_secrets(R"({"log":"os.environ[\"OPENAI_API_KEY\"] = \"S3cr3tV4lue\""})"),
            R"({"log":"os.environ[\"OPENAI_API_KEY\"] = \"[REDACTED]\""})");
}

// A value an index's key leaves to the lines below it (`ENV['API_TOKEN'] =` then the value
// indented, a flow opened after it, a quoted string that goes on over lines) is held by the line
// reader with the key's line: at every split it hides what the whole text's redaction (the
// model) hides, which is all of it, and the line after the value stays.
TEST(IndexedKeyPaths, AValueBelowAnIndexedKeyIsHeldByTheLineReader) {
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"indented below", "$I$ =\n    \"$S$\"\n"},
      {"flow over lines", "$I$ = [\n  \"$S$\",\n  \"$T$\"\n]\n"},
      {"string over lines", "$I$ = '$S$\n$T$'\n"},
  };
  const std::vector<std::string> indexes = {"ENV['$K$']", "config[\"$K$\"]", "settings[:$K$]"};
  std::size_t texts = 0, reads = 0, failures = 0;
  for (const auto& key : tests::secret_key_spellings()) {
    for (const auto& index : indexes) {
      for (const auto& [shape_name, shape] : shapes) {
        std::string written = shape;
        written.replace(written.find("$I$"), 3, index);
        const std::string text = "server starting\n" + planted(written, key) + "listening on 8080\n";
        ++texts;
        const std::string model = redact_secrets(text);
        EXPECT_TRUE(pieces_in(model).empty()) << shape_name << ": " << model;
        for (std::size_t split = 0; split < text.size(); ++split) {
          const std::string out = by_lines(text, split);
          ++reads;
          const bool sound = pieces_in(out).empty() && out.find("\nlistening on 8080\n") != std::string::npos &&
                             out.find(planted(index, key)) != std::string::npos;
          if (!sound && ++failures <= 8) {
            ADD_FAILURE() << shape_name << ", split " << split << "\n  text: " << testing::PrintToString(text)
                          << "\n  out:  " << testing::PrintToString(out);
          }
        }
      }
    }
  }
  std::printf("a value below an indexed key: %zu texts, %zu reads, %zu unsound\n", texts, reads, failures);
  EXPECT_EQ(failures, 0u);
}

// An index, a member or a tuple whose key names no secret is logged as written, on every path.
TEST(IndexedKeyPaths, OrdinaryIndexesMembersAndTuplesStay) {
  const std::vector<std::string> ordinary = {
      "config[\"timeout\"] = \"30\"",
      "ENV['HOME'] = '/home/alice'",
      "settings[:log_level] = :debug",
      "config.retries = 3",
      "config[\"keys\"] = [\"a\", \"b\"]",
      "point = (1.5, \"x\", \"y\")",
      "requests.get(url, timeout=(3.05, 27), headers=h)",
      "print(\"alice\", \"bob\")",
      "self.check(token_count, \"tokens left\")",
      "render.passes = (\"Combined\", \"Depth\")",
      "values[\"max_tokens\"] = 4096",
      "raise KeyError('password')",
      "get_token(scope)",
  };
  std::size_t reads = 0, failures = 0;
  for (const auto& line : ordinary) {
    const std::string text = "  File \"app.py\", line 3, in main\n    " + line + "\n";
    through_every_path(text, false, [&](const std::string& path, const std::string& out) {
      ++reads;
      // The logger writes the record whole; the line reader each line with its line feed.
      if (out.find(line) == std::string::npos && ++failures <= 8) {
        ADD_FAILURE() << path << ": " << testing::PrintToString(text) << "\n  out: " << testing::PrintToString(out);
      }
    });
  }
  std::printf("%zu ordinary lines: %zu reads, %zu changed\n", ordinary.size(), reads, failures);
  EXPECT_EQ(failures, 0u);
}

struct TupleShape {
  std::string name;
  std::string written;     // "$S$", "$T$", "$U$" as above
  bool user_kept = false;  // the user's name, written as the first of the strings, stays
};

std::vector<TupleShape> tuple_shapes() {
  return {
      {"pair, double quotes", "(\"$U$\", \"$S$\")", true},
      {"pair, single quotes, tight", "('$U$','$S$')", true},
      {"three strings", "(\"$U$\", \"$S$\", \"$T$\")", true},
      {"one string and a comma", "(\"$S$\",)"},
      {"one string in parentheses", "(\"$S$\")"},
      {"bare words", "($U$, $S$)"},
      {"bytes", "(b'$U$', b'$S$')"},
      {"keyword arguments", "(username=\"$U$\", secret_word=\"$S$\")"},
      {"a call, its arguments", "HTTPBasicAuth('$U$', '$S$')", true},
      {"a module's call", "requests.auth.HTTPDigestAuth(\"$U$\", \"$S$\")", true},
  };
}

// The oracle of a tuple: the same key on the same path with the secret written alone as its value
// (`auth=S`); where that loses the secret, the tuple does too. The user's name written as the
// first string stays (but on a header's line, whose whole value goes), and so does the key. A
// tuple written over lines is read whole by the whole text's redaction only (below).
TEST(IndexedKeyPaths, ATupleOrACallUnderASecretKeyLosesEveryStringButTheUser) {
  const std::vector<std::string> separators = {"=", " = ", ": ", " => "};
  std::map<std::string, std::map<std::string, Cell>> matrix;  // shape -> path -> cell
  std::size_t texts = 0, failures = 0, models_masked = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& key : keys) {
    for (const auto& separator : separators) {
      for (const auto& shape : tuple_shapes()) {
        for (const std::string place : {"line", "call", "dict"}) {
          const bool in_call = place != "line";
          // On a line of its own, as a call's keyword argument, as a dict's entry (its key quoted).
          const auto written = [&](const std::string& value) {
            const std::string field = key + separator + value;
            const std::string line = place == "line"   ? field
                                     : place == "call" ? "session.get(url, " + field + ", timeout=30)"
                                                       : "kwargs={'" + key + "'" + separator + value + ", 'verify': True}";
            return "request failed:\n    " + line + "\nretrying in 5s\n";
          };
          const std::string text = written(planted(shape.written));
          const std::string model_text = written(planted("$S$"));
          // A header's line (a name before ":" with a "-" or at its line's start: "X-Auth-Key: …",
          // "secret: …") loses its whole value, the user too.
          const bool line_value =
              separator == ": " &&
              common::text::match_secret_name(key, !in_call || key.find('-') != std::string::npos).line_value;
          ++texts;
          const bool relay = key == keys.front() || key == "auth" || key == keys.back();
          std::map<std::string, std::string> models;
          for (const auto& [path, read] : paths()) models[path] = read(model_text);
          models["line reader, every split"] = by_lines(model_text, 0);
          if (relay) models["MCP error-stream relay"] = relayed(model_text);
          if (pieces_in(models["whole text"]).empty()) ++models_masked;
          through_every_path(text, relay, [&](const std::string& path, const std::string& out) {
            Cell& cell = matrix[shape.name][path];
            ++cell.reads;
            const bool masked = pieces_in(models[path]).empty();
            const std::string written_key = place == "dict" ? "'" + key + "'" + separator : key + separator;
            bool sound = out.find(written_key) != std::string::npos && out.find("retrying in 5s") != std::string::npos;
            if (masked) sound = sound && pieces_in(out).empty();
            if (masked && shape.user_kept && !line_value) sound = sound && out.find(kUser) != std::string::npos;
            if (sound) {
              ++cell.sound;
            } else if (++failures <= 12) {
              ADD_FAILURE() << shape.name << " / " << path << ", key " << key << "\n  text:  " << testing::PrintToString(text)
                            << "\n  out:   " << testing::PrintToString(out)
                            << "\n  model: " << testing::PrintToString(models[path]);
            }
          });
        }
      }
    }
  }
  std::printf("%zu key spellings x %zu separators x %zu tuple shapes x 3 places: %zu texts (%zu whose plain value the "
              "whole text masks)\n",
              keys.size(), separators.size(), tuple_shapes().size(), texts, models_masked);
  reader_paths::print_and_expect_sound(matrix);
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(models_masked, texts / 2);
  EXPECT_EQ(redact_secrets("auth=(\"alice\", \"S3cr3tV4lue\")"), "auth=(\"alice\", \"[REDACTED]\")");
  EXPECT_EQ(redact_secrets(R"j({"msg":"auth=(\"alice\", \"S3cr3tV4lue\")"})j"),
            R"j({"msg":"auth=(\"alice\", \"[REDACTED]\")"})j");
  EXPECT_EQ(redact_secrets("requests.get(url, auth=('alice', 'S3cr3tV4lue'))"),
            "requests.get(url, auth=('alice', '[REDACTED]'))");
  EXPECT_EQ(redact_secrets("password=(alice, S3cr3tV4lue)"), "password=([REDACTED], [REDACTED])");
}

// A call whose name is an HTTP client's credentials (`HTTPBasicAuth(`, `HTTPDigestAuth(`,
// `BasicAuth(`, with its module's name or not) loses its second argument wherever it stands: alone
// on a traceback's line, as a key's value, as a call's argument. Every name × module × quote kind ×
// spacing × place, through every path.
TEST(IndexedKeyPaths, AnHttpClientsCredentialsCallLosesItsSecondArgumentOnEveryPath) {
  const std::vector<std::string> names = {"HTTPBasicAuth", "HTTPDigestAuth", "BasicAuth", "HTTPProxyAuth"};
  const std::vector<std::string> modules = {"", "requests.auth.", "aiohttp.", "httpx."};
  const std::vector<std::pair<std::string, std::string>> arguments = {
      {"double quotes", "(\"$U$\", \"$S$\")"}, {"single quotes, tight", "('$U$','$S$')"},
      {"keyword password", "(\"$U$\", password=\"$S$\")"}, {"escaped in JSON", "(\\\"$U$\\\", \\\"$S$\\\")"}};
  const std::vector<std::pair<std::string, std::string>> places = {
      {"alone", "    $C$\n"},
      {"as auth's value", "    r = session.get(url, auth=$C$)\n"},
      {"in a record", "{\"msg\":\"call $C$ failed\"}\n"},
  };
  std::map<std::string, std::map<std::string, Cell>> matrix;  // place -> path -> cell
  std::size_t texts = 0, failures = 0;
  for (const auto& name : names) {
    for (const auto& module : modules) {
      for (const auto& [arguments_name, written] : arguments) {
        for (const auto& [place_name, place] : places) {
          // JSON's escaped quotes only inside a JSON string.
          if ((arguments_name == "escaped in JSON") != (place_name == "in a record")) continue;
          std::string text = place;
          text.replace(text.find("$C$"), 3, module + name + planted(written));
          text = "Traceback (most recent call last):\n" + text + "PermissionError: 401\n";
          ++texts;
          const bool relay = module.empty() && name == names.front();
          through_every_path(text, relay, [&](const std::string& path, const std::string& out) {
            Cell& cell = matrix[place_name + ", " + arguments_name][path];
            ++cell.reads;
            const bool sound = pieces_in(out).empty() && out.find(module + name + "(") != std::string::npos &&
                               out.find(kUser) != std::string::npos && out.find("PermissionError: 401") != std::string::npos;
            if (sound) {
              ++cell.sound;
            } else if (++failures <= 12) {
              ADD_FAILURE() << place_name << " / " << path << "\n  text: " << testing::PrintToString(text)
                            << "\n  out:  " << testing::PrintToString(out);
            }
          });
        }
      }
    }
  }
  std::printf("%zu names x %zu modules x quote kinds x places: %zu texts\n", names.size(), modules.size(), texts);
  reader_paths::print_and_expect_sound(matrix);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(redact_secrets("HTTPBasicAuth('alice','S3cr3tV4lue')"), "HTTPBasicAuth('alice','[REDACTED]')");
}

// A tuple read is bounded: one the text's end cuts loses what it holds after its first string,
// one over lines is read whole, one longer than the look-ahead loses the rest of its line, and a line of many tuples under
// secret keys is read in time linear in its length.
TEST(IndexedKeyPaths, ATupleCutOrLongerThanTheLookAheadIsMaskedAndReadInLinearTime) {
  const std::string cut = planted("auth=(\"$U$\", \"$S$");
  for (std::size_t end = cut.find(", \"") + 3; end <= cut.size(); ++end) {
    const std::string out = redact_secrets(cut.substr(0, end));
    EXPECT_TRUE(pieces_in(out).empty()) << out;
    EXPECT_NE(out.find("auth=(\"" + std::string(kUser)), std::string::npos) << out;
  }
  // Over lines (a pretty-printer's), read whole.
  const std::string over_lines = redact_secrets(planted("auth=(\n    \"$U$\",\n    \"$S$\",\n)\nnext\n"));
  EXPECT_TRUE(pieces_in(over_lines).empty()) << over_lines;
  EXPECT_NE(over_lines.find(kUser), std::string::npos) << over_lines;
  const std::string long_tuple = planted("auth=(\"$U$\", \"" + std::string(8192, 'x') + "\", \"$S$\", \"$T$\") next\n");
  EXPECT_TRUE(pieces_in(redact_secrets(long_tuple)).empty());
  EXPECT_NE(redact_secrets(long_tuple).find(kUser), std::string::npos);
  const auto time_of = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "auth=(\"a\", HTTPBasicAuth(\"b\", \"Zc" + std::to_string(i) + "\")) ";
    const auto start = std::chrono::steady_clock::now();
    const std::string out = redact_secret_fields(text);
    EXPECT_EQ(out.find("Zc"), std::string::npos);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double small = time_of(500), large = time_of(4000);
  std::printf("nested open tuples: 500 -> %.4fs, 4000 -> %.4fs\n", small, large);
  EXPECT_LT(large, 40 * small + 0.05);
}

// A call whose first argument is a string naming a secret, as a variable's or a setting's name
// (`os.getenv("API_TOKEN", "…")`, `props.setProperty("db.password", "…")`), loses its second
// argument's text on every path; the name and the call stay. Every call × secret key spelling ×
// quote kind; the same calls with an ordinary variable's name keep their second argument.
TEST(IndexedKeyPaths, ACallWhoseFirstArgumentNamesASecretLosesItsNextArgumentOnEveryPath) {
  const std::vector<std::string> calls = {
      "os.getenv",  "ENV.fetch",        "os.environ.setdefault",  "os.Setenv",
      "env::set_var", "SetEnvironmentVariable", "props.setProperty", "config.get",
  };
  const std::vector<std::pair<std::string, std::string>> quotes = {{"double quotes", "\""}, {"single quotes", "'"}};
  const std::vector<std::string> ordinary = {"HOME", "LOG_LEVEL", "max_tokens", "session_id", "token_count"};
  std::map<std::string, std::map<std::string, Cell>> matrix;  // call -> path -> cell
  std::size_t texts = 0, failures = 0;
  const auto keys = tests::secret_key_spellings();
  std::vector<std::pair<std::string, bool>> names;  // name -> its value is a secret
  for (const auto& key : keys) names.emplace_back(key, true);
  for (const auto& name : ordinary) names.emplace_back(name, false);
  for (const auto& call : calls) {
    for (const auto& [name, secret] : names) {
      for (const auto& [quote_name, q] : quotes) {
        const std::string written = call + "(" + q + name + q + ", " + q + std::string(kSecret) + q + ")";
        const std::string text = "Traceback (most recent call last):\n    " + written + "\nKeyError: 'x'\n";
        ++texts;
        const bool relay = quote_name == quotes.front().first && (name == keys.front() || name == ordinary.front());
        through_every_path(text, relay, [&](const std::string& path, const std::string& out) {
          Cell& cell = matrix[call + (secret ? ", secret name" : ", ordinary name")][path];
          ++cell.reads;
          const std::string masked = call + "(" + q + name + q + ", " + q + "[REDACTED]" + q + ")";
          const bool sound = out.find(secret ? masked : written) != std::string::npos &&
                             out.find("KeyError: 'x'") != std::string::npos;
          if (sound) {
            ++cell.sound;
          } else if (++failures <= 12) {
            ADD_FAILURE() << call << " / " << path << ", " << name << "\n  text: " << testing::PrintToString(text)
                          << "\n  out:  " << testing::PrintToString(out);
          }
        });
      }
    }
  }
  std::printf("%zu calls x (%zu secret key spellings + %zu ordinary names) x %zu quote kinds: %zu texts\n", calls.size(),
              keys.size(), ordinary.size(), quotes.size(), texts);
  reader_paths::print_and_expect_sound(matrix);
  EXPECT_EQ(failures, 0u);
  // A tuple's pair whose first string names a secret is a call's arguments only after its name.
  EXPECT_EQ(redact_secrets("print(\"API_TOKEN\", \"TOKEN_LIMIT\")"), "print(\"API_TOKEN\", \"[REDACTED]\")");
  EXPECT_EQ(redact_secrets("names = (\"API_TOKEN\", \"LOG_LEVEL\")"), "names = (\"API_TOKEN\", \"LOG_LEVEL\")");
  EXPECT_EQ(redact_secrets("os.getenv(\"API_TOKEN\", default)"), "os.getenv(\"API_TOKEN\", default)");
}

// The assignment spellings of other languages and tools: Perl's hash element in braces, an
// assignment only where unset (`||=`, Make's `?=`), Make's and Go's `:=`, a key in backticks, and
// a Dockerfile's `ENV NAME value`. Every spelling × secret key spelling × value quoting, through
// every path: no piece of the secret, the key and its separator as written, the next line kept.
// The same spellings with an ordinary name keep their value.
TEST(IndexedKeyPaths, EveryAssignmentSpellingLosesItsValueOnEveryPath) {
  // "$K$" is the key, "$V$" the value as quoted.
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"Perl $ENV{K}", "$ENV{$K$} = $V$"},
      {"Perl $ENV{'K'}", "$ENV{'$K$'} = $V$"},
      {"Perl hash element, tight", "$config{\"$K$\"}=$V$"},
      {"index ||=", "config[\"$K$\"] ||= $V$"},
      {"bare ||=", "$K$ ||= $V$"},
      {"Make ?=", "$K$ ?= $V$"},
      {"Make ?=, tight", "$K$?=$V$"},
      {"Make :=", "$K$ := $V$"},
      {"index :=", "config[\"$K$\"] := $V$"},
      {"backtick index", "config[`$K$`] = $V$"},
      {"Dockerfile ENV", "ENV $K$ $V$"},
  };
  const std::vector<std::pair<std::string, std::string>> values = {
      {"double quotes", "\"$S$\""}, {"single quotes", "'$S$'"}, {"backticks", "`$S$`"}, {"bare", "$S$"}};
  const std::vector<std::string> ordinary = {"HOME", "LOG_LEVEL", "max_tokens", "session_count"};
  std::map<std::string, std::map<std::string, Cell>> matrix;  // spelling -> path -> cell
  std::size_t texts = 0, failures = 0;
  const auto keys = tests::secret_key_spellings();
  std::vector<std::pair<std::string, bool>> names;
  for (const auto& key : keys) names.emplace_back(key, true);
  for (const auto& name : ordinary) names.emplace_back(name, false);
  for (const auto& [spelling_name, spelling] : spellings) {
    for (const auto& [name, secret] : names) {
      for (const auto& [value_name, value] : values) {
        std::string line = spelling;
        line.replace(line.find("$V$"), 3, value);
        line = planted(line, name);
        const std::string written_key = line.substr(0, line.find(std::string(kSecret)) - (value_name == "bare" ? 0 : 1));
        const std::string text = "step 4/9\n" + line + "\nRUN make install\n";
        ++texts;
        const bool relay = value_name == values.front().first && (name == keys.front() || name == ordinary.front());
        through_every_path(text, relay, [&](const std::string& path, const std::string& out) {
          Cell& cell = matrix[spelling_name + (secret ? ", secret name" : ", ordinary name")][path];
          ++cell.reads;
          // (A bare "password" and its value go as one, "[REDACTED:password]", as they do after "=".)
          const bool key_kept = out.find(written_key) != std::string::npos ||
                                (name == "password" && out.find("[REDACTED:password]") != std::string::npos);
          const bool sound = (secret ? pieces_in(out).empty() && key_kept : out.find(line) != std::string::npos) &&
                             out.find("step 4/9") != std::string::npos && out.find("RUN make install") != std::string::npos;
          if (sound) {
            ++cell.sound;
          } else if (++failures <= 12) {
            ADD_FAILURE() << spelling_name << " / " << path << ", " << name << ", " << value_name
                          << "\n  text: " << testing::PrintToString(text) << "\n  out:  " << testing::PrintToString(out);
          }
        });
      }
    }
  }
  std::printf("%zu spellings x (%zu secret key spellings + %zu ordinary names) x %zu value quotings: %zu texts\n",
              spellings.size(), keys.size(), ordinary.size(), values.size(), texts);
  reader_paths::print_and_expect_sound(matrix);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(redact_secrets("config[\"password\"] := \"S3cr3tV4lue\""), "config[\"password\"] := \"[REDACTED]\"");
  EXPECT_EQ(redact_secrets("$ENV{API_TOKEN} = 'S3cr3tV4lue';"), "$ENV{API_TOKEN} = '[REDACTED]';");
  EXPECT_EQ(redact_secrets("ENV API_TOKEN S3cr3tV4lue\nENV HOME /root\n"), "ENV API_TOKEN [REDACTED]\nENV HOME /root\n");
  // Backticks around a word of a sentence mark it as code: no key there.
  EXPECT_EQ(redact_secrets("set `password` = `hunter` in the docs"), "set `password` = `hunter` in the docs");
  // ENV only as the instruction at its line's start.
  EXPECT_EQ(redact_secrets("read the ENV API_TOKEN docs"), "read the ENV API_TOKEN docs");
}

// What a secret key's value is written as when it holds no secret: a language's literal for no
// value or a truth value stays as written; an index expression (`os.environ["PW"]`) goes whole,
// never cut at its quote. Every literal or expression × key spelling × form, through every path;
// the oracle: the line comes out as written, or (an expression) with the whole expression as
// "[REDACTED]".
TEST(IndexedKeyPaths, ALiteralStaysAndAnIndexExpressionIsMaskedWhole) {
  const std::vector<std::string> literals = {"None", "nil", "null", "NULL", "undefined", "true", "false", "True", "False"};
  const std::vector<std::string> expressions = {"os.environ[\"PW\"]", "ENV['DB_PW']", "cfg[\"db\"][\"pw\"]",
                                                "secrets[:db]", "process.env[KEY]"};
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"index", "config[\"$K$\"] = $L$"}, {"bare", "$K$ = $L$"}, {"tuple", "$K$=(\"$U$\", $L$)"}};
  std::map<std::string, std::map<std::string, Cell>> matrix;
  std::size_t texts = 0, failures = 0;
  const auto keys = tests::secret_key_spellings();
  for (const auto& [form_name, form] : forms) {
    for (const auto& key : keys) {
      const auto run = [&](const std::string& value, bool literal) {
        std::string line = form;
        line.replace(line.find("$L$"), 3, value);
        line = planted(line, key);
        std::string masked = form;
        masked.replace(masked.find("$L$"), 3, "[REDACTED]");
        masked = planted(masked, key);
        const std::string text = "    " + line + "\nKeyError: 'x'\n";
        ++texts;
        through_every_path(text, false, [&](const std::string& path, const std::string& out) {
          Cell& cell = matrix[form_name + (literal ? ", literal" : ", index expression")][path];
          ++cell.reads;
          const bool sound = (out.find(line + "\n") != std::string::npos ||
                              (!literal && out.find(masked + "\n") != std::string::npos)) &&
                             out.find("KeyError: 'x'") != std::string::npos;
          if (sound) {
            ++cell.sound;
          } else if (++failures <= 12) {
            ADD_FAILURE() << form_name << " / " << path << ", " << key << "\n  text: " << testing::PrintToString(text)
                          << "\n  out:  " << testing::PrintToString(out);
          }
        });
      };
      for (const auto& literal : literals) run(literal, true);
      for (const auto& expression : expressions) run(expression, false);
    }
  }
  std::printf("%zu forms x %zu key spellings x (%zu literals + %zu index expressions): %zu texts\n", forms.size(),
              keys.size(), literals.size(), expressions.size(), texts);
  reader_paths::print_and_expect_sound(matrix);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(redact_secrets("config[\"password\"] = os.environ[\"PW\"]"), "config[\"password\"] = [REDACTED]");
  EXPECT_EQ(redact_secrets("auth=(\"alice\", None)"), "auth=(\"alice\", None)");
  // A word the brackets are a part of is a plain value, masked whole.
  EXPECT_EQ(redact_secrets("password=Tr0ub[4]dorXYZ next"), "password=[REDACTED] next");
  EXPECT_EQ(redact_secrets("password = Nonesuch9"), "[REDACTED:password]");
  EXPECT_EQ(redact_secrets("api_key = Nonesuch9"), "api_key = [REDACTED]");
}

}  // namespace
}  // namespace vellumo::core::logging
