#pragma once
// Allocations the process leaves on purpose, said so to the leak checker of AddressSanitizer
// builds. Outside those builds the scope does nothing.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace sorvel {

// [any] While it lives, what the calling thread allocates is never reported as leaked. For
// memory that outside code keeps in its own globals and that is given up with that code on
// purpose, never for memory the engine owns.
class KnownLeakScope {
public:
    KnownLeakScope() noexcept {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~KnownLeakScope() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    KnownLeakScope(const KnownLeakScope&) = delete;
    KnownLeakScope& operator=(const KnownLeakScope&) = delete;
};

} // namespace sorvel
