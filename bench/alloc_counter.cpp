/*
 * Defines the process's C allocation functions itself, each forwarding to the C library's internal
 * allocator; every allocating form first adds one to a process-wide atomic count when the calling
 * thread's flag is set. SetCounting sets that flag for the calling thread only, and
 * CountedAllocations reads the total. Frees are passed through uncounted.
 */
#include "alloc_counter.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

// The C library's allocator under its own names; the public names below are
// defined here and forward to these.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Plain zero-initialised thread-local data: reading it needs no
// initialisation call and never allocates, so it is safe inside malloc.
thread_local bool t_counting = false;
// Relaxed increments suffice: only the total matters, not its ordering against other memory.
std::atomic<std::uint64_t> g_counted{0};

inline void NoteAllocation() {
    if (t_counting) g_counted.fetch_add(1, std::memory_order_relaxed);
}

// Zero is rejected explicitly, since 0 & (0 - 1) is 0; for example 8 & 7 is 0 (true), 12 & 11 is 8
// (false).
bool IsPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::size_t PageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, so 4096 is used then.
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

namespace bench {

void SetCounting(bool on) { t_counting = on; }

std::uint64_t CountedAllocations() { return g_counted.load(std::memory_order_relaxed); }

}  // namespace bench

extern "C" {

void* malloc(std::size_t size) noexcept {
    NoteAllocation();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    NoteAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
    NoteAllocation();
    return __libc_realloc(block, size);
}

void free(void* block) noexcept { __libc_free(block); }

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    NoteAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    NoteAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    // Rejected before counting, so an invalid call adds nothing; alignment 4 with 8-byte pointers
    // gives EINVAL, and *out is left untouched on every failure.
    if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    NoteAllocation();
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    NoteAllocation();
    return __libc_memalign(PageSize(), size);
}

void* pvalloc(std::size_t size) noexcept {
    NoteAllocation();
    const std::size_t page = PageSize();
    // Rounds the size up to whole pages: 5000 with 4096-byte pages becomes 8192; 0 stays 0.
    return __libc_memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
