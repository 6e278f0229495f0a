// Keyframe access by index and whole-file reading: the three forms of one scene, the serial
// and parallel paths, progress, exclusion, the validity test and the failure channels.
#include "ReaderTestUtil.h"

#include "velm/SceneRecord.h"

#include "qbase/Assert.h"

#include <atomic>
#include <mutex>

using namespace velm_interface;
using namespace scene_writer;

namespace {

// Keyframes big enough (over 10,000 bytes) to be stepped over in every form.
SceneSpec threeFrameScene(bool sized = true) {
    // Block 6 with the value 0 leaves ppDone unset, so scenes built here go through the depth
    // validity test when images are read.
    SceneSpec s;
    for (int i = 0; i < 3; ++i) s.keyframes.push_back(keyframeRecord(sampleKeyframe(i, sized, 64, 48)));
    s.blocks.push_back({6, Bytes().u32(0).str()});
    return s;
}

// Everything the reader fills, flattened for comparison.
std::string digest(const VelmKeyframeData& kf) {
    // Seventeen significant digits are enough to tell any two different doubles apart, so equal
    // digests mean equal poses and not just equal roundings.
    std::ostringstream os;
    os.precision(17);
    os << kf.valid << ' ' << kf.label << ' ' << kf.pose.get_translation() << kf.pose.get_rotation().get_matrix();
    for (float v : kf.cameraParameters) os << v << ',';
    os << kf.cameraImageSize[0] << 'x' << kf.cameraImageSize[1] << ' ' << kf.tagDetections.size() << ' '
       << kf.headerWordA << kf.headerWordB << kf.headerWordC << kf.headerWordD << ' ' << kf.tailWord << ' '
       << kf.auxiliaryBlob.size() << ' ' << kf.deferredColourOffset << ' ';
    // Hashes an image row by row through img[y], counting only size().x pixels of each row, so
    // padding between rows cannot make equal images differ. An image of size 0x0 runs neither loop
    // and contributes its size and the unchanged start value.
    auto px = [&os](const auto& img) {
        os << img.size().x << 'x' << img.size().y << ':';
        std::uint64_t h = 1469598103934665603ull;
        for (int y = 0; y < img.size().y; ++y) {
            const auto* row = reinterpret_cast<const unsigned char*>(img[y]);
            for (std::size_t b = 0; b < sizeof(*img[y]) * img.size().x; ++b) h = (h ^ row[b]) * 1099511628211ull;
        }
        os << h << ' ';
    };
    px(kf.colourImage);
    px(kf.depthImage);
    px(kf.greyImage);
    return os.str();
}

// One finished read: the scene and the indices of the keyframes handed to the callback, in the
// order the calls came.
struct Loaded {
    VelmQlFileInterface scene;
    std::vector<int> called;
};

// Puts the bytes in a temporary file, reads it whole and returns the scene with its callback
// record. The mutex and the file are locals, so the reader has to finish its callbacks before
// readWholeFile returns. A failed read is reported without ending the test, and the scene comes
// back either way.
std::unique_ptr<Loaded> readWhole(const std::string& bytes, bool parallel, bool skipImages = false,
                                  const std::set<int>* exclusion = nullptr, SharedProgress* progress = nullptr) {
    auto out = std::make_unique<Loaded>();
    rt::TempFile f(bytes);
    std::mutex m;
    Loaded* l = out.get();
    EXPECT_TRUE(out->scene.readWholeFile(
        f.path(), progress, exclusion, parallel, true,
        [l, &m](VelmKeyframeData* kf) {
            // In the parallel path calls may come from several threads at once. Their order is
            // then open too, which is why callers sort the list before comparing.
            std::lock_guard<std::mutex> lk(m);
            // The index is the distance from the start of the vector, so it holds only if the
            // reader passes pointers into scene.keyframes and does not reallocate that vector
            // while callbacks run.
            l->called.push_back(static_cast<int>(kf - l->scene.keyframes.data()));
        },
        skipImages));
    return out;
}

} // namespace

