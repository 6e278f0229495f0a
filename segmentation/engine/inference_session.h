// One ONNX Runtime session of one model file.
#pragma once

#include "onnx_runtime.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ravel {

// Names, element types and shapes of a session's graph inputs, and its output shapes.
// Open dimensions are -1 on the first axis (batch) and -2 on the others (points per patch).
struct SessionIO {
    std::vector<std::string> inputNames;
    std::vector<std::string> inputTypes;
    std::vector<std::vector<int64_t>> inputShapes;
    std::vector<std::vector<int64_t>> outputShapes;
};

// A file of a model's external data, as the runtime is handed it (inference_session.cpp).
struct ExternalDataFile;

// Test seam: called for each external data file of a model that is read, once it has been checked
// and opened beneath the model's folder and before its bytes are read through that descriptor (a
// file met again under another name is not read, and the seam is not called for it; a new file that
// took the number of one read before is read). Left null by the programs; tests set it to change
// the model's folder at that moment, or to count the reads.
extern void (*afterExternalDataChecked)(const std::string& modelPath);

class InferenceSession {
public:
    InferenceSession() = default;
    ~InferenceSession();
    InferenceSession(const InferenceSession&) = delete;
    InferenceSession& operator=(const InferenceSession&) = delete;

    // With `modelFolder` a descriptor of the model's folder (openModelFolder in regular_file.h), the
    // model and its external data are read beneath that descriptor; with -1 the folder of
    // `modelPath` is opened by its name.
    bool create(const std::string& modelPath, const std::vector<std::string>& providers, std::string* error = nullptr,
                int modelFolder = -1);
    bool readIO();
    std::vector<Tensor> run(const std::vector<Tensor>& inputs, std::string* error = nullptr);
    Tensor makeTensorF32(const std::vector<int64_t>& shape, std::vector<float>& data, std::string* error = nullptr);
    Tensor makeTensorI32(const std::vector<int64_t>& shape, std::vector<int32_t>& data, std::string* error = nullptr);
    Tensor makeTensorI64(const std::vector<int64_t>& shape, std::vector<int64_t>& data, std::string* error = nullptr);
    bool customMetadata(const std::string& key, std::string* value = nullptr, std::string* error = nullptr) const;

    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<int32_t> inputElementTypes;
    std::vector<std::vector<int64_t>> inputShapes;
    std::vector<int32_t> outputElementTypes;
    std::vector<std::vector<int64_t>> outputShapes;
    const OrtApi* api = nullptr;
    RuntimeHandle<OrtEnv> environment;
    RuntimeHandle<OrtSession> session;
    RuntimeHandle<OrtMemoryInfo> cpuMemoryInfo;
    std::string provider;
    std::string notes;
    // Threads of the runtime's operators, read when the session is created (0: the runtime's
    // own choice, one per core).
    int intraOpThreads = 0;
    // Time spent inside the runtime's Run by this session (for measurements).
    uint64_t runCalls = 0;
    uint64_t runNanoseconds = 0;

private:
    bool tryProvider(const std::string& id, const std::vector<char>& model,
                     const std::vector<ExternalDataFile>& externalData, std::string& lastError);
    Tensor makeTensor(const std::vector<int64_t>& shape, void* data, size_t count, size_t elementSize, int type,
                      const char* maker, const char* typeName, std::string* error);
};

std::vector<int64_t> resolveDynamicDims(const std::vector<int64_t>& shape, int64_t batch, int64_t perPatch);
// Product of shape[from ..] into `product` when no dimension is negative and the product stays
// within `limit`; formed with overflow checks, so a shape from a malformed graph cannot wrap
// around into a small count. Leaves `product` alone and gives false otherwise.
bool checkedDimProduct(const std::vector<int64_t>& shape, size_t from, size_t limit, size_t& product);
const float* floatOutputData(const Tensor& tensor, size_t* count = nullptr);
// Dimensions of a tensor as the runtime reports them; empty when they cannot be read.
std::vector<int64_t> tensorDims(const Tensor& tensor);

}  // namespace ravel
