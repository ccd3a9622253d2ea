// Optional text arguments of the revision and file commands.
#include "common/text/utf8.h"
#include "kestrine/revision/revision_ops/revision_ops.h"

namespace kestrine::revision::revision_ops {

std::optional<std::string> take_kestrine_string(base::KestrineString& text) {
  std::optional<std::string> taken;
  if (text.length != 0 && text.pointer != nullptr) taken = vellumo::common::text::to_valid_utf8(text.view());
  text.drop();
  return taken;
}

}  // namespace kestrine::revision::revision_ops