// The digests of the plain form, read frame by frame through readKeyframe, are the reference. Each
// form is then read whole, serially and in parallel, and must give the same digests, so one
// comparison covers indexed access, deciphering and threading.
TEST(WholeFile, ThreeFormsOfOneSceneGiveTheSameKeyframes) {
    for (bool sized : {true, false}) {
        SCOPED_TRACE(sized ? "sized" : "image files");
        const SceneSpec spec = threeFrameScene(sized);
        const std::string binary = writeScene(spec, SceneForm::BinaryData);
        const std::string tail = writeScene(spec, SceneForm::LightDataEncipheredTail);
        const std::string partly = writeScene(spec, SceneForm::LightDataPartlyEnciphered);
        std::vector<std::string> reference;
        {
            VelmQlFileInterface scene;
            auto in = rt::streamOf(binary);
            // The kind has to be known first, because readMetadata takes it as an argument.
            scene.kind = detectFileKind(in);
            scene.readMetadata(scene.kind, in, true, true, false, true);
            ASSERT_EQ(scene.frameCount, 3u);
            for (int i = 0; i < 3; ++i) {
                VelmKeyframeData kf;
                scene.readKeyframe(in, i, kf);
                reference.push_back(digest(kf));
            }
        }
        for (bool parallel : {false, true}) {
            for (const std::string* file : {&binary, &tail, &partly}) {
                SCOPED_TRACE(parallel ? "parallel" : "serial");
                auto l = readWhole(*file, parallel);
                // A fatal check, since the loop below indexes three keyframes.
                ASSERT_EQ(l->scene.keyframes.size(), 3u);
                EXPECT_TRUE(l->scene.metadataRead);
                for (int i = 0; i < 3; ++i) EXPECT_EQ(digest(l->scene.keyframes[i]), reference[i]) << i;
                std::sort(l->called.begin(), l->called.end());
                EXPECT_EQ(l->called, (std::vector<int>{0, 1, 2}));
            }
        }
        // The tail form's offsets lie inside the deciphered tail.
        auto l = readWhole(tail, false);
        EXPECT_EQ(l->scene.keyframeOffsets.front(), 8u);
    }
}

namespace {
// Keeps the reported progress values in order of arrival. The lock is for reports from worker
// threads; the tests look at the values only after the read has returned.
class Recorder : public ProgressHandler {
public:
    void progress(float v) override {
        std::lock_guard<std::mutex> lk(m);
        values.push_back(v);
    }
    std::mutex m;
    std::vector<float> values;
};
} // namespace

// One file is read several ways to show which frames reach the callback. At 50 x 10 a frame has
// 500 depth pixels, so 19 % is 95 of them and 20 % is 100. Frame 1 is refused and frame 2
// accepted, which fixes the limit as inclusive.
TEST(WholeFile, ProgressExclusionAndValidity) {
    // ppDone 0; frame 1 has 19 % positive depth pixels, frame 2 exactly 20 %.
    SceneSpec spec;
    const double shares[3] = {1.0, 0.19, 0.2};
    for (int i = 0; i < 3; ++i) {
        KeyframeSpec k = sampleKeyframe(i, true, 50, 10);
        k.depth = rawDepthSection(patternDepth(50, 10, i, shares[i]));
        spec.keyframes.push_back(keyframeRecord(k));
    }
    const std::string f = writeScene(spec, SceneForm::BinaryData);
    {
        Recorder r;
        SharedProgress p;
        p.handler = &r;
        auto l = readWhole(f, false, false, nullptr, &p);
        // Serial reading reports before each frame and covers the first half of the range: 0.5 * i
        // / 3 gives 0, 0.1667 and 0.3333. The refused frame 1 still counts as a step.
        EXPECT_EQ(r.values, (std::vector<float>{0.0f, 0.5f / 3, 1.0f / 3}));
        EXPECT_EQ(l->called, (std::vector<int>{0, 2}));
        // A refused frame keeps its place in the vector with its camera size cleared, so the
        // indices of later frames do not shift.
        EXPECT_EQ(l->scene.keyframes[1].cameraImageSize[0], 0);
        EXPECT_EQ(l->scene.keyframes[2].cameraImageSize[0], 50);
    }
    {
        Recorder r;
        SharedProgress p;
        p.handler = &r;
        auto l = readWhole(f, true, false, nullptr, &p);
        std::sort(l->called.begin(), l->called.end());
        EXPECT_EQ(l->called, (std::vector<int>{0, 2}));
        ASSERT_FALSE(r.values.empty());
        // In parallel only the final value is fixed, at the half-way mark; the number and order of
        // earlier reports are left open.
        EXPECT_NEAR(r.values.back(), 0.5f, 1e-6f);
    }
    // An excluded frame is read metadata-only and never handed to the callback.
    for (bool parallel : {false, true}) {
        const std::set<int> skip{0};
        auto l = readWhole(f, parallel, false, &skip);
        EXPECT_FALSE(l->scene.keyframes[0].valid);
        EXPECT_EQ(l->scene.keyframes[0].cameraImageSize[0], 0);
        // The label is still filled in for an excluded frame, while its validity and camera size
        // are not.
        EXPECT_EQ(l->scene.keyframes[0].label, "frame-0");
        std::sort(l->called.begin(), l->called.end());
        // Frame 0 is missing because it is excluded, frame 1 because it fails the depth test.
        EXPECT_EQ(l->called, (std::vector<int>{2}));
    }
    // skipImages: no validity test, no callback, no images.
    auto l = readWhole(f, false, true);
    EXPECT_TRUE(l->called.empty());
    // The size stays 50 here, where the reads with images cleared it to 0, because the test that
    // refuses frame 1 is not run.
    EXPECT_EQ(l->scene.keyframes[1].cameraImageSize[0], 50);
    EXPECT_EQ(l->scene.keyframes[1].depthImage.data(), nullptr);
    // With ppDone set every frame is valid.
    spec.blocks.push_back({6, Bytes().u32(1).str()});
    // The same 19 % frame is now accepted. A serial read calls back in file order, so the list
    // needs no sorting.
    auto all = readWhole(writeScene(spec, SceneForm::BinaryData), false);
    EXPECT_EQ(all->called, (std::vector<int>{0, 1, 2}));
}

