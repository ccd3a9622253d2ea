// A password set at a line's start with a colon or blanks after its "=" runs over the words after
// it ("password: a b c", "PASS= a b c"; `NAME=value` ends at its first blank), but not over
// a command among them ("PASS= exec curl --user alice:…"), read for the flag that takes a
// password or the variable it sets, nor over a label of two words ("API Key: …"): each is read as
// it is when it stands alone on its line.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/password_flag_commands.h"

namespace vellumo::core::logging {
namespace {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every program whose flag takes a password, and the commands that set a variable, each also
// with its first word written as a Windows program's file ("docker.exe login …"): "$S$" is the
// secret.
std::vector<std::string> commands() {
  std::vector<std::string> out;
  for (const PasswordFlag& flag : password_flags()) {
    const std::string command = fixtures::password_flag_command(flag);
    out.push_back(command + " -x out.bin");
  }
  for (const std::string setter : {"export PGPASSWORD $S$", "setx API_KEY $S$ /M", "setenv DB_PASSWORD $S$"}) {
    out.push_back(setter);
  }
  for (std::size_t n = out.size(), at = 0; at < n; ++at) out.push_back(std::string(out[at]).insert(out[at].find(' '), ".exe"));
  return out;
}

TEST(PasswordWords, ACommandAfterAPasswordsWordsIsReadAsItsOwn) {
  const std::vector<std::string> keys = {"password=", "PASS= ", "DB_PASSWORD= ", "[mcp-stderr:db] password="};
  // The password's own words before the command ("$W$" marks each, all of which go).
  const std::vector<std::string> words = {"", "exec ", "$W$ exec ", "$W$ $W$ "};
  int rows = 0, model_masked = 0, masked = 0, failures = 0;
  std::size_t id = 0;
  for (const auto& command_form : commands()) {
    for (const auto& key : keys) {
      for (const auto& word_form : words) {
        ++rows;
        const std::string secret = "zc" + std::to_string(id++) + "q";
        std::string command = command_form;
        command.replace(command.find("$S$"), 3, secret);
        std::vector<std::string> planted{secret};
        // A key written `NAME=value` (no blank after its "=") ends at its value's first blank, as a
        // variable set before a command does ("PGPASSWORD=S psql …"): the words after that value
        // are no longer the password's and stay, so only its first word goes.
        const bool ends_at_first_blank = key.back() == '=';
        std::vector<std::string> kept;
        std::string before = word_form;
        for (auto at = before.find("$W$"); at != std::string::npos; at = before.find("$W$")) {
          const std::string word = "zw" + std::to_string(id++) + "q";
          (ends_at_first_blank && planted.size() > 1 ? kept : planted).push_back(word);
          before.replace(at, 3, word);
        }
        // The model: the command alone on its line loses its secret.
        if (holds(redact_secret_fields("\n" + command + "\n"), secret)) continue;
        ++model_masked;
        const std::string text = "start\n" + key + before + command + "\nnext line";
        bool ok = true;
        for (const std::string& out : {redact_secret_fields(text), redact_secrets(text), redact_outgoing_text(text)}) {
          for (const auto& part : planted) {
            if (holds(out, part)) {
              ok = false;
              if (++failures <= 10) ADD_FAILURE() << "kept " << part << " of\n" << text << "\n -> " << out;
            }
          }
          for (const auto& part : kept) {
            if (!holds(out, part)) {
              ok = false;
              if (++failures <= 10) ADD_FAILURE() << "masked the word " << part << " after the value of\n" << text << "\n -> " << out;
            }
          }
          if (!holds(out, "next line")) {
            ok = false;
            if (++failures <= 10) ADD_FAILURE() << "masked the next line of\n" << text << "\n -> " << out;
          }
        }
        masked += ok ? 1 : 0;
      }
    }
  }
  std::printf("commands after a password's words: %d rows, %d the model masks, %d masked on every path\n", rows,
              model_masked, masked);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(model_masked, rows / 2);
}

// A command that is itself a password's value ("password: mysql -u root -p…", at a line's start or
// after a JSON string's "\n") keeps its words readable: it is read as it is alone on its line, so
// every word the command keeps there stays, and its secret goes. Its first word stands where the
// value does and may be the password itself: that word goes. So also with an argument before the
// flag ("password: unzip a.zip -P …"), where a password's words would end at the flag.
TEST(PasswordWords, ACommandAsAPasswordsValueKeepsTheWordsItKeepsAlone) {
  const std::vector<std::string> keys = {"password: ", "password=", "Password = ", "[mcp-stderr:db] password: "};
  int rows = 0, model_masked = 0, failures = 0;
  std::size_t id = 0;
  for (const auto& command_form : commands()) {
    for (const auto& key : keys) {
      for (const bool in_json : {false, true}) {
        for (const bool argument : {false, true}) {
          ++rows;
          const std::string secret = "zk" + std::to_string(id++) + "q";
          std::string command = command_form;
          command.replace(command.find("$S$"), 3, secret);
          if (argument) command.insert(command.find(' '), " za" + std::to_string(id++) + "q.bin");
          // The model: the command alone on its line, and the words it keeps there.
          const std::string alone = redact_secret_fields("\n" + command + "\n");
          if (holds(alone, secret)) continue;
          ++model_masked;
          std::vector<std::string> kept;
          for (std::size_t at = 0; at < alone.size();) {
            const std::size_t begin = alone.find_first_not_of(" \t\n", at);
            if (begin == std::string::npos) break;
            const std::size_t end = std::min(alone.find_first_of(" \t\n", begin), alone.size());
            const std::string word = alone.substr(begin, end - begin);
            if (word.find("REDACTED") == std::string::npos && word.find('[') == std::string::npos) kept.push_back(word);
            at = end;
          }
          const std::string first = command.substr(0, command.find(' '));
          if (!kept.empty() && kept.front() == first) kept.erase(kept.begin());
          const std::string text =
              in_json ? R"({"log":"x\n)" + key + command + R"("})" : "start\n" + key + command + "\nnext line";
          for (const std::string& out :
               {redact_secret_fields(text), redact_secrets(text), redact_outgoing_text(text)}) {
            if (holds(out, secret) && ++failures <= 10) {
              ADD_FAILURE() << "kept the secret of\n" << text << "\n -> " << out;
            }
            for (const auto& word : kept) {
              if (!holds(out, word) && ++failures <= 10) {
                ADD_FAILURE() << "masked the command's word " << word << " of\n" << text << "\n -> " << out;
              }
            }
          }
        }
      }
    }
  }
  std::printf("commands as a password's value: %d rows, %d the model masks\n", rows, model_masked);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(model_masked, rows / 2);
}

// A passphrase that merely begins with a command's name ("password: zip horse battery",
// "password: export Hunter2"), or holds one among its words ("password: battery export Hunter2"),
// is no command: at a line's start every word of it goes, as any password's words do there, on
// every path a text leaves by: the whole redaction, the field redaction alone and the outward
// guard. Each path's answer is its own fixed point.
TEST(PasswordWords, APassphraseBeginningWithACommandsNameIsMaskedWhole) {
  // Every name the reader takes for a command's first word, also as a Windows program's file.
  std::vector<std::string> names;
  for (const PasswordFlag& flag : password_flags()) {
    names.emplace_back(flag.program);
    if (!flag.after.empty()) names.emplace_back(flag.after);
  }
  for (const std::string_view setter : variable_setters()) names.emplace_back(setter);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // (A program read only after another word, "login" after "docker", begins no command alone.)
  std::erase_if(names, [](const std::string& name) { return !begins_command(name); });
  for (std::size_t n = names.size(), at = 0; at < n; ++at) names.push_back(names[at] + ".exe");
  for (const auto& name : names) ASSERT_TRUE(begins_command(name)) << name;
  // The separators of a password whose words run over its blanks (also behind the relay's tag in
  // front of a child's own time and level). (A key written `password=value` ends at the value's
  // first blank: its first word alone is the password there, as above.)
  const std::vector<std::string> keys = {"password: ", "Password = ", "password:\t", "[mcp-stderr:db] password: ",
                                         "[mcp-stderr:db] [2027-01-02 07:00:00] [info] password: ",
                                         "DB_PASSWORD= ", "password :  ", "  - password: "};
  // The command's name ("$N$") first with one to four of the passphrase's own words after it
  // ("$W$" marks each), a plain word among them, the name after the first words, twice, and more
  // often than the names read alone on a line (every word still goes).
  std::string many;
  for (int n = 0; n < 20; ++n) many += "$N$ $W$ ";
  const std::vector<std::string> tails = {"$N$ $W$",         "$N$ $W$ $W$",  "$N$ $W$ $W$ $W$", "$N$ $W$ $W$ $W$ $W$",
                                          "$N$ horse $W$ staple", "$W$ $N$ $W$", "$W$ $W$ $N$",      "$W$ $N$ $W$ $N$ $W$",
                                          many};
  struct Path {
    const char* name;
    std::string (*redact)(std::string_view);
    int rows = 0, masked = 0, fixed = 0;
  };
  std::vector<Path> paths = {{"redact_secrets", &redact_secrets},
                             {"redact_secret_fields", &redact_secret_fields},
                             {"redact_outgoing_text", &redact_outgoing_text}};
  int rows = 0, failures = 0;
  std::size_t id = 0;
  for (const auto& name : names) {
    for (const auto& key : keys) {
      for (const auto& tail_form : tails) {
        for (const bool in_json : {false, true}) {
          ++rows;
          std::vector<std::string> planted;
          std::string value = tail_form;
          for (auto at = value.find("$W$"); at != std::string::npos; at = value.find("$W$")) {
            planted.push_back("Zq" + std::to_string(id++) + "w8");
            value.replace(at, 3, planted.back());
          }
          for (auto at = value.find("$N$"); at != std::string::npos; at = value.find("$N$")) value.replace(at, 3, name);
          const std::string text =
              in_json ? R"({"log":"x\n)" + key + value + R"("})" : "start\n" + key + value + "\nnext line";
          // The oracle: no word after the key survives the whole redaction, and then none survives
          // any other path either.
          for (auto& path : paths) {
            ++path.rows;
            const std::string out = path.redact(text);
            bool whole = true;
            for (const auto& part : planted) {
              if (!holds(out, part)) continue;
              whole = false;
              if (++failures <= 10) ADD_FAILURE() << path.name << " kept " << part << " of\n" << text << "\n -> " << out;
            }
            if (!holds(out, in_json ? "x\\n" : "next line") && ++failures <= 10) {
              ADD_FAILURE() << path.name << " masked past the line of\n" << text << "\n -> " << out;
            }
            path.masked += whole ? 1 : 0;
            const std::string again = path.redact(out);
            if (again == out) {
              ++path.fixed;
            } else if (++failures <= 10) {
              ADD_FAILURE() << path.name << " changed its own answer\n" << out << "\n -> " << again;
            }
          }
        }
      }
    }
  }
  std::printf("passphrases beginning with a command's name: %d rows (%zu names x %zu separators x %zu word forms x "
              "raw/JSON)\n",
              rows, names.size(), keys.size(), tails.size());
  for (const auto& path : paths) {
    std::printf("  %-22s %d rows, %d masked whole, %d unchanged when redacted again\n", path.name, path.rows,
                path.masked, path.fixed);
  }
  EXPECT_EQ(failures, 0);
}

// Within a line a password's value is one word ("error: password: export Hunter2"): its first
// word goes, and a command's name there is still read as that command, on every path alike.
TEST(PasswordWords, AMidLinePasswordBeginningWithACommandsNameLosesItsFirstWord) {
  int failures = 0;
  for (const std::string& text : {std::string("login failed, password: export Hunter2 given"),
                                  std::string("login failed, password: zip Hunter2 given")}) {
    const std::string first = text.substr(text.find(": ") + 2, text.find(" Hunter2") - text.find(": ") - 2);
    for (const auto& out : {redact_secrets(text), redact_secret_fields(text), redact_outgoing_text(text)}) {
      if ((holds(out, first + " ") || !holds(out, "Hunter2 given")) && ++failures <= 10) {
        ADD_FAILURE() << text << "\n -> " << out;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// A label of two words before a colon ("API Key: …") among a password's words at a line's start
// is read as the label it is, as when it stands alone.
TEST(PasswordWords, ALabelOfTwoWordsAfterAPasswordsWordsIsReadAsItsOwn) {
  const std::vector<std::string> keys = {"password: ", "password=", "DB_PASSWORD= "};
  const std::vector<std::string> labels = {"API Key", "Access Token", "Client Secret", "Auth Token", "Api Key"};
  const std::vector<std::string> before = {"", "p ", "request failed; ", "zw0q x "};
  int rows = 0, model_masked = 0, failures = 0;
  std::size_t id = 0;
  for (const auto& key : keys) {
    for (const auto& label : labels) {
      for (const auto& words : before) {
        ++rows;
        const std::string secret = "zl" + std::to_string(id++) + "q";
        if (holds(redact_secret_fields("\n" + label + ": " + secret + "\n"), secret)) continue;
        ++model_masked;
        const std::string text = key + words + label + ": " + secret + " (expired)";
        for (const std::string& out : {redact_secret_fields(text), redact_secrets(text), redact_text(text)}) {
          if (holds(out, secret) && ++failures <= 10) ADD_FAILURE() << "kept the secret of " << text << "\n -> " << out;
        }
      }
    }
  }
  std::printf("labels of two words after a password's words: %d rows, %d the model masks\n", rows, model_masked);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(model_masked, rows / 2);
}

}  // namespace
}  // namespace vellumo::core::logging
