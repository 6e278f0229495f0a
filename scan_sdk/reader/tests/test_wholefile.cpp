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
    SceneSpec s;
    for (int i = 0; i < 3; ++i) s.keyframes.push_back(keyframeRecord(sampleKeyframe(i, sized, 64, 48)));
    s.blocks.push_back({6, Bytes().u32(0).str()});
    return s;
}

// Everything the reader fills, flattened for comparison.
std::string digest(const VelmKeyframeData& kf) {
    std::ostringstream os;
    os.precision(17);
    os << kf.valid << ' ' << kf.label << ' ' << kf.pose.get_translation() << kf.pose.get_rotation().get_matrix();
    for (float v : kf.cameraParameters) os << v << ',';
    os << kf.cameraImageSize[0] << 'x' << kf.cameraImageSize[1] << ' ' << kf.tagDetections.size() << ' '
       << kf.headerWordA << kf.headerWordB << kf.headerWordC << kf.headerWordD << ' ' << kf.tailWord << ' '
       << kf.auxiliaryBlob.size() << ' ' << kf.deferredColourOffset << ' ';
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

struct Loaded {
    VelmQlFileInterface scene;
    std::vector<int> called;
};

std::unique_ptr<Loaded> readWhole(const std::string& bytes, bool parallel, bool skipImages = false,
                                  const std::set<int>* exclusion = nullptr, SharedProgress* progress = nullptr) {
    auto out = std::make_unique<Loaded>();
    rt::TempFile f(bytes);
    std::mutex m;
    Loaded* l = out.get();
    EXPECT_TRUE(out->scene.readWholeFile(
        f.path(), progress, exclusion, parallel, true,
        [l, &m](VelmKeyframeData* kf) {
            std::lock_guard<std::mutex> lk(m);
            l->called.push_back(static_cast<int>(kf - l->scene.keyframes.data()));
        },
        skipImages));
    return out;
}

} // namespace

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
