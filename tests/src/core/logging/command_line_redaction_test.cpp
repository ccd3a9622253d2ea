// The redaction of the shapes a command line, a config file and a form body give a secret: the
// flags of programs that take a password on their command line, the commands that set a variable,
// a header quoted as one argument, a value that names a file, and the fields after a password's.
// Each table is enumerated at run time; what must come out is written by a small model of the
// rule (the text with the secret's bytes replaced by the label), and the matrix is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::logging {
namespace {

constexpr std::string_view kSecret = "S3cr3tVa1ue";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const char* kind_name(FlagValue value) {
  switch (value) {
    case FlagValue::kSameWord: return "in its word";
    case FlagValue::kSameOrNextWord: return "in its word or the next";
    case FlagValue::kUserColonPassword: return "user:password";
    case FlagValue::kUserPercentPassword: return "user%password";
  }
  return "?";
}

// Every program's flag of the table, in every way a command line writes its argument: what the
// model masks is the password (after the user's ":" or "%" where the flag takes a user), the
// user, the program and the words after it stay; a way the flag does not take (a password in the
// next word of a flag that takes it in its own) and the same flag after another program keep
// their words; the cheap test answers true for every text the redaction changes.
TEST(CommandLineRedaction, EveryPasswordFlagLosesItsPasswordInEveryWrittenForm) {
  std::map<std::string, std::pair<int, int>> matrix;  // kind -> (texts, masked)
  for (const PasswordFlag& flag : password_flags()) {
    std::string command = std::string(flag.program);
    if (!flag.after.empty()) command = std::string(flag.after) + " " + command;
    const bool takes_user = flag.value == FlagValue::kUserColonPassword || flag.value == FlagValue::kUserPercentPassword;
    const std::string user = flag.value == FlagValue::kUserColonPassword    ? "alice:"
                             : flag.value == FlagValue::kUserPercentPassword ? "alice%"
                                                                              : "";
    const std::string argument = user + std::string(kSecret);
    const std::string name(flag.flag);
    const bool long_flag = name.starts_with("--");
    struct Written {
      std::string text;
      bool masked;  // the model: whether the flag takes its argument so
    };
    std::vector<Written> forms;
    const bool same_word = !long_flag;
    const bool next_word = flag.value != FlagValue::kSameWord;
    if (same_word) forms.push_back({"exec " + command + " " + name + argument + " tail.txt", true});
    if (long_flag) forms.push_back({"exec " + command + " " + name + "=" + argument + " tail.txt", true});
    forms.push_back({"exec " + command + " -v " + name + " " + argument + " tail.txt", next_word});
    forms.push_back({"exec " + command + " " + name + " '" + argument + "' tail.txt", next_word});
    forms.push_back({"argv=[\"" + replaced(command, " ", "\", \"") + "\", \"" + name + "\", \"" + argument +
                         "\", \"tail.txt\"]",
                     next_word});
    forms.push_back({"spawn " + std::string(flag.program) + ".exe " + name + " " + argument + " tail.txt",
                     next_word && flag.after.empty()});
    // The word before the program's also written as a Windows program's file ("docker.exe login").
    if (!flag.after.empty()) {
      forms.push_back({"spawn " + std::string(flag.after) + ".exe " + std::string(flag.program) + " " + name + " " +
                           argument + " tail.txt",
                       next_word});
    }
    // The command as a secret-named field's value, its first word taken for that value.
    forms.push_back({"stored accessToken: exec " + command + " " + name + (same_word ? "" : "=") + argument + " tail.txt",
                     true});
    forms.push_back({"stored accessToken: " + command + " " + name + (same_word ? "" : "=") + argument + " tail.txt",
                     true});
    // A program that runs another command: its flags end at that command, whose own flag of the
    // same letters keeps its value.
    if (flag.runs_command) {
      forms.push_back({"exec " + command + " " + name + " " + argument + " ssh " + name + " 2222 -o BatchMode=yes deploy",
                       next_word});
    }
    // Not this program's command: another program, or past the end of the command.
    forms.push_back({"exec gcc " + name + " " + argument + " tail.txt", false});
    forms.push_back({"exec " + command + " -v; make " + name + " " + argument + " tail.txt", false});
    for (const auto& [text, masked] : forms) {
      std::string expected = masked ? replaced(text, kSecret, "[REDACTED]") : text;
      if (text.starts_with("stored accessToken: ")) {
        // The field's value is its first word: "exec", or the command's own.
        const std::size_t word = std::string_view("stored accessToken: ").size();
        expected.replace(word, expected.find(' ', word) - word, "[REDACTED]");
      }
      const std::string out = redact_secrets(text);
      EXPECT_EQ(out, expected) << command << " " << name;
      if (out != text) {
        EXPECT_TRUE(may_need_secret_redaction(text)) << "the cheap test passes by: " << text;
      }
      if (takes_user) {
        EXPECT_NE(out.find("alice"), std::string::npos) << out;
      }
      auto& cell = matrix[kind_name(flag.value)];
      ++cell.first;
      if (masked) ++cell.second;
    }
  }
  // A password feeder's flags end at the command it runs: that command's own flags stay.
  EXPECT_EQ(redact_secrets("sshpass -p S3cr3tVa1ue ssh -p 2222 -o BatchMode=yes deploy"),
            "sshpass -p [REDACTED] ssh -p 2222 -o BatchMode=yes deploy");
  // The same letters as another program's flags keep their values ("-p" a port, "-u" a user).
  EXPECT_EQ(redact_secrets("docker run -p 8080:80 -u 1000:1000 image; ps -u root -p 1234"),
            "docker run -p 8080:80 -u 1000:1000 image; ps -u root -p 1234");
  std::printf("program flags (%zu), every written form of the argument:\n", password_flags().size());
  for (const auto& [kind, cell] : matrix) std::printf("  %-24s %d texts, %d masked, the rest kept\n", kind.c_str(), cell.first, cell.second);
}

// A command that sets a variable from its next two words: a variable in capitals whose name
// names a secret loses its value, quoted or bare, its name bare or quoted, with the command in
// any letter case and with ".exe", its switches before the name or after the value; a variable
// of another name, a word of a sentence and an assignment's own form keep to their rules. The
// remote account's password of "setx" ("/p …", after "/s host /u user") goes whatever the
// variable; the same switches of another setter are no account's.
TEST(CommandLineRedaction, ASetVariableNamedForASecretLosesItsValue) {
  const std::vector<std::string> setters = {"setx", "setenv", "export", "SETX", "SETX.exe", "setx.EXE"};
  const struct {
    std::string name;
    bool secret;
  } names[] = {{"API_KEY", true}, {"PGPASSWORD", true}, {"GITHUB_TOKEN", true}, {"AWS_SECRET_ACCESS_KEY", true},
               {"SECRET_KEY_BASE", true}, {"PATH", false}, {"api_key", false}, {"TOKEN_TYPE", false}};
  const std::vector<std::string> switches = {"", "/M ", "/m ", "-m ", "/s fs01 /u CORP\\bob /p P4ssw0rdQ ",
                                             "/S fs01 /U bob /P \"P4ssw0rdQ\" "};
  constexpr std::string_view kAccountPassword = "P4ssw0rdQ";
  std::map<std::string, std::pair<int, int>> matrix;  // setter -> (rows, values masked)
  int rows = 0;
  for (const auto& setter : setters) {
    std::string folded = setter;
    for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool takes_account = folded == "setx" || folded == "setx.exe";
    for (const auto& switch_words : switches) {
      for (const auto& name : names) {
        for (const bool quoted_name : {false, true}) {
          for (const std::string& value : {std::string(kSecret), "\"" + std::string(kSecret) + "\"",
                                           "'" + std::string(kSecret) + "'"}) {
            for (const std::string after : {" /M", ""}) {
              const std::string written_name = quoted_name ? "\"" + name.name + "\"" : name.name;
              const std::string text = setter + " " + switch_words + written_name + " " + value + after;
              // The model: the secret-named variable's value goes; the account's switches are
              // those of "setx" alone (its password goes), after which another setter's next two
              // words are no variable and its value.
              const bool account = switch_words.find("fs01") != std::string::npos;
              const bool sets = !account || takes_account;
              std::string expected = name.secret && sets ? replaced(text, kSecret, "[REDACTED]") : text;
              if (takes_account) expected = replaced(expected, kAccountPassword, "[REDACTED]");
              EXPECT_EQ(redact_secrets(text), expected);
              EXPECT_EQ(redact_outgoing_text(text), expected);
              if (expected != text) {
                EXPECT_TRUE(may_need_secret_redaction(text)) << text;
              }
              auto& cell = matrix[setter];
              ++cell.first;
              if (name.secret && sets) ++cell.second;
              ++rows;
            }
          }
        }
      }
    }
  }
  // A variable set by assignment is a field as any other: its name stays whole and its value ends
  // at its first blank, at a line's start as after another word, so the command stays.
  const std::string assigned = redact_secrets("env PGPASSWORD=S3cr3tVa1ue psql -h db");
  EXPECT_EQ(assigned.find(kSecret), std::string::npos) << assigned;
  EXPECT_TRUE(assigned.ends_with(" psql -h db")) << assigned;
  const std::string at_line_start = redact_secrets("PGPASSWORD=S3cr3tVa1ue psql -h db");
  EXPECT_EQ(at_line_start.find(kSecret), std::string::npos) << at_line_start;
  EXPECT_EQ(at_line_start, "PGPASSWORD=[REDACTED] psql -h db");
  EXPECT_EQ(redact_secrets("export token secrets to a file"), "export token secrets to a file");
  // The command as a secret-named field's value (its first word is that value).
  EXPECT_EQ(redact_secrets("stored accessToken: setx API_KEY S3cr3tVa1ue /M"),
            "stored accessToken: [REDACTED] API_KEY [REDACTED] /M");
  std::printf("  %d variable-setting commands checked (switches x names x quotes x values x ends):\n", rows);
  for (const auto& [setter, cell] : matrix) {
    std::printf("    %-10s %d rows, %d values masked, the rest kept\n", setter.c_str(), cell.first, cell.second);
  }
}

// A header written as one quoted argument of a command line ends at its closing quote: every
// credential header, in either quote, before each kind of rest of a command, keeps the rest of
// the command as written and loses its value.
TEST(CommandLineRedaction, AQuotedHeaderArgumentKeepsTheRestOfTheCommand) {
  const std::vector<std::string> headers = {"X-Api-Key: $S$", "Cookie: sid=$S$", "X-Auth-Token: $S$",
                                            "Authorization: Bearer $S$", "Authorization: Basic $S$==",
                                            "Proxy-Authorization: Basic $S$", "Set-Cookie: a=$S$; Path=/"};
  const std::vector<std::string> rests = {" https://api.example.com/v1/models -o m.json", " -H 'Accept: */*' -sS",
                                          " --data-binary @body.json", ""};
  int rows = 0;
  for (const auto& header : headers) {
    for (const char quote : {'\'', '"'}) {
      for (const auto& rest : rests) {
        const std::string written = replaced(header, "$S$", kSecret);
        const std::string head = "curl -sS -H ";
        const std::string text = head + quote + written + quote + rest;
        const std::string out = redact_secrets(text);
        EXPECT_EQ(out.find(kSecret.substr(0, 6)), std::string::npos) << out;
        // What the model keeps: the command before the header, and after its closing quote.
        EXPECT_TRUE(out.starts_with(head + quote)) << out;
        EXPECT_TRUE(out.ends_with(std::string(1, quote) + rest)) << text << "\n -> " << out;
        EXPECT_EQ(redact_secrets(out), out) << "twice: " << text;
        ++rows;
      }
    }
  }
  std::printf("  %d quoted header arguments: the rest of each command kept\n", rows);
}

// A field's unquoted value that names a file is no secret: the path and what is said of it stay,
// through every way a secret-named key is written; a value that only looks like a path in a
// token's alphabet ("/" and no "." or other separator, a "+", a "//") is masked.
TEST(CommandLineRedaction, AValueNamingAFileKeepsThePathAndItsError) {
  const struct {
    std::string value;
    bool path;
  } values[] = {{"/home/alice/.config/app/secret.key", true}, {"/run/secrets/db", true}, {"./secret.key", true},
                {"../conf/token", true}, {"~/.aws/credentials", true}, {R"(C:\Users\alice\cred.json)", true},
                {"D:/keys/api.txt", true}, {"/etc/app/auth.json", true},
                {"/Zq8w7e6r5t4y", false}, {"/Zq8w/7e6r5t4y", false}, {"/ab+cd/ef.gh", false},
                {"//Zq8w/7e6r/5t4y", false}, {"Zq8w/7e6r/5t4y.x", false}};
  const std::vector<std::string> keys = {"secret: $V$", "auth: $V$", "credential: $V$", "api_key=$V$",
                                         "X-Api-Key: $V$", "token=$V$", "--token $V$", "\\npassword_file_secret: $V$"};
  const std::vector<std::string> tails = {" not found", ": invalid JSON at line 3", ""};
  int kept = 0;
  int masked = 0;
  for (const auto& value : values) {
    for (const auto& key : keys) {
      for (const auto& tail : tails) {
        const std::string text = replaced(key, "$V$", value.value) + tail;
        const std::string out = redact_secret_fields(text);
        if (value.path) {
          EXPECT_EQ(out, text);
          ++kept;
        } else {
          EXPECT_EQ(out.find(value.value), std::string::npos) << text << " -> " << out;
          ++masked;
        }
      }
    }
  }
  // A field after the path on the same line is read all the same.
  EXPECT_EQ(redact_secret_fields("secret: /etc/app/secret.key password=S3cr3tVa1ue"),
            "secret: /etc/app/secret.key password=[REDACTED]");
  EXPECT_EQ(redact_secret_fields(R"({"log":"secret: /etc/app/k.json\npassword: S3cr3tVa1ue"})"),
            R"({"log":"secret: /etc/app/k.json\npassword: [REDACTED]"})");
  std::printf("  value shapes x keys x tails: %d paths kept, %d look-alikes masked\n", kept, masked);
}

// A password's value ends at an "&" that begins the next field of a form body or a query (not at
// one inside a password's value, which the password form reads on); the fields after it stay; a
// second redaction changes nothing.
TEST(CommandLineRedaction, APasswordsValueEndsAtTheNextFieldsAmpersand) {
  const std::vector<std::string> keys = {"password", "passwd", "db_password", "token", "api_key", "client_secret"};
  const struct {
    std::string text;
    std::string secret;
    std::string kept;
    bool password_only = false;  // an "&" inside the value: the password form's rule
  } shapes[] = {
      {"POST /login body: user=alice&$K$=hunt3r2Zq&next=/home/alice/x.blend failed", "hunt3r2Zq", "&next=/home/alice/x.blend failed"},
      {"GET https://h/login?$K$=hunt3r2Zq&redirect=/home 401", "hunt3r2Zq", "&redirect="},
      {"jdbc:postgresql://db:5432/app?user=app&$K$=hunt3r2Zq&ssl=true", "hunt3r2Zq", "&ssl="},
      {"connect $K$=hunt3r&2Zq8w7 now", "2Zq8w7", " now", true},
  };
  int rows = 0;
  for (const auto& key : keys) {
    for (const auto& shape : shapes) {
      if (shape.password_only && key.find("password") == std::string::npos) continue;
      const std::string text = replaced(shape.text, "$K$", key);
      const std::string once = redact_text(text);
      EXPECT_EQ(once.find(shape.secret), std::string::npos) << text << " -> " << once;
      EXPECT_NE(once.find(shape.kept), std::string::npos) << text << " -> " << once;
      EXPECT_EQ(redact_text(once), once) << "twice: " << text;
      ++rows;
    }
  }
  std::printf("  %d password fields before another field: the fields after kept, a second pass unchanged\n", rows);
}

}  // namespace
}  // namespace vellumo::core::logging
