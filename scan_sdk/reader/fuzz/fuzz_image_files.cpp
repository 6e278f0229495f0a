// Feeds image files to the locator, as a record holds them (at an offset of a stream), and has
// every file it accepts decoded: the decoded sides and channels must be those the locator
// checked, and the decoder must need no byte past the extent the locator gave (the record reader
// consumes exactly that many), so the file's own bytes alone give the same pixels as the whole
// input. The same file located from memory must give the same layout. A JPEG the locator accepts
// holds no more scans, and charges no component more, than its rules allow, and the decoder
// decodes it without the scans past the extent: each scan costs the decoder a walk over the
// image, so a run with a time limit per input (-timeout) shows any accepted file that the
// decoder takes many walks over.
#include "velm/ImageFiles.h"

#include "qbase/MemInStreamBuffer.h"

#include <cvd/exceptions.h>
#include <cvd/internal/io/tiff.h>
#include <stb/stb_image.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <string>

using namespace velm_interface;

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "image file property broken: %s\n", what);
    std::abort();
}

// Sides and channels as the decoder itself sees the file; false where it refuses the file.
bool decoderSees(ImageFileKind kind, const std::uint8_t* data, std::size_t n, int& w, int& h, int& channels) {
    if (kind == ImageFileKind::Jpeg) {
        int comp = 0;
        stbi_uc* px = stbi_load_from_memory(data, static_cast<int>(n), &w, &h, &comp, 0);
        if (!px) return false;
        stbi_image_free(px);
        channels = comp;
        return true;
    }
    MemInStreamBuffer buf(reinterpret_cast<const char*>(data), n);
    std::istream in(&buf);
    try {
        CVD::TIFF::Reader reader(in);
        w = reader.size().x;
        h = reader.size().y;
        const std::string type = reader.datatype();
        channels = type.find("Rgba") != std::string::npos ? 4 : type.find("Rgb") != std::string::npos ? 3 : 1;
    } catch (const CVD::Exceptions::All&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool samePixels(const CVD::Image<CVD::Rgba<unsigned char>>& a, const CVD::Image<CVD::Rgba<unsigned char>>& b) {
    if (a.size() != b.size()) return false;
    return std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size().x) * a.size().y * sizeof(CVD::Rgba<unsigned char>)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The TIFF library's warnings on malformed files would flood the run's log.
    using Handler = void* (*)(void*);
    if (auto set = reinterpret_cast<Handler>(dlsym(RTLD_DEFAULT, "TIFFSetWarningHandler"))) set(nullptr);
    if (auto set = reinterpret_cast<Handler>(dlsym(RTLD_DEFAULT, "TIFFSetErrorHandler"))) set(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kAt = 3;
    const std::string record = std::string("rec") + std::string(reinterpret_cast<const char*>(data), size);
    MemInStreamBuffer buf(record.data(), record.size());
    std::istream in(&buf);
    in.seekg(kAt);
    ImageFileKind kind = ImageFileKind::Unknown;
    ImageFileLayout layout;
    const bool located = locateImageFileInStream(in, kAt, size, kind, layout);
    if (!in.good() || in.tellg() != std::streampos(kAt)) fail("stream not left at the file's start");
    if (kind != ImageFileKind::Jpeg && kind != ImageFileKind::Tiff) {
        if (located) fail("a file of another kind located");
        return 0;
    }
    ImageFileLayout fromMemory;
    const ImageByteSource memory = memoryByteSource(data, size);
    const bool inMemory = kind == ImageFileKind::Jpeg ? locateJpegFile(memory, size, fromMemory)
                                                      : locateTiffFile(memory, size, fromMemory);
    if (located && (!inMemory || fromMemory.bytes != layout.bytes || fromMemory.width != layout.width ||
                    fromMemory.height != layout.height || fromMemory.channels != layout.channels))
        fail("stream and memory locate the file differently");
    if (!located) return 0;
    if (layout.bytes > size || layout.bytes == 0) fail("extent outside the input");
    if (kind == ImageFileKind::Jpeg && (layout.scans < 1 || layout.scans > kMaxJpegScans))
        fail("a JPEG located with a scan count outside the rules");
    if (kind == ImageFileKind::Jpeg && (layout.scanCharge < 0 || layout.scanCharge > kMaxJpegScanCharge))
        fail("a JPEG located with a scan charge past the budget");
    if (kind == ImageFileKind::Jpeg && (fromMemory.scans != layout.scans || fromMemory.scanCharge != layout.scanCharge))
        fail("stream and memory count the scans differently");

    const std::size_t extent = static_cast<std::size_t>(layout.bytes);
    int w = 0, h = 0, channels = 0;
    const bool readsOwn = decoderSees(kind, data, extent, w, h, channels);
    if (readsOwn && (w != layout.width || h != layout.height)) fail("decoded sides differ from the located ones");
    if (readsOwn && channels != layout.channels) fail("decoded channels differ from the located ones");

    CVD::Image<CVD::Rgba<unsigned char>> own, whole;
    const bool decodedOwn = decodeImageFile(kind, data, extent, own);
    const bool decodedWhole = decodeImageFile(kind, data, size, whole);
    if (decodedWhole && !decodedOwn) fail("the decoder needs bytes past the located extent");
    if (decodedOwn && (own.size().x != layout.width || own.size().y != layout.height))
        fail("decoded image differs in size from the located one");
    if (decodedOwn && decodedWhole && !samePixels(own, whole)) fail("bytes past the extent change the pixels");
    return 0;
}
