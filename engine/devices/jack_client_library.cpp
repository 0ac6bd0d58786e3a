#include "engine/devices/jack_client_library.h"

#include "engine/devices/quiet_backends.h"
#include "engine/platform/shared_library.h"

#include <type_traits>

namespace sorvel {

namespace {

// The libjack a private copy is made of.
constexpr const char* kJackLibrary = "libjack.so.0";

} // namespace

const JackClientLibrary& JackClientLibrary::process() {
    static const JackClientLibrary linked;
    return linked;
}

std::unique_ptr<JackClientLibrary> JackClientLibrary::load_private_copy(std::string* error) {
    void* library = load_shared_library(kJackLibrary, true, error);
    if (!library)
        return nullptr;
    // Where the process's own libjack is in the global scope (a program linked with it), the
    // loader bound the copy's references to libjack's names (its message handlers among them) to
    // that one: they go to the copy's own definitions.
    // Every client of a private copy (the audio library's, the watch's) goes through
    // keep_threads_cancellation_deferred before it is activated (jack_thread_cancellation.h).
    if (redirect_library_imports_to(library, library, "jack_") < 0 ||
        !cancel_libjack_threads_only_while_they_wait(library)) {
        if (error)
            *error = "cannot bind a copy of libjack to itself";
        return nullptr;
    }
    auto made = std::make_unique<JackClientLibrary>();
    made->handle = library;
    made->gate = JackLibraryGate::make_instance();
    bool complete = true;
    auto take = [&](auto& call, const char* name) {
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(
            shared_library_symbol(library, name));
        complete = complete && call != nullptr;
    };
#define SORVEL_JACK_BIND(name) take(made->name, #name);
    SORVEL_JACK_CLIENT_CALLS(SORVEL_JACK_BIND)
#undef SORVEL_JACK_BIND
    if (!complete) {
        if (error)
            *error = "a call is missing from the copy of libjack";
        return nullptr;
    }
    made->jack_set_error_function(&jack_message_unless_quiet);
    made->jack_set_info_function(&jack_message_unless_quiet);
    return made;
}

} // namespace sorvel