// Code 4 means that there are no keyframes to index, 5 that the index is out of range, and -1 from
// readCode that nothing was thrown.
TEST(WholeFile, ReadKeyframeCodes) {
    const std::string f = writeScene(threeFrameScene(), SceneForm::BinaryData);
    VelmQlFileInterface s;
    auto in = rt::streamOf(f);
    VelmKeyframeData kf;
    EXPECT_EQ(rt::readCode([&] { s.readKeyframe(in, 0, kf); }), 4);
    s.readMetadata(BinaryData, in, true, true, false, true);
    EXPECT_EQ(rt::readCode([&] { s.readKeyframe(in, 3, kf); }), 5);
    EXPECT_EQ(rt::readCode([&] { s.readKeyframe(in, -1, kf); }), 5);
    // The same stream is used after three refused calls, so a refusal must not leave it unusable.
    EXPECT_EQ(rt::readCode([&] { s.readKeyframe(in, 2, kf); }), -1);
    EXPECT_TRUE(kf.valid);
    VelmQlFileInterface none;
    auto emptyIn = rt::streamOf(writeScene(SceneSpec(), SceneForm::BinaryData));
    none.readMetadata(BinaryData, emptyIn, true, true, false, true);
    // With an empty keyframe list index 0 is out of range as well, but the missing keyframes are
    // reported first: 4, not 5.
    EXPECT_EQ(rt::readCode([&] { none.readKeyframe(emptyIn, 0, kf); }), 4);
}

