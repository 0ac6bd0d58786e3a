#pragma once
// A per-thread object that several loaded modules share, the thread-local counterpart of
// ProcessSingleton. A thread that names a state in one module's copy of the core library (the
// copy of the audio library its call runs in, say) and then reaches code of another module's
// copy (a stand-in a library loaded by that module was pointed at) would find that module's own
// thread-local empty; through the adopted getter every module reaches the first one's variable
// of the calling thread.
#include "engine/platform/process_singleton.h"

namespace sorvel {

namespace detail {
template <class T>
T& thread_instance() {
    thread_local T instance;
    return instance;
}
} // namespace detail

template <class T>
using ProcessThreadLocal = SharedAcrossModules<T, &detail::thread_instance<T>>;

} // namespace sorvel
