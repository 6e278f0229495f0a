#pragma once

#include <pybind11/pybind11.h>

namespace pyvarda {

// The module body: plugin_name, qVardaDialog with its ExportOptions, and qVardaProcess.
// Runs once per module name and interpreter.
void bindModuleContents(pybind11::module_& m);

} // namespace pyvarda
