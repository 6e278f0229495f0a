/*
 * Builds scene files in memory as byte strings, from the innermost part outwards. Encoded pictures
 * go into a KeyframeSpec, keyframeRecord turns that into one record, and writeScene wraps the
 * records in typed blocks behind a magic and, for two of the three forms, enciphers some of the
 * bytes. Numbers go through the Bytes sink, which copies them in the host's byte order, so the
 * output is little-endian on a little-endian host. The functions share no state: each returns a
 * new value, and the caller passes records on through SceneSpec::keyframes.
 */
#include "scene_writer/SceneWriter.h"

#include <cmath>

namespace scene_writer {

using velm_interface::BinaryData;
using velm_interface::LightData;

// The size is written as given and not compared with the body, so a caller can make a block that
// claims more or less than it holds. The type is scrambled only when kind is LightData.
std::string blockWithSize(std::uint32_t type, std::int32_t size, const std::string& body, int kind) {
    Bytes b;
    b.u32(kind == LightData ? velm_interface::scrambleRecordType(type) : type).i32(size).raw(body);
    return b.str();
}

// The stored size counts the body without the 8 header bytes, so a 4-byte body makes a 12-byte
// block. A body has to stay below 2 GiB to fit the signed size.
std::string block(std::uint32_t type, const std::string& body, int kind) {
    return blockWithSize(type, static_cast<std::int32_t>(body.size()), body, kind);
}

// Twelve doubles without count or padding, so a pose takes 96 bytes wherever it is written.
std::string poseBytes(const std::array<double, 9>& rotation, const std::array<double, 3>& translation) {
    Bytes b;
    for (double v : rotation) b.f64(v);
    for (double v : translation) b.f64(v);
    return b.str();
}

// Row-major turn about z by an angle in radians; 0 gives the identity.
std::array<double, 9> rotationZ(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {c, -s, 0, s, c, 0, 0, 0, 1};
}

// The record is laid out as pose (96 bytes), header length, header, five image words, primary
// images, alternate images if chosen, then trailing bytes. Header fields are first built
// separately, because the sizes in fields 30, 31 and 33 depend on the image strings and lastField
// may cut the header short.
std::string keyframeRecord(const KeyframeSpec& k) {
    // Header fields 2-39, each as the bytes the reader takes for it.
    std::vector<std::string> fields(40);
    auto f = [&](int n) -> Bytes {
        (void)n;
        return Bytes();
    };
    {
        Bytes b = f(2);
        // Only the first seven camera values go here; the last two are written on their own as
        // field 19.
        for (int i = 0; i < 7; ++i) b.f32(k.camera[i]);
        fields[2] = b.str();
    }
    fields[3] = Bytes().i32(k.cameraImageSize[0]).i32(k.cameraImageSize[1]).str();
    fields[4] = Bytes().u32(0).str();
    fields[5] = Bytes().u32(k.wordA).str();
    fields[6] = Bytes().u32(k.flagA).str();
    {
        Bytes b;
        // The count goes before the items, as in the other variable-length fields: two pairs take
        // 4 + 2 * 8 = 20 bytes, no pairs just the 4-byte zero count.
        b.u32(static_cast<std::uint32_t>(k.pairs.size()));
        for (auto& p : k.pairs) b.u32(p.first).f32(p.second);
        fields[7] = b.str();
    }
    fields[8] = Bytes().u32(k.greyIndicator).str();
    fields[9] = Bytes().u32(static_cast<std::uint32_t>(k.label.size())).raw(k.label).str();
    // The label has a byte count and no terminator: "frame-0" takes 4 + 7 = 11 bytes.
    fields[10] = Bytes().u32(k.secondGreyIndicator).str();
    fields[11] = Bytes().zeros(16).str();
    fields[12] = Bytes().zeros(4).str();
    // Each counted item is 52 zero bytes, so a count of 2 makes a field of 4 + 104 = 108 bytes.
    fields[13] = Bytes().u32(k.unusedItems13).zeros(52u * k.unusedItems13).str();
    fields[14] = Bytes().u32(k.flagsBCD[0]).str();
    fields[15] = Bytes().u32(k.flagsBCD[1]).str();
    fields[16] = Bytes().u32(k.flagsBCD[2]).str();
    {
        Bytes b;
        // A tag takes 200 bytes: id 4, corners 4 * 3 * 4 = 48, blocks 4 * 9 * 4 = 144, flag 4. Two
        // tags with the count make 404.
        b.u32(static_cast<std::uint32_t>(k.tags.size()));
        for (const TagDetection& t : k.tags) {
            b.i32(t.id);
            for (auto& c : t.corners)
                for (float v : c) b.f32(v);
            for (auto& m : t.blocks)
                for (float v : m) b.f32(v);
            b.u32(t.flag);
        }
        fields[17] = b.str();
    }
    fields[18] = Bytes().i32(k.wordB).str();
    fields[19] = Bytes().f32(k.camera[7]).f32(k.camera[8]).str();
    fields[20] = Bytes().u8(k.byte20).str();
    {
        Bytes b;
        b.u32(static_cast<std::uint32_t>(k.centres.size()));
        for (const TagCentre& c : k.centres) b.i32(c.id).f32(c.centre[0]).f32(c.centre[1]).f32(c.centre[2]);
        fields[21] = b.str();
    }
    {
        Bytes b;
        for (float v : k.constraintMatrix) b.f32(v);
        fields[22] = b.str();
    }
    {
        Bytes b;
        b.u32(static_cast<std::uint32_t>(k.quads.size()));
        for (auto& q : k.quads) b.raw(std::string(reinterpret_cast<const char*>(q.data()), 16));
        fields[23] = b.str();
    }
    fields[24] = Bytes().u64(k.word24).str();
    fields[25] = poseBytes(k.subPose25.rotation, k.subPose25.translation);
    {
        Bytes b;
        for (float v : k.constraintValues) b.f32(v);
        fields[26] = b.str();
    }
    // Fixed 16 bytes with no count before them, unlike the auxiliary bytes in the next field.
    fields[27] = std::string(reinterpret_cast<const char*>(k.headerBlock.data()), 16);
    fields[28] = Bytes().u32(static_cast<std::uint32_t>(k.auxiliary.size())).raw(k.auxiliary).str();
    fields[29] = Bytes().i32(k.alternateSetValue).str();

    // Primary sections in reading order.
    std::string primary;
    // The order here is the order in the file. Either grey image is added only when its indicator
    // is exactly 1, so filling the string alone does not write it.
    primary += k.colour;
    primary += k.depth;
    if (k.greyIndicator == 1) primary += k.grey;
    if (k.secondGreyIndicator == 1) primary += k.secondGrey;
    primary += k.rgba;
    const std::string alternate = k.alternateColour + k.alternateDepth + k.alternateGrey;
    // An override changes the stored number only; the image bytes written later stay the same.
    fields[30] = Bytes().u32(k.primarySizeOverride.value_or(static_cast<std::uint32_t>(primary.size()))).str();
    fields[31] = Bytes().u32(k.alternateSizeOverride.value_or(static_cast<std::uint32_t>(alternate.size()))).str();
    fields[32] = Bytes().u32(k.sizedLayout ? 1 : 0).str();
    // The sized layout stores the lengths of colour, depth, grey and RGBA. Otherwise the first
    // three are 0 and only the RGBA section has its length here. The second grey image has no
    // entry in either case, but counts towards the total in field 30.
    if (k.sizedLayout)
        fields[33] = Bytes()
                         .i32(static_cast<std::int32_t>(k.colour.size()))
                         .i32(static_cast<std::int32_t>(k.depth.size()))
                         .i32(static_cast<std::int32_t>(k.grey.size()))
                         .i32(static_cast<std::int32_t>(k.rgba.size()))
                         .str();
    else
        fields[33] = Bytes().i32(0).i32(0).i32(0).i32(static_cast<std::int32_t>(k.rgba.size())).str();
    fields[34] = Bytes().u32(k.words34[0]).u32(k.words34[1]).str();
    fields[35] = poseBytes(k.subPose35.rotation, k.subPose35.translation);
    fields[36] = Bytes().u32(k.flag36).str();
    fields[37] = Bytes().u32(k.flagE).str();
    fields[38] = Bytes().u32(k.wordC).str();
    fields[39] = Bytes().u32(k.wordD).str();

    std::string header;
    // Index and field number agree, so entries 0 and 1 stay empty. A lastField of 20 keeps fields
    // 2 to 20 and drops the rest; below 2 the header is empty, and the cap of 39 keeps the index
    // inside the vector.
    for (int i = 2; i <= k.lastField && i <= 39; ++i) header += fields[i];
    if (k.lastField >= 39) {
        if (k.tail == HeaderTail::Word) {
            header += Bytes().u64(k.tailWord).str();
        } else if (k.tail == HeaderTail::Full) {
            // The full tail is 4 + 12 + 16 + 4 + 8 = 44 bytes plus the remainder. The 64-bit word
            // that makes up the whole short tail comes after the other fixed parts here.
            Bytes b;
            b.u32(k.deferredImages);
            for (std::int32_t v : k.levelInfo) b.i32(v);
            b.raw(std::string(reinterpret_cast<const char*>(k.tailBlock.data()), 16)).u32(k.tailWord32);
            b.u64(k.tailWord).raw(k.headerRemainder);
            header += b.str();
        }
    }

    Bytes r;
    r.raw(poseBytes(k.rotation, k.translation));
    // The length covers the fields and tail only, not this word, the pose before it or the five
    // image words after it.
    r.u32(k.headerLengthOverride.value_or(static_cast<std::uint32_t>(header.size())));
    r.raw(header);
    r.u32(k.halfResolution).i32(k.colourSize[0]).i32(k.colourSize[1]).i32(k.depthSize[0]).i32(k.depthSize[1]);
    r.raw(primary);
    // The alternate set needs a value above 0; with the default of -1 its strings are left out of
    // the record.
    if (k.alternateSetValue > 0) r.raw(alternate);
    r.raw(k.trailing);
    return r.str();
}

// Block 0, the caller's blocks and the keyframes follow each other in that order in every form.
// Keyframe blocks are numbered from 1000, so the third has type 1002.
std::string writeScene(const SceneSpec& spec, SceneForm form, const velm_interface::CipherSettings& cipher) {
    const int kind = form == SceneForm::BinaryData ? BinaryData : LightData;
    std::string head;
    if (form == SceneForm::BinaryData) {
        head = velm_interface::kMagicBinary;
    } else {
        head = velm_interface::kMagicLight;
        // This word follows the light magic only; the enciphered-tail form fixes it at 0.
        head += Bytes().u32(form == SceneForm::LightDataEncipheredTail ? 0u : spec.variantWord).str();
    }
    // frameCount replaces the number in block 0, which is written in any case; the keyframe blocks
    // that follow are still as many as spec.keyframes holds.
    const std::uint32_t count = spec.frameCount.value_or(static_cast<std::uint32_t>(spec.keyframes.size()));
    head += block(0, Bytes().u32(count).str(), kind);
    for (const SceneBlock& b : spec.blocks) head += block(b.type, b.body, kind);

    if (form == SceneForm::BinaryData) {
        for (std::size_t i = 0; i < spec.keyframes.size(); ++i)
            head += block(1000 + static_cast<std::uint32_t>(i), spec.keyframes[i], kind);
        return head;
    }
    if (form == SceneForm::LightDataEncipheredTail) {
        // Block 42 stores the file offset just past itself, and its own 8-byte header and 4-byte
        // body are the 12 added. With 100 bytes so far it fills bytes 100 to 111 and stores 112.
        // Nothing may be put between it and the tail, or the offset would be wrong.
        const std::uint32_t tailStart = static_cast<std::uint32_t>(head.size() + 12);
        head += block(42, Bytes().u32(tailStart).str(), kind);
        std::string tail;
        for (std::size_t i = 0; i < spec.keyframes.size(); ++i)
            tail += block(1000 + static_cast<std::uint32_t>(i), spec.keyframes[i], kind);
        // The tail is enciphered in place as one run, block headers included. The pointer is taken
        // after the last append, since growing the string could move its bytes.
        auto* p = reinterpret_cast<std::uint8_t*>(tail.data());
        velm_interface::encipherBytes(cipher, p, p, tail.size());
        return head + tail;
    }
    for (std::size_t i = 0; i < spec.keyframes.size(); ++i) {
        const std::string& rec = spec.keyframes[i];
        // A record shorter than the head is enciphered whole. With a head of 96, a 500-byte record
        // gives a body of 4 + 96 + 404 = 504 bytes, and the enciphered part is exactly the pose.
        // Each record is enciphered by a call of its own, while the length word and the block
        // header stay plain.
        const std::uint32_t n = std::min<std::uint32_t>(spec.encipheredHead, static_cast<std::uint32_t>(rec.size()));
        std::string enc = rec.substr(0, n);
        auto* p = reinterpret_cast<std::uint8_t*>(enc.data());
        velm_interface::encipherBytes(cipher, p, p, enc.size());
        head += block(1000 + static_cast<std::uint32_t>(i), Bytes().u32(n).raw(enc).raw(rec.substr(n)).str(), kind);
    }
    return head;
}

namespace {
// Five 4-byte words, 20 bytes in all, before the pixels of every raw section.
std::string sectionHeader(std::int32_t codec, int w, int h) {
    return Bytes().u32(20).u32(0).i32(codec).i32(w).i32(h).str();
}
} // namespace

// Rows follow each other without padding, three bytes a pixel: 64 x 48 gives 20 + 9216 = 9236
// bytes.
std::string rawColourSection(const CVD::BasicImage<CVD::Rgb<unsigned char>>& img) {
    std::string s = sectionHeader(0, img.size().x, img.size().y);
    for (int y = 0; y < img.size().y; ++y)
        for (int x = 0; x < img.size().x; ++x) {
            const auto& p = img[y][x];
            s.push_back(static_cast<char>(p.red));
            s.push_back(static_cast<char>(p.green));
            s.push_back(static_cast<char>(p.blue));
        }
    return s;
}

// Samples are 16-bit in host order, unlike the 16-bit PNM file, which puts the high byte first.
std::string rawDepthSection(const CVD::BasicImage<unsigned short>& img) {
    Bytes b;
    b.raw(sectionHeader(0, img.size().x, img.size().y));
    for (int y = 0; y < img.size().y; ++y)
        for (int x = 0; x < img.size().x; ++x) b.put<std::uint16_t>(img[y][x]);
    return b.str();
}

std::string rawGreySection(const CVD::BasicImage<unsigned char>& img) {
    std::string s = sectionHeader(0, img.size().x, img.size().y);
    for (int y = 0; y < img.size().y; ++y)
        for (int x = 0; x < img.size().x; ++x) s.push_back(static_cast<char>(img[y][x]));
    return s;
}

namespace {
// Pixels have to start right after the single newline that ends the head, as binary PNM allows
// just one whitespace character there.
std::string pnmHead(const char* magic, int w, int h, int maxValue) {
    return std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxValue) +
           "\n";
}
} // namespace

