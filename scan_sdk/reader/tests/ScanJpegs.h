// JPEG files written for the scan rules of the image-file locator: files with many scans, built
// by hand, and files as libjpeg writes them, sequential or with its own progression.
#pragma once

#include "velm/ImageFiles.h"

#include <cvd/image.h>
#include <cvd/rgb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it names FILE

namespace scan_jpegs {

inline void be16(std::string& s, int v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 255);
}

// The head of a Huffman-coded 8-bit JPEG of w x h with three components, built by hand: one
// quantisation table, the frame, a DC table whose single one-bit code stands for a zero
// difference, and AC tables 0, 1, ... whose single one-bit code stands for the given symbol.
inline std::string jpegHead(int w, int h, bool progressive, const std::vector<int>& acSymbols) {
    std::string s = "\xFF\xD8";
    s += "\xFF\xDB";
    be16(s, 67);
    s += '\0';
    s += std::string(64, '\1');
    s += '\xFF';
    s += progressive ? '\xC2' : '\xC0';
    be16(s, 17);
    s += '\x08';
    be16(s, h);
    be16(s, w);
    s += '\x03';
    for (int c = 1; c <= 3; ++c) s += std::string{static_cast<char>(c), '\x11', '\0'};
    std::vector<std::pair<int, int>> tables{{0x00, 0x00}};  // class and id, symbol
    for (std::size_t i = 0; i < acSymbols.size(); ++i) tables.push_back({0x10 | static_cast<int>(i), acSymbols[i]});
    for (const auto& [table, symbol] : tables) {
        s += "\xFF\xC4";
        be16(s, 20);
        s += static_cast<char>(table);
        s += '\x01';
        s += std::string(15, '\0');
        s += static_cast<char>(symbol);
    }
    return s;
}

// A JPEG of w x h with three components whose AC code stands for an end of block, then
// `scans` scans without coded data (the decoder decodes zeros for them, and walks every block
// of their components each time). A progressive frame's scans are first DC scans of all three
// components; a sequential frame's scans code all three components in full.
inline std::string manyScanJpeg(int w, int h, bool progressive, int scans) {
    std::string s = jpegHead(w, h, progressive, {0x00});
    for (int i = 0; i < scans; ++i) {
        s += "\xFF\xDA";
        be16(s, 12);
        s += '\x03';
        for (int c = 1; c <= 3; ++c) s += std::string{static_cast<char>(c), '\0'};
        s += std::string{'\0', progressive ? '\0' : '\x3F', '\0'};
    }
    return s + "\xFF\xD9";
}

// A scan of a hand-built progressive frame: component 1-3 (0: the DC scan of all three), its
// band and its approximation bits.
struct ProgressiveScan {
    int component, ss, se, ah, al;
};

// A progressive JPEG of w x h with three components and the given scans, each with one byte
// of coded data (zeros): the decoder decodes zeros past it. First AC scans take the AC table
// whose zeros code a 15-bit value, so that the decoder decodes each coefficient of their band
// the slowest way it has; refinements take the one whose zeros code an end of block.
inline std::string progressionJpeg(int w, int h, const std::vector<ProgressiveScan>& scans) {
    std::string s = jpegHead(w, h, true, {0x0F, 0x00});
    for (const ProgressiveScan& p : scans) {
        const std::vector<int> components = p.component ? std::vector<int>{p.component} : std::vector<int>{1, 2, 3};
        s += "\xFF\xDA";
        be16(s, 6 + 2 * static_cast<int>(components.size()));
        s += static_cast<char>(components.size());
        for (int c : components) s += std::string{static_cast<char>(c), static_cast<char>(p.ah ? 1 : 0)};
        s += std::string{static_cast<char>(p.ss), static_cast<char>(p.se), static_cast<char>((p.ah << 4) | p.al), '\0'};
    }
    return s + "\xFF\xD9";
}

