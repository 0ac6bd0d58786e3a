// Replaced global allocation functions for the test binary. They forward to the C library
// and report each call to the real-time trap.
#include "tests/cpp/support/allocation_trap.h"

#include <cstdlib>
#include <malloc.h>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers supply their own malloc family, so in those builds only operator new and delete
// report to the trap.
#define SORVEL_TRAP_MALLOC 0
#else
#define SORVEL_TRAP_MALLOC 1
#endif

namespace sorvel::test {

bool malloc_hooks_active() noexcept {
    return SORVEL_TRAP_MALLOC != 0;
}

// The violation counter is shared and not reset here. Its value at construction is the baseline,
// so a count going from 7 to 10 reads as 3 violations.
AllocationTrap::AllocationTrap() noexcept
    : start_(rt::trap_state().violations.load(std::memory_order_relaxed)) {
    rt::trap_state().armed.store(true, std::memory_order_relaxed);
}

// The armed flag is a single shared switch, not a nesting count: the first trap destroyed disarms
// it for any other still alive.
AllocationTrap::~AllocationTrap() {
    rt::trap_state().armed.store(false, std::memory_order_relaxed);
}

std::uint64_t AllocationTrap::violations() const noexcept {
    return rt::trap_state().violations.load(std::memory_order_relaxed) - start_;
}

std::size_t AllocationTrap::last_violation_bytes() const noexcept {
    return rt::trap_state().last_violation_bytes.load(std::memory_order_relaxed);
}

} // namespace sorvel::test

#if SORVEL_TRAP_MALLOC
// glibc's own entry points, so the hooks below can forward without recursion.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    sorvel::rt::note_allocation(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
    // The product is only the reported size and may wrap for huge arguments; glibc gets both
    // factors and does its own overflow check.
    sorvel::rt::note_allocation(a * b);
    return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
    sorvel::rt::note_allocation(n);
    return __libc_realloc(p, n);
}
void free(void* p) {
    // Freeing null releases nothing and is not reported. A real free is reported with size 0, as
    // its size is not known here.
    if (p)
        sorvel::rt::note_allocation(0);
    __libc_free(p);
}
void* memalign(std::size_t a, std::size_t n) {
    sorvel::rt::note_allocation(n);
    return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
    sorvel::rt::note_allocation(n);
    return __libc_memalign(a, n);
}
// Failure comes back as the return value, and *out is written only on success.
int posix_memalign(void** out, std::size_t a, std::size_t n) {
    sorvel::rt::note_allocation(n);
    void* p = __libc_memalign(a, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}
// The operators below use these raw calls because going through the hooked malloc or free would
// report each operation twice.
#define SORVEL_RAW_ALLOC(n) __libc_malloc(n)
#define SORVEL_RAW_ALIGNED(a, n) __libc_memalign(a, n)
#define SORVEL_RAW_FREE(p) __libc_free(p)
#else
#define SORVEL_RAW_ALLOC(n) std::malloc(n)
// std::aligned_alloc expects a size that is a multiple of the alignment, so it is rounded up: 20
// bytes at alignment 16 become (20 + 15) / 16 * 16 = 32.
#define SORVEL_RAW_ALIGNED(a, n) std::aligned_alloc(a, ((n) + (a)-1) / (a) * (a))
#define SORVEL_RAW_FREE(p) std::free(p)
#endif

namespace {
void* counted_new(std::size_t n) {
    sorvel::rt::note_allocation(n);
    // A zero-size new must return a non-null pointer, while malloc(0) may return null and look
    // like a failure, so one byte is requested. The report still carries the original size.
    void* p = SORVEL_RAW_ALLOC(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* counted_new_aligned(std::size_t n, std::align_val_t a) {
    sorvel::rt::note_allocation(n);
    void* p = SORVEL_RAW_ALIGNED(static_cast<std::size_t>(a), n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
// Serves plain and aligned memory alike, since the raw free accepts pointers from both raw
// allocators.
void counted_delete(void* p) noexcept {
    if (p)
        sorvel::rt::note_allocation(0);
    SORVEL_RAW_FREE(p);
}
} // namespace

void* operator new(std::size_t n) {
    return counted_new(n);
}
void* operator new[](std::size_t n) {
    return counted_new(n);
}
// The nothrow forms share the throwing path, so they are reported the same way, and turn its
// bad_alloc into null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a) {
    return counted_new_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return counted_new_aligned(n, a);
}
void operator delete(void* p) noexcept {
    counted_delete(p);
}
void operator delete[](void* p) noexcept {
    counted_delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    counted_delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    counted_delete(p);
}
// Size and alignment are dropped in these overloads because the raw free needs only the pointer.
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    counted_delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    counted_delete(p);
}
