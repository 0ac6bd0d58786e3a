#include "engine/devices/jack_server_watch.h"

#include "engine/devices/bounded_call.h"
#include "engine/devices/quiet_backends.h"
#include "engine/platform/jack_library_gate.h"

#include <jack/jack.h>

#include <algorithm>
#include <thread>

namespace sorvel {

namespace {

// [any] libjack's notification thread; only stores the flag.
void on_shutdown(jack_status_t, const char*, void* watch) {
    static_cast<JackServerWatch*>(watch)->note_lost();
}

} // namespace

bool JackServerWatch::open() {
    if (client_)
        return true;
    jack_status_t status{};
    jack_client_t* client = nullptr;
    const JackLibraryGate::SharedUse gate; // the open maps the process's view of the server
    {
        ScopedQuietBackends quiet; // no server is the common case off JACK
        client = jack_client_open("sorvel-server-watch", JackNoStartServer, &status);
    }
    if (!client)
        return false;
    // The notification reaches an active client whichever way the server goes.
    jack_on_info_shutdown(client, &on_shutdown, this);
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        return false;
    }
    lost_.store(false, std::memory_order_relaxed); // no notification before activation
    client_ = client;
    return true;
}

bool JackServerWatch::confirm_alive(std::chrono::milliseconds budget) {
    if (!client_)
        return true;
    if (lost())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    // An earlier question still waiting for its answer (a server paused when it was asked) is
    // waited for first: no new question is answered before it.
    while (asking_->load(std::memory_order_acquire)) { // pairs with the clear below
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto* client = static_cast<jack_client_t*>(client_);
    asking_->store(true, std::memory_order_relaxed);
    const BoundedResult answer = run_bounded(
        [client, asking = asking_] {
            int rc = 0;
            {
                const JackLibraryGate::SharedUse gate;
                rc = jack_recompute_total_latencies(client);
            }
            asking->store(false, std::memory_order_release); // pairs with the acquire loads
            return rc;
        },
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(1)));
    if (!answer.returned())
        return false;
    if (*answer.value != 0)
        note_lost();
    return *answer.value == 0;
}

void JackServerWatch::close() {
    if (!client_ || asking_->load(std::memory_order_acquire) || lost()) // see confirm_alive
        return;
    auto* client = static_cast<jack_client_t*>(client_);
    client_ = nullptr;
    const JackLibraryGate::SharedUse gate; // the close unmaps the process's view of the server
    jack_client_close(client);
}

} // namespace sorvel
