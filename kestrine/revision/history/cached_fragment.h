// The history's fill of fragments fetched from the remote writes each one
// through the repository's one cached-fragment write.
#pragma once

#include "kestrine/revision/repository/cached_fragment.h"

namespace kestrine::revision::history {

using repository::write_cached_fragment;

}  // namespace kestrine::revision::history
