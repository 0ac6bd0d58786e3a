#include "engine/devices/jack_server_watch.h"

#include "engine/devices/bounded_call.h"
#include "engine/devices/quiet_backends.h"

#include <jack/jack.h>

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
    auto* client = static_cast<jack_client_t*>(client_);
    const std::optional<int> answer =
        run_bounded([client] { return jack_recompute_total_latencies(client); }, budget);
    if (!answer) {
        question_given_up_ = true;
        return false;
    }
    if (*answer != 0)
        note_lost();
    return *answer == 0;
}

void JackServerWatch::close() {
    if (!client_ || question_given_up_ || lost())
        return;
    auto* client = static_cast<jack_client_t*>(client_);
    client_ = nullptr;
    jack_client_close(client);
}

} // namespace sorvel
