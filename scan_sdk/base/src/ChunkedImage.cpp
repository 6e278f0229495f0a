/*
 * Decodes one resolution level of an image pyramid kept in a seekable stream behind a VLML tag.
 * The readChunkedImage overloads run one template, which finds the header, reads the chunk offsets
 * and then either decodes the level's own chunk (layout 0) or starts from the coarsest image and
 * refines it level by level, enlarging it and adding a stored residual. A caller that holds a
 * coarser level can pass it as resume to skip the steps before it. Chunk offsets are checked
 * against the stream's end before the chunk is read, and level 0 is the full size.
 */
#include "qbase/ChunkedImage.h"

#include "qbase/Assert.h"
#include "qbase/ByteOrder.h"
#include "qbase/Limits.h"
#include "qbase/NibbleCode.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Reads exactly n bytes; bytes that the stream does not deliver read as zero.
void readBytes(std::istream& in, void* dst, std::size_t n) {
    in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    const std::streamsize got = in.gcount();
    if (static_cast<std::size_t>(got) < n) std::memset(static_cast<char*>(dst) + got, 0, n - static_cast<std::size_t>(got));
    // A short read sets eofbit and failbit, which would make a later tellg fail, so both are
    // dropped; badbit stays set.
    if (!in.good()) in.clear(in.rdstate() & ~(std::ios_base::failbit | std::ios_base::eofbit));
}

std::uint32_t readU32(std::istream& in) {
    unsigned char b[4];
    readBytes(in, b, 4);
    return qbase::loadLe32(b);
}

// Old error bits are cleared first because seekg does nothing on a failed stream. A refused seek
// is cleared too, so only the result tells of it.
bool seekTo(std::istream& in, std::int64_t pos) {
    in.clear();
    in.seekg(pos);
    if (in.fail()) {
        in.clear();
        return false;
    }
    return true;
}

// Residuals are stored unsigned with bias added: a byte covers -127 to 128, a 16-bit sample -32767
// to 32768. pixelSize must equal the header's value, and samples is the number of values per pixel
// in the flat arrays.
template <class T> struct Traits;
template <> struct Traits<unsigned char> {
    static constexpr std::uint32_t pixelSize = 1, samples = 1;
    static constexpr int bias = 127, maxv = 255;
    static constexpr bool colour = false;
};
template <> struct Traits<unsigned short> {
    static constexpr std::uint32_t pixelSize = 2, samples = 1;
    static constexpr int bias = 32767, maxv = 65535;
    static constexpr bool colour = false;
};
template <> struct Traits<CVD::Rgb<unsigned char>> {
    static constexpr std::uint32_t pixelSize = 3, samples = 3;
    static constexpr int bias = 127, maxv = 255;
    static constexpr bool colour = true;
};

// Replaces one stored residual, so a difference can exceed the range of the sample type. index
// counts samples, not pixels: the green of colour pixel 5 is 16. value still includes the bias.
struct Override {
    std::uint32_t index;
    std::int32_t value;
};

int clampTo(int v, int maxv) { return v < 0 ? 0 : (v > maxv ? maxv : v); }

