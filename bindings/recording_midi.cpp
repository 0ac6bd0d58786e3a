// Registration group: positions 48-54 of the module's list.
#include "bindings/module_body.h"

namespace sorvel::bindings {

void bind_recording_and_midi_classes(pybind11::module_& /*m*/) {}

} // namespace sorvel::bindings
