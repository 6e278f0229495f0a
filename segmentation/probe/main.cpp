// qRavelProbe: checks in a process of its own whether an ONNX Runtime library, a model and
// one execution provider work together. One result line, and an exit code per failed step:
// 3 usage, 4 runtime load, 5 session, 8 provider, 6 model validation, 7 inference, 0 OK.
#include "engine/calibration.h"
#include "engine/inference_session.h"
#include "engine/message_text.h"
#include "engine/onnx_runtime.h"
#include "engine/regular_file.h"
#include "model/manifest.h"
#include "model/validation.h"

#include <QString>

#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

std::vector<std::string> providerList(int argc, char** argv) {
    std::vector<std::string> list;
    if (argc > 3) {
        const std::string arg = argv[3];
        size_t start = 0;
        while (start <= arg.size()) {
            size_t comma = arg.find(',', start);
            if (comma == std::string::npos) comma = arg.size();
            const std::string piece = arg.substr(start, comma - start);
            start = comma + 1;
            if (piece.empty()) continue;
            if (piece == "cpu")
                list.emplace_back("CPUExecutionProvider");
            else if (piece == "cuda")
                list.emplace_back("CUDAExecutionProvider");
            else if (piece == "dml")
                list.emplace_back("DmlExecutionProvider");
            else
                list.push_back(piece);
        }
    }
    if (list.empty()) list.emplace_back("CPUExecutionProvider");
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    // A driver or runtime that crashes takes down only this process; it must not leave a
    // core file behind in the caller's working directory either.
    struct rlimit noCore {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    if (argc < 3) {
        std::fputs("usage: qRavelProbe <onnxruntime-library> <model.onnx> [providers comma-separated, default cpu]\n",
                   stderr);
        return 3;
    }
    const std::vector<std::string> providers = providerList(argc, argv);
    // Paths go to the engine as the bytes the parent passed, whatever they are (UTF-8 file names
    // on Linux, or names in another encoding), so no conversion can alter them.
    const std::string runtimePath = argv[1];
    const std::string modelPath = argv[2];

    std::string error;
    ravel::OnnxRuntime& runtime = ravel::OnnxRuntime::instance();
    if (!runtime.load({runtimePath}, &error)) {
        std::fprintf(stderr, "PROBE FAIL (runtime load): %s\n", error.c_str());
        return 4;
    }
    // The model, its external data, its sidecar and its embedded manifest are all read from the
    // one folder opened here, whatever takes the folder's name meanwhile (-1: by their paths).
    const int modelFolder = ravel::openModelFolder(modelPath);
    ravel::InferenceSession session;
    if (!session.create(modelPath, providers, &error, modelFolder)) {
        std::fprintf(stderr, "PROBE FAIL (session): %s\n", error.c_str());
        return 5;
    }
    if (session.provider != providers.front()) {
        std::fprintf(stderr, "PROBE FAIL (provider): requested %s, but the session runs on %s\n%s",
                     providers.front().c_str(), session.provider.c_str(), session.notes.c_str());
        return 8;
    }
    ravel::ModelInfo model = ravel::loadModelInfo(modelPath, modelFolder);
    // A manifest error makes the plug-in refuse the model, so the model fails here as well.
    if (!model.manifest_errors.isEmpty()) {
        std::fprintf(stderr, "PROBE FAIL (model validation): %s\n",
                     model.manifest_errors.join(QStringLiteral("; ")).toStdString().c_str());
        return 6;
    }
    model.setGraphIO(session);
    const ravel::SessionIO io = ravel::describeSessionIO(session);
    const std::string invalid = ravel::validateModel(model, io);
    if (!invalid.empty()) {
        std::fprintf(stderr, "PROBE FAIL (model validation): %s\n", invalid.c_str());
        return 6;
    }
    if (!ravel::warmUpSession(session, model, &error)) {
        std::fprintf(stderr, "PROBE FAIL (inference): %s\n", error.c_str());
        return 7;
    }
    // The model's path is quoted as every other text in these lines: escaped, so that a path
    // holding a line break still gives one line.
    std::printf("PROBE OK: provider=%s runtime=%s model=%s\n", session.provider.c_str(),
                runtime.versionString().c_str(), ravel::cutForMessage(modelPath, ravel::kPathChars).c_str());
    return 0;
}
