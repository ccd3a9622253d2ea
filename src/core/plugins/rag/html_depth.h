// How deep the elements of an HTML text nest, told from its tags alone (before any tree is
// built): a document nested deeper than a page ever is costs the tree parser more than it is
// worth and is refused unread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellumo::core::plugins::rag {

// True when the tags of `html` open more than `limit` elements inside one another. Void
// elements and elements whose end tag may be left out are not counted; a tag written "<div/>"
// is counted as the open element the parser makes of it (only inside SVG or MathML does "/>"
// end an element); an end tag closes the nearest open element of its name and those inside it,
// and one naming no open element closes nothing; the raw text of scripts, styles and the like
// (in HTML content: inside SVG or MathML a "title" holds markup), comments and declarations are
// skipped. A tag ends where the tokenizer ends it (a quote opens a value only after "="), a
// comment at "-->", "--!>" or at once when written "<!-->", and an HTML element that the parser
// does not keep inside SVG or MathML closes them. One pass over the text; what it holds is the
// chain of at most `limit` + 1 open names.
bool html_deeper_than(std::string_view html, std::size_t limit);

}  // namespace vellumo::core::plugins::rag
