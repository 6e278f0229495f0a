/*
 * Runs a model on zero-filled inputs, either once to check that it works or repeatedly to choose a
 * patch batch size. Both paths get their tensors from makeProbeInputs, which plans all inputs
 * before allocating and reports failure as an empty list plus a message. The batch size choice
 * times increasing sizes with a replaceable clock and stops at the first one that cannot run,
 * falling back on the best size so far.
 */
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
// Largest amount of synthetic input of one call, all inputs together: the limit of the patch
// loop's per-point probability buffer.
constexpr size_t kMaxProbeInputBytes = size_t{2} << 30;

// One synthetic input as planned before anything is allocated.
struct PlannedInput {
    std::vector<int64_t> shape;
    std::string type;
    size_t count = 0;
};
}  // namespace

// Returns one tensor per input name, in that order, or an empty list if any of them fails. A model
// without input names also gives an empty list but leaves the message untouched, which is how
// warmUpSession tells the cases apart. The buffers live in the caller's storage vectors, which may
// hold entries even after a failure.
std::vector<Tensor> makeProbeInputs(InferenceSession& session, const ModelInfo& model, int64_t batchSize,
                                    std::vector<std::vector<float>>& floatStorage,
                                    std::vector<std::vector<int64_t>>& int64Storage, std::string* message,
                                    std::vector<std::vector<int32_t>>* int32Storage) {
    const int64_t P = model.num_points > 0 ? model.num_points : 4096;
    auto refused = [&](const std::string& name) {
        return "probe: could not create the input tensor for '" + cutForMessage(name) + "'";
    };
    // Every input is sized first. A graph input fixed to huge dimensions, open dimensions that
    // the point count fills, or many inputs that are each large, must fail as a probe rather
    // than end the process in an allocation or fill gigabytes: all inputs together are bounded
    // like the patch loop's probability buffer and by the memory there is, and nothing is
    // allocated unless the whole set fits.
    std::vector<PlannedInput> plan(model.input_names.size());
    size_t totalBytes = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const std::string& name = model.input_names[i];
        PlannedInput& input = plan[i];
        const std::vector<int64_t> raw = i < model.input_shapes.size() ? model.input_shapes[i] : std::vector<int64_t>{};
        input.shape = resolveDynamicDims(raw, batchSize, P);
        if (input.shape.empty()) {
            if (message) *message = "probe: empty shape for input '" + cutForMessage(name) + "'";
            return {};
        }
        // An input without a listed type counts as float32, and so does any type name other than
        // int64 and int32.
        input.type = i < model.input_types.size() ? model.input_types[i] : "float32";
        if (input.type == "int32" && !int32Storage) {
            if (message) *message = "probe: int32 input '" + cutForMessage(name) + "' but no int32 buffer sink";
            return {};
        }
        // sizeof(float) also serves int32, as both take 4 bytes.
        const size_t elementSize = input.type == "int64" ? sizeof(int64_t) : sizeof(float);
        // This cannot wrap below zero, because each accepted input was held to the bytes then
        // left. After a first input of 1 GiB, an int64 input may have at most 134217728 elements.
        const size_t bytesLeft = kMaxProbeInputBytes - totalBytes;
        // The order matters: the count is multiplied only after the product check has bounded it,
        // so the byte size cannot overflow.
        if (!checkedDimProduct(input.shape, 0, bytesLeft / elementSize, input.count) ||
            !oxMemory::fits(totalBytes + input.count * elementSize)) {
            if (message) *message = refused(name);
            return {};
        }
        totalBytes += input.count * elementSize;
    }

    std::vector<Tensor> tensors;
    for (size_t i = 0; i < plan.size(); ++i) {
        const PlannedInput& input = plan[i];
        auto zeroFilled = [&](auto& storage) {
            // Growing the outer vector moves the earlier buffers without relocating their
            // elements, so tensors made from them are not disturbed.
            auto& buffer = storage.emplace_back();
            if (!oxMemory::reserve(buffer, input.count)) return false;
            // The room is already reserved, so this only fills in zeros.
            buffer.resize(input.count);
            return true;
        };
        // Keeps a failed allocation apart from a tensor the session would not create, which may
        // have left its own message.
        bool allocated = false;
        Tensor t;
        if (input.type == "int64") {
            if ((allocated = zeroFilled(int64Storage)))
                t = session.makeTensorI64(input.shape, int64Storage.back(), message);
        } else if (input.type == "int32") {
            if ((allocated = zeroFilled(*int32Storage)))
                t = session.makeTensorI32(input.shape, int32Storage->back(), message);
        } else {
            if ((allocated = zeroFilled(floatStorage)))
                t = session.makeTensorF32(input.shape, floatStorage.back(), message);
        }
        if (!allocated) {
            if (message) *message = refused(model.input_names[i]);
            return {};
        }
        if (!t) {
            // A reason already in the message is kept; the general text only fills an empty one.
            if (message && message->empty()) *message = refused(model.input_names[i]);
            return {};
        }
        tensors.push_back(std::move(t));
    }
    return tensors;
}

bool warmUpSession(InferenceSession& session, const ModelInfo& model, std::string* message) {
    // The buffers are declared before the tensors and so are destroyed after them.
    std::vector<std::vector<float>> fs;
    std::vector<std::vector<int64_t>> is;
    std::vector<std::vector<int32_t>> i32;
    const std::vector<Tensor> inputs = makeProbeInputs(session, model, 1, fs, is, message, &i32);
    if (inputs.empty()) {
        if (message && message->empty()) *message = "warm-up probe: the session exposes no inputs";
        return false;
    }
    std::string runError;
    // An empty result list counts as a failed run.
    if (session.run(inputs, &runError).empty()) {
        if (message) *message = "warm-up inference failed: " + runError;
        return false;
    }
    return true;
}

// Picks the size with the lowest time per patch, where a larger size must win clearly. Notes
// receive probe and run errors along the way.
int calibrateBatchSize(InferenceSession& session, const ModelInfo& model, std::string* notes,
                       const CalibrationClock& clock) {
    // A model with a fixed batch size is not timed at all.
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
        // Inputs that cannot be built end the search without being listed as a failed size; the
        // probe's message then stays in notes.
        if (inputs.empty()) break;
        double best = std::numeric_limits<double>::infinity();
        bool ok = true;
        for (int r = 0; r < repeats; ++r) {
            const int64_t start = clock();
            const bool ran = !session.run(inputs, notes).empty();
            const int64_t end = clock();
            if (!ran) {
                failed.push_back(b);
                // Copied now because notes is overwritten with the full explanation at the end.
                failure = notes ? *notes : std::string();
                ok = false;
                break;
            }
            // The fastest repeat counts, so a slow first run or a brief disturbance does not
            // decide. Nanoseconds become milliseconds.
            best = std::min(best, static_cast<double>(end - start) / 1000000.0);
        }
        // Sizes rise, so larger ones are not tried after a failure, and the list never holds more
        // than one size.
        if (!ok) break;
        const double perPatch = best / b;
        // A size must beat the best time per patch by more than a tenth. If size 1 takes 10 ms, 4
        // patches in 38 ms (9.5 each) change nothing, but 8 in 64 ms (8 each) are chosen, and the
        // next must get below 7.2. The infinite start lets the first size through.
        if (bestPerPatch * 0.9 > perPatch) {
            chosen = b;
            bestPerPatch = perPatch;
        }
    }
    if (notes && !failed.empty()) *notes = calibrationFailureNote(failed, chosen, failure);
    return chosen;
}

// Sizes are joined with commas, so {16, 32} reads "16, 32"; an empty list gives an empty note.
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
