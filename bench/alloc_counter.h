// Heap allocation counting for the benchmark process. The executable defines
// the C allocation functions itself (alloc_counter.cpp); the dynamic linker
// binds every allocation in the process to them: the benchmark's own code,
// libstdc++'s operator new, the C library's internal calls and the library
// under test. They forward to the C library's allocator and, on a thread that
// has counting switched on, add one to a process-wide count.
#ifndef QUORVANE_BENCH_ALLOC_COUNTER_H
#define QUORVANE_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace bench {

// Switches counting on or off for the calling thread (off when a thread
// starts). Cheap: a thread-local flag.
void SetCounting(bool on);

// Allocations (malloc, calloc, realloc, the aligned forms) made so far on
// threads while their counting was on. Frees are not counted.
std::uint64_t CountedAllocations();

}  // namespace bench

#endif
