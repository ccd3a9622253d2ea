// Room in the process's descriptor table made in one step.
//
// The system grows a process's descriptor table as descriptors are opened, a
// power of two at a time (64, 128, 256, 512, ...). In a process with several
// threads each step waits for a grace period of the whole system before the
// old table goes, and every thread that opens a descriptor meanwhile waits
// with it: on a busy host that is tens of milliseconds per step. A local store
// keeps a packfile open for each of its groups, so its warm-up and first reads
// took every step while the runtime's threads were running. Making the room
// once, before the packfiles are opened (at program start, while the process
// still has one thread, it costs no wait at all), takes one step at most.
#pragma once

namespace kestrine::storage {

// Descriptors a store open makes room for: its groups' packfiles and what the
// process holds besides.
inline constexpr int STORE_DESCRIPTOR_ROOM = 1024;

// Grows the descriptor table to hold descriptors below `count` (at most the
// soft limit of open files) in one step. Blocking (the step may wait for the
// grace period): on a runtime thread it runs as an I/O job.
// Done once per process for a given room; later calls cost an atomic load.
// Nothing is left open; a failure only leaves the table as it was.
void reserve_descriptor_room(int count = STORE_DESCRIPTOR_ROOM);

// Whether a room of `count` was already made in this process.
bool descriptor_room_made(int count = STORE_DESCRIPTOR_ROOM);

}  // namespace kestrine::storage
