// Counts heap allocations of the whole process (every thread, every library)
// between start() and stop(), by standing in for the C allocation functions; with
// sites on, it also keeps the call chain of each allocation so that the places
// that allocate on a steady stream can be named afterwards.
#pragma once

#include <cstdint>
#include <cstdio>

namespace alloc_counter {

void start(bool keepSites);
// Ends counting; the number of allocations since start().
uint64_t stop();
// The `top` most frequent call chains seen since start(keepSites = true), with
// file:line of each frame (addr2line), most frequent first.
void printSites(std::FILE* out, int top);

}  // namespace alloc_counter
