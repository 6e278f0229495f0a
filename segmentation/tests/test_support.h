// Shared helpers of the segmentation tests.
#pragma once

#include "engine/onnx_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace ravel::test
