// pybind11 comes before Qt: Qt's keyword macros clash with Python's headers.
#include "bindings.h"

#include "qstring_caster.h"

#include "oxPointCloud.h"
#include "qVardaDialog.h"
#include "qVardaProcess.h"

#include <QApplication>

#include <memory>
#include <stdexcept>

namespace py = pybind11;

namespace pyvarda {

// Registers the dialog before the process class, whose Compute takes a dialog as its argument.
void bindModuleContents(py::module_& m)
{
    m.attr("plugin_name") = "qVarda";

    // With a unique_ptr as holder, the Python object owns the dialog and deletes it when it is
    // collected.
    py::class_<qVardaDialog, std::unique_ptr<qVardaDialog>> dialog(m, "qVardaDialog");

    // The enum is nested in the dialog class, and export_values also puts its names there, so
    // scripts can write qVardaDialog.PROJECT_ON_CLOUD1 directly. Without this registration
    // getExportOption could not convert its result.
    py::enum_<qVardaDialog::ExportOptions>(dialog, "ExportOptions")
        .value("PROJECT_ON_CLOUD1", qVardaDialog::PROJECT_ON_CLOUD1)
        .value("PROJECT_ON_CLOUD2", qVardaDialog::PROJECT_ON_CLOUD2)
        .value("PROJECT_ON_CORE_POINTS", qVardaDialog::PROJECT_ON_CORE_POINTS)
        .export_values();

    // The dialog holds plain pointers to its clouds; keep_alive ties the clouds' Python
    // objects to the dialog so that a script dropping its own reference cannot free them.
    dialog
        .def(py::init([](oxPointCloud* cloud1, oxPointCloud* cloud2) {
                 // A widget without a QApplication aborts the whole process.
                 if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
                     throw std::runtime_error("qVardaDialog needs a running QApplication");
                 // The dialog gets no host window and no core points; a script that wants the
                 // result on core points has to call setCorePointsCloud before Compute. In the
                 // keep_alive pairs below, 1 is the new dialog and 2 and 3 are the clouds.
                 return std::make_unique<qVardaDialog>(cloud1, cloud2, nullptr, nullptr);
             }),
             py::arg("cloud1"), py::arg("cloud2"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        .def(
            "getCloud1", [](const qVardaDialog& d) { return d.cloud1(); },
            py::return_value_policy::reference)
        .def(
            "getCloud2", [](const qVardaDialog& d) { return d.cloud2(); },
            py::return_value_policy::reference)
        .def("getCorePointsCloud", &qVardaDialog::getCorePointsCloud, py::return_value_policy::reference)
        .def("setCorePointsCloud", &qVardaDialog::setCorePointsCloud, py::arg("cloud"), py::keep_alive<1, 2>())
        .def("getNormalsOrientationCloud", &qVardaDialog::getNormalsOrientationCloud,
             py::return_value_policy::reference)
        .def("getExportOption", &qVardaDialog::getExportOption)
        .def("keepOriginalCloud", &qVardaDialog::keepOriginalCloud)
        .def("getMaxThreadCount", &qVardaDialog::getMaxThreadCount)
        .def("loadParamsFromFile", &qVardaDialog::loadParamsFromFile, py::arg("filename"))
        .def("loadParamsFromPersistentSettings", &qVardaDialog::loadParamsFromPersistentSettings)
        .def("saveParamsToPersistentSettings", &qVardaDialog::saveParamsToPersistentSettings)
        .def("exec", [](qVardaDialog& d) { return d.exec(); });

    // No constructor is bound, so Python code cannot create an instance; the class only gives the
    // static function its name.
    py::class_<qVardaProcess>(m, "qVardaProcess")
        .def_static(
            "Compute",
            [](const qVardaDialog& d, bool allowsDialog) {
                QString errorMessage;
                oxPointCloud* out = nullptr;
                // The error text and the output pointer become Python conventions: a failure
                // raises RuntimeError with the message, a success returns the cloud. The
                // interpreter lock stays held throughout, so other Python threads wait until the
                // computation ends.
                if (!qVardaProcess::Compute(d, errorMessage, out, allowsDialog, nullptr, nullptr))
                    throw std::runtime_error(errorMessage.toStdString());
                // For a returned raw pointer pybind11's default policy takes ownership, which
                // matches Compute handing the new cloud to its caller.
                return out;
            },
            py::arg("dialog"), py::arg("allowsDialog"));
}

} // namespace pyvarda