std::string pnmFile(const CVD::BasicImage<CVD::Rgb<unsigned char>>& img) {
    std::string s = pnmHead("P6", img.size().x, img.size().y, 255);
    for (int y = 0; y < img.size().y; ++y)
        for (int x = 0; x < img.size().x; ++x) {
            const auto& p = img[y][x];
            s.push_back(static_cast<char>(p.red));
            s.push_back(static_cast<char>(p.green));
            s.push_back(static_cast<char>(p.blue));
        }
    return s;
}

std::string pnmFile(const CVD::BasicImage<unsigned char>& img) {
    std::string s = pnmHead("P5", img.size().x, img.size().y, 255);
    for (int y = 0; y < img.size().y; ++y)
        for (int x = 0; x < img.size().x; ++x) s.push_back(static_cast<char>(img[y][x]));
    return s;
}

std::string pnmFile(const CVD::BasicImage<unsigned short>& img) {
    std::string s = pnmHead("P5", img.size().x, img.size().y, 65535);
    for (int y = 0; y < img.size().y; ++y)
        for (int x = 0; x < img.size().x; ++x) {
            // A maximum above 255 makes PNM samples two bytes wide, high byte first: 1000 is
            // written as 3, 232.
            s.push_back(static_cast<char>(img[y][x] >> 8));
            s.push_back(static_cast<char>(img[y][x] & 255));
        }
    return s;
}

