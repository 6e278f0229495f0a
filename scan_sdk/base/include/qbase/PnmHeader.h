// Header check of PNM image files before libCVD reads them. Bitmaps (P1, P4) are refused:
// libCVD decodes them from memory it never fills.
#pragma once

#include "qbase/Limits.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <istream>

namespace qbase {

struct PnmHeader {
    int kind = 0;               // 2, 3 (text) or 5, 6 (binary)
    std::int64_t width = 0, height = 0, maxValue = 0;
    int channels = 0;           // 1 or 3
    std::size_t headerBytes = 0; // up to and including the one whitespace after the maximum
    // Pixel bytes of a binary file (0 for the text kinds, whose length is not fixed).
    std::uint64_t dataBytes = 0;
};

// Parses magic, width, height and maximum of a grey or colour PNM file (comments
// allowed). False for bitmaps, a malformed or incomplete header, a maximum outside
// 1..65535 or a size outside the image limits.
inline bool parsePnmHeader(const unsigned char* p, std::size_t n, PnmHeader& out) {
    if (n < 2 || p[0] != 'P') return false;
    const int kind = p[1] - '0';
    if (kind != 2 && kind != 3 && kind != 5 && kind != 6) return false;
    std::size_t i = 2;
    std::int64_t values[3] = {0, 0, 0};
    for (std::int64_t& v : values) {
        for (;;) {
            while (i < n && std::isspace(p[i])) ++i;
            if (i < n && p[i] == '#') {
                while (i < n && p[i] != '\n') ++i;
                continue;
            }
            break;
        }
        if (i >= n || !std::isdigit(p[i])) return false;
        while (i < n && std::isdigit(p[i])) {
            v = v * 10 + (p[i] - '0');
            if (v > 65535 && v > kMaxImageSide) return false;
            ++i;
        }
    }
    if (i >= n || !std::isspace(p[i])) return false;
    out.kind = kind;
    out.width = values[0];
    out.height = values[1];
    out.maxValue = values[2];
    out.channels = (kind == 3 || kind == 6) ? 3 : 1;
    out.headerBytes = i + 1;
    if (out.maxValue < 1 || out.maxValue > 65535 || !imageSizeAcceptable(out.width, out.height)) return false;
    const std::uint64_t sampleBytes = out.maxValue > 255 ? 2 : 1;
    out.dataBytes = (kind >= 5) ? static_cast<std::uint64_t>(out.width) * out.height * out.channels * sampleBytes : 0;
    return true;
}

// The fewest bytes a file with this header takes: a binary file its header and its samples, a
// text file its header and, for each sample, a digit and the whitespace before the next. The
// image loader does not stop at a text file's end, so a shorter file would give pixels that
// are not in it, at the cost of the size its header announces.
inline std::uint64_t pnmLeastBytes(const PnmHeader& h) {
    if (h.kind >= 4) return h.headerBytes + h.dataBytes;
    const std::uint64_t samples = static_cast<std::uint64_t>(h.width) * h.height * h.channels;
    return h.headerBytes + 2 * samples - 1;
}

// Whether the n bytes from the file's first byte hold every sample its header announces, checked
// before the image loader is given the file. A binary file must hold all its sample bytes: the
// loader throws its own exception at a file cut short. A text file must hold its samples as
// decimal digits (a plus sign allowed), each separated from the next by whitespace and none
// above the maximum: the loader wraps what does not fit its pixel (300 at maximum 255 becomes
// 44, -5 becomes 251), so such a file would give pixels it does not mean. What follows
// the last sample is not the file's: a record or block may go on there.
inline bool pnmSamplesInFile(const PnmHeader& h, const unsigned char* file, std::size_t n) {
    if (pnmLeastBytes(h) > n) return false;
    if (h.kind >= 4) return true;
    const std::uint64_t samples = static_cast<std::uint64_t>(h.width) * h.height * h.channels;
    std::size_t i = h.headerBytes;
    for (std::uint64_t s = 0; s < samples; ++s) {
        while (i < n && std::isspace(file[i])) ++i;
        if (i < n && file[i] == '+') ++i;  // the loader reads "+7" as 7: such files keep decoding
        if (i >= n || !std::isdigit(file[i])) return false;
        std::int64_t value = 0;
        for (; i < n && std::isdigit(file[i]); ++i) {
            value = value * 10 + (file[i] - '0');
            if (value > h.maxValue) return false;
        }
        if (s + 1 < samples && (i >= n || !std::isspace(file[i]))) return false;
    }
    return true;
}

// Whether the image loader found every sample of the file it read from `loaded`: where a text
// sample is missing or is not a number, it fails the stream and leaves the pixel at 0.
inline bool pnmSamplesRead(const PnmHeader& h, const std::istream& loaded) {
    return !loaded.bad() && (h.kind >= 4 || !loaded.fail());
}

// Whether the image loader gives the samples their meaning. It keeps 8-bit samples and narrows
// 16-bit ones to their high byte, whatever the maximum: 8-bit colour and grey pixels hold the
// file's values only for the maxima 255 and 65535 (those that writers use). Other pixels, 16-bit
// depth, keep the samples' raw values under any maximum.
inline bool pnmMaximumReadable(const PnmHeader& h, bool eightBitPixels) {
    return !eightBitPixels || h.maxValue == 255 || h.maxValue == 65535;
}

} // namespace qbase
