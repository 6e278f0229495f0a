/*
 * Tells three scene file kinds apart by their first 16 bytes and undoes the two encodings a scene
 * can carry: the scrambled type word of a record, and byte runs under AES in CFB mode. Scrambling
 * and unscrambling mirror each other through one shared table, as do enciphering and deciphering
 * under equal CipherSettings. Settings start from the built-in key and IV, which two environment
 * variables can replace. Failures go through throwRead with a number that matches a place in the
 * message table.
 */
#include "velm/SceneFormat.h"

#include "velm/ReadException.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <cstdlib>
#include <cstring>

namespace velm_interface {

const std::string ReadExceptionMessages[10] = {
    "Given file stream is not a QL file.",
    "Stream error.",
    "Encountered big, unknown block. Is this a QL file?",
    "Error Reading frame image.",
    "Can't read frame without having metadata.",
    "No frame image exists at the requested index.",
    "The scene has disconnected parts.",
    "The scene graph could not be loaded correctly.",
    "Unspecified file reading error",
    "Error reading Keyframe",
};

const std::string& readExceptionMessage(int code) {
    return ReadExceptionMessages[(code >= 0 && code <= 9) ? code : 8];
}

namespace {

constexpr std::uint8_t rotl8(std::uint8_t v, unsigned r) {
    r &= 7u;
    return r ? static_cast<std::uint8_t>((v << r) | (v >> (8u - r))) : v;
}
constexpr std::uint8_t rotr8(std::uint8_t v, unsigned r) { return rotl8(v, (8u - (r & 7u)) & 7u); }
// The early return for r = 0 matters: shifting a 32-bit value left by 32 is undefined in C++.
constexpr std::uint32_t rotr32(std::uint32_t v, unsigned r) {
    r &= 31u;
    return r ? (v >> r) | (v << (32u - r)) : v;
}
constexpr std::uint32_t rotl32(std::uint32_t v, unsigned r) { return rotr32(v, (32u - (r & 31u)) & 31u); }

// The format's built-in key and IV.
constexpr std::array<std::uint8_t, 16> kBuiltInKey = {0x51, 0x4C, 0x9E, 0x07, 0xC3, 0x2B, 0x88, 0x6D,
                                                      0xF1, 0x14, 0x5A, 0xB7, 0x3E, 0xD0, 0x69, 0x92};
constexpr std::array<std::uint8_t, 16> kBuiltInIv = {0xA4, 0x1F, 0x73, 0xE8, 0x06, 0xBD, 0x52, 0x39,
                                                     0xCE, 0x8B, 0x27, 0xF0, 0x64, 0x1D, 0x95, 0x4A};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unset variable leaves out as it was. A set one must hold exactly 32 hex digits, two per byte
// with the high digit first, so "A4" gives 10 * 16 + 4 = 164; other content raises error 8.
void overrideFrom(const char* name, std::array<std::uint8_t, 16>& out) {
    const char* v = std::getenv(name);
    if (!v) return;
    if (std::strlen(v) != 32) throwRead(8);
    for (int i = 0; i < 16; ++i) {
        const int hi = hexDigit(v[2 * i]), lo = hexDigit(v[2 * i + 1]);
        if (hi < 0 || lo < 0) throwRead(8);
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
}

} // namespace

CipherSettings CipherSettings::builtIn() {
    CipherSettings s;
    s.key = kBuiltInKey;
    s.iv = kBuiltInIv;
    return s;
}

CipherSettings CipherSettings::fromEnvironment() {
    CipherSettings s = builtIn();
    overrideFrom("QUILLON_SCENE_KEY", s.key);
    overrideFrom("QUILLON_SCENE_IV", s.iv);
    return s;
}

// Moves each stored byte, rotated, to its place in w, then inverts, XORs and rotates the whole
// word. bytePosition has to be a permutation of 0 to 3, since two bytes sent to one place would be
// merged by the OR.
std::uint32_t unscrambleRecordType(int kind, std::uint32_t stored) {
    if (kind != LightData) return stored;
    const TypeScrambling& t = kTypeScrambling;
    std::uint32_t w = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const auto b = rotl8(static_cast<std::uint8_t>(stored >> (8u * i)), t.byteRotation[i]);
        w |= std::uint32_t(b) << (8u * t.bytePosition[i]);
    }
    return rotr32(~w ^ t.xorWord, t.finalRotation);
}

std::uint32_t scrambleRecordType(std::uint32_t type) {
    const TypeScrambling& t = kTypeScrambling;
    // Runs the steps of unscrambleRecordType backwards, so a change in one of the two needs its
    // mirror in the other.
    const std::uint32_t w = ~(rotl32(type, t.finalRotation) ^ t.xorWord);
    std::uint32_t stored = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const auto b = rotr8(static_cast<std::uint8_t>(w >> (8u * t.bytePosition[i])), t.byteRotation[i]);
        stored |= std::uint32_t(b) << (8u * i);
    }
    return stored;
}

int detectFileKind(std::istream& in) {
    // The caller's flags and position are put back before the result is decided, so they survive
    // even when the probe ends in error 0. The flags are cleared first because tellg and seekg
    // fail on a stream already marked failed.
    const std::istream::iostate state = in.rdstate();
    in.clear();
    const std::streampos where = in.tellg();
    char magic[16] = {};
    in.seekg(0, std::ios_base::beg);
    in.read(magic, 16);
    const bool full = in.gcount() == 16;
    in.clear();
    if (where != std::streampos(-1)) in.seekg(where);
    in.clear(state);
    if (full) {
        if (std::memcmp(magic, kMagicExchange, 16) == 0) return Exchange;
        if (std::memcmp(magic, kMagicLight, 16) == 0) return LightData;
        if (std::memcmp(magic, kMagicBinary, 16) == 0) return BinaryData;
    }
    throwRead(0);
}

void decipherBytes(const CipherSettings& settings, std::uint32_t variantWord, std::uint8_t* out,
                   const std::uint8_t* in, std::size_t length) {
    // Variants 0 and 1 use the format's key; no other key exists.
    if (variantWord >= 2) throwRead(8);
    if (length == 0) return;
    // CFB needs no padding, so output and input have equal length and may share a buffer. The
    // feedback of 1 byte must match encipherBytes. A new cipher starts from the IV on each call,
    // so a run has to be passed from its first byte.
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption cipher(settings.key.data(), settings.key.size(),
                                                         settings.iv.data(), 1);
    cipher.ProcessData(out, in, length);
}

void encipherBytes(const CipherSettings& settings, std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
    if (length == 0) return;
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cipher(settings.key.data(), settings.key.size(),
                                                         settings.iv.data(), 1);
    cipher.ProcessData(out, in, length);
}

} // namespace velm_interface