// Adds a biased residual (with overrides) to the enlarged level, sample by sample.
template <class S>
void addLevelResidual(const S* up, const S* residual, std::uint32_t samplesPerPixel, std::uint64_t pixelCount, S* dst,
                      const std::vector<Override>& overrides, int bias, bool colour, int maxv) {
    const std::uint64_t n = samplesPerPixel * pixelCount;
    if (!colour) {
        for (std::uint64_t i = 0; i < n; ++i) dst[i] = static_cast<S>(clampTo(int(up[i]) + int(residual[i]) - bias, maxv));
        // An override is recomputed from up, not added to dst, so of two with the same index the
        // last one counts, and up and dst must not share memory. With up 100 and bias 127, a
        // residual of 130 gives 103; an override of 427 gives 400, clamped to 255.
        for (const Override& o : overrides) {
            HV_CHECK_INPUT(o.index < n, "residual override outside its level");
            // Override values may be any 32-bit number: add in 64 bits so the sum cannot overflow.
            const std::int64_t v = std::int64_t(up[o.index]) + o.value - bias;
            dst[o.index] = static_cast<S>(v < 0 ? 0 : (v > maxv ? maxv : v));
        }
        return;
    }
    HV_CHECK_INPUT(samplesPerPixel == 3, "colour residual needs three samples per pixel");
    // The overrides go into a widened copy before any pixel is computed, because each colour
    // result mixes several of the pixel's three residuals.
    std::vector<std::int32_t> t(residual, residual + n);
    for (const Override& o : overrides) {
        HV_CHECK_INPUT(o.index < n, "residual override outside its level");
        t[o.index] = o.value;
    }
    for (std::uint64_t p = 0; p < pixelCount; ++p) {
        // Wide arithmetic: overrides may carry any 32-bit value.
        const std::int64_t Y = std::int64_t(t[3 * p]) - bias, Co = std::int64_t(t[3 * p + 1]) - bias,
                           Cg = std::int64_t(t[3 * p + 2]) - bias;
        // Turns a luma and two colour differences into red, green and blue changes. Y = 10, Co =
        // 4, Cg = -6 give m = 13 and b = 11, so red gains 15, green 7 and blue 11. The divisions
        // round toward zero; a shift would give other pixels for odd negative values.
        const std::int64_t m = Y - Cg / 2, b = m - Co / 2;
        auto cl = [&](std::int64_t v) { return static_cast<S>(v < 0 ? 0 : (v > maxv ? maxv : v)); };
        dst[3 * p] = cl(std::int64_t(up[3 * p]) + b + Co);
        dst[3 * p + 1] = cl(std::int64_t(up[3 * p + 1]) + m + Cg);
        dst[3 * p + 2] = cl(std::int64_t(up[3 * p + 2]) + b);
    }
}

template <class T>
using SampleOf = std::conditional_t<std::is_same_v<T, unsigned short>, unsigned short, unsigned char>;

