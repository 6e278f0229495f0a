#include "FuzzCommon.h"
#include "qbase/FrameImages.h"

#include <cvd/exceptions.h>

// First byte: decoder (0 depth, 1 grey, 2 colour, 3 RGBA); the rest is the blob.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string blob(reinterpret_cast<const char*>(data + 1), size - 1);
    // Headers up to 2^25 pixels (the largest images the decoders allocate for) are decoded;
    // beyond that a run would only measure memset speed.
    EncodedFrameImage h;
    if (EncodedFrameImage::parse(blob, h) && std::int64_t(h.width) * h.height > (std::int64_t(1) << 25)) return 0;
    const unsigned level = (data[0] >> 2) & 3;
    try {
        fuzzGuard([&] {
            switch (data[0] & 3) {
            case 0: decodeDepthFrameImage(blob, level); break;
            case 1: decodeGreyFrameImage(blob, level); break;
            case 2: decodeColourFrameImage(blob, level); break;
            default: decodeColourFrameImageRgba(blob, level); break;
            }
        });
    } catch (const CVD::Exceptions::All&) {
        // libCVD's image reader reports malformed image files this way.
    }
    return 0;
}
