// The program-wide allocator: every form of the global operator new/delete
// goes through one dispatch whose allocator KESTRINE_ALLOCATOR chooses at the
// first allocation of the process ("system": glibc's heap, otherwise the
// general-purpose allocator; "tracking" also streams every event to
// "allocations.dmp"). Linked only into the programs, never into libraries.
#pragma once

#include <cstddef>

#include "kestrine/base/memory/allocator_object.h"

namespace kestrine::allocator {

// The chosen allocator (choosing it on first use).
const base::AllocatorObject& select_allocator();

// Whether the global entry points are this allocator's (true in a program that
// links it).
bool is_installed();

void* dispatch_alloc(std::size_t size, std::size_t alignment);
void* dispatch_alloc_zeroed(std::size_t size, std::size_t alignment);
void dispatch_dealloc(void* pointer, std::size_t size, std::size_t alignment);
void* dispatch_realloc(void* pointer, std::size_t alignment, std::size_t old_size, std::size_t new_size);

}  // namespace kestrine::allocator
