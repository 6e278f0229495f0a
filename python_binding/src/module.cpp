// Entry point of the pyvarda extension module: multi-phase initialisation with a create slot
// that reuses the module already built for the same name, and an exec slot that runs the
// module body once per name and interpreter.
#include "bindings.h"

#include "pyvarda/version_check.h"

#include <pybind11/pybind11.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

// Modules whose body has run, by name, in the interpreter's state dictionary. Shared with
// every module of this interpreter that follows the same convention.
const char* const kModuleCache = "__pybind11_module_cache";

// The cache dictionary of the current interpreter, created when it does not exist yet.
py::dict moduleCache()
{
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw std::runtime_error("no interpreter state dictionary");
    PyObject* cache = PyDict_GetItemString(state, kModuleCache); // borrowed
    if (cache) {
        if (!PyDict_Check(cache)) throw py::type_error(std::string(kModuleCache) + " is not a dict");
        return py::reinterpret_borrow<py::dict>(cache);
    }
    py::dict fresh;
    if (PyDict_SetItemString(state, kModuleCache, fresh.ptr()) != 0) throw py::error_already_set();
    return fresh;
}

std::string specName(py::handle spec)
{
    return py::str(spec.attr("name"));
}

PyObject* createModule(PyObject* spec, PyModuleDef*)
{
    try {
        py::detail::get_internals();
        const std::string name = specName(spec);
        PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
        PyObject* cache = state ? PyDict_GetItemString(state, kModuleCache) : nullptr;
        if (cache && PyDict_Check(cache)) {
            // The body already ran for this name: an exec that skips the body must be given
            // the module that holds it, not an empty one.
            if (PyObject* cached = PyDict_GetItemString(cache, name.c_str())) {
                Py_INCREF(cached);
                return cached;
            }
        }
        return PyModule_NewObject(py::str(name).ptr());
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

int execModule(PyObject* module)
{
    try {
        py::detail::get_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        const std::string name = specName(m.attr("__spec__"));
        py::dict cache = moduleCache();
        if (cache.contains(name)) return 0;
        pyvarda::bindModuleContents(m);
        cache[py::str(name)] = m;
        return 0;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return -1;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    }
}

PyModuleDef_Slot moduleSlots[4] = {};

PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,
    "pyvarda", // m_name
    nullptr,   // m_doc
    0,         // m_size
    nullptr,   // m_methods
    moduleSlots,
    nullptr, // m_traverse
    nullptr, // m_clear
    nullptr, // m_free
};

void fillSlots()
{
    int i = 0;
    moduleSlots[i++] = {Py_mod_create, reinterpret_cast<void*>(&createModule)};
    moduleSlots[i++] = {Py_mod_exec, reinterpret_cast<void*>(&execModule)};
#if PY_VERSION_HEX >= 0x030C0000
    // Sub-interpreters are not supported.
    moduleSlots[i++] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#endif
    moduleSlots[i] = {0, nullptr};
}

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pyvarda()
{
    const std::string compiledFor = pyvarda::compiledPythonVersion();
    const char* runtime = Py_GetVersion();
    if (!pyvarda::interpreterVersionMatches(compiledFor, runtime)) {
        PyErr_SetString(PyExc_ImportError, pyvarda::versionMismatchMessage(compiledFor, runtime).c_str());
        return nullptr;
    }
    try {
        py::detail::get_internals();
        static std::once_flag filled;
        std::call_once(filled, fillSlots);
        return PyModuleDef_Init(&moduleDef);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
