#include "engine/devices/quiet_backends.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>

namespace sorvel {

namespace {

std::atomic<bool> g_quiet{false};

void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

using JackMessageSetter = void (*)(void (*)(const char*));
using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using AlsaHandlerSetter = int (*)(AlsaHandler);

// A function of a library already loaded (as the audio library's dependency); none otherwise.
template <class Fn>
Fn loaded_symbol(const char* library, const char* name) {
    void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
    dlclose(handle); // drops only this lookup's reference; the library stays loaded
    return fn;
}

AlsaHandlerSetter alsa_setter() {
    return loaded_symbol<AlsaHandlerSetter>("libasound.so.2", "snd_lib_error_set_handler");
}

} // namespace

void jack_message_unless_quiet(const char* text) {
    // Acquire pairs with the release stores of ScopedQuietBackends.
    if (!g_quiet.load(std::memory_order_acquire))
        std::fprintf(stderr, "%s\n", text);
}

ScopedQuietBackends::ScopedQuietBackends() {
    // Set every time: each module's copy of this file has its own quiet flag.
    for (const char* setter : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = loaded_symbol<JackMessageSetter>("libjack.so.0", setter))
            set(&jack_message_unless_quiet);
    if (AlsaHandlerSetter set = alsa_setter()) {
        set(&alsa_quiet);
        alsa_handler_set_ = true;
    }
    g_quiet.store(true, std::memory_order_release); // pairs with jack_message_unless_quiet
}

ScopedQuietBackends::~ScopedQuietBackends() {
    g_quiet.store(false, std::memory_order_release); // pairs with jack_message_unless_quiet
    if (alsa_handler_set_)
        if (AlsaHandlerSetter set = alsa_setter())
            set(nullptr); // the library's own handler again
}

} // namespace sorvel
