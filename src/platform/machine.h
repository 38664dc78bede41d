#pragma once
// Facts about this machine: its user-visible name, secure random bytes and
// the descriptor limit.

#include <cstddef>
#include <cstdint>
#include <string>

// The user-visible machine name: PRETTY_HOSTNAME from /etc/machine-info,
// else the host name; empty when neither is known.
std::string bm_platform_machine_name();

// Fills buf with n bytes from the kernel's secure generator (getrandom),
// falling back to arc4random_buf.
void bm_platform_random_bytes(unsigned char* buf, size_t n);

// This process's id, for messages that tell the user how to stop it.
long bm_platform_process_id();

// Raises the soft limit on open descriptors to the hard limit (at most
// 65536, which children inherit too), so that connection load does not
// starve the documents of descriptors. Returns the soft limit in force.
size_t bm_platform_raise_descriptor_limit();

// The descriptors this process has open now (0 when they cannot be
// counted).
size_t bm_platform_open_descriptors();

// Makes the allocator give blocks of a megabyte or more their own mappings,
// returned to the system when freed. By default the threshold rises to the
// largest block freed so far, after which document-sized buffers come from
// the heap, and every part of it they ever touched stays resident: a server
// that read a 2 MB document settled at ten times that. Up to 8 MiB of free
// heap is kept for reuse.
void bm_platform_tune_allocator();

// Memory blocks of at least `bytes` come straight from the system and go
// back to it when freed, instead of staying in the allocator's per-thread
// heaps after a burst of large allocations.
void bm_platform_release_large_blocks(size_t bytes);

// Gives the allocator's free memory back to the system: the free pages in
// the middle of its heaps as well as at their ends. Costs a walk over every
// heap, so it is for after a burst, not for every request.
void bm_platform_release_free_memory();