// The progression that costs the decoder most within the charge `charge` per component: the DC
// of all three, then for each component a first scan of coefficients 1-63 (which the decoder
// decodes one by one) and refinements of 1-63, the last of them over the band the charge has
// left.
inline std::vector<ProgressiveScan> costliestProgression(int charge) {
    using velm_interface::kJpegScanOverhead;
    std::vector<ProgressiveScan> scans{{0, 0, 0, 0, 0}};
    for (int c = 1; c <= 3; ++c) {
        int left = charge - (1 + kJpegScanOverhead) - (63 + kJpegScanOverhead), bit = 13;  // DC, first scan
        scans.push_back({c, 1, 63, 0, bit});
        for (; left > kJpegScanOverhead && bit > 0; --bit) {
            const int band = std::min(63, left - kJpegScanOverhead);
            scans.push_back({c, 1, band, bit, bit - 1});
            left -= band + kJpegScanOverhead;
        }
    }
    return scans;
}

// 32 and 33 scans of a valid progression: the DC of all three components, then single
// coefficients' first scans, component by component.
inline std::vector<ProgressiveScan> singleCoefficientScans(int scans) {
    std::vector<ProgressiveScan> list{{0, 0, 0, 0, 0}};
    for (int i = 1; i < scans; ++i) list.push_back({1 + i % 3, 1 + i / 3, 1 + i / 3, 0, 0});
    return list;
}

// A sequential JPEG whose components are coded one scan each (as an encoder may write them),
// or with component 1 coded once more after them.
inline std::string componentScansJpeg(int w, int h, bool again) {
    std::string s = jpegHead(w, h, false, {0x00});
    const std::vector<int> order = again ? std::vector<int>{1, 2, 3, 1} : std::vector<int>{1, 2, 3};
    for (int c : order) {
        s += "\xFF\xDA";
        be16(s, 8);
        s += '\x01';
        s += std::string{static_cast<char>(c), '\0', '\0', '\x3F', '\0'};
    }
    return s + "\xFF\xD9";
}

// Scans of a libjpeg script: components, band, approximation bits.
struct ScriptScan {
    std::vector<int> components;
    int ss, se, ah, al;
};

// A heavier script than libjpeg's own for a colour file: luminance coded with a first pass at
// Al = 3 over a split band and three refinements of 1-63, chrominance at Al = 1 and refined once.
inline std::vector<ScriptScan> heavyColourScript() {
    return {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 3}, {{2}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 1},
            {{0}, 6, 63, 0, 3},      {{0}, 1, 63, 3, 2}, {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0},
            {{2}, 1, 63, 1, 0},      {{1}, 1, 63, 1, 0}, {{0}, 1, 63, 1, 0}};
}

// The picture as libjpeg writes it: progressive with its own progression (10 scans in colour,
// 6 in grey, 18 in four components, CMYK) or with `script`, or sequential.
inline std::string libjpegFile(const CVD::BasicImage<CVD::Rgb<unsigned char>>& img, int components, bool progressive,
                               const std::vector<ScriptScan>& script = {}) {
    const bool grey = components == 1;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(img.size().x);
    c.image_height = static_cast<JDIMENSION>(img.size().y);
    c.input_components = components;
    c.in_color_space = grey ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    std::vector<jpeg_scan_info> scans;
    for (const ScriptScan& s : script) {
        jpeg_scan_info info{};
        info.comps_in_scan = static_cast<int>(s.components.size());
        for (std::size_t i = 0; i < s.components.size(); ++i) info.component_index[i] = s.components[i];
        info.Ss = s.ss;
        info.Se = s.se;
        info.Ah = s.ah;
        info.Al = s.al;
        scans.push_back(info);
    }
    if (!scans.empty()) {
        c.scan_info = scans.data();
        c.num_scans = static_cast<int>(scans.size());
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(img.size().x) * components);
    while (c.next_scanline < c.image_height) {
        const auto* src = img[static_cast<int>(c.next_scanline)];
        for (int x = 0; x < img.size().x; ++x) {
            if (grey) {
                row[x] = src[x].green;
            } else {
                row[components * x] = src[x].red;
                row[components * x + 1] = src[x].green;
                row[components * x + 2] = src[x].blue;
                if (components == 4) row[4 * x + 3] = static_cast<unsigned char>(src[x].red ^ src[x].blue);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string file(reinterpret_cast<char*>(out), size);
    std::free(out);
    return file;
}

} // namespace scan_jpegs
