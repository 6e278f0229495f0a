// Writes the scene files of the photo and image-file tests into the folder given as argument:
// large JPEG photos, photo blobs and annotation photos of every other kind, and keyframes and
// previews held as JPEG or TIFF files. Run at test time; nothing of it is kept in the tree.
#include "scene_writer/ContentWriter.h"
#include "scene_writer/ImageFileWriter.h"
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"

#include <cvd/image_io.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

using namespace scene_writer;

namespace {

// Tiles of 16 x 16 pixels, one colour each: a JPEG keeps them to within a few levels.
// Tile (tx, ty) is (37 tx, 53 ty, 11 (tx + ty)) modulo 256, as the test recomputes it.
CVD::Image<CVD::Rgb<unsigned char>> tiles(int w, int h) {
    CVD::Image<CVD::Rgb<unsigned char>> img(CVD::ImageRef(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int tx = x / 16, ty = y / 16;
            img[y][x] = CVD::Rgb<unsigned char>(static_cast<unsigned char>(37 * tx), static_cast<unsigned char>(53 * ty),
                                                static_cast<unsigned char>(11 * (tx + ty)));
        }
    return img;
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PNG chunk with a correct CRC; `declared` replaces the length field when given.
std::string pngChunk(const std::string& type, const std::string& data, std::int64_t declared = -1) {
    return be32(declared < 0 ? static_cast<std::uint32_t>(data.size()) : static_cast<std::uint32_t>(declared)) + type +
           data + be32(crc32(type + data));
}

std::string pngHead(std::uint32_t w, std::uint32_t h) {
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr);
}

// A Radiance picture header announcing 30000 x 30000 pixels, padded to 471 bytes.
std::string radiance() {
    std::string s = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 30000\n";
    while (s.size() < 471) s += static_cast<char>(2 + (s.size() % 5));
    return s;
}

// A BMP header announcing 30000 x 30000 pixels of 24 bits, in 270 bytes.
std::string bigBmp() {
    Bytes b;
    b.u8('B').u8('M').u32(270).u32(0).u32(54);
    b.u32(40).i32(30000).i32(30000).put(std::uint16_t(1)).put(std::uint16_t(24)).u32(0).u32(0).u32(0).u32(0).u32(0)
        .u32(0);
    b.zeros(270 - b.size());
    return b.str();
}

// A little-endian TIFF of one strip: 8-bit RGB, the given compression, strip bytes as given,
// and the strip's declared length (which may reach past the file).
std::string handTiff(std::uint32_t w, std::uint32_t h, std::uint16_t compression, const std::string& strip,
                     std::uint32_t declaredStrip) {
    Bytes b;
    b.u8('I').u8('I').put(std::uint16_t(42)).u32(8);
    const std::uint16_t entries = 9;
    const std::uint32_t bitsAt = 8 + 2 + 12 * entries + 4, stripAt = bitsAt + 6;
    b.put(entries);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        b.put(tag).put(type).u32(count).u32(value);
    };
    entry(256, 4, 1, w);
    entry(257, 4, 1, h);
    entry(258, 3, 3, bitsAt);
    entry(259, 3, 1, compression);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, stripAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, h);
    entry(279, 4, 1, declaredStrip);
    b.u32(0);
    b.put(std::uint16_t(8)).put(std::uint16_t(8)).put(std::uint16_t(8));
    b.raw(strip);
    return b.str();
}

// A zlib stream of `chunks` x `chunk` zero bytes, made of one compressed chunk repeated: each
// chunk is flushed in full, so that it needs no bytes before it.
std::string zeroDeflate(std::uint32_t chunk, std::uint32_t chunks) {
    std::vector<unsigned char> zero(chunk), out(chunk);
    z_stream z{};
    deflateInit(&z, 9);
    auto run = [&] {
        z.next_in = zero.data();
        z.avail_in = chunk;
        z.next_out = out.data();
        z.avail_out = chunk;
        deflate(&z, Z_FULL_FLUSH);
        return std::string(reinterpret_cast<char*>(out.data()), chunk - z.avail_out);
    };
    std::string stream = run();  // the header and the first chunk
    const std::string next = run();
    deflateEnd(&z);
    const uLong chunkSum = adler32(adler32(0, nullptr, 0), zero.data(), chunk);
    uLong sum = chunkSum;
    for (std::uint32_t i = 1; i < chunks; ++i) {
        stream += next;
        sum = adler32_combine(sum, chunkSum, chunk);
    }
    // A final empty block, then the checksum.
    return stream + std::string("\x03\x00", 2) + be32(static_cast<std::uint32_t>(sum));
}

