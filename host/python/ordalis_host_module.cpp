// Python bindings of the host: the point-cloud type that plug-in modules accept and return,
// and the application object that Qt widgets need. The cloud type is registered globally, so
// every pybind11 module of this build finds it through the shared internals.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "oxPointCloud.h"

#include <QApplication>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

static_assert(sizeof(oxVec3f) == 3 * sizeof(float), "points are stored as packed float triples");

const char* const kPointsShape = "points must be an N x 3 array (or a list of triples) of real numbers";

// Converts an N x 3 array of any real type, or a sequence of triples, to packed float32
// rows; ValueError for anything else.
using FloatRows = py::array_t<float, py::array::c_style | py::array::forcecast>;

FloatRows toFloatRows(const py::object& points)
{
    py::array array;
    try {
        array = py::module_::import("numpy").attr("asarray")(points);
    } catch (py::error_already_set& e) {
        // Ragged nesting and the like: numpy's own reason stays attached as the cause.
        py::raise_from(e, PyExc_ValueError, kPointsShape);
        throw py::error_already_set();
    }
    const char kind = array.dtype().kind();
    if ((kind != 'f' && kind != 'i' && kind != 'u') || array.ndim() != 2 || array.shape(1) != 3)
        throw py::value_error(kPointsShape);
    FloatRows rows = FloatRows::ensure(array);
    if (!rows) throw std::bad_alloc(); // the only way a checked real-typed array fails to convert
    return rows;
}

void addPoints(oxPointCloud& cloud, const py::object& points)
{
    const FloatRows rows = toFloatRows(points);
    const py::ssize_t n = rows.shape(0);
    if (n > py::ssize_t(UINT_MAX) - py::ssize_t(cloud.size()))
        throw py::value_error("too many points for one cloud");
    if (!cloud.reserve(cloud.size() + unsigned(n))) throw std::bad_alloc();
    const float* data = rows.data();
    for (py::ssize_t i = 0; i < n; ++i) cloud.addPoint(data[3 * i], data[3 * i + 1], data[3 * i + 2]);
}

py::array_t<float> pointsCopy(const oxPointCloud& cloud)
{
    const py::ssize_t n = cloud.size();
    py::array_t<float> result({n, py::ssize_t(3)});
    if (n > 0) std::memcpy(result.mutable_data(), cloud.points().data(), std::size_t(n) * sizeof(oxVec3f));
    return result;
}

std::vector<std::string> scalarFieldNames(const oxPointCloud& cloud)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < cloud.getNumberOfScalarFields(); ++i) names.push_back(cloud.getScalarFieldName(int(i)));
    return names;
}

py::array_t<double> scalarFieldValues(const oxPointCloud& cloud, const std::string& name)
{
    const auto field = cloud.getScalarField(cloud.getScalarFieldIndexByName(name));
    if (!field) throw py::key_error(name);
    py::array_t<double> values(py::ssize_t(field->size()));
    double* out = values.mutable_data();
    for (std::size_t i = 0; i < field->size(); ++i) out[i] = field->getValue(i);
    return values;
}

void ensureApplication()
{
    if (QCoreApplication::instance()) return;
    // Scripts run without a display; the offscreen platform keeps widgets working there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char arg0[] = "python";
    static char* argv[] = {arg0, nullptr};
    // Kept until the process ends: widgets of live Python objects may still need it while
    // the interpreter shuts down.
    auto* app = new QApplication(argc, argv);
    if (QCoreApplication::organizationName().isEmpty()) QCoreApplication::setOrganizationName(QStringLiteral("Ordalis"));
    if (QCoreApplication::applicationName().isEmpty() || QCoreApplication::applicationName() == QLatin1String(arg0))
        QCoreApplication::setApplicationName(QStringLiteral("Ordalis"));
    Q_UNUSED(app);
}

} // namespace

PYBIND11_MODULE(ordalis_host, m)
{
    m.doc() = "Host entities for scripts: point clouds and the application object.";

    // Members that oxPointCloud inherits from its second base are bound through lambdas on
    // oxPointCloud itself: called through pybind11's member-pointer adaptor they trip the
    // sanitizer's dynamic-type check.
    py::class_<oxPointCloud>(m, "oxPointCloud")
        .def(py::init([](const std::string& name) {
                 return std::make_unique<oxPointCloud>(QString::fromStdString(name));
             }),
             py::arg("name") = std::string())
        .def("getName", [](const oxPointCloud& c) { return c.getName().toStdString(); })
        .def("size", [](const oxPointCloud& c) { return c.size(); })
        .def("add_points", &addPoints, py::arg("points"))
        .def("points", &pointsCopy)
        .def("sf_names", &scalarFieldNames)
        .def("sf_values", &scalarFieldValues, py::arg("name"))
        .def("__len__", [](const oxPointCloud& c) { return c.size(); })
        .def("__repr__", [](const oxPointCloud& c) {
            return "<oxPointCloud '" + c.getName().toStdString() + "' with " + std::to_string(c.size()) + " points>";
        });

    m.def("ensure_application", &ensureApplication,
          "Creates the process's QApplication (offscreen unless QT_QPA_PLATFORM is set) when none exists.");
}
