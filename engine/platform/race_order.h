#pragma once
// Orderings made where the race detector cannot see them. ThreadSanitizer follows the atomics
// and locks of instrumented code; an ordering made inside an uninstrumented library (JACK's
// ring buffer indices, the JACK server's wake-ups of its clients' process threads) it misses,
// and it then takes the accesses on either side for a race. These calls state such an ordering:
// what one thread did before race_release(key) happens before what another thread does after
// a later race_acquire(key) on the same key. A key orders nothing else and may be any address.
// Both calls do nothing outside ThreadSanitizer builds.
//
// Why they matter beyond silencing reports: a suppressed report still costs the detector a
// stack restore and a symbolisation (hundreds of milliseconds for the first one), long enough
// for a JACK process callback to miss dozens of cycles.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace sorvel {

// [any] Real-time safe (no allocation, lock or system call in any build).
inline void race_acquire(const void* key) noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(key));
#else
    (void)key;
#endif
}

// [any] Real-time safe.
inline void race_release(const void* key) noexcept {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(key));
#else
    (void)key;
#endif
}

} // namespace sorvel
