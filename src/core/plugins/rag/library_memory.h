// The heap the C libraries the readers call take through functions of ours, where a library lets
// its allocations be routed (the XML reader's and the HTML parser's blocks are charged to the
// document's budget by their readers; ICU's memory functions come here). What they hold is counted
// together against the structure limit in force: a block past it, or one the system has no room
// for, is refused, the library answers its own out-of-memory error, and the reader turns that
// into the structure refusal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellumo::core::plugins::rag {

// ICU's allocations go through the counted functions from here on (the worker calls this before
// anything else, as ICU wants its memory functions set before it is first used). Later calls do
// nothing. False when ICU would not take them.
bool install_library_memory();

// The counted functions themselves: a block as `malloc`, `realloc` and `free` give and take it,
// or none when the count would pass the structure limit in force or the system has no room.
void* library_allocate(std::size_t size);
void* library_reallocate(void* block, std::size_t size);
void library_release(void* block);

// The bytes the libraries hold now through the counted functions.
std::uint64_t library_memory_held();

// Allocations the system refused, anywhere in the process: the worker's own allocation functions
// (which pass every library's `malloc` on to the system's) note each block the system did not
// give. A library that meets such a failure and goes on may answer as if the document said so (an
// empty page, "not a readable PDF"): a read during which one was noted is the structure refusal.
void note_refused_allocation() noexcept;
std::uint64_t refused_allocations() noexcept;

}  // namespace vellumo::core::plugins::rag
