// Fuzz entry: the HTML nesting count over arbitrary text, at a small and a large limit, and the
// text of a small page of at most a few hundred levels through the parser's budgeted tree: with a
// structure budget of 64 KiB a larger tree is refused midway, and whatever the parser held by
// then is freed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/rag/document_text.h"
#include "src/core/plugins/rag/html_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rag = vellumo::core::plugins::rag;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const bool shallow = rag::html_deeper_than(html, 2);
  const bool deep = rag::html_deeper_than(html, 4096);
  // Deeper than the large limit means deeper than the small one.
  if (deep && !shallow) __builtin_trap();
  // The tree is built only for pages of at most 32 KiB and a few hundred levels (the parser's
  // time grows with the square of the depth): the budget's paths depend on neither.
  if (size > (32u << 10) || deep || rag::html_deeper_than(html, 256)) return 0;
  rag::DocumentBudget budget(rag::kDocumentTextLimit, 64u << 10);
  const rag::TextResult text = rag::html_to_text(html, rag::HTML_TEXT_WIDTH, budget);
  // A refusal is the budget's, and only when the budget was spent.
  if (!text && (!budget.spent() || text.error().text != budget.refusal().text)) __builtin_trap();
  if (text && budget.spent()) __builtin_trap();
  return 0;
}