// A TIFF whose directory names its size twice: first 20000 x 20000, then 64 x 48, over one
// Deflate strip of the 1.2 GB of zeros that the first size takes (1.2 MB compressed).
std::string repeatedSizeTiff() {
    TiffWriter t;
    const std::string strip = zeroDeflate(20000 * 3 * 20, 1000);
    const std::uint32_t at = t.append(strip);
    t.setFirst(t.directory({tiffLongs(256, {20000}), tiffLongs(257, {20000}), tiffLongs(256, {64}),
                            tiffLongs(257, {48}), tiffShorts(258, {8, 8, 8}), tiffShorts(259, {8}),
                            tiffShorts(262, {2}), tiffLongs(273, {at}), tiffShorts(277, {3}),
                            tiffLongs(279, {static_cast<std::uint32_t>(strip.size())})}));
    return t.str();
}

// A TIFF whose directory names a compression the reader refuses (Zstandard), then none; its
// strip is the 64 x 48 colour pattern compressed with the first.
std::string repeatedCompressionTiff() {
    const std::string rows = rgbRows(patternColour(64, 48, 0));
    std::string strip(ZSTD_compressBound(rows.size()), '\0');
    strip.resize(ZSTD_compress(strip.data(), strip.size(), rows.data(), rows.size(), 3));
    TiffWriter t;
    const std::uint32_t at = t.append(strip);
    std::vector<TiffField> fields = rgbStripFields(64, 48, 50000, at, static_cast<std::uint32_t>(strip.size()));
    fields.insert(fields.begin() + 4, tiffShorts(259, {1}));
    t.setFirst(t.directory(fields));
    return t.str();
}

// A TIFF of 64 x 48 colour pixels in one tile.
std::string tiledTiff() {
    TiffWriter t;
    const std::uint32_t at = t.append(rgbRows(patternColour(64, 48, 0)));
    t.setFirst(t.directory({tiffLongs(256, {64}), tiffLongs(257, {48}), tiffShorts(258, {8, 8, 8}), tiffShorts(259, {1}),
                            tiffShorts(262, {2}), tiffShorts(277, {3}), tiffLongs(322, {64}), tiffLongs(323, {48}),
                            tiffLongs(324, {at}), tiffLongs(325, {64 * 48 * 3})}));
    return t.str();
}

// The 64 x 48 colour pattern as a TIFF whose linked directories follow its strip.
std::string linkedTiff(const std::vector<TiffField>& extra, const std::vector<TiffLink>& linked) {
    return rgbStripTiff(64, 48, 1, rgbRows(patternColour(64, 48, 0)), extra, linked);
}

SceneBlock photoAnnotation(const std::string& id, const PhotoTail& tail) {
    AnnotationCommonSpec s;
    s.generation = 1;
    s.id = id;
    return {annotationBlockType(1, 2),
            typedAnnotationBody(5, annotationBlockType(1, 0), annotationCommonBody(s), photoBlockTail(tail))};
}

