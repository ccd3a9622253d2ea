/*
 * Produces the display and debug texts of the error kinds, from the fields of each value alone.
 * Display texts are sentences for people, while debug texts name the kind and quote its strings.
 * The trace is not seen at this level, so context is added by the callers that hold it.
 */
#include "kestrine/error-set/kinds.h"

namespace kestrine::error_set {

namespace detail {

std::string fill(std::string_view text, std::string_view value) {
  std::string out;
  // Filling "Branch {} already exists, use switch instead" with "main" gives "Branch main already
  // exists, use switch instead". The value is not searched, so a "{}" inside it stays as it is.
  std::size_t at = text.find("{}");
  // Without a placeholder the value is dropped and the text comes back unchanged.
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  out.reserve(text.size() + value.size());
  out.append(text.substr(0, at));
  out.append(value);
  out.append(text.substr(at + 2));
  return out;
}

std::string debug_struct_text(std::string_view name, std::string_view field, std::string_view value) {
  return std::string(name) + " { " + std::string(field) + ": " + debug_quoted(value) + " }";
}

}  // namespace detail

std::string InvalidNodeHierarchy::display() const {
  // The node, the parent it records, then the node it was reached from.
  return "Node " + std::to_string(node) + " has parent " + std::to_string(actual_parent) +
         " but was reached as a child of " + std::to_string(expected_parent);
}

std::string InvalidNodeHierarchy::debug() const {
  return "InvalidNodeHierarchy { node: " + std::to_string(node) +
         ", expected_parent: " + std::to_string(expected_parent) +
         ", actual_parent: " + std::to_string(actual_parent) + " }";
}

std::string AddressNotFound::display() const {
  std::string text = "Address not found: " + base::fmt_address(address);
  // An empty file means that no unreadable file was recorded, and the text then ends with the
  // address.
  if (!file.empty()) text += " (the store could not read its file " + file + ")";
  return text;
}
std::string AddressNotFound::debug() const {
  if (file.empty()) return "AddressNotFound(" + base::fmt_address(address) + ")";
  return "AddressNotFound(" + base::fmt_address(address) + ", file: " + debug_quoted(file) + ")";
}

std::string PayloadNotFound::display() const { return "Payload not found: " + base::fmt_hash(hash); }
std::string PayloadNotFound::debug() const { return "PayloadNotFound(" + base::fmt_hash(hash) + ")"; }

std::string RepositoryDamaged::display() const {
  // "lost its identity file <path>" is the form callers have long looked for.
  const std::size_t slash = file.find_last_of('/');
  // The file "repo/.kestrine/id" gives the folder "repo/.kestrine"; a bare "id" has no slash and
  // gives ".".
  const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  // For a lost record the file is the keyed store's own folder, so the folder named first is that
  // store's parent. This form does not mention rebuildable, which only the debug text shows for a
  // record.
  if (record) {
    return "Repository damaged: the repository in " + folder + " lost its " + loss + " record (" + damage +
           ", " + file + "); its stores hold revisions";
  }
  return "Repository damaged: the repository in " + folder + " lost its " + loss + " file " + file + " (" + damage +
         "); its stores hold revisions" + (rebuildable ? "; an open with write access rebuilds it" : "");
}
std::string RepositoryDamaged::debug() const {
  return "RepositoryDamaged { file: " + debug_quoted(file) + ", loss: " + debug_quoted(loss) +
         ", damage: " + debug_quoted(damage) + ", rebuildable: " + (rebuildable ? "true" : "false") +
         ", record: " + (record ? "true" : "false") + " }";
}

std::string Internal::debug() const {
  // The source may be null, so it is tested before its debug form is asked for.
  return "Internal { source: " + (source ? source->debug() : std::string("None")) + " }";
}

std::string InvalidAddress::debug() const { return "InvalidAddress(" + debug_quoted(text) + ")"; }

}  // namespace kestrine::error_set
