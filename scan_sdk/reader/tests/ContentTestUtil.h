// Helpers of the scene-content tests: scenes assembled from content blocks and read back.
#pragma once

#include "ReaderTestUtil.h"

#include "scene_writer/ContentWriter.h"
#include "velm/SceneRecord.h"

#include "qbase/Assert.h"

#include <memory>

namespace ct {

using namespace velm_interface;
using namespace scene_writer;

// The defaults skip nothing, so a test names only the part it wants left out.
struct ReadFlags {
    bool skipPreview = false;
    bool skipAnnotations = false;
    bool skipPoseArrays = false;
};

// The scene has no frames, so what a test reads back comes from its blocks.
inline std::string sceneOf(const std::vector<SceneBlock>& blocks) {
    SceneSpec spec;
    spec.frameCount = 0;
    spec.blocks = blocks;
    return writeScene(spec, SceneForm::BinaryData);
}

inline void readInto(VelmQlFileInterface& s, const std::string& bytes, ReadFlags f = {}) {
    auto in = rt::streamOf(bytes);
    s.kind = detectFileKind(in);
    // The literal true is a fixed argument between two of the flags; keep the order when adding
    // one.
    s.readMetadata(s.kind, in, f.skipPreview, true, f.skipAnnotations, f.skipPoseArrays);
}

inline std::unique_ptr<VelmQlFileInterface> readBlocks(const std::vector<SceneBlock>& blocks, ReadFlags f = {}) {
    auto s = std::make_unique<VelmQlFileInterface>();
    readInto(*s, sceneOf(blocks), f);
    return s;
}

// A block body read on its own: the stream holds the body and `after` bytes of the next block.
inline std::istringstream bodyStream(const std::string& body, const std::string& after = "NEXT") {
    return rt::streamOf(body + after);
}

inline std::string fromHex(const char* hex) {
    std::string out;
    // Setting bit 0x20 folds capitals to small letters, so 'A' and 'a' both give 10.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char* p = hex; *p;) {
        if (*p == ' ' || *p == '\n') {
            ++p;
            continue;
        }
        // Digits must come in pairs, with blanks only between pairs: "4A" gives 4 * 16 + 10 = 74.
        out.push_back(static_cast<char>(nibble(p[0]) * 16 + nibble(p[1])));
        p += 2;
    }
    return out;
}

inline std::string aux16() {
    std::string s;
    // Sixteen different bytes, 0xA0 to 0xAF, so a shifted or swapped byte shows up.
    for (int i = 0; i < 16; ++i)
        s.push_back(static_cast<char>(0xA0 + i));
    return s;
}

// A missing index or a field of another class throws, so the test fails at this call.
template <class T>
T& fieldAt(const SceneAnnotation& a, std::size_t i) {
    return dynamic_cast<T&>(*a.fields.at(i));
}

} // namespace ct
