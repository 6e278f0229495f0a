// JPEG and TIFF image files inside scene files and photos: their kind told by their first
// bytes, their extent and size found from their own structure before anything is decoded or
// allocated, and their decoding from memory.
#pragma once

#include <cvd/image.h>
#include <cvd/rgb.h>
#include <cvd/rgba.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>

namespace velm_interface {

enum class ImageFileKind { Unknown, Png, Pnm, Jpeg, Tiff };

// The kind named by the first bytes (PNG signature, 'P' and a digit, JPEG start marker,
// classic TIFF header); Unknown for anything else, BigTIFF included.
ImageFileKind imageFileKind(const unsigned char* head, std::size_t n);

// Reads n bytes at offset `at` from the file's first byte; false where they are not all there.
using ImageByteSource = std::function<bool(std::uint64_t at, void* to, std::size_t n)>;
// Bytes of the stream from `start`, never more than `limit` of them.
ImageByteSource streamByteSource(std::istream& in, std::uint64_t start, std::uint64_t limit);
ImageByteSource memoryByteSource(const unsigned char* data, std::size_t n);

struct ImageFileLayout {
    std::uint64_t bytes = 0;             // the file's extent from its first byte
    std::int64_t width = 0, height = 0;
    int channels = 0;                    // of the decoded pixels: 1 grey, 3 colour, 4 with alpha
    // False for a well-formed file whose sample layout or compression is not read here.
    bool supported = true;
    int scans = 0;                       // JPEG: the scans the file holds
    int scanCharge = 0;                  // JPEG, progressive: the largest component's scan charge
};

// Scans a JPEG may hold. The decoder walks every block of a scan's components once per scan,
// also for a scan whose coded data are missing (it decodes zeros), so the count bounds the
// walks; the charge below bounds the work of each. Encoders' own progressions write 6 (grey),
// 10 (colour) or 18 (four components) scans; 32 leaves room for scripts of their own.
constexpr int kMaxJpegScans = 32;

// The decoding work of a progressive frame, charged per component over the scans that code it:
// each scan adds its band's coefficients (Se - Ss + 1) and kJpegScanOverhead for walking the
// component's blocks at all. Measured with the decoder on coded data that are missing (it then
// decodes zeros as coefficients, which costs a file no bytes), a refinement scan over the whole band
// costs about 1.8 ns a block per coefficient and one over a single coefficient about 18 ns a
// block, nine such coefficients: hence the overhead of 8. A first scan of a coefficient can cost
// seven times a refinement (zeros read as 15-bit values), but the progression rules below allow
// one first scan per coefficient only, so first scans add at most one such band to the budget.
// Encoders' progressions charge 239 (libjpeg's: DC, 1-5, 6-63, two refinements of 1-63 and a DC
// refinement, for grey, colour luminance and each of four components); a heavier script with a
// first pass at Al = 3, three refinements of 1-63 and a split band charges 310. The budget lets
// those through with margin (libjpeg's decode in 1.5 plain decodes), while the costliest file
// the rules let through decodes in about ten plain decodes of a smooth picture of its size
// (thirteen in grey, five against a detailed one), where 32 first scans cost fifty (two hundred
// in grey).
constexpr int kJpegScanOverhead = 8;
constexpr int kMaxJpegScanCharge = 6 * 64;

// JPEG: markers from the start marker to the end marker, the frame size from the frame
// header, read forward through a buffer so that the cost stays that of reading the bytes once.
// False for a malformed file, one that does not end within `limit` bytes, and one whose
// decoding would cost many plain decodes: a sequential frame coding a component in more than
// one scan, more than kMaxJpegScans scans, or a progressive frame whose scans break the
// progression rules (each coefficient of a component has one first scan, with Ah = 0, then
// refinements one bit each, Ah the previous Al and Al = Ah - 1; a component's DC before its AC;
// AC scans of one component, DC scans of DC alone) or charge a component past kMaxJpegScanCharge.
bool locateJpegFile(const ImageByteSource& src, std::uint64_t limit, ImageFileLayout& out);
// The bytes of `file` that the JPEG decoder may be handed: the located extent of a JPEG the
// locator accepts, or 0 for anything else (another kind, a malformed file, one past the rules
// above, or one longer than the decoder's int length). The decoder would take any format it
// knows, decode tables it was never given with whatever its memory held, and decode every scan,
// so it sees only these bytes.
int decodableJpegBytes(const unsigned char* file, std::size_t n);
// TIFF: the header, the first directory (the image) and every directory it links (the chain,
// EXIF, GPS and interoperability directories, a few at most); the extent is the furthest byte
// that the directories, their values and their strips, tiles or thumbnail occupy. False for a
// malformed file (a directory naming a tag twice, an image whose strips cannot hold it) or one
// that reaches past `limit` bytes. Supported are 8- and 16-bit unsigned grey, RGB and RGBA
// samples, interleaved in strips (not tiles), uncompressed or compressed losslessly (LZW,
// Deflate, PackBits).
bool locateTiffFile(const ImageByteSource& src, std::uint64_t limit, ImageFileLayout& out);

// A JPEG or TIFF file starting at the stream's current position `start`, with at most `avail`
// bytes of its record or block left: its kind from its first bytes and its layout from its own
// structure; the stream is left at `start`. False for any other kind, a malformed or
// unsupported file, or a size beyond the image limits, so that nothing is allocated for it.
bool locateImageFileInStream(std::istream& in, std::uint64_t start, std::uint64_t avail, ImageFileKind& kind,
                             ImageFileLayout& layout);

// Decodes a whole located JPEG (stb_image) or TIFF (libCVD's loader) held in memory; false
// for a malformed file (a JPEG is located again: one past the locator's rules is refused).
// Callers check the located size before calling.
bool decodeImageFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<unsigned char>& out);
bool decodeImageFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<unsigned short>& out);
bool decodeImageFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<CVD::Rgb<unsigned char>>& out);
bool decodeImageFile(ImageFileKind kind, const void* file, std::size_t n, CVD::Image<CVD::Rgba<unsigned char>>& out);

} // namespace velm_interface
