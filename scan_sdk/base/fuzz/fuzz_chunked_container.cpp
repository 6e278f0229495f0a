#include "FuzzCommon.h"
#include "qbase/ChunkedImage.h"
#include "qbase/MemInStreamBuffer.h"
#include "qbase/RgbPredictiveCodec.h"

#include <istream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RgbPredictiveCodec::buildDecodeTables();
    if (size < 1) return 0;
    const int level = data[0] % 4;
    const char* p = reinterpret_cast<const char*>(data + 1);
    auto run = [&](auto& out) {
        MemInStreamBuffer buf(p, size - 1);
        std::istream in(&buf);
        fuzzGuard([&] { readChunkedImage(in, out, level); });
    };
    CVD::Image<unsigned char> g;
    CVD::Image<unsigned short> d;
    CVD::Image<CVD::Rgb<unsigned char>> c;
    run(g);
    run(d);
    run(c);
    return 0;
}
