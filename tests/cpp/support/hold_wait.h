#pragma once
// Waiting, in a test, for a thread to reach a test hold.
#include "engine/platform/test_hold.h"

#include <chrono>
#include <thread>

namespace sorvel::test {

// [control] Whether a thread reached `hold` (armed by the caller) within `within`.
inline bool wait_until_held(const TestHold& hold,
                            std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!hold.held()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace sorvel::test
