// Loading refusals use libraries built beside the tests. Everything here runs before (and
// apart from) a real runtime being loaded into the process, because a loaded runtime would
// also answer the bare library name.
#include "engine/onnx_runtime.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>

using namespace ravel;

namespace {
std::string fake(int kind) {
    return std::string(std::getenv("RAVEL_FAKE_ORT_DIR")) + "/libfake_ort_" + std::to_string(kind) + ".so";
}
bool bareNameLoads() {
    void* h = dlopen(kOrtBareLibraryName, RTLD_NOW | RTLD_NOLOAD);
    if (h) return true;
    h = dlopen(kOrtBareLibraryName, RTLD_LAZY | RTLD_LOCAL);
    return h != nullptr;  // deliberately not closed; the runtime is never unloaded
}
const std::string kFinal =
    "no usable ONNX Runtime shared library was found (C API version 23 required). Download the runtime from " +
    std::string(kOrtDownloadSite) +
    " and deploy it next to the application (onnxruntime.dll + onnxruntime_providers_*.dll on Windows, "
    "libonnxruntime.so* on Linux)";
}  // namespace

TEST(RuntimeLoad, ReportsEveryRefusedCandidate) {
    if (bareNameLoads()) GTEST_SKIP() << "a runtime is on the library search path";
    OnnxRuntime rt;
    std::string error;
    const std::vector<std::string> candidates = {"/nonexistent/libonnxruntime.so.1", fake(0), fake(1), fake(2)};
    EXPECT_FALSE(rt.load(candidates, &error));
    EXPECT_EQ(rt.api, nullptr);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = error.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(error.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 5u) << error;
    EXPECT_EQ(lines[0].rfind("/nonexistent/libonnxruntime.so.1: could not be loaded (", 0), 0u);
    EXPECT_NE(lines[0].find("No such file"), std::string::npos);  // the dynamic loader's own text
    EXPECT_EQ(lines[1], fake(0) + ": OrtGetApiBase not found (not an ONNX Runtime library)");
    EXPECT_EQ(lines[2], fake(1) + ": OrtGetApiBase returned null");
    EXPECT_EQ(lines[3], fake(2) + ": version 1.10.0 is too old for this plugin (C API 23 required) - skipped");
    EXPECT_EQ(lines[4].rfind("libonnxruntime.so.1: could not be loaded (", 0), 0u);
    EXPECT_EQ(error.substr(start), kFinal);

    // Without a version text the refusal names "unknown"; an empty list still tries the bare name.
    std::string again;
    EXPECT_FALSE(rt.load({fake(3)}, &again));
    EXPECT_EQ(again.rfind(fake(3) + ": version unknown is too old for this plugin (C API 23 required) - skipped\n", 0),
              0u);
    std::string empty;
    EXPECT_FALSE(rt.load({}, &empty));
    EXPECT_EQ(empty.rfind("libonnxruntime.so.1: could not be loaded (", 0), 0u);
}

TEST(RuntimeLoad, NothingLoadedGivesEmptyAnswers) {
    OnnxRuntime& rt = OnnxRuntime::instance();
    if (rt.api) GTEST_SKIP();
    EXPECT_TRUE(availableProviders().empty());
    EXPECT_TRUE(rt.versionString().empty());
    EXPECT_TRUE(rt.checkGpuProviderFiles().empty());
}

TEST(RuntimeLoad, ProviderNamesAndHints) {
    EXPECT_EQ(providerDisplayName("CPUExecutionProvider"), "CPU");
    EXPECT_EQ(providerDisplayName("CUDAExecutionProvider"), "CUDA (NVIDIA GPU)");
    EXPECT_EQ(providerDisplayName("DmlExecutionProvider"), "DirectML (any DX12 GPU)");
    EXPECT_EQ(providerDisplayName("cpuexecutionprovider"), "cpuexecutionprovider");
    EXPECT_TRUE(isGpuProvider("CUDAExecutionProvider"));
    EXPECT_TRUE(isGpuProvider("DmlExecutionProvider"));
    EXPECT_FALSE(isGpuProvider("CPUExecutionProvider"));
    EXPECT_FALSE(isGpuProvider("cudaexecutionprovider"));
    EXPECT_EQ(addOutOfMemoryHint("BFCArena: FAILED TO ALLOCATE MEMORY for 4 GB").rfind(" (hint: the model ran out", 0),
              0u);
    EXPECT_FALSE(addOutOfMemoryHint("std::bad_alloc").empty());
    EXPECT_TRUE(addOutOfMemoryHint("Got invalid dimensions for input: x").empty());
    // Bytes above 0x7f (UTF-8) are lowered safely and do not disturb the search.
    EXPECT_FALSE(addOutOfMemoryHint("\xc3\x9f\xff Out Of Memory \xe2\x82\xac").empty());
}

TEST(RuntimeLoad, CandidatesLieNextToTheApplicationInTheirSearchOrder) {
    int argc = 1;
    char name[] = "ravel_runtime_load_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const std::string d = QCoreApplication::applicationDirPath().toStdString();
    ASSERT_EQ(d, std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
    // Not normalised: the "/.." parts stay in the paths.
    EXPECT_EQ(runtimeLibraryCandidates(),
              (std::vector<std::string>{d + "/libonnxruntime.so.1", d + "/plugins/libonnxruntime.so.1",
                                        d + "/../Ordalis/libonnxruntime.so.1",
                                        d + "/../install/Ordalis/libonnxruntime.so.1"}));
}

// Last in this file: from here on a real runtime is in the process.
TEST(RuntimeLoad, RealRuntimeLoadsOnceAndStaysLoaded) {
    const char* path = std::getenv("ORD_ONNXRUNTIME_LIB");
    ASSERT_NE(path, nullptr);
    OnnxRuntime rt;
    std::string error = "untouched";
    // Loaded by a relative name: the reported path is still a full one, usable from another
    // working directory (the probe child process gets it).
    std::string relative = std::filesystem::relative(path).string();
    if (relative.find('/') == std::string::npos) relative = "./" + relative;
    ASSERT_TRUE(rt.load({"/nonexistent/x.so", relative}, &error)) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(rt.versionString(), "1.23.2");
    EXPECT_TRUE(std::filesystem::path(rt.libraryPath).is_absolute()) << rt.libraryPath;
    EXPECT_EQ(std::filesystem::canonical(rt.libraryPath), std::filesystem::canonical(path));
    const OrtApi* api = rt.api;
    EXPECT_TRUE(rt.load({"/nonexistent/y.so"}, &error));
    EXPECT_EQ(rt.api, api);
    EXPECT_EQ(error, "untouched");
    // No CUDA provider libraries ship with the runtime here.
    EXPECT_EQ(rt.checkGpuProviderFiles(),
              "libonnxruntime_providers_cuda.so is missing next to the ONNX Runtime library (" + rt.libraryPath +
                  "): GPU support needs it plus libonnxruntime_providers_shared.so and the NVIDIA runtime libraries");
}