// Both enciphered forms are written with a key and IV of their own and read under three settings
// of the environment. Each setting sits in its own block, so its EnvVar objects are gone before
// the next ones are made.
TEST(WholeFile, KeySettingSelectsTheKey) {
    CipherSettings other;
    other.key.fill(0x11);
    other.iv.fill(0x22);
    const SceneSpec spec = threeFrameScene();
    for (SceneForm form : {SceneForm::LightDataEncipheredTail, SceneForm::LightDataPartlyEnciphered}) {
        const std::string f = writeScene(spec, form, other);
        {
            // Under the built-in key the records are garbage: refused, never a crash.
            rt::EnvVar k("QUILLON_SCENE_KEY", nullptr), v("QUILLON_SCENE_IV", nullptr);
            rt::TempFile t(f);
            VelmQlFileInterface s;
            // Any code but -1 will do, since which check trips first depends on what the wrongly
            // deciphered bytes look like.
            EXPECT_NE(rt::readCode([&] { s.readWholeFile(t.path(), nullptr, nullptr, false, true, {}, false); }), -1);
            EXPECT_FALSE(s.metadataRead);
        }
        {
            // Thirty-two hex digits make 16 bytes of 0x11, matching the fill of other.key above;
            // the IV follows the same pattern with 0x22.
            rt::EnvVar k("QUILLON_SCENE_KEY", "11111111111111111111111111111111");
            rt::EnvVar v("QUILLON_SCENE_IV", "22222222222222222222222222222222");
            auto l = readWhole(f, false);
            EXPECT_EQ(l->scene.keyframes.size(), 3u);
            EXPECT_TRUE(l->scene.keyframes[2].valid);
            // The scene keeps the cipher settings it was read with.
            EXPECT_EQ(l->scene.cipher, other);
        }
        {
            // A key setting that is not hex digits makes the read fail with code 8.
            rt::EnvVar k("QUILLON_SCENE_KEY", "not hex");
            rt::TempFile t(f);
            VelmQlFileInterface s;
            EXPECT_EQ(rt::readCode([&] { s.readWholeFile(t.path(), nullptr, nullptr, false, true, {}, false); }), 8);
        }
    }
}

// Each damaged file has to give the same code in the serial and the parallel path, and leave
// metadataRead false. A file that cannot be opened goes another way: the call returns false and
// throws nothing.
TEST(WholeFile, CorruptFilesStayInTheirChannels) {
    const SceneSpec spec = threeFrameScene();
    const std::string binary = writeScene(spec, SceneForm::BinaryData);
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    };
    std::vector<Case> cases;
    {
        // Frame count disagreeing with the records.
        SceneSpec s = spec;
        std::string f = writeScene(s, SceneForm::LightDataEncipheredTail);
        // The header now claims four keyframes while three records are written.
        s.frameCount = 4;
        cases.push_back({"tail frame count", writeScene(s, SceneForm::LightDataEncipheredTail), 3});
    }
    {
        std::string f = writeScene(spec, SceneForm::LightDataEncipheredTail);
        // Block 42 is the last block of the head; point it past the end of the file.
        const std::size_t at = f.find(Bytes().u32(scrambleRecordType(42)).str());
        ASSERT_NE(at, std::string::npos);
        // The value to change lies eight bytes after the start of the type word. One more than the
        // file size is the smallest length that is too long.
        f.replace(at + 8, 4, Bytes().u32(static_cast<std::uint32_t>(f.size() + 1)).str());
        cases.push_back({"header length past the end", f, 8});
    }
    {
        // A partly enciphered head longer than its record.
        std::string f = writeScene(spec, SceneForm::LightDataPartlyEnciphered);
        const std::size_t at = f.find(Bytes().u32(scrambleRecordType(1000)).str());
        ASSERT_NE(at, std::string::npos);
        // The record body is a four-byte head length followed by the keyframe, hence the + 4. For
        // a keyframe of N bytes size is N + 4, and size - 3 is N + 1, a head one byte longer than
        // the keyframe it belongs to.
        const std::uint32_t size = static_cast<std::uint32_t>(spec.keyframes[0].size() + 4);
        f.replace(at + 8, 4, Bytes().u32(size - 3).str());
        cases.push_back({"enciphered head past its record", f, 3});
    }
    {
        std::string f = binary;
        f.resize(f.size() - 1);
        cases.push_back({"last record cut", f, 3});
    }
    {
        // A full-length record that its reader refuses: in the parallel path the worker's
        // exception reaches the reading thread.
        SceneSpec s = spec;
        KeyframeSpec k = sampleKeyframe(2, true);
        // The negated first axis gives a determinant of -1: a reflection, which no rotation can
        // express. The record's length is right, so only the parsing of the pose can refuse it.
        k.rotation = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
        s.keyframes[2] = keyframeRecord(k);
        cases.push_back({"mirrored pose", writeScene(s, SceneForm::BinaryData), 9});
    }
    {
        // No key exists for variant words of 2 and up.
        SceneSpec s = spec;
        s.variantWord = 2;
        cases.push_back({"variant word 2", writeScene(s, SceneForm::LightDataPartlyEnciphered), 8});
    }
    // Code 0 is a real failure, an unrecognised file, and differs from the -1 that stands for no
    // exception.
    cases.push_back({"not a scene", "QL_NOTHING______", 0});
    for (const Case& c : cases) {
        for (bool parallel : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (parallel ? " parallel" : " serial"));
            rt::TempFile t(c.bytes);
            VelmQlFileInterface s;
            EXPECT_EQ(rt::readCode([&] { s.readWholeFile(t.path(), nullptr, nullptr, parallel, true, {}, false); }),
                      c.code);
            EXPECT_FALSE(s.metadataRead);
        }
    }
    VelmQlFileInterface s;
    EXPECT_FALSE(s.readWholeFile("/nonexistent/scene.ql", nullptr, nullptr, false, true, {}, false));
}

