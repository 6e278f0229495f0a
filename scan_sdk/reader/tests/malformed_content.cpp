// Malformed content blocks: every length and count a file chooses is bounded by the bytes the
// file holds before anything is allocated, and each fault ends in its own channel. The largest
// single allocation of each read is watched through a replaced operator new.
#include "ContentTestUtil.h"

#include "velm/ExchangeReader.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

namespace {
// Feeds damaged scene and exchange data to the reader, checking how the read ends and how large
// its biggest single allocation was. The replaced operator new reports sizes to allocate, which
// raises the shared maximum while the watching flag is set. run turns a return or a known
// exception into an Outcome. Both tests clear the maximum, set the flag, call run and clear the
// flag again before asserting, so that building the input and reporting a failure are not
// measured. One test uses handmade faults with expected outcomes, the other random corruption with
// only the size bound.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

// A failed exchange reloads prev, so the loop compares again and ends once the stored maximum is
// at least n. A request for zero bytes becomes one byte, because malloc(0) may return null and
// that would be thrown as bad_alloc.
void* allocate(std::size_t n) {
    if (watching.load(std::memory_order_relaxed)) {
        std::size_t prev = largest.load(std::memory_order_relaxed);
        while (n > prev && !largest.compare_exchange_weak(prev, n)) {
        }
    }
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

// These replacements hold for the whole test program. The delete forms must go on calling free,
// since the memory comes from malloc. Direct malloc calls, such as those of a C library, bypass
// the count.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace ct;

namespace {

// Reads means that the call returned without an exception, which includes files that end too
// early. The other values name the exception type and, for the two ReadException types, the code.
enum class Outcome { Reads, Internal, Read3, Read7, Exchange2, Exchange3 };

// An exception of a type not listed here passes through and fails the test, so a bad_alloc or
// length_error cannot count as an accepted ending.
Outcome run(const std::string& bytes, bool exchangeKeyframe) {
    try {
        if (exchangeKeyframe) {
            auto in = rt::streamOf(bytes);
            tarvolinde_interface::ExchangeKeyframe k;
            tarvolinde_interface::readExchangeKeyframe(k, in);
        } else {
            VelmQlFileInterface s;
            readInto(s, bytes);
        }
    } catch (const HVInternalException&) {
        return Outcome::Internal;
    } catch (const velm_interface::ReadException& e) {
        // Code 7 is told apart and the rest falls under Read3; the exchange branch below does the
        // same with code 2 and Exchange3.
        return e.code == 7 ? Outcome::Read7 : Outcome::Read3;
    } catch (const tarvolinde_interface::ReadException& e) {
        return e.code == 2 ? Outcome::Exchange2 : Outcome::Exchange3;
    }
    return Outcome::Reads;
}

std::string u32le(std::uint32_t v) { return Bytes().u32(v).str(); }

} // namespace

TEST(MalformedContent, BoundedByTheFileAndReportedInTheirChannels) {
    AnnotationCommonSpec s3;
    const std::string common3 = annotationCommonBody(s3);
    CoverageTreeSpec hugeTree;
    hugeTree.cellCountOverride = 0xFFFFFFFFu;
    PrimitiveSpec plane;
    plane.coverage = hugeTree;
    GnssSpec gnss;
    gnss.optionalParts = 3;
    gnss.texts = {"", "", "", ""};
    std::string gnssBad = gnssBody(gnss);
    // The four texts are empty, so the last 16 bytes are their four 4-byte lengths. The
    // replacement makes the first one announce 2,147,483,632 bytes with only 12 bytes left.
    gnssBad.replace(gnssBad.size() - 16, 4, u32le(0x7FFFFFF0u));
    std::string deepXml;
    // 100,000 open tags make 300,000 bytes of XML, so the file is large enough to hold its text
    // and the depth is what must be refused.
    for (int i = 0; i < 100000; ++i)
        deepXml += "<a>";
    ExchangeKeyframeSpec wideSection;
    wideSection.colourSection = {10000, 24};
    ExchangeKeyframeSpec bigDepth;
    // 50,000 x 50,000 is 2,500,000,000 pixels, above the limit of 16,000,000 and also above the
    // range of a signed 32-bit integer.
    bigDepth.depthSize = {50000, 50000};

    struct Case {
        const char* what;
        std::string bytes;
        Outcome outcome;
        bool exchangeKeyframe = false;
    } cases[] = {
        {"negative Text length is a short read", sceneOf({{310, u32le(0x80000000u) + common3}}), Outcome::Reads},
        {"Text longer than the file", sceneOf({{407, u32le(0x7FFFFFF0u) + "abc"}}), Outcome::Reads},
        {"wide type name longer than the file", sceneOf({{250, [] {
              AnnotationCommonSpec s;
              s.generation = 2;
              s.aux = std::array<std::uint8_t, 16>{};
              // The wide name's length follows the aux bytes, which is why they are set here. No
              // name bytes come after it.
              return annotationCommonBody(s) + u32le(0x7FFFFFF0u);
          }()}}), Outcome::Reads},
        {"sized bytes beyond 100,000,000 both ways",
         sceneOf({{310, common3},
                  {303, fieldBlockBody({0, 0, "f", 1, 1, Bytes().i32(1).i32(1).raw(text("p")).raw(text("n")).u64(~0ull).str()})}}),
         Outcome::Internal},
        {"sized bytes of 100,000,000 beyond the file",
         sceneOf({{310, common3},
                  {354, fieldBlockBody({0, 0, "f", 1, 1, text("n") + text("p") + Bytes().u64(100000000).str()})}}),
         Outcome::Reads},
        {"sized bytes beyond 100,000,000 in a photo annotation",
         sceneOf({{203, typedAnnotationBody(5, 200, annotationCommonBody({1}), Bytes().u64(0).i32(1).i32(1).raw(text("n")).u64(~0ull).str())}}),
         Outcome::Internal},
        {"coverage cell count beyond the file", sceneOf({{251, typedAnnotationBody(2, 250, annotationCommonBody({2}), primitiveGeometryBytes(plane))}}),
         Outcome::Reads},
        {"field list count beyond the block",
         sceneOf({{200, [] {
              AnnotationCommonSpec s;
              s.generation = 1;
              s.webLink = "";
              s.fieldList = std::vector<AnnotationCommonSpec::ListItem>{};
              // The list is empty while its count announces 2,147,483,647 items. Reserving space
              // for the count would break the size bound below.
              s.fieldListCount = 0x7FFFFFFF;
              return annotationCommonBody(s);
          }()}}),
         Outcome::Reads},
        {"photo length beyond the block", sceneOf({{500, Bytes().u64(0xFFFFFFFFFFull).str()}}), Outcome::Internal},
        {"thumbnail length beyond the block", sceneOf({{501, Bytes().u64(0).u64(1ull << 40).str()}}), Outcome::Internal},
        {"photo text beyond the block", sceneOf({{500, [] {
              HiResPhotoSpec p;
              p.lastField = 9;
              return hiResPhotoBody(p) + u32le(0xFFFFFFFFu);
          }()}}), Outcome::Internal},
        {"scene graph length beyond the file", sceneOf({{404, Bytes().u8(1).u32(0xFFFFFFF0u).str() + "<a/>"}}), Outcome::Reads},
        {"scene graph nested too deep", sceneOf({{404, sceneGraphBody(1, deepXml)}}), Outcome::Read7},
        {"malformed scene graph", sceneOf({{404, sceneGraphBody(1, "<a><b></a>")}}), Outcome::Read7},
        {"GNSS text beyond the file", sceneOf({{405, gnssBad}}), Outcome::Reads},
        {"pose list count beyond the file", sceneOf({{403, u32le(0xFFFFFFFFu)}}), Outcome::Reads},
        {"preview size beyond the image limits", sceneOf({{402, previewBody(0xFFFFFFFFu, 0xFFFFFFFFu, "garbage")}}), Outcome::Read3},
        {"preview bitmap", sceneOf({{402, previewBody(8, 8, "P1\n8 8\n" + std::string(64, '0'))}}), Outcome::Read3},
        {"exchange colour section wider than announced", exchangeKeyframeBody(wideSection), Outcome::Exchange2, true},
        {"exchange depth beyond 16,000,000 pixels", exchangeKeyframeBody(bigDepth), Outcome::Exchange3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        largest = 0;
        // The input already exists at this point. The stream built inside run copies it, and that
        // copy is why the bound has to include the file's own size.
        watching = true;
        const Outcome got = run(c.bytes, c.exchangeKeyframe);
        watching = false;
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.outcome));
        // Nothing of the read is larger than the file itself (plus a small fixed allowance
        // for the parser's and the stream's own buffers).
        EXPECT_LE(largest.load(), c.bytes.size() + 65536) << "largest allocation " << largest.load();
    }
}

// No particular outcome is expected, as a random change may hit a value, a length or a block type.
// What must hold is that run returns and that the allocation bound is kept.
TEST(MalformedContent, RandomCorruptionOfEveryBlockKind) {
    // Every block kind, its bytes flipped at random: the read ends in one of its channels.
    PrimitiveSpec cyl;
    cyl.cylinder = true;
    cyl.coverage.states = {0, 1, 1};
    // Cell 0 is the root, with cells 1 and 2 in its first and third slots; 0xFFFFFFFF marks an
    // empty slot.
    cyl.coverage.children = {{1, 0xFFFFFFFFu, 2, 0xFFFFFFFFu},
                             {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
                             {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    AnnotationCommonSpec c1;
    c1.generation = 1;
    c1.webLink = "w";
    c1.fieldList = std::vector<AnnotationCommonSpec::ListItem>{{"k", 6, Bytes().f64(1).f64(2).f64(3).str()}};
    c1.aux = std::array<std::uint8_t, 16>{};
    AnnotationCommonSpec c2;
    c2.generation = 2;
    const std::string base = sceneOf({
        {200, annotationCommonBody(c1)},
        {251, typedAnnotationBody(3, 250, annotationCommonBody(c2), primitiveGeometryBytes(cyl))},
        {203, typedAnnotationBody(5, 200, annotationCommonBody(c1), photoBlockTail({}))},
        {253, typedAnnotationBody(6, 250, annotationCommonBody(c2), unfinishedTail(1, 2, {}, 3, std::nullopt))},
        {301, fieldBlockBody({0, 0, "u", 1, 0, text("x") + wideText(u"y")})},
        {353, fieldBlockBody({1, 0, "p", 1, 1, Bytes().i32(1).i32(1).raw(text("a")).raw(text("b")).raw(sizedBytes("c")).i32(0).str()})},
        {202, measurementBody({})},
        {407, controlTargetBody("i", "n", {1, 2, 3}, 1)},
        {408, targetDistanceBody("i", "a", "b", 1)},
        {403, poseListBody({{{1, 2, 3, 4}}})},
        {404, sceneGraphBody(1, "<r><a x='1'/></r>")},
        {405, gnssBody({})},
        {406, poseSetBody({}, 1, 2, 3)},
        {500, hiResPhotoBody(HiResPhotoSpec{tinyJpeg(8, 8)})},
    });
    // The fixed seed gives the same sequence on each run, so the iteration printed by a failure
    // can be repeated.
    std::mt19937 rng(99);
    for (int iter = 0; iter < 400; ++iter) {
        // Starting again from base keeps the damage from adding up over the iterations.
        std::string bytes = base;
        const int flips = 1 + static_cast<int>(rng() % 6);
        // Offsets start at 16, leaving the first 16 bytes intact. For a file of 5,000 bytes, 16 +
        // r % 4984 lies between 16 and 4,999.
        for (int f = 0; f < flips; ++f)
            bytes[16 + rng() % (bytes.size() - 16)] = static_cast<char>(rng());
        largest = 0;
        watching = true;
        (void)run(bytes, false);
        watching = false;
        ASSERT_LE(largest.load(), bytes.size() + 65536) << iter;
    }
}
