// File kinds, type scrambling, the cipher and its key setting, the message table and the
// value readers.
#include "ReaderTestUtil.h"

#include "velm/SceneRecord.h"
#include "velm/ValueReaders.h"

#include "qbase/Assert.h"

#include <cmath>
#include <limits>

using namespace velm_interface;

namespace {
// Each pair of digits becomes one byte, so "2b7e" gives 0x2b 0x7e. Separators are not skipped, and
// an odd last digit is dropped.
std::string hexBytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// The copy has no bound of its own, so the input must be at most 32 digits. Fewer digits leave the
// tail zero.
std::array<std::uint8_t, 16> hex16(const std::string& hex) {
    std::array<std::uint8_t, 16> a{};
    const std::string b = hexBytes(hex);
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}
} // namespace

TEST(SceneFormat, KindDetectionKeepsThePosition) {
    struct Case {
        std::string head;
        int kind;
    } cases[] = {
        {"QL_BINARY_DATA__rest", BinaryData},
        {"QL_LIGHT_DATA___rest", LightData},
        {"QL_TARVOLINDE___rest", Exchange},
        {"QL_LIGHT_DATA__x", 0},
        {"ql_LIGHT_DATA___rest", 0},
        {"QL_BINARY_DATA_", 0},
        {"", 0},
    };
    // A kind of 0 in the table means refusal with ReadException 0, not a returned kind. Two
    // refused heads are near misses: one has all 16 bytes with the last one wrong, the other stops
    // after 15.
    for (const Case& c : cases) {
        auto in = rt::streamOf(c.head);
        // Starting at 3 shows that the signature is looked for at the start of the stream, not at
        // the current position. Seeking to 3 in an empty stream would fail it, so that case stays
        // where it is.
        if (!c.head.empty()) in.seekg(3);
        const auto before = in.tellg();
        int kind = -1;
        const int code = rt::readCode([&] { kind = detectFileKind(in); });
        if (c.kind == 0) {
            EXPECT_EQ(code, 0) << c.head;
        } else {
            EXPECT_EQ(kind, c.kind) << c.head;
        }
        // tellg gives -1 on a failed stream, so this also catches a detector that runs off a short
        // head and leaves the stream failed.
        EXPECT_EQ(in.tellg(), before) << c.head;
    }
}

TEST(SceneFormat, TypeScramblingIsABijectionOnlyForLightData) {
    for (std::uint32_t t : {0u, 1u, 42u, 999u, 1000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 123456789u}) {
        const std::uint32_t stored = scrambleRecordType(t);
        EXPECT_EQ(unscrambleRecordType(LightData, stored), t);
        EXPECT_EQ(unscrambleRecordType(BinaryData, stored), stored);
        EXPECT_EQ(unscrambleRecordType(Exchange, t), t);
    }
    // A scramble that returned its input would pass the round trips above.
    EXPECT_NE(scrambleRecordType(42), 42u);
}

TEST(SceneFormat, CipherMatchesTheCfb8KnownAnswer) {
    // NIST SP 800-38A, CFB8-AES128.
    CipherSettings s;
    s.key = hex16("2b7e151628aed2a6abf7158809cf4f3c");
    s.iv = hex16("000102030405060708090a0b0c0d0e0f");
    // 18 bytes, two more than an AES block: CFB8 needs no padding, and from the 17th byte on the
    // shift register holds only cipher bytes, the IV having been shifted out.
    const std::string plain = hexBytes("6bc1bee22e409f96e93d7e117393172aae2d");
    const std::string cipher = hexBytes("3b79424c9c0dd436bace9e0ed4586a4f32b9");
    std::string buf = cipher;
    auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
    // Source and destination are the same buffer. The feedback needs each cipher byte after its
    // plain byte has overwritten it, so the routine must keep it first.
    decipherBytes(s, 0, p, p, buf.size());
    EXPECT_EQ(buf, plain);
    // Variant 1 must give the same plain text as variant 0 under these settings, here from a
    // separate source.
    decipherBytes(s, 1, p, reinterpret_cast<const std::uint8_t*>(cipher.data()), buf.size());
    EXPECT_EQ(buf, plain);
    encipherBytes(s, p, p, buf.size());
    EXPECT_EQ(buf, cipher);
    // Every call starts from the IV, and no key exists for variants 2 and up.
    EXPECT_EQ(rt::readCode([&] { decipherBytes(s, 2, p, p, buf.size()); }), 8);
    // As a signed number this variant would be -1 and slip under a "less than 2" test.
    EXPECT_EQ(rt::readCode([&] { decipherBytes(s, 0xFFFFFFFFu, p, p, buf.size()); }), 8);
}

