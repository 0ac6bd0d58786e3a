#pragma once
// Members of AudioEngine whose engine operation this build does not have yet. They are
// registered with their full signature, so conversion refuses bad arguments as usual and the
// class's member list keeps its order; a call that converts raises RuntimeError.
#include <stdexcept>
#include <string>

namespace sorvel::bindings {

[[noreturn]] inline void refuse_unavailable(const char* member) {
    throw std::runtime_error(std::string("AudioEngine.") + member +
                             " is not available in this build");
}

} // namespace sorvel::bindings