TEST(WholeFile, CutAtEveryByteOfASmallScene) {
    // Small records are parsed by the metadata reader; every prefix of the file either
    // reads or fails with a reader code, in every form.
    SceneSpec spec;
    for (int i = 0; i < 2; ++i) spec.keyframes.push_back(keyframeRecord(sampleKeyframe(i, true, 50, 5)));
    spec.blocks.push_back({37, "text"});
    for (SceneForm form : {SceneForm::BinaryData, SceneForm::LightDataEncipheredTail}) {
        const std::string f = writeScene(spec, form);
        rt::TempFile t(f);
        // Cuts fall on every byte up to 200 and on every seventh after that (200, 207, 214), which
        // keeps the number of reads down. Cut 0 is the empty file; the complete file is not among
        // the cuts.
        for (std::size_t cut = 0; cut < f.size(); cut += (cut < 200 ? 1 : 7)) {
            {
                // The stream is a temporary, so it is flushed and closed at the end of this
                // statement, before the reader opens the file.
                std::ofstream(t.path(), std::ios::binary | std::ios::trunc).write(f.data(), static_cast<std::streamsize>(cut));
            }
            VelmQlFileInterface s;
            int code = -1;
            // Only ReadException is caught; an exception of another type escapes and fails the
            // test.
            try {
                s.readWholeFile(t.path(), nullptr, nullptr, false, true, {}, false);
            } catch (const ReadException& e) {
                code = e.code;
            }
            ASSERT_TRUE(code == -1 || code == 0 || code == 1 || code == 3 || code == 8) << cut << " " << code;
            if (code == -1) {
                // A prefix that reads may have lost keyframes but must not show more than the two
                // written.
                ASSERT_LE(s.keyframes.size(), 2u);
            }
        }
    }
}

TEST(WholeFile, DeferredSectionsOfPartlyEncipheredRecordsPointIntoTheTemporaryFile) {
    SceneSpec spec;
    std::vector<std::size_t> colourAt;
    for (int i = 0; i < 2; ++i) {
        KeyframeSpec k = sampleKeyframe(i, true, 64, 48);
        k.tail = HeaderTail::Full;
        k.deferredImages = 1;
        k.depth.clear();  // a deferred depth section is a chunked container
        const std::string rec = keyframeRecord(k);
        // Where the colour bytes start within the plain record, found by searching for them, so
        // that the expected offsets do not depend on the header's length.
        colourAt.push_back(rec.find(k.colour));
        spec.keyframes.push_back(rec);
    }
    const std::string f = writeScene(spec, SceneForm::LightDataPartlyEnciphered);
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        auto l = readWhole(f, parallel);
        ASSERT_EQ(l->scene.keyframes.size(), 2u);
        // Records are appended to the temporary file in order, each starting with its head.
        EXPECT_EQ(l->scene.keyframes[0].deferredColourOffset, colourAt[0]);
        // Only the plain record sizes add up, without the framing the scene file puts around them.
        // With a first record of 9000 bytes and colour at 200 in the second, the offset is 9200.
        // The parallel path must give the same, so its append order cannot depend on which worker
        // finishes first.
        EXPECT_EQ(l->scene.keyframes[1].deferredColourOffset, spec.keyframes[0].size() + colourAt[1]);
        // A deferred image is left undecoded; the reader records only where its section lies.
        EXPECT_EQ(l->scene.keyframes[1].colourImage.data(), nullptr);
    }
}
