// Fixed values of the scene-file format shared by the reader and the test writer: the
// magics and kinds, the block-type scrambling of LightData files and the cipher settings
// of their enciphered parts.
#pragma once

#include <array>
#include <cstdint>
#include <istream>

namespace velm_interface {

enum SceneFileKind : int { BinaryData = 5, Exchange = 9, LightData = 16 };

inline constexpr char kMagicBinary[] = "QL_BINARY_DATA__";
inline constexpr char kMagicExchange[] = "QL_TARVOLINDE___";
inline constexpr char kMagicLight[] = "QL_LIGHT_DATA___";

// Block-type scrambling of LightData files. The stored word's byte i (least significant
// first) is rotated left within itself by kTypeByteRotation[i] bits and moved to byte
// position kTypeBytePosition[i]; the re-assembled word is complemented, XORed with
// kTypeXor and rotated right by kTypeFinalRotation bits.
struct TypeScrambling {
    std::array<unsigned, 4> byteRotation;
    std::array<unsigned, 4> bytePosition;
    std::uint32_t xorWord;
    unsigned finalRotation;
};
inline constexpr TypeScrambling kTypeScrambling{{3, 5, 1, 6}, {2, 0, 3, 1}, 0x5A3C96E1u, 11};

// Key and initialisation vector of AES-128 in CFB-8 mode, for enciphered tails and
// partly enciphered records. The built-in value is the format's own; a process can
// override it with QUILLON_SCENE_KEY and QUILLON_SCENE_IV (32 hex digits each).
struct CipherSettings {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};

    static CipherSettings builtIn();
    // The built-in value with the environment's overrides, read at each call. A variable
    // that is set but not exactly 32 hex digits is ReadException 8, never a fallback.
    static CipherSettings fromEnvironment();
    bool operator==(const CipherSettings&) const = default;
};

// The real type of a stored block-type word; unchanged for every kind but LightData.
std::uint32_t unscrambleRecordType(int kind, std::uint32_t stored);
// The stored word of a type in a LightData file (the writer's direction).
std::uint32_t scrambleRecordType(std::uint32_t type);

// Tells the kind by the 16-byte magic at offset 0; ReadException 0 when none matches.
// The stream position (and a clear state) is restored.
int detectFileKind(std::istream& in);

// AES-128 CFB-8 over length bytes (in and out may be the same buffer). A variantWord of
// 2 or more (as an unsigned word) selects no key: ReadException 8.
void decipherBytes(const CipherSettings& settings, std::uint32_t variantWord, std::uint8_t* out,
                   const std::uint8_t* in, std::size_t length);
void encipherBytes(const CipherSettings& settings, std::uint8_t* out, const std::uint8_t* in, std::size_t length);

} // namespace velm_interface
