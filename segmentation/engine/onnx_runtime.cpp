#include "onnx_runtime.h"

#include "message_text.h"

#include <QCoreApplication>
#include <QString>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>

namespace ravel {

OnnxRuntime& OnnxRuntime::instance() {
    static OnnxRuntime binding;
    return binding;
}

namespace {
std::string loadedPath(void* handle) {
    // The loader knows the path it actually opened, also for a bare name it resolved. It
    // keeps a relative candidate ("./lib...") as given, so the name is made absolute here,
    // against the working directory it was opened from: the path is handed to the probe
    // child process and used to find the provider files next to the library.
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) return {};
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(map->l_name, ec);
    return ec ? std::string(map->l_name) : full.string();
}
}  // namespace

bool OnnxRuntime::load(const std::vector<std::string>& candidates, std::string* error) {
    if (api) return true;
    std::vector<std::string> entries = candidates;
    entries.emplace_back(kOrtBareLibraryName);
    std::string report;
    const std::string apiVersion = std::to_string(kOrtApiVersion);
    for (const std::string& entry : entries) {
        // One line of the report per candidate: its path and the loader's text, which quotes the
        // path again, escaped as any quoted text.
        const std::string shown = cutForMessage(entry, kPathChars);
        void* handle = dlopen(entry.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            report += shown + ": could not be loaded (" +
                      (why ? cutForMessage(std::string_view(why), kPathChars + kRuntimeTextChars) : "unknown dynamic loader error") + ")\n";
            continue;
        }
        dlerror();
        auto getBase = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
        if (!getBase) {
            report += shown + ": OrtGetApiBase not found (not an ONNX Runtime library)\n";
            continue;  // never unloaded: a library may not survive dlclose
        }
        const OrtApiBase* base = getBase();
        if (!base) {
            report += shown + ": OrtGetApiBase returned null\n";
            continue;
        }
        const char* versionText = base->GetVersionString ? base->GetVersionString() : nullptr;
        const std::string version = versionText ? versionText : "unknown";
        const OrtApi* table = base->GetApi ? base->GetApi(kOrtApiVersion) : nullptr;
        if (!table) {
            report += shown + ": version " + version + " is too old for this plugin (C API " + apiVersion +
                      " required) - skipped\n";
            continue;
        }
        library = handle;
        apiBase = base;
        api = table;
        libraryPath = loadedPath(handle);
        return true;
    }
    if (error) {
        *error = report + "no usable ONNX Runtime shared library was found (C API version " + apiVersion +
                 " required). Download the runtime from " + kOrtDownloadSite +
                 " and deploy it next to the application (onnxruntime.dll + onnxruntime_providers_*.dll on "
                 "Windows, libonnxruntime.so* on Linux)";
    }
    return false;
}

std::string OnnxRuntime::versionString() const {
    if (!api || !apiBase || !apiBase->GetVersionString) return {};
    const char* v = apiBase->GetVersionString();
    return v ? v : "";
}

std::string OnnxRuntime::checkGpuProviderFiles() const {
    if (!api || libraryPath.empty()) return {};
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(libraryPath).parent_path();
    // A file-system error (permissions, a broken mount) counts as a missing file: this is
    // an advisory check and must never take the caller down.
    auto present = [&](const char* name) {
        std::error_code ec;
        return fs::exists(dir / name, ec) && !ec;
    };
    if (!present("libonnxruntime_providers_cuda.so"))
        return "libonnxruntime_providers_cuda.so is missing next to the ONNX Runtime library (" +
               cutForMessage(libraryPath, kPathChars) +
               "): GPU support needs it plus libonnxruntime_providers_shared.so and the NVIDIA runtime libraries";
    if (!present("libonnxruntime_providers_shared.so"))
        return "libonnxruntime_providers_shared.so is missing next to the ONNX Runtime library (" +
               cutForMessage(libraryPath, kPathChars) +
               "): the CUDA execution provider needs it";
    return {};
}