// Returns what decodeChunkImage gave for the last chunk decoded, resumeValue when resume already
// is the asked level, or 0 with out untouched when the pixel format differs. When residual chunks
// are used, out is replaced only at the end, so a failed check leaves it as it was.
template <class T>
std::uint32_t readChunked(std::istream& in, CVD::Image<T>& out, std::int32_t level, const CVD::BasicImage<T>* resume,
                          std::int32_t resumeLevel, std::uint32_t resumeValue) {
    using Tr = Traits<T>;
    using Sample = SampleOf<T>;
    HV_CHECK_INPUT(level >= 0, "negative container level");
    if (resume && resumeLevel == level) {
        out.resize(resume->size());
        for (int y = 0; y < resume->size().y; ++y) std::copy((*resume)[y], (*resume)[y] + resume->size().x, out[y]);
        return resumeValue;
    }
    // Stream extent, so that no chunk can claim more bytes than exist.
    const std::int64_t start = in.tellg();
    HV_CHECK_INPUT(start >= 0, "container stream not seekable");
    in.seekg(0, std::ios_base::end);
    const std::int64_t streamEnd = in.tellg();
    seekTo(in, start);
    HV_CHECK_INPUT(streamEnd >= start, "container stream not seekable");

    std::int64_t P = start;
    ChunkedContainerHeader hdr;
    // The tag may follow a leading block whose first four bytes give its length, themselves
    // included. P ends up at the tag, because chunk offsets count from there.
    if (readContainerHeader(in, hdr) == 0) {
        seekTo(in, P);
        const std::uint32_t L = readU32(in);
        HV_CHECK_INPUT(L >= 4 && P + std::int64_t(L) <= streamEnd, "container leading block runs past the data");
        P += L;
        seekTo(in, P);
        const std::uint32_t hl = readContainerHeader(in, hdr);
        HV_CHECK_INPUT(hl != 0 && hl <= 1023, "container tag missing after its leading block");
    }
    // Read as signed, so sizes from 2^31 up turn negative and cannot pass the checks below. Each
    // level halves the size, rounding down: a width of 641 is 160 at level 2. Levels from 32 up
    // get the shift's end result directly, since shifting a 64-bit value by 64 or more is
    // undefined.
    const std::int64_t W = static_cast<std::int32_t>(hdr.width), Ht = static_cast<std::int32_t>(hdr.height);
    const CVD::ImageRef levelSize(level < 32 ? static_cast<int>(W >> level) : (W < 0 ? -1 : 0),
                                  level < 32 ? static_cast<int>(Ht >> level) : (Ht < 0 ? -1 : 0));
    if (hdr.pixelSize != Tr::pixelSize || (Tr::colour && hdr.channels != 3)) return 0;
    HV_CHECK_INPUT(qbase::imageSizeAcceptable(W, Ht), "container image size out of range");
    HV_CHECK_INPUT(levelSize.x > 0 && levelSize.y > 0, "container level has no pixels");
    const std::uint32_t N = readU32(in);
    HV_CHECK_INPUT(N >= 1 && N <= 19, "container offset count out of range");
    // N offsets bound N - 1 chunks: chunk k runs from offsets[k] to offsets[k + 1]. The coarsest
    // level comes first, so a level's chunk is N - 2 - level.
    std::vector<std::int64_t> offsets(N);
    for (std::uint32_t i = 0; i < N; ++i) offsets[i] = readU32(in);
    std::vector<unsigned char> chunk;
    // A chunk is read only when it lies inside the stream and does not end before it starts.
    auto readChunk = [&](std::int64_t from, std::int64_t to, std::vector<unsigned char>& buf) {
        HV_CHECK_INPUT(from <= to && P + to <= streamEnd, "container chunk outside the data");
        buf.resize(static_cast<std::size_t>(to - from));
        seekTo(in, P + from);
        if (!buf.empty()) readBytes(in, buf.data(), buf.size());
    };
    // An unreadable header gives 0 by 0, which the callers' size checks then refuse. It needs only
    // the start of a chunk, so the checking walk below can pass a cut-off one.
    auto chunkSize = [](const std::vector<unsigned char>& c) {
        ChunkImageHeader ch;
        if (!readChunkImageHeader(c.data(), c.size(), ch)) return CVD::ImageRef(0, 0);
        return CVD::ImageRef(ch.width, ch.height);
    };

    if (hdr.layout == 0) {
        HV_CHECK_INPUT(static_cast<std::int64_t>(N) >= std::int64_t(level) + 2, "container has no chunk for this level");
        // With five offsets, level 0 is chunk 3 and level 1 is chunk 2. The check above keeps this
        // unsigned subtraction from wrapping.
        const std::uint32_t k = N - level - 2;
        readChunk(offsets[k], offsets[k + 1], chunk);
        HV_CHECK_INPUT(chunkSize(chunk) == levelSize, "container chunk size differs from its level");
        out.resize(levelSize);
        std::memset(out.data(), 0, sizeof(T) * static_cast<std::size_t>(levelSize.x) * levelSize.y);
        return decodeChunkImage(chunk.data(), chunk.size(), out);
    }

    HV_CHECK_INPUT(N >= 2 && static_cast<std::int64_t>(N) >= std::int64_t(level) + 2,
                   "container has no chunk for this level");
    // A resume image that is finer than the asked level or lies above topLevel is ignored, and
    // decoding starts from the first chunk.
    const bool useResume = resume && resumeLevel <= static_cast<std::int32_t>(hdr.topLevel) && resumeLevel > level;
    const std::uint64_t levelPixels = static_cast<std::uint64_t>(levelSize.x) * levelSize.y;
    std::int32_t currentLevel;
    std::uint32_t k;
    CVD::ImageRef firstSize;
    std::vector<unsigned char> firstChunk;
    if (!useResume) {
        readChunk(offsets[0], offsets[1], firstChunk);
        HV_CHECK_INPUT(firstChunk.size() >= 1 && firstChunk.size() <= 99999999, "container first chunk length out of range");
        firstSize = chunkSize(firstChunk);
        HV_CHECK_INPUT(firstSize.x >= 1 && firstSize.x <= 39999 && firstSize.y >= 1 && firstSize.y <= 39999,
                       "container first chunk size out of range");
        // The first image is decoded into A, which has room for the asked level's pixels and no
        // more.
        HV_CHECK_INPUT(static_cast<std::uint64_t>(firstSize.x) * firstSize.y <= levelPixels,
                       "container chunk larger than its level");
        currentLevel = static_cast<std::int32_t>(N) - 2;
        k = 1;
    } else {
        HV_CHECK_INPUT(resumeLevel < 32 && resume->size() == CVD::ImageRef(static_cast<int>(W >> resumeLevel),
                                                                            static_cast<int>(Ht >> resumeLevel)),
                       "resume image size differs from its level");
        HV_CHECK_INPUT(resume->size().x > 0 && resume->size().y > 0, "resume image is empty");
        HV_CHECK_INPUT(resumeLevel <= static_cast<std::int32_t>(N) - 2, "resume level beyond the container");
        firstSize = resume->size();
        currentLevel = resumeLevel;
        // The chunk that refines resumeLevel by one step: with N = 5 and resumeLevel 2, k is 2,
        // the residual for level 1. The limit above keeps k at 1 or more.
        k = N - 1 - resumeLevel;
    }
    // Every chunk the walk reads is checked (offsets, override list, residual image size, the
    // last one's size against the level) before the level buffers are allocated: a short stream
    // that announces a large image is refused without the cost of that image.
    {
        CVD::ImageRef lastSize = firstSize;
        std::uint32_t kk = k;
        for (std::int32_t lv = currentLevel - 1; lv >= level; --lv, ++kk) {
            HV_CHECK_INPUT(kk + 1 < N, "container offset table lacks a chunk's end");
            HV_CHECK_INPUT(offsets[kk] <= offsets[kk + 1] && P + offsets[kk + 1] <= streamEnd,
                           "container chunk outside the data");
            seekTo(in, P + offsets[kk]);
            const std::uint32_t M = readU32(in);
            // A residual chunk is a count M, then M index and value pairs of 8 bytes, then an
            // image: with M = 3 the image starts 28 bytes in. The 64-bit product keeps a huge M
            // from wrapping below the chunk length.
            HV_CHECK_INPUT(4 + 8 * std::int64_t(M) <= offsets[kk + 1] - offsets[kk],
                           "container override list runs past its chunk");
            const std::int64_t imageStart = offsets[kk] + 4 + 8 * std::int64_t(M);
            // The chunk image header holds its size within its first 40 bytes.
            readChunk(imageStart, std::min<std::int64_t>(offsets[kk + 1], imageStart + 40), chunk);
            lastSize = chunkSize(chunk);
            HV_CHECK_INPUT(lastSize.x >= 1 && lastSize.y >= 1 &&
                               static_cast<std::uint64_t>(lastSize.x) * lastSize.y <= levelPixels,
                           "container residual larger than its level");
        }
        // When the first chunk already is the asked level the loop does not run, and this compares
        // that chunk's size.
        HV_CHECK_INPUT(lastSize == levelSize, "container level size differs from its header");
    }

    CVD::Image<T> A(levelSize);
    // The first S-sized part of B takes the enlarged image and the next one the residual, so twice
    // the level's pixels is enough while no step exceeds levelPixels.
    std::vector<T> B(levelPixels * 2);
    std::memset(A.data(), 0, sizeof(T) * levelPixels);
    std::vector<Override> overrides;
    overrides.reserve(200);
    CVD::BasicImage<T> current(A.data(), levelSize);
    std::uint32_t result;
    if (!useResume) {
        current = CVD::BasicImage<T>(A.data(), firstSize);
        result = decodeChunkImage(firstChunk.data(), firstChunk.size(), current);
    } else {
        current = *resume;
        result = resumeValue;
    }
    // Follows the same chunks as the checking walk above, so a change to the chunk layout must be
    // made in both.
    for (std::int32_t lv = currentLevel - 1; lv >= level; --lv, ++k) {
        HV_CHECK_INPUT(k + 1 < N, "container offset table lacks a chunk's end");
        HV_CHECK_INPUT(offsets[k] <= offsets[k + 1] && P + offsets[k + 1] <= streamEnd, "container chunk outside the data");
        seekTo(in, P + offsets[k]);
        const std::uint32_t M = readU32(in);
        const std::int64_t chunkLen = offsets[k + 1] - offsets[k];
        HV_CHECK_INPUT(4 + 8 * std::int64_t(M) <= chunkLen, "container override list runs past its chunk");
        overrides.clear();
        for (std::uint32_t i = 0; i < M; ++i) {
            const std::uint32_t idx = readU32(in);
            overrides.push_back({idx, static_cast<std::int32_t>(readU32(in))});
        }
        const std::int64_t imageStart = offsets[k] + 4 + 8 * std::int64_t(M);
        readChunk(imageStart, offsets[k + 1], chunk);
        const CVD::ImageRef S = chunkSize(chunk);
        HV_CHECK_INPUT(S.x >= 1 && S.y >= 1 && static_cast<std::uint64_t>(S.x) * S.y <= levelPixels,
                       "container residual larger than its level");
        CVD::BasicImage<T> U(B.data(), S);
        // current usually views A, so it has to be enlarged into B before the sum below overwrites
        // A.
        upsampleNearest2x(current, U);
        CVD::BasicImage<T> R(B.data() + static_cast<std::size_t>(S.x) * S.y, S);
        std::memset(R.data(), 0, sizeof(T) * static_cast<std::size_t>(S.x) * S.y);
        result = decodeChunkImage(chunk.data(), chunk.size(), R);
        CVD::BasicImage<T> V(A.data(), S);
        addLevelResidual(reinterpret_cast<const Sample*>(U.data()), reinterpret_cast<const Sample*>(R.data()), Tr::samples,
                         static_cast<std::uint64_t>(S.x) * S.y, reinterpret_cast<Sample*>(V.data()), overrides, Tr::bias,
                         Tr::colour, Tr::maxv);
        current = V;
    }
    // The final level must be the asked level's size to be handed out as A.
    HV_CHECK_INPUT(current.size() == levelSize, "container level size differs from its header");
    if (current.data() == A.data()) {
        out = std::move(A);
    } else {
        out.resize(current.size());
        for (int y = 0; y < current.size().y; ++y) std::copy(current[y], current[y] + current.size().x, out[y]);
    }
    return result;
}

} // namespace

