// The cut and split matrix: every secret form of the redaction tables (the generated URL and
// proxy spellings, the secret-named fields and the header forms servers echo) through every path
// of the program that cuts or splits an outward text — the log line cap, the breadcrumb, the
// 600-byte body cut, the error page's scan bound and cut, the reason phrase, an MCP server's
// error stream split between reads and cut past the line bound, Blender's install output tail
// and excerpt — with the cut or split at every position from before the secret's first byte to
// after its last. The model says what comes out: no piece of 5 bytes or more of any planted
// secret, and the words the cut does not reach (a marker at the kept end) still there. The
// matrix is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text/line_assembler.h"
#include "src/core/auth/error_page.h"
#include "src/core/auth/response_redaction.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/downloads/tasks/download_task.h"
#include "src/core/logging/error_reports/log_bridge.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/record_chain/record_chain.h"
#include "tests/src/core/logging/secret_spellings.h"

namespace vellumo::core::logging {
namespace {

namespace table = tests::secret_spellings;

constexpr std::size_t kLineLimit = 16384;       // the process logger's line cap
constexpr std::size_t kTailCharacters = 2000;   // what Blender's install output tail keeps
constexpr std::size_t kExcerptCharacters = 400; // and its excerpt in an answer
constexpr std::size_t kForcedCutBound = 512;    // an assembler's bound, as the default's 64 KiB
constexpr std::string_view kHead = "KEEPHEAD";
constexpr std::string_view kTail = "KEEPTAIL";

struct Form {
  std::string kind;  // "url" or "field"
  std::string name;
  std::string written;
  std::vector<std::string> secrets;
  std::size_t span_begin = 0;  // the secrets' extent in `written`
  std::size_t span_end = 0;
};

std::vector<Form> forms() {
  std::vector<Form> all;
  const auto add = [&](std::string kind, std::string name, std::string written, std::vector<std::string> secrets) {
    Form form{std::move(kind), std::move(name), std::move(written), std::move(secrets)};
    form.span_begin = form.written.size();
    for (const auto& secret : form.secrets) {
      const auto at = form.written.find(secret);
      if (at == std::string::npos) continue;
      form.span_begin = std::min(form.span_begin, at);
      form.span_end = std::max(form.span_end, at + secret.size());
    }
    if (form.span_end > form.span_begin) all.push_back(std::move(form));
  };
  for (const auto& row : table::covering_spellings("127.0.0.1:9", "[::1]:9")) add("url", row.name, row.written, row.secrets);
  for (const auto& field : table::secret_fields("m")) add("field", field.name, field.written, {field.secret});
  return all;
}

// The first piece of 5 bytes or more of a secret found in `out` (a shorter secret counts whole).
std::string leaked_piece(std::string_view out, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 5) {
      if (out.find(secret) != std::string_view::npos) return secret;
      continue;
    }
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 5)) != std::string_view::npos) return secret.substr(at, 5);
    }
  }
  return {};
}

// "KEEPHEAD <pad> <form> <after> KEEPTAIL", the pad chosen so that byte `cut` of the text falls
// `shift` bytes into the secrets' extent (a head cut); `from_end` places it that many characters
// before the end instead (a tail cut).
std::string placed(const Form& form, std::size_t cut, long shift, bool from_end, char pad_char = 'p') {
  const std::size_t at = form.span_begin + static_cast<std::size_t>(shift + 1) - 1;
  if (cut < form.written.size() + kHead.size() + kTail.size() + 4) throw std::logic_error("no room for the form");
  if (!from_end) {
    const std::size_t before = kHead.size() + 1;
    const std::size_t pad = cut - at - before - 1;
    return std::string(kHead) + " " + std::string(pad, pad_char) + " " + form.written + " " + std::string(kTail);
  }
  // The kept end begins `cut` characters before the end: at the secret's byte `at`. A carriage
  // return within the line ends a header line's value before the marker.
  const std::size_t after = cut - (form.written.size() - at) - std::string(kTail).size() - 3;
  return std::string(kHead) + " " + form.written + "\r " + std::string(after, pad_char) + " " + std::string(kTail);
}

struct Path {
  std::string name;
  bool keeps_head;  // which marker the model expects
  std::function<std::string(const Form&, long shift)> run;
};

std::string stream_lines(const std::string& text, const std::vector<std::size_t>& splits, std::size_t bound) {
  common::text::LineAssembler assembler(&redact_secrets, bound);
  std::string out;
  const auto log = [&](std::string_view line) { out += chain_record_text("[mcp-stderr:s] " + std::string(line), kLineLimit) + "\n"; };
  std::size_t from = 0;
  for (const std::size_t split : splits) {
    assembler.feed(std::string_view(text).substr(from, split - from), log);
    from = split;
  }
  assembler.feed(std::string_view(text).substr(from), log);
  assembler.finish(log);
  return out;
}

