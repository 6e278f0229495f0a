// Shared helpers of the segmentation tests.
#pragma once

#include "engine/onnx_runtime.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace ravel::test {

inline std::string modelPath(const std::string& name) {
    const char* dir = std::getenv("RAVEL_MODEL_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

// Loads the real runtime into the process-wide binding once.
inline void loadRuntime() {
    const char* lib = std::getenv("ORD_ONNXRUNTIME_LIB");
    ASSERT_NE(lib, nullptr);
    std::string error;
    ASSERT_TRUE(OnnxRuntime::instance().load({lib}, &error)) << error;
}

// Writes `values` as little-endian float32, the layout of a float tensor's external data.
inline bool writeFloats(const QString& path, std::initializer_list<float> values) {
    const std::vector<float> data(values);
    QFile f(path);
    const qint64 size = static_cast<qint64>(data.size() * sizeof(float));
    return f.open(QIODevice::WriteOnly) && f.write(reinterpret_cast<const char*>(data.data()), size) == size;
}

namespace detail {
inline bool runMakeModels(const QStringList& args) {
    QProcess make;
    make.start(qEnvironmentVariable("ORD_PYTHON"),
               QStringList{qEnvironmentVariable("ORD_SOURCE_DIR") + "/segmentation/tools/make_models.py"} + args);
    return make.waitForFinished(60000) && make.exitStatus() == QProcess::NormalExit && make.exitCode() == 0;
}
}  // namespace detail

// Writes a PointNet test graph whose two class weights are external data at `location`
// (two tensors of one float32, at offsets 0 and 4 of the one file); the logits of a point are its
// fourth channel times each weight. `placement` names the tensors that hold them, as
// make_models.py's --placement does (initializer, constant, subgraph, sparse).
inline bool makeExternalDataModel(const QString& path, const QString& location,
                                  const QString& placement = QStringLiteral("initializer")) {
    return detail::runMakeModels({"--external-data", path, location, "--placement", placement});
}

// The same graph with one float32 initializer per location, the first two being the class
// weights (the last two with `weightsLast`): tensor i lies at offset 4 * i of its location (the
// several names of one file holding 0, 1000 and zeros after them), or at offset 0 with
// `filePerTensor` (a file per tensor).
inline bool makeExternalDataModelPerTensor(const QString& path, const QStringList& locations, bool filePerTensor,
                                           bool weightsLast = false) {
    QStringList args = QStringList{"--external-data", path} + locations;
    if (filePerTensor) args << "--file-per-tensor";
    if (weightsLast) args << "--weights-last";
    return detail::runMakeModels(args);
}

}  // namespace ravel::test