// The casts keep the low 8 bits, so values wrap: with seed 0, red at x = 90 is 270 - 256 = 14.
CVD::Image<CVD::Rgb<unsigned char>> patternColour(int w, int h, int seed) {
    CVD::Image<CVD::Rgb<unsigned char>> img(CVD::ImageRef(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img[y][x] = CVD::Rgb<unsigned char>(static_cast<unsigned char>(x * 3 + seed),
                                                static_cast<unsigned char>(y * 5 + 2 * seed),
                                                static_cast<unsigned char>((x ^ y) + 7 * seed));
    return img;
}

// The positive pixels are the first ones in row order, not scattered: a share of 0.5 at 64 x 48
// fills 1536 pixels, the top 24 rows, and leaves the rest 0.
CVD::Image<unsigned short> patternDepth(int w, int h, int seed, double positiveShare) {
    CVD::Image<unsigned short> img(CVD::ImageRef(w, h));
    const long long total = static_cast<long long>(w) * h;
    const long long positive = static_cast<long long>(std::floor(positiveShare * static_cast<double>(total)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const long long i = static_cast<long long>(y) * w + x;
            // The offset of 1000 keeps a filled pixel from being 0 for non-negative seeds, with
            // values from 1000 to 20999. Seed 0 at x = 1, y = 2 gives 1000 + 37 + 22 = 1059.
            img[y][x] = i < positive ? static_cast<unsigned short>(1000 + ((x * 37 + y * 11 + seed * 101) % 20000)) : 0;
        }
    return img;
}

CVD::Image<unsigned char> patternGrey(int w, int h, int seed) {
    CVD::Image<unsigned char> img(CVD::ImageRef(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img[y][x] = static_cast<unsigned char>(x + 2 * y + 13 * seed);
    return img;
}

// The index changes the pose, camera, label and pictures, so keyframes of one scene can be told
// apart; index 0 has the identity rotation. The second grey image, RGBA image and alternate set
// keep their empty defaults, which leaves colour, depth and grey as the image part.
KeyframeSpec sampleKeyframe(int index, bool sizedLayout, int w, int h) {
    KeyframeSpec k;
    k.rotation = rotationZ(0.1 * index);
    k.translation = {1.0 + index, -2.0, 0.5 * index};
    k.camera = {500.0f + index, 501.0f, w / 2.0f, h / 2.0f, -0.1f, 0.01f, 0.0f, 1e-3f, -8e-4f};
    k.cameraImageSize = {w, h};
    k.wordA = 7u + index;
    k.flagA = 1;
    k.pairs = {{3u, 0.5f}, {9u, -1.25f}};
    // Needed for the grey picture set below to be written into the record.
    k.greyIndicator = 1;
    k.label = "frame-" + std::to_string(index);
    k.flagsBCD = {1, 0, 1};
    for (int t = 0; t < 2; ++t) {
        TagDetection d;
        d.id = 10 + t;
        for (int c = 0; c < 4; ++c) d.corners[c] = {float(c + t), float(c * 2), 1.0f + float(index)};
        // The 36 values run from 0 to 17.5 without repeats, so a mix-up of blocks or entries
        // changes the result.
        for (int c = 0; c < 4; ++c)
            for (int j = 0; j < 9; ++j) d.blocks[c][j] = float(c * 9 + j) * 0.5f;
        k.tags.push_back(d);
        // Each centre shares its id, 10 or 11, with the tag made in the same pass.
        k.centres.push_back({d.id, t == 0 ? std::array<float, 3>{0, 0, 0} : std::array<float, 3>{0.5f, 0.5f, 2.0f}});
    }
    k.wordB = 42;
    k.byte20 = 3;
    for (int i = 0; i < 12; ++i) k.constraintMatrix[i] = float(i) * 0.25f;
    k.quads.push_back({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // Eight different bytes, so a wrong byte order or a shifted read shows in the value.
    k.word24 = 0x1122334455667788ull;
    k.subPose25.rotation = rotationZ(0.3);
    k.subPose25.translation = {1, 2, 3};
    for (int i = 0; i < 24; ++i) k.constraintValues[i] = float(i) - 5.0f;
    for (int i = 0; i < 16; ++i) k.headerBlock[i] = static_cast<std::uint8_t>(i * 3);
    k.auxiliary = "aux-data";
    k.words34 = {5, 6};
    k.subPose35.rotation = rotationZ(-0.2);
    k.flag36 = 1;
    k.wordC = 11;
    k.wordD = 12;
    k.tail = HeaderTail::Word;
    k.tailWord = 0xABCDEF;
    k.sizedLayout = sizedLayout;
    k.colourSize = {w, h};
    k.depthSize = {w, h};
    const auto colour = patternColour(w, h, index);
    const auto depth = patternDepth(w, h, index);
    const auto grey = patternGrey(w, h, index);
    // The encoding has to match the sizedLayout flag stored above, because the flag decides what
    // field 33 says of these strings. At 64 x 48 the raw sections are 9236, 6164 and 3092 bytes,
    // so field 30 holds 18492.
    if (sizedLayout) {
        k.colour = rawColourSection(colour);
        k.depth = rawDepthSection(depth);
        k.grey = rawGreySection(grey);
    } else {
        k.colour = pnmFile(colour);
        k.depth = pnmFile(depth);
        k.grey = pnmFile(grey);
    }
    return k;
}

} // namespace scene_writer
