#pragma once
// The libjack a group of JACK clients goes through: the process's own (the one the engine
// links), or a private copy of it loaded for one copy of the audio library.
//
// libjack keeps its state for the whole of the loaded library, not per client: the clients it
// opened, its view of the server they share, its locks. Once their server died, its next client
// open closes and frees every client it keeps of that server, whatever thread is still inside a
// call through one of them. A copy of the audio library may leave a call running inside libjack
// for good (a server that stopped answering), so each copy and its server watch get a libjack of
// their own: no other copy's client open can free what such a call still uses, and a copy whose
// server is gone ends its own clients once nothing of it runs.
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/jack_thread_cancellation.h"

#include <jack/jack.h>

#include <memory>
#include <string>

namespace sorvel {

// The libjack calls the engine's own code makes through a JackClientLibrary.
#define SORVEL_JACK_CLIENT_CALLS(X)                                                                \
    X(jack_client_open)                                                                            \
    X(jack_client_close)                                                                           \
    X(jack_activate)                                                                               \
    X(jack_deactivate)                                                                             \
    X(jack_on_shutdown)                                                                            \
    X(jack_on_info_shutdown)                                                                       \
    X(jack_recompute_total_latencies)                                                              \
    X(jack_set_error_function)                                                                     \
    X(jack_set_info_function)                                                                      \
    X(jack_set_thread_init_callback)                                                               \
    X(jack_client_thread_id)

struct JackClientLibrary {
    // The loaded copy; null for the process's own libjack.
    void* handle = nullptr;
    // The gate of the calls into this libjack: a private copy's own, or null for the process's.
    JackLibraryGate::Instance* gate = nullptr;
#define SORVEL_JACK_DECLARE(name) decltype(&::name) name = &::name;
    SORVEL_JACK_CLIENT_CALLS(SORVEL_JACK_DECLARE)
#undef SORVEL_JACK_DECLARE

    // [any] The process's own libjack.
    static const JackClientLibrary& process();
    // [control] Loads a private copy of libjack (never unloaded) whose references to its own
    // names stay inside it, whose threads are cancelled only while they wait for the server
    // (each client of it goes through keep_threads_cancellation_deferred before it is
    // activated), and whose messages go where the process's own libjack's go
    // (quiet_backends.h). Null, with `error` set, on failure.
    static std::unique_ptr<JackClientLibrary> load_private_copy(std::string* error);

    // [control, before `client` is activated] keep_client_threads_cancellation_deferred for a
    // client of this libjack.
    bool keep_threads_cancellation_deferred(jack_client_t* client) const noexcept {
        return keep_client_threads_cancellation_deferred(
            client, JackThreadCalls{jack_set_thread_init_callback, jack_client_thread_id});
    }
};

} // namespace sorvel