// A pad that the redaction shrinks to a few bytes a piece (URLs with long user-infos), so that
// the error page's scan bound lies within what its 600-byte answer shows.
std::string shrinking_pad(std::size_t size) {
  const std::string piece = "http://u:" + std::string(100, 'x') + "@h ";
  std::string pad;
  while (pad.size() + piece.size() <= size) pad += piece;
  pad += std::string(size - pad.size(), 'q');
  return pad;
}

std::vector<Path> paths() {
  return {
      {"line cap", true, [](const Form& f, long s) { return chain_record_text(placed(f, kLineLimit, s, false), kLineLimit); }},
      {"breadcrumb", true,
       [](const Form& f, long s) {
         return error_reports::breadcrumb_message(chain_record_text(placed(f, error_reports::kBreadcrumbMessageLimit, s, false), kLineLimit));
       }},
      {"body cut", true, [](const Form& f, long s) { return auth::redact_response_body(placed(f, auth::kRedactedBodyLimit, s, false)); }},
      {"page cut", true, [](const Form& f, long s) { return auth::redact_error_page(placed(f, auth::kRedactedBodyLimit, s, false)); }},
      {"page scan bound", true,
       [](const Form& f, long s) {
         std::string page = placed(f, auth::kErrorPageScanLimit, s, false);
         // The pad between the head marker and the form shrinks under the redaction.
         const std::size_t pad_begin = kHead.size() + 1;
         const std::size_t pad_size = page.find(' ', pad_begin) - pad_begin;
         page.replace(pad_begin, pad_size, shrinking_pad(pad_size));
         return auth::redact_error_page(page);
       }},
      {"reason phrase", true, [](const Form& f, long s) { return downloads::download_peer_text(placed(f, downloads::kPeerTextLimit, s, false)); }},
      {"error stream reads", true,
       [](const Form& f, long s) {
         // Split between two reads at that byte.
         const std::string text = std::string(kHead) + " " + f.written + " " + std::string(kTail) + "\n";
         const std::size_t split = kHead.size() + 1 + f.span_begin + static_cast<std::size_t>(s + 1) - 1;
         return stream_lines(text, {split}, common::text::kLineAssemblyBound);
       }},
      {"error stream bound", true,
       [](const Form& f, long s) { return stream_lines(placed(f, kForcedCutBound, s, false) + "\n", {}, kForcedCutBound); }},
      {"install output tail", false,
       [](const Form& f, long s) { return blender::installer::output_tail(placed(f, kTailCharacters, s, true), ""); }},
      {"install excerpt", false,
       [](const Form& f, long s) { return blender::installer::output_excerpt(placed(f, kExcerptCharacters - 1, s, true)); }},
  };
}

TEST(CutMatrix, NoPieceOfAPlantedSecretSurvivesAnyCutOrSplit) {
  const auto all_forms = forms();
  const auto all_paths = paths();
  // path -> form kind -> (clean, all)
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> matrix;
  std::size_t failures = 0;
  for (const auto& path : all_paths) {
    for (const auto& form : all_forms) {
      const long extent = static_cast<long>(form.span_end - form.span_begin);
      for (long shift = -1; shift <= extent + 1; ++shift) {
        const std::string out = path.run(form, shift);
        const std::string piece = leaked_piece(out, form.secrets);
        const bool kept = out.find(path.keeps_head ? kHead : kTail) != std::string::npos;
        auto& cell = matrix[path.name][form.kind];
        ++cell.second;
        if (piece.empty() && kept) {
          ++cell.first;
        } else if (++failures <= 25) {
          ADD_FAILURE() << path.name << " / " << form.name << " / cut " << shift << " into the secret: "
                        << (piece.empty() ? "the kept marker is gone" : "leaks \"" + piece + "\"") << "\n  "
                        << form.written << "\n  out: ..." << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  std::size_t url_forms = 0;
  for (const auto& form : all_forms) url_forms += form.kind == "url" ? 1 : 0;
  std::printf("%zu secret forms (%zu URL and proxy spellings, %zu fields and header forms) x %zu paths x every cut "
              "position over the secrets:\n",
              all_forms.size(), url_forms, all_forms.size() - url_forms, all_paths.size());
  for (const auto& [path, kinds] : matrix) {
    std::printf("  %-20s", path.c_str());
    for (const auto& [kind, cell] : kinds) std::printf("  %s %zu/%zu clean", kind.c_str(), cell.first, cell.second);
    std::printf("\n");
  }
}

}  // namespace
}  // namespace vellumo::core::logging
