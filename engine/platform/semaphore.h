#pragma once
// A counting semaphore for parking threads (the graph workers park on one per pool). It
// stands in for a Win32 semaphore made with an initial count of 0 and a maximum of
// 0x7fffffff; on Linux it is a process-private POSIX semaphore.
#include <cstdint>
#include <semaphore.h>

namespace sorvel {

class Semaphore {
public:
    // [control] Throws std::runtime_error with message when the semaphore cannot be made.
    explicit Semaphore(const char* message);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // [any] Adds count permits (a count <= 0 does nothing); permits beyond the maximum are
    // dropped. One system call per permit; allowed on the audio path as a worker wake-up.
    void release(std::int32_t count) noexcept;

    // [any] Blocks without time-out until a permit is available and takes it.
    void wait() noexcept;

private:
    sem_t sem_;
};

} // namespace sorvel
