#include "FuzzCommon.h"
#include "qbase/ChunkedImage.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/RgbPredictiveCodec.h"

#include <istream>

// First byte: level (bits 0-1), whether to resume (bit 2) and the resume level above the asked
// one (bits 3-4); the rest is the container. A resume image is made at the size the
// container's header gives its level, so that the walk from a resumed level is reached.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RgbPredictiveCodec::buildDecodeTables();
    if (size < 1) return 0;
    const int level = data[0] % 4;
    const bool resume = (data[0] & 4) != 0;
    const int resumeLevel = level + 1 + ((data[0] >> 3) & 3);
    const char* p = reinterpret_cast<const char*>(data + 1);

    CVD::ImageRef resumeSize(0, 0);
    if (resume) {
        MemInStreamBuffer buf(p, size - 1);
        std::istream in(&buf);
        ChunkedContainerHeader h;
        if (readContainerHeader(in, h) != 0) {
            const std::int64_t w = std::int32_t(h.width) >> resumeLevel, ht = std::int32_t(h.height) >> resumeLevel;
            // Small resume images only: the level they stand for is what is being read.
            if (w > 0 && ht > 0 && w * ht <= (1 << 16)) resumeSize = CVD::ImageRef(int(w), int(ht));
        }
    }
    auto run = [&](auto& out) {
        using Pixel = std::remove_reference_t<decltype(*out.data())>;
        CVD::Image<Pixel> start;
        if (resumeSize.x > 0) {
            start.resize(resumeSize);
            auto* bytes = reinterpret_cast<unsigned char*>(start.data());
            const std::size_t n = sizeof(Pixel) * std::size_t(resumeSize.x) * resumeSize.y;
            for (std::size_t i = 0; i < n; ++i) bytes[i] = data[(i % size)] ^ static_cast<unsigned char>(i);
        }
        MemInStreamBuffer buf(p, size - 1);
        std::istream in(&buf);
        fuzzGuard([&] {
            if (resumeSize.x > 0)
                readChunkedImage(in, out, level, &start, resumeLevel, 7u);
            else
                readChunkedImage(in, out, level);
        });
    };
    CVD::Image<unsigned char> g;
    CVD::Image<unsigned short> d;
    CVD::Image<CVD::Rgb<unsigned char>> c;
    run(g);
    run(d);
    run(c);
    return 0;
}