SceneBlock hiResPhoto(const std::string& bytes) {
    HiResPhotoSpec p;
    p.photo = bytes;
    return {500, hiResPhotoBody(p)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_photo_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    const auto cipher = velm_interface::CipherSettings::builtIn();

    const std::string jpeg8000 = encodedImage(tiles(8000, 6000), CVD::ImageType::JPEG);
    const std::string jpeg10000 = encodedImage(tiles(10000, 10000), CVD::ImageType::JPEG);
    const std::string png6000 = encodedImage(tiles(6000, 6000), CVD::ImageType::PNG);
    const std::string shortPng = pngHead(6000, 6000) + pngChunk("IDAT", "\x78\x9c\x63", -1).substr(0, 9);
    const std::string hugeChunkPng = pngHead(64, 64) + be32(0x60000000u) + "IDAT" + std::string(32, '\x11');
    const std::string tinyTiff = [] {
        CVD::Image<unsigned short> grey(CVD::ImageRef(4, 3));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) grey[y][x] = static_cast<unsigned short>(257 * (40 * x + 50 * y));
        return encodedImage(grey, CVD::ImageType::TIFF);
    }();
    std::string corruptJpeg = tinyJpeg(16, 16);
    corruptJpeg.resize(corruptJpeg.size() / 2);
    {
        // High-resolution photos (source 0) and photo annotations (source 1).
        SceneSpec s;
        s.blocks.push_back(hiResPhoto(jpeg8000));
        s.blocks.push_back(hiResPhoto(jpeg10000));
        s.blocks.push_back(hiResPhoto(radiance()));
        s.blocks.push_back(hiResPhoto(shortPng));
        s.blocks.push_back(hiResPhoto(hugeChunkPng));
        s.blocks.push_back(hiResPhoto(png6000));
        const PhotoTail annotations[] = {
            {10000, 10000, "big.jpg", jpeg10000},
            {100, 100, "radiance.jpg", radiance()},
            {6000, 6000, "big.png", png6000},
            {6000, 6000, "short.png", shortPng},
            {64, 64, "chunk.png", hugeChunkPng},
            {100, 100, "bitmap.tif", bigBmp()},
            {4, 3, "text.tif", "1 2\n"},
            {8, 8, "bits.tif", std::string("P4\n8 8\n", 7) + std::string(8, '\x55')},
            {16, 16, "jpeg.tif", corruptJpeg},
            {100, 100, "huge.tiff", handTiff(30000, 30000, 1, std::string(64, '\1'), 64)},
            {8, 8, "garbage.tif", handTiff(8, 8, 5, std::string(64, '\xFF'), 64)},
            {8, 8, "cut.tiff", handTiff(8, 8, 1, std::string(64, '\1'), 192)},
            {4, 3, "grey.tif", tinyTiff},
            {8, 6, "wide.jpg", tinyJpeg(10008, 8)},
            // Names as cameras write them, and a name with none of the five endings.
            {32, 32, "IMG_0001.JPG", encodedImage(tiles(32, 32), CVD::ImageType::JPEG)},
            {32, 32, "SCAN.PNG", encodedImage(tiles(32, 32), CVD::ImageType::PNG)},
            {32, 32, "SCAN.TIF", encodedImage(tiles(32, 32), CVD::ImageType::TIFF)},
            {32, 32, "P1.JPEG", encodedImage(tiles(32, 32), CVD::ImageType::JPEG)},
            {32, 32, "scan.jpg.bak", encodedImage(tiles(32, 32), CVD::ImageType::JPEG)},
            // Bytes of another kind than the name; TIFFs the reader refuses.
            {32, 32, "png.jpg", encodedImage(tiles(32, 32), CVD::ImageType::PNG)},
            {4, 3, "tiff.JPEG", tinyTiff},
            {64, 48, "repeat.tif", repeatedSizeTiff()},
            {64, 48, "compression.tif", repeatedCompressionTiff()},
            {64, 48, "tiled.tif", tiledTiff()},
            {16, 16, "noquant.jpg", [] {
                 std::string jpeg = tinyJpeg(16, 16);
                 jpeg[jpeg.find("\xFF\xDB") + 4] = 2;  // its first table defined as another
                 return jpeg;
             }()},
        };
        for (std::size_t i = 0; i < sizeof annotations / sizeof annotations[0]; ++i)
            s.blocks.push_back(photoAnnotation("photo-" + std::to_string(i), annotations[i]));
        saveFixture(dir, "photos.ql", writeScene(s, SceneForm::BinaryData, cipher));
    }
    {
        // One keyframe in the image-file layout per kind; the PNM one is the reference.
        const auto colour = patternColour(64, 48, 0);
        const auto depth = patternDepth(64, 48, 0);
        const auto grey = patternGrey(64, 48, 0);
        struct Kind {
            const char* name;
            CVD::ImageType::ImageType type;
        } kinds[] = {{"tiff", CVD::ImageType::TIFF}, {"jpeg", CVD::ImageType::JPEG}};
        for (const Kind& kind : kinds) {
            KeyframeSpec k = sampleKeyframe(0, false);
            k.colour = encodedImage(colour, kind.type);
            k.depth = encodedImage(depth, CVD::ImageType::TIFF);
            k.grey = encodedImage(grey, kind.type);
            SceneSpec s;
            s.keyframes.push_back(keyframeRecord(k));
            s.blocks.push_back({402, previewBody(64, 48, encodedImage(colour, kind.type))});
            saveFixture(dir, std::string("frame_") + kind.name + ".ql", writeScene(s, SceneForm::BinaryData, cipher));
            // The colour file cut short inside the record: the depth file's bytes follow it.
            KeyframeSpec cut = k;
            cut.colour.resize(cut.colour.size() - 40);
            SceneSpec c;
            c.keyframes.push_back(keyframeRecord(cut));
            saveFixture(dir, std::string("frame_") + kind.name + "_cut.ql", writeScene(c, SceneForm::BinaryData, cipher));
        }
        SceneSpec s;
        s.keyframes.push_back(keyframeRecord(sampleKeyframe(0, false)));
        saveFixture(dir, "frame_pnm.ql", writeScene(s, SceneForm::BinaryData, cipher));

        // Colour files of crafted TIFFs and a JPEG of 16 MB padded with fill bytes; the depth
        // and grey files follow them in the record.
        const std::vector<TiffField> gps{tiffShorts(0, {2, 2})};
        const std::pair<const char*, std::string> colours[] = {
            {"exif_after", linkedTiff({}, {{-1, 34665, {tiffShorts(36864, {1, 2})}}, {0, 40965, {tiffShorts(2, {1})}}})},
            {"gps_after", linkedTiff({}, {{-1, 34853, gps}})},
            {"chain_after", linkedTiff({}, {{-1, 0, rgbStripFields(2, 2, 1, 8, 12)}})},
            {"exif_outside", linkedTiff({tiffLongs(34665, {0x7FFFFF00u})}, {})},
            {"chain_long", linkedTiff({}, [] {
                 // More directories than a file may link.
                 std::vector<TiffLink> chain;
                 for (int i = 0; i < 40; ++i) chain.push_back({i - 1, 0, {tiffShorts(700, {1})}});
                 return chain;
             }())},
            {"repeat_size", repeatedSizeTiff()},
            {"repeat_compression", repeatedCompressionTiff()},
            {"tiled", tiledTiff()},
            {"padded_jpeg", fillPaddedJpeg(encodedImage(colour, CVD::ImageType::JPEG), 4096, 4000)},
        };
        for (const auto& [name, file] : colours) {
            KeyframeSpec k = sampleKeyframe(0, false);
            k.colour = file;
            k.depth = encodedImage(depth, CVD::ImageType::TIFF);
            SceneSpec f;
            f.keyframes.push_back(keyframeRecord(k));
            saveFixture(dir, std::string("frame_") + name + ".ql", writeScene(f, SceneForm::BinaryData, cipher));
        }
        {
            // The record's last file a TIFF with its EXIF directory after its strip.
            KeyframeSpec k = sampleKeyframe(0, false);
            k.grey = linkedTiff({}, {{-1, 34665, {tiffShorts(36864, {1, 2})}}});
            SceneSpec f;
            f.keyframes.push_back(keyframeRecord(k));
            saveFixture(dir, "frame_grey_exif_after.ql", writeScene(f, SceneForm::BinaryData, cipher));
        }

        // Previews: a JPEG announcing 30000 x 30000 pixels, and a TIFF whose strip runs past the file.
        std::string bigJpeg = tinyJpeg(16, 16);
        const std::size_t sof = bigJpeg.find("\xFF\xC0");
        bigJpeg[sof + 5] = char(30000 >> 8), bigJpeg[sof + 6] = char(30000 & 0xFF);
        bigJpeg[sof + 7] = char(30000 >> 8), bigJpeg[sof + 8] = char(30000 & 0xFF);
        const std::pair<const char*, std::string> previews[] = {
            {"preview_huge_jpeg.ql", bigJpeg},
            {"preview_cut_tiff.ql", handTiff(8, 8, 1, std::string(64, '\1'), 0x40000000)},
            {"preview_radiance.ql", radiance()},
            {"preview_repeat_size.ql", repeatedSizeTiff()},
            {"preview_tiled.ql", tiledTiff()},
        };
        for (const auto& [name, file] : previews) {
            SceneSpec p;
            p.keyframes.push_back(keyframeRecord(sampleKeyframe(0, true)));
            p.blocks.push_back({402, previewBody(16, 16, file)});
            saveFixture(dir, name, writeScene(p, SceneForm::BinaryData, cipher));
        }
    }
    return 0;
}
