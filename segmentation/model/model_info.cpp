/*
 * Copies an inference session's input and output description into a ModelInfo, translating numeric
 * element types to text on the way.
 */
#include "model_info.h"

namespace ravel {

std::string elementTypeName(int32_t code) {
    if (code == 6) return "int32";
    if (code == 7) return "int64";
    // Any code other than 6 or 7 ends here, so an unknown type also reads as float32.
    return "float32";
}

SessionIO describeSessionIO(const InferenceSession& session) {
    SessionIO io;
    io.inputNames = session.inputNames;
    for (int32_t t : session.inputElementTypes) io.inputTypes.push_back(elementTypeName(t));
    io.inputShapes = session.inputShapes;
    io.outputShapes = session.outputShapes;
    return io;
}

void ModelInfo::setGraphIO(const InferenceSession& session) {
    SessionIO io = describeSessionIO(session);
    input_names = std::move(io.inputNames);
    input_types = std::move(io.inputTypes);
    input_shapes = std::move(io.inputShapes);
    output_shapes = std::move(io.outputShapes);
}

}  // namespace ravel
