#pragma once
// The process-wide engine objects that the product module shares with the test-only modules.
// Every extension module links its own copy of the core library; the first module imported
// (the product module, which the test modules import first) publishes its getters in the
// binding library's shared data, and a module imported later adopts them, so the audio-library
// facade, the simulated audio system, the libjack gate and what each thread's calls into them
// name exist once per process. Nothing is added to any module's namespace.
#include "engine/devices/audio_library.h"
#include "engine/platform/bounded_call.h"
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/process_singleton.h"
#include "engine/platform/sim/audio_system.h"

#include <pybind11/pybind11.h>

namespace sorvel::bindings {

struct SharedSingletons {
    ProcessSingleton<AudioLibrary>::Getter audio_library;
    ProcessSingleton<sim::AudioSystem>::Getter audio_system;
    JackLibraryGate::SharedGetter jack_library_gate;
    AudioLibrary::CallThreadGetter audio_library_call_thread;
    BoundedCallThreadGetter bounded_call_thread;
    JackLibraryGate::ThreadGetter jack_library_gate_thread;
};

inline constexpr const char* kSharedSingletonsKey = "sorvel_engine.shared_singletons.v3";

// [control] Publishes or adopts the shared getters; call while the module initialises, with
// the interpreter lock held and before the module's copy touches either object.
inline void share_process_singletons() {
    if (void* existing = pybind11::get_shared_data(kSharedSingletonsKey)) {
        const auto* table = static_cast<const SharedSingletons*>(existing);
        ProcessSingleton<AudioLibrary>::adopt(table->audio_library);
        ProcessSingleton<sim::AudioSystem>::adopt(table->audio_system);
        JackLibraryGate::adopt_shared(table->jack_library_gate);
        AudioLibrary::adopt_call_thread(table->audio_library_call_thread);
        adopt_bounded_call_thread(table->bounded_call_thread);
        JackLibraryGate::adopt_thread(table->jack_library_gate_thread);
        return;
    }
    static SharedSingletons table{ProcessSingleton<AudioLibrary>::local_getter(),
                                  ProcessSingleton<sim::AudioSystem>::local_getter(),
                                  JackLibraryGate::local_shared_getter(),
                                  AudioLibrary::local_call_thread_getter(),
                                  local_bounded_call_thread_getter(),
                                  JackLibraryGate::local_thread_getter()};
    pybind11::set_shared_data(kSharedSingletonsKey, &table);
}

} // namespace sorvel::bindings