TEST(SceneFormat, KeySettingComesFromTheEnvironment) {
    {
        rt::EnvVar k("QUILLON_SCENE_KEY", nullptr), v("QUILLON_SCENE_IV", nullptr);
        EXPECT_EQ(CipherSettings::fromEnvironment(), CipherSettings::builtIn());
    }
    {
        // Key and IV fall back separately: a key given alone is used with the built-in IV.
        // Upper-case digits are accepted.
        rt::EnvVar k("QUILLON_SCENE_KEY", "2B7E151628AED2A6ABF7158809CF4F3C"), v("QUILLON_SCENE_IV", nullptr);
        const CipherSettings s = CipherSettings::fromEnvironment();
        EXPECT_EQ(s.key, hex16("2b7e151628aed2a6abf7158809cf4f3c"));
        EXPECT_EQ(s.iv, CipherSettings::builtIn().iv);
    }
    // A bad setting raises code 8 instead of falling back to the built-in value. Among these are 2
    // bytes, 17 bytes, and the right length with non-hex digits.
    for (const char* bad : {"", "2b7e", "2b7e151628aed2a6abf7158809cf4f3c00", "zz7e151628aed2a6abf7158809cf4f3c"}) {
        rt::EnvVar v("QUILLON_SCENE_IV", bad);
        EXPECT_EQ(rt::readCode([] { CipherSettings::fromEnvironment(); }), 8) << bad;
    }
}

TEST(SceneFormat, MessageTable) {
    EXPECT_EQ(readExceptionMessage(0), "Given file stream is not a QL file.");
    EXPECT_EQ(readExceptionMessage(6), "The scene has disconnected parts.");
    EXPECT_EQ(readExceptionMessage(7), "The scene graph could not be loaded correctly.");
    EXPECT_EQ(readExceptionMessage(9), "Error reading Keyframe");
    EXPECT_EQ(ReadExceptionMessages[3], "Error Reading frame image.");
}

TEST(ValueReaders, SizedBytesTakeEitherLengthForm) {
    using scene_writer::Bytes;
    // Read as 64 bits, the 5 followed by "hell" is far above the limit of 100000000, so the 32-bit
    // form applies and 4 + 5 = 9 bytes are used. A 64-bit 3 fits and uses 8 + 3 = 11. Zero fits
    // both forms, and the 8 bytes consumed show that the 64-bit one wins.
    struct Case {
        std::string bytes;
        std::string expected;
        std::uint64_t consumed;
    } cases[] = {
        {Bytes().u32(5).raw("hello").str(), "hello", 9},                      // older 32-bit length
        {Bytes().u64(3).raw("abc").str(), "abc", 11},                         // 64-bit length
        {Bytes().u32(0).u32(0).raw("xyz").str(), "", 8},                      // zero either way
        {Bytes().u64(100000000).raw("ab").str(), "ab", 10},                   // accepted, short read
    };
    for (const Case& c : cases) {
        auto in = rt::streamOf(c.bytes);
        // Old content shows that a zero length empties the destination.
        std::vector<std::uint8_t> out{9, 9};
        readSizedBytes(in, out);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
        // The short read leaves the stream failed, and tellg would then give -1 instead of 10.
        in.clear();
        EXPECT_EQ(static_cast<std::uint64_t>(static_cast<std::streamoff>(in.tellg())), c.consumed);
    }
    // Both forms above the limit: internal check, destination unchanged.
    auto in = rt::streamOf(Bytes().u32(100000001).u32(7).str());
    // The 32-bit form is one above the limit, the 64-bit form is 7 * 2^32 + 100000001.
    std::vector<std::uint8_t> out{1, 2};
    EXPECT_THROW(readSizedBytes(in, out), HVInternalException);
    EXPECT_EQ(out.size(), 2u);
}

TEST(ValueReaders, WideTextAndTextBlocks) {
    using scene_writer::Bytes;
    // The length counts bytes, not characters: 5 bytes make two UTF-16 units, and the odd byte is
    // consumed but dropped. Zero or a negative length consumes just the 4 length bytes and clears
    // the old text.
    struct Case {
        std::string bytes;
        std::u16string text;
        std::uint64_t consumed;
    } cases[] = {
        {Bytes().i32(0).raw("zz").str(), u"", 4},
        {Bytes().i32(-3).raw("zz").str(), u"", 4},
        {Bytes().i32(5).raw(std::string("A\0B\0C", 5)).str(), u"AB", 9},
    };
    for (const Case& c : cases) {
        auto in = rt::streamOf(c.bytes);
        std::u16string out = u"old";
        readWideText(in, out);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(static_cast<std::uint64_t>(static_cast<std::streamoff>(in.tellg())), c.consumed);
    }
    EXPECT_EQ(utf16ToUtf8(u"a\u00e9\u20ac"), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"\U0001F600")), "\xF0\x9F\x98\x80");
    // A lone surrogate becomes U+FFFD, and the character after it is kept.
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");

    auto in = rt::streamOf(std::string("ab\0cd", 5));
    std::string text = "old";
    readSceneTextBlock(in, text, 5);
    EXPECT_EQ(text, std::string("ab\0cd", 5));
    // A length past the end reads what is there and fails the stream, allocating no more.
    auto shortIn = rt::streamOf("xy");
    readSceneTextBlock(shortIn, text, 2000000000);
    // No exception is raised here, so a caller learns of the short read only from the stream
    // state.
    EXPECT_EQ(text, "xy");
    EXPECT_TRUE(shortIn.fail());

    EXPECT_FALSE(allFinite3(0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f));
    EXPECT_FALSE(allFinite3(std::numeric_limits<float>::infinity(), 0.0f, 0.0f));
    // The square of 1e30 overflows a float, so a check based on the vector's length would wrongly
    // refuse these values.
    EXPECT_TRUE(allFinite3(1e30f, -1e30f, 0.0f));
}
