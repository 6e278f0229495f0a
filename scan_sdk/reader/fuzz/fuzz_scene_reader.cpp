// Feeds arbitrary bytes to kind detection, the metadata reader, keyframe records at every
// early offset and at the listed offsets, and whole-file reading (serial and parallel).
// Every failure must arrive as a ReadException (the scene reader's or the exchange reader's)
// or an HVInternalException.
#include "velm/ExchangeReader.h"
#include "velm/SceneRecord.h"

#include "qbase/Assert.h"
#include "qbase/MemInStreamBuffer.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <istream>
#include <string>
#include <unistd.h>

using namespace velm_interface;

namespace {

template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const ReadException&) {
    } catch (const tarvolinde_interface::ReadException&) {
    } catch (const HVInternalException&) {
    }
}

const std::string& scratchPath() {
    static const std::string path = "/tmp/sdk_fuzz_scene_" + std::to_string(getpid()) + ".ql";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    {
        MemInStreamBuffer buf(bytes, size);
        std::istream in(&buf);
        VelmQlFileInterface scene;
        guarded([&] {
            scene.kind = detectFileKind(in);
            scene.readMetadata(scene.kind, in, false, false, false, false);
        });
        const std::size_t frames = std::min<std::size_t>(scene.keyframeOffsets.size(), 8);
        for (std::size_t i = 0; i < frames; ++i) {
            VelmKeyframeData kf;
            guarded([&] { scene.readKeyframe(in, static_cast<int>(i), kf); });
        }
    }
    // Keyframe records at every offset of the first bytes, with and without a size.
    for (std::size_t off = 0; off < std::min<std::size_t>(size, 160); ++off) {
        MemInStreamBuffer buf(bytes + off, size - off);
        std::istream in(&buf);
        VelmKeyframeData kf;
        const bool flag = (data[off] & 1) != 0;
        guarded([&] { unpackKeyframe(kf, in, flag ? size - off : 0, flag, false, (data[off] & 2) != 0, !flag); });
    }
    {
        std::ofstream(scratchPath(), std::ios::binary | std::ios::trunc).write(bytes, static_cast<std::streamsize>(size));
        VelmQlFileInterface scene;
        const bool parallel = size > 0 && (data[size - 1] & 1) != 0;
        guarded([&] {
            scene.readWholeFile(scratchPath(), nullptr, nullptr, parallel, true, [](VelmKeyframeData*) {},
                                size > 0 && (data[size - 1] & 2) != 0);
        });
        // Whole-file reading has closed the file by now; a run leaves nothing behind.
        std::remove(scratchPath().c_str());
    }
    return 0;
}
