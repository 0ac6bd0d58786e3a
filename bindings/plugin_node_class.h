#pragma once
// The PluginNode class of the plug-in registration group (its position 83).
#include "bindings/node_caster.h"

#include <pybind11/pybind11.h>

namespace sorvel::bindings {

void bind_plugin_node_class(pybind11::module_& m);

} // namespace sorvel::bindings
