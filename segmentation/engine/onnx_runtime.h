// Process-wide binding of the ONNX Runtime shared library, loaded at run time.
#pragma once

#include "ort_api.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ravel {

// The API table version this engine is written against.
inline constexpr uint32_t kOrtApiVersion = 23;
// Where users get the runtime from; quoted in the load failure text.
inline constexpr const char* kOrtDownloadSite = "https://github.com/microsoft/onnxruntime/releases";
// The bare library name tried last, resolved by the dynamic loader's search order.
inline constexpr const char* kOrtBareLibraryName = "libonnxruntime.so.1";

class OnnxRuntime {
public:
    // The one binding of the process. Separate objects can be made (tests), but the engine
    // only ever uses this one.
    static OnnxRuntime& instance();

    OnnxRuntime() = default;
    OnnxRuntime(const OnnxRuntime&) = delete;
    OnnxRuntime& operator=(const OnnxRuntime&) = delete;

    bool load(const std::vector<std::string>& candidates, std::string* error = nullptr);
    std::string versionString() const;
    std::string checkGpuProviderFiles() const;

    void* library = nullptr;             // dlopen handle; never closed
    const OrtApiBase* apiBase = nullptr;
    const OrtApi* api = nullptr;          // null: no runtime loaded
    std::string libraryPath;              // as the dynamic loader reports it
};

// Owner of one runtime handle; releases it through the table's matching release entry.
template <typename T>
struct RuntimeReleaser;
template <> struct RuntimeReleaser<OrtEnv> { static void release(const OrtApi* a, OrtEnv* h) { a->ReleaseEnv(h); } };
template <> struct RuntimeReleaser<OrtSession> { static void release(const OrtApi* a, OrtSession* h) { a->ReleaseSession(h); } };
template <> struct RuntimeReleaser<OrtMemoryInfo> { static void release(const OrtApi* a, OrtMemoryInfo* h) { a->ReleaseMemoryInfo(h); } };
template <> struct RuntimeReleaser<OrtValue> { static void release(const OrtApi* a, OrtValue* h) { a->ReleaseValue(h); } };
template <> struct RuntimeReleaser<OrtSessionOptions> { static void release(const OrtApi* a, OrtSessionOptions* h) { a->ReleaseSessionOptions(h); } };
template <> struct RuntimeReleaser<OrtTypeInfo> { static void release(const OrtApi* a, OrtTypeInfo* h) { a->ReleaseTypeInfo(h); } };
template <> struct RuntimeReleaser<OrtTensorTypeAndShapeInfo> { static void release(const OrtApi* a, OrtTensorTypeAndShapeInfo* h) { a->ReleaseTensorTypeAndShapeInfo(h); } };
template <> struct RuntimeReleaser<OrtModelMetadata> { static void release(const OrtApi* a, OrtModelMetadata* h) { a->ReleaseModelMetadata(h); } };

template <typename T>
class RuntimeHandle {
public:
    RuntimeHandle() = default;
    RuntimeHandle(const OrtApi* api, T* handle) : api_(api), handle_(handle) {}
    ~RuntimeHandle() { reset(); }
    RuntimeHandle(const RuntimeHandle&) = delete;
    RuntimeHandle& operator=(const RuntimeHandle&) = delete;
    RuntimeHandle(RuntimeHandle&& o) noexcept : api_(o.api_), handle_(std::exchange(o.handle_, nullptr)) {}
    RuntimeHandle& operator=(RuntimeHandle&& o) noexcept {
        if (this != &o) {
            reset();
            api_ = o.api_;
            handle_ = std::exchange(o.handle_, nullptr);
        }
        return *this;
    }
    void reset(const OrtApi* api = nullptr, T* handle = nullptr) {
        if (api_ && handle_) RuntimeReleaser<T>::release(api_, handle_);
        api_ = api;
        handle_ = handle;
    }
    T* get() const { return handle_; }
    const OrtApi* api() const { return api_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    const OrtApi* api_ = nullptr;
    T* handle_ = nullptr;
};

using Tensor = RuntimeHandle<OrtValue>;

std::vector<std::string> runtimeLibraryCandidates();
std::vector<std::string> availableProviders();
// Appends the provider ids the runtime offers to `ids`, in its order; a failed query leaves
// `ids` as it was and hands its status to the caller.
OrtStatus* listAvailableProviders(const OrtApi* api, std::vector<std::string>& ids);
bool isGpuProvider(const std::string& id);
std::string providerDisplayName(const std::string& id);
// The status's text, cut and escaped as a message quotes a runtime text (message_text.h); the
// status is released.
std::string takeStatusMessage(const OrtApi* api, OrtStatus* status);
void throwOnStatus(const OrtApi* api, OrtStatus* status, const char* what);
std::string addOutOfMemoryHint(const std::string& message);
// The engine's logging function for the runtime (OrtLoggingFunction): writes the message to
// standard error as one line in the runtime's own form, "<time> [W:onnxruntime:<id>, <place>]
// <message>", with every text the runtime gives escaped and cut as a message quotes a runtime text
// (message_text.h). The runtime's messages quote the model's names, which could otherwise start a
// line of their own (a forged result line of the probe) or steer the terminal.
void logRuntimeMessage(void* param, int severity, const char* category, const char* logId, const char* codeLocation,
                       const char* message);

}  // namespace ravel
