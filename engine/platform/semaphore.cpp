/*
 * Wraps a POSIX semaphore that starts with no permits, so wait() blocks until release() posts one.
 */
#include "engine/platform/semaphore.h"

#include <cerrno>
#include <stdexcept>

namespace sorvel {

Semaphore::Semaphore(const char* message) {
    if (sem_init(&sem_, 0, 0) != 0)
        throw std::runtime_error(message);
}

Semaphore::~Semaphore() {
    sem_destroy(&sem_);
}

void Semaphore::release(std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i) {
        if (sem_post(&sem_) != 0)
            return; // EOVERFLOW: the count is at its maximum
    }
}

void Semaphore::wait() noexcept {
    // A signal handler can interrupt sem_wait before it takes a permit, so EINTR retries.
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
}

} // namespace sorvel
