#pragma once
// The holder of a Python object whose C++ object may wait on other processes when it is
// destroyed (an engine, a prepared plug-in: a sandboxed plug-in's worker is asked to quit and
// waited for). The last reference may go on any Python thread; the object is deleted without
// the interpreter lock, so that wait freezes no other Python thread. The C++ object is out of
// Python's reach by then (the instance is deregistered before its holder goes), and touches no
// Python object while it is deleted.
//
// Threads: [python]; during interpreter finalisation the object is deleted with the lock kept
// (no other Python thread runs by then).
#include "bindings/interpreter_lock.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace sorvel::bindings {

// [python] Runs `work` with the interpreter lock released when this thread holds it; with the
// lock kept during interpreter finalisation (no other Python thread runs by then).
template <class Work>
auto without_interpreter_lock(Work&& work) -> decltype(work()) {
    if (PyGILState_Check() == 0 || _Py_IsFinalizing())
        return work();
    const GilRelease released;
    return work();
}

template <class T>
struct UnlockedDelete {
    void operator()(T* object) const noexcept {
        if (object != nullptr)
            without_interpreter_lock([object] { delete object; });
    }
};

template <class T>
using UnlockedHolder = std::unique_ptr<T, UnlockedDelete<T>>;

// [python] Takes over an object the engine handed out in a plain unique_ptr.
template <class T>
UnlockedHolder<T> unlocked_holder(std::unique_ptr<T> object) noexcept {
    return UnlockedHolder<T>(object.release());
}

} // namespace sorvel::bindings