// Returns 0 and leaves h unchanged when the tag does not match; the stream is then past the four
// bytes read, and the caller has to seek back. Otherwise returns the header's length with the tag.
std::uint32_t readContainerHeader(std::istream& in, ChunkedContainerHeader& h) {
    char tag[4];
    readBytes(in, tag, 4);
    if (std::memcmp(tag, "VLML", 4) != 0) return 0;
    const std::int64_t P = static_cast<std::int64_t>(in.tellg()) - 4;
    h.headerLength = readU32(in);
    h.width = readU32(in);
    h.height = readU32(in);
    h.topLevel = readU32(in);
    for (auto& u : h.unused) u = readU32(in);
    h.channels = readU32(in);
    h.pixelSize = readU32(in);
    h.layout = readU32(in);
    // headerLength counts from the end of the tag. Seeking by it, not by the fields read, finds
    // the offset table even if the header is longer than these fields.
    seekTo(in, P + 4 + static_cast<std::int64_t>(h.headerLength));
    return h.headerLength + 4;
}

// The type of out selects the pixel format the container must have. A container of another format
// gives 0 and no exception, unlike damaged data.
std::uint32_t readChunkedImage(std::istream& in, CVD::Image<unsigned char>& out, std::int32_t level,
                               const CVD::BasicImage<unsigned char>* resume, std::int32_t rl, std::uint32_t rv) {
    return readChunked(in, out, level, resume, rl, rv);
}
std::uint32_t readChunkedImage(std::istream& in, CVD::Image<unsigned short>& out, std::int32_t level,
                               const CVD::BasicImage<unsigned short>* resume, std::int32_t rl, std::uint32_t rv) {
    return readChunked(in, out, level, resume, rl, rv);
}
std::uint32_t readChunkedImage(std::istream& in, CVD::Image<CVD::Rgb<unsigned char>>& out, std::int32_t level,
                               const CVD::BasicImage<CVD::Rgb<unsigned char>>* resume, std::int32_t rl,
                               std::uint32_t rv) {
    return readChunked(in, out, level, resume, rl, rv);
}
