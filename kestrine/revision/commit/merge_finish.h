// The commit's finish of a merge that was stopped while it wrote the working
// files.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/commit/commit.h"

namespace kestrine::revision::commit {

// A merge records itself (the current revision with both parents, as the
// staged state) before it writes the first working file, and stores its own
// staged state once it wrote the last. A staged state that is still the
// record, with no node the merge staged, is a merge stopped on the way: each
// file the two parents hold otherwise whose working copy still holds the
// first parent's version (or nothing, for a file only the other parent has)
// is done again from the stored revisions and their common one. A change
// only the other side made is written out (a file only it deleted is
// deleted); a file both sides changed is
// merged as text, cleanly (no side file left) or with its conflict blocks
// and side files, staged as an open conflict the commit then reports. A file
// that no longer holds the first parent's version (the merge wrote it, or it
// was edited since) is left as it is. A file or folder the merge wrote (its
// record of writes says so: for a file, the confirmation of its placing,
// appended once its rename ran, in that very record file; a note of the
// placing alone is no proof) that is gone now was removed by the user since
// the stop: it stays removed, never written again, and a warning names it
// (one that stands under another spelling, a name along it renamed in
// letter case only, is no removal: it stays as it stands, untold). A file
// whose placing is noted without its confirmation and that is gone now may
// never have been placed (the record read may be an older copy, or another
// working copy's): it is written again where the other side's version is
// all the merge writes there, and is in the way, named, where it was to be
// merged with this side's;
// a path the merge still writes inside a folder it made, or inside one of
// this side's, that the user removed refuses the commit, naming both, before
// anything is written; so does such a folder the user renamed in letter
// case only (told once for the folder, with both spellings and the rename
// back, as writing inside would make it again under the old spelling; a
// folder it made is so told only where that very folder stands renamed); so
// does a link or a file standing in place of such a
// folder of this side's (a change since the stop, named), anything spelled
// in other letter case standing in place of a folder the merge still makes
// (a change since the stop, named: made, the folder would stand under two
// spellings), and anything
// standing at the temporary name of a
// path it writes that is no temporary of the merge's (named as the write
// would name it). A file the merge left at a placing name (a placing
// stopped between its renames, of any placing the record noted, also one a
// second stop left behind) is removed once the commit wrote the paths, while
// it is the file its record noted; anything else there stays, named.
// Without a common revision every file both sides changed becomes a
// conflict. The staged state is stored and anchored before the call
// returns; nothing to do leaves it untouched.
boost::asio::awaitable<CommitResult<void>> finish_stopped_merge(std::shared_ptr<repository::RepositoryContext> context);

}  // namespace kestrine::revision::commit
