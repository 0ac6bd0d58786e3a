#pragma once
// Test-only fault injection of the JACK server watch, kept apart from the watch it breaks. A
// test arms a fault; the next open or question of a watch takes it. With nothing armed an open
// or a question pays one atomic load.
//
// Nothing here allocates, locks or throws.
#include "engine/platform/test_hold.h"

namespace sorvel {

class JackServerWatchFaults {
public:
    // [control] The next activation of a watch's new client fails, as it does on a server
    // that is going away.
    static void fail_next_activation() noexcept;
    // [any] True once per arming: the activation is to be taken as failed.
    static bool take_activation_failure() noexcept;

    // Where a question a watch puts to its server passes right after its last look at the
    // server, inside the libjack gate.
    static TestHold& question_hold() noexcept;
};

} // namespace sorvel
