// JPEG files written for the scan rules of the image-file locator: files with many scans, built
// by hand, and files as libjpeg writes them, sequential or with its own progression.
#pragma once

#include <cvd/image.h>
#include <cvd/rgb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it names FILE

namespace scan_jpegs {

inline void be16(std::string& s, int v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 255);
}

// A Huffman-coded 8-bit JPEG of w x h with three components, built by hand: one quantisation
// table, a DC and an AC table whose single one-bit code stands for a zero difference and for an
// end of block, then `scans` scans without coded data (the decoder decodes zeros for them, and
// walks every block of their components each time). A progressive frame's scans are first DC
// scans of all three components; a sequential frame's scans code all three components in full.
inline std::string manyScanJpeg(int w, int h, bool progressive, int scans) {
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
    for (char tableClass : {'\x00', '\x10'}) {
        s += "\xFF\xC4";
        be16(s, 20);
        s += tableClass;
        s += '\x01';
        s += std::string(15, '\0');
        s += '\0';
    }
    for (int i = 0; i < scans; ++i) {
        s += "\xFF\xDA";
        be16(s, 12);
        s += '\x03';
        for (int c = 1; c <= 3; ++c) s += std::string{static_cast<char>(c), '\0'};
        s += std::string{'\0', progressive ? '\0' : '\x3F', '\0'};
    }
    return s + "\xFF\xD9";
}

// A sequential JPEG whose components are coded one scan each (as an encoder may write them),
// or with component 1 coded once more after them.
inline std::string componentScansJpeg(int w, int h, bool again) {
    std::string s = manyScanJpeg(w, h, false, 0);
    s.resize(s.size() - 2);
    const std::vector<int> order = again ? std::vector<int>{1, 2, 3, 1} : std::vector<int>{1, 2, 3};
    for (int c : order) {
        s += "\xFF\xDA";
        be16(s, 8);
        s += '\x01';
        s += std::string{static_cast<char>(c), '\0', '\0', '\x3F', '\0'};
    }
    return s + "\xFF\xD9";
}

// The picture as libjpeg writes it: progressive with its own progression (10 scans in colour,
// 6 in grey) or sequential.
inline std::string libjpegFile(const CVD::BasicImage<CVD::Rgb<unsigned char>>& img, bool grey, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(img.size().x);
    c.image_height = static_cast<JDIMENSION>(img.size().y);
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(img.size().x) * 3);
    while (c.next_scanline < c.image_height) {
        const auto* src = img[static_cast<int>(c.next_scanline)];
        for (int x = 0; x < img.size().x; ++x) {
            if (grey) {
                row[x] = src[x].green;
            } else {
                row[3 * x] = src[x].red;
                row[3 * x + 1] = src[x].green;
                row[3 * x + 2] = src[x].blue;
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
