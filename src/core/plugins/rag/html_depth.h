// How deep the elements of an HTML text nest, told from its tags alone (before any tree is
// built): a document nested deeper than a page ever is costs the tree parser more than it is
// worth and is refused unread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellumo::core::plugins::rag {

// True when the tags of `html` open more than `limit` elements inside one another. Void
// elements, self-closed tags and elements whose end tag may be left out are not counted; an end
// tag closes one counted element; the raw text of scripts, styles and the like, comments and
// declarations are skipped. One pass over the text, nothing allocated.
bool html_deeper_than(std::string_view html, std::size_t limit);

}  // namespace vellumo::core::plugins::rag
