/*
 * Gives the block parsers reads that stay within what the stream still holds. Lengths taken from a
 * file go through readBounded or skipBytes, which ask fitsInStream and, when bytes are missing,
 * set failbit and eofbit. Callers therefore have to test the stream after a read. Sized arrays and
 * UTF-16 text are built on the same reads.
 */
#include "velm/ValueReaders.h"

#include "qbase/Assert.h"

#include <cmath>

namespace velm_interface {

std::uint64_t position(std::istream& in) {
    const std::streampos p = in.tellg();
    // A failed stream reports -1, which becomes 0 here, so 0 can also mean that the position is
    // unknown.
    return p < 0 ? 0 : static_cast<std::uint64_t>(static_cast<std::streamoff>(p));
}

std::uint64_t bytesLeft(std::istream& in) {
    if (!in.good()) return 0;
    const std::streampos here = in.tellg();
    if (here < 0) return 0;
    in.seekg(0, std::ios_base::end);
    const std::streampos end = in.tellg();
    in.seekg(here);
    if (end < 0 || !in.good()) {
        // A stream that cannot seek counts as having nothing left; its flags are cleared so that
        // the failed seek does not spoil later reads.
        in.clear();
        in.seekg(here);
        return 0;
    }
    return end > here ? static_cast<std::uint64_t>(end - here) : 0;
}

bool fitsInStream(std::istream& in, std::uint64_t n) {
    if (!in.good()) return false;
    // The buffered bytes answer most questions without moving the stream (a seek to the
    // end would discard a file stream's buffer).
    const std::streamsize avail = in.rdbuf()->in_avail();
    if (avail > 0 && static_cast<std::uint64_t>(avail) >= n) return true;
    return n <= bytesLeft(in);
}

namespace {
template <class Buffer>
void readBounded(std::istream& in, Buffer& out, std::uint64_t n) {
    // The size is cut to what exists before memory is reserved: asked for 1000 bytes with 40 left,
    // out gets those 40 and the stream is marked failed.
    const std::uint64_t left = fitsInStream(in, n) ? n : bytesLeft(in);
    const std::uint64_t take = n < left ? n : left;
    out.resize(static_cast<std::size_t>(take));
    if (take) in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(take));
    if (take < n) in.setstate(std::ios_base::failbit | std::ios_base::eofbit);
}
} // namespace

void readBoundedBytes(std::istream& in, std::string& out, std::uint64_t n) { readBounded(in, out, n); }
void readBoundedBytes(std::istream& in, std::vector<std::uint8_t>& out, std::uint64_t n) { readBounded(in, out, n); }

void skipBytes(std::istream& in, std::uint64_t n) {
    if (n == 0) return;
    // Checked up front because a file stream can seek past its end without complaint, and the
    // error would surface later.
    if (!fitsInStream(in, n)) {
        in.setstate(std::ios_base::failbit | std::ios_base::eofbit);
        return;
    }
    in.seekg(static_cast<std::streamoff>(n), std::ios_base::cur);
}

void readSceneTextBlock(std::istream& in, std::string& out, std::int32_t size) {
    out.clear();
    if (size > 0) readBoundedBytes(in, out, static_cast<std::uint64_t>(size));
}

void readSizedBytes(std::istream& in, std::vector<std::uint8_t>& out) {
    constexpr std::uint64_t kLimit = 100000000;
    const std::streampos p = in.tellg();
    std::uint64_t length = readU64(in);
    // With the low word first, a 32-bit length of 5 followed by a data word of 1 reads as
    // 4294967301, over the limit, so the length is read again from the same place as 32 bits.
    if (length > kLimit) {
        // Older writers stored a 32-bit length.
        in.clear(in.rdstate() & ~std::ios_base::failbit & ~std::ios_base::eofbit);
        in.seekg(p);
        length = readU32(in);
    }
    HV_CHECK_INPUT(length <= kLimit, "sized byte array longer than 100,000,000 bytes");
    if (length == 0) {
        out.clear();
        return;
    }
    readBoundedBytes(in, out, length);
}

void readWideText(std::istream& in, std::u16string& out) {
    out.clear();
    const std::int32_t n = readI32(in);
    if (n <= 0 || !in.good()) return;
    std::string bytes;
    readBoundedBytes(in, bytes, static_cast<std::uint64_t>(n));
    // n counts bytes, two per unit with the low byte first, so 7 bytes give three units and the
    // odd one is dropped.
    out.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its
        // partner becomes U+FFFD, which keeps the output valid UTF-8.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            put(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

void readMatrix4x4Block(std::istream& in, std::array<float, 16>& m) {
    for (float& v : m) v = readF32(in);
}

bool allFinite3(float a, float b, float c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

} // namespace velm_interface