std::vector<std::string> runtimeLibraryCandidates() {
    const QString d = QCoreApplication::applicationDirPath();
    const QString name = QStringLiteral("/") + QString::fromUtf8(kOrtBareLibraryName);
    return {(d + name).toStdString(), (d + "/plugins" + name).toStdString(),
            (d + "/../Ordalis" + name).toStdString(), (d + "/../install/Ordalis" + name).toStdString()};
}

OrtStatus* listAvailableProviders(const OrtApi* api, std::vector<std::string>& ids) {
    char** list = nullptr;
    int count = 0;
    if (OrtStatus* st = api->GetAvailableProviders(&list, &count)) return st;
    for (int i = 0; i < count; ++i)
        if (list[i]) ids.emplace_back(list[i]);
    if (OrtStatus* st = api->ReleaseAvailableProviders(list, count)) api->ReleaseStatus(st);
    return nullptr;
}

std::vector<std::string> availableProviders() {
    const OrtApi* api = OnnxRuntime::instance().api;
    std::vector<std::string> ids;
    if (!api) return ids;
    if (OrtStatus* st = listAvailableProviders(api, ids)) api->ReleaseStatus(st);
    return ids;
}

bool isGpuProvider(const std::string& id) {
    return id == "CUDAExecutionProvider" || id == "DmlExecutionProvider";
}

std::string providerDisplayName(const std::string& id) {
    if (id == "CPUExecutionProvider") return "CPU";
    if (id == "CUDAExecutionProvider") return "CUDA (NVIDIA GPU)";
    if (id == "DmlExecutionProvider") return "DirectML (any DX12 GPU)";
    return id;
}

std::string takeStatusMessage(const OrtApi* api, OrtStatus* status) {
    if (!status) return {};
    // The runtime's texts quote the model's names, as long and as full of control characters as
    // the model makes them.
    const char* m = api->GetErrorMessage(status);
    std::string text = cutForMessage(std::string_view(m ? m : ""), kRuntimeTextChars);
    api->ReleaseStatus(status);
    return text;
}

void throwOnStatus(const OrtApi* api, OrtStatus* status, const char* what) {
    if (!status) return;
    throw std::runtime_error(std::string(what) + ": " + takeStatusMessage(api, status));
}

std::string addOutOfMemoryHint(const std::string& message) {
    std::string lower = message;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("failed to allocate memory") != std::string::npos || lower.find("out of memory") != std::string::npos ||
        lower.find("bad_alloc") != std::string::npos)
        return " (hint: the model ran out of memory for this input size - the per-patch working buffers grow with "
               "patch points x batch size, so lower the points-per-patch toward the model's trained value and/or set "
               "the patch batch size to 1, then retry)";
    return {};
}

void logRuntimeMessage(void*, int severity, const char* category, const char* logId, const char* codeLocation,
                       const char* message) {
    // Called by the runtime, which is not to meet an exception: a line that cannot be made (no
    // memory) is not written.
    try {
        const auto text = [](const char* t, size_t limit) {
            return cutForMessage(std::string_view(t ? t : ""), limit);
        };
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        char stamp[64];
        const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(stamp + length, sizeof stamp - length, ".%09ld", now.tv_nsec);
        static const char kLevels[] = "VIWEF";
        const char level = severity >= 0 && severity <= 4 ? kLevels[severity] : '?';
        // Some messages end in a line break of their own, which the line's end stands for.
        std::string_view body(message ? message : "");
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        const std::string line = std::string(stamp) + " [" + level + ":" + text(category, kMessageTextChars) + ":" +
                                 text(logId, kMessageTextChars) + ", " + text(codeLocation, kMessageTextChars) + "] " +
                                 cutForMessage(body, kRuntimeTextChars) + "\n";
        // One write, so that lines of several threads do not mix.
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
    }
}

}  // namespace ravel
