#include "calibration.h"

#include "../model/adapter.h"
#include "message_text.h"

#include <oxMemory.h>

#include <limits>

namespace ravel {

int64_t steadyClockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {
// Largest synthetic input buffer: the limit of the patch loop's per-point probability buffer.
constexpr size_t kMaxProbeTensorBytes = size_t{2} << 30;
}  // namespace

std::vector<Tensor> makeProbeInputs(InferenceSession& session, const ModelInfo& model, int64_t batchSize,
                                    std::vector<std::vector<float>>& floatStorage,
                                    std::vector<std::vector<int64_t>>& int64Storage, std::string* message,
                                    std::vector<std::vector<int32_t>>* int32Storage) {
    const int64_t P = model.num_points > 0 ? model.num_points : 4096;
    std::vector<Tensor> tensors;
    for (size_t i = 0; i < model.input_names.size(); ++i) {
        const std::string& name = model.input_names[i];
        const std::vector<int64_t> raw = i < model.input_shapes.size() ? model.input_shapes[i] : std::vector<int64_t>{};
        const std::vector<int64_t> shape = resolveDynamicDims(raw, batchSize, P);
        if (shape.empty()) {
            if (message) *message = "probe: empty shape for input '" + cutForMessage(name) + "'";
            return {};
        }
        const std::string type = i < model.input_types.size() ? model.input_types[i] : "float32";
        if (type == "int32" && !int32Storage) {
            if (message) *message = "probe: int32 input '" + cutForMessage(name) + "' but no int32 buffer sink";
            return {};
        }
        // A graph input fixed to huge dimensions, or open dimensions that the point count fills,
        // must fail as a probe rather than end the process in an allocation: each buffer is
        // bounded like the patch loop's probability buffer and by the memory there is, before
        // anything is allocated.
        const size_t elementSize = type == "int64" ? sizeof(int64_t) : sizeof(float);
        size_t count = 0;
        const bool bounded = checkedDimProduct(shape, 0, kMaxProbeTensorBytes / elementSize, count) &&
                             oxMemory::fits(count, elementSize);
        auto zeroFilled = [&](auto& storage) {
            auto& buffer = storage.emplace_back();
            if (!bounded || !oxMemory::reserve(buffer, count)) return false;
            buffer.resize(count);
            return true;
        };
        const std::string refused = "probe: could not create the input tensor for '" + cutForMessage(name) + "'";
        bool allocated = false;
        Tensor t;
        if (type == "int64") {
            if ((allocated = zeroFilled(int64Storage))) t = session.makeTensorI64(shape, int64Storage.back(), message);
        } else if (type == "int32") {
            if ((allocated = zeroFilled(*int32Storage)))
                t = session.makeTensorI32(shape, int32Storage->back(), message);
        } else {
            if ((allocated = zeroFilled(floatStorage))) t = session.makeTensorF32(shape, floatStorage.back(), message);
        }
        if (!allocated) {
            if (message) *message = refused;
            return {};
        }
        if (!t) {
            if (message && message->empty()) *message = refused;
            return {};
        }
        tensors.push_back(std::move(t));
    }
    return tensors;
}

bool warmUpSession(InferenceSession& session, const ModelInfo& model, std::string* message) {
    std::vector<std::vector<float>> fs;
    std::vector<std::vector<int64_t>> is;
    std::vector<std::vector<int32_t>> i32;
    const std::vector<Tensor> inputs = makeProbeInputs(session, model, 1, fs, is, message, &i32);
    if (inputs.empty()) {
        if (message && message->empty()) *message = "warm-up probe: the session exposes no inputs";
        return false;
    }
    std::string runError;
    if (session.run(inputs, &runError).empty()) {
        if (message) *message = "warm-up inference failed: " + runError;
        return false;
    }
    return true;
}

int calibrateBatchSize(InferenceSession& session, const ModelInfo& model, std::string* notes,
                       const CalibrationClock& clock) {
    if (adapterFixedBatchSize(model) > 0) return 1;
    const bool cuda = session.provider.find("CUDA") != std::string::npos;
    const std::vector<int> sizes = cuda ? std::vector<int>{1, 4, 8, 16, 32} : std::vector<int>{1, 2, 4, 8};
    const int repeats = cuda ? 3 : 2;
    int chosen = 1;
    double bestPerPatch = std::numeric_limits<double>::infinity();
    std::vector<int> failed;
    std::string failure;
    for (int b : sizes) {
        std::vector<std::vector<float>> fs;
        std::vector<std::vector<int64_t>> is;
        std::vector<std::vector<int32_t>> i32;
        const std::vector<Tensor> inputs = makeProbeInputs(session, model, b, fs, is, notes, &i32);
        if (inputs.empty()) break;
        double best = std::numeric_limits<double>::infinity();
        bool ok = true;
        for (int r = 0; r < repeats; ++r) {
            const int64_t start = clock();
            const bool ran = !session.run(inputs, notes).empty();
            const int64_t end = clock();
            if (!ran) {
                failed.push_back(b);
                failure = notes ? *notes : std::string();
                ok = false;
                break;
            }
            best = std::min(best, static_cast<double>(end - start) / 1000000.0);
        }
        if (!ok) break;
        const double perPatch = best / b;
        if (bestPerPatch * 0.9 > perPatch) {
            chosen = b;
            bestPerPatch = perPatch;
        }
    }
    if (notes && !failed.empty()) *notes = calibrationFailureNote(failed, chosen, failure);
    return chosen;
}

std::string calibrationFailureNote(const std::vector<int>& failedSizes, int chosen, const std::string& error) {
    if (failedSizes.empty()) return {};
    std::string list;
    for (size_t i = 0; i < failedSizes.size(); ++i) list += (i ? ", " : "") + std::to_string(failedSizes[i]);
    return "patch batch size(s) " + list +
           " could not run during calibration (the [E:onnxruntime] log line above is from the failed calibration "
           "attempt); continuing with batch size " +
           std::to_string(chosen) + " instead. Original error: " + error;
}

}  // namespace ravel
