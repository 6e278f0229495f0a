// A failed allocation inside open, openFrame or exportLAS: as a caller sees it, through
// QuillonAPI.h and libQuillon_x64.so. Each call is run again and again with its first, second,
// third ... allocation failing (operator new in every form, and the aligned_alloc the library
// takes aligned memory from) until it runs through without one. Each failure must reach the
// caller as std::bad_alloc and nothing else, and the same object must then work as a fresh one
// does: the frame opens with the same answers and the export writes the same file.
#include "QuillonAPI.h"
#include "sdk_test/FailingAllocations.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

template <class T>
void append(std::string& s, const T& v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Everything a caller can ask of the open frame, as bytes: sizes, both images, the point,
// colour and intensity of every depth pixel, intrinsics, pose and tags.
std::string frameAnswers(QuillonAPI& api) {
    std::string s;
    const QL_SizePos d = api.frameDepthMapSize(), c = api.frameColorMapSize();
    append(s, d);
    append(s, c);
    std::vector<float> depth(static_cast<std::size_t>(d.x) * d.y);
    append(s, api.obtainFrameDepthMap(depth.data()));
    s.append(reinterpret_cast<const char*>(depth.data()), depth.size() * sizeof(float));
    std::vector<unsigned char> colour(static_cast<std::size_t>(c.x) * c.y * 3);
    append(s, api.obtainFrameColorMap(colour.data()));
    s.append(reinterpret_cast<const char*>(colour.data()), colour.size());
    for (int y = 0; y < d.y; ++y)
        for (int x = 0; x < d.x; ++x) {
            float X = 0, Y = 0, Z = 0;
            append(s, api.getCartesianAtPixel(x, y, X, Y, Z));
            append(s, X);
            append(s, Y);
            append(s, Z);
            unsigned char r = 0, g = 0, b = 0;
            append(s, api.getColourAtPixel(x, y, r, g, b));
            s += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
            unsigned short intensity = 0;
            append(s, api.getIntensityAtPixel(x, y, intensity));
            append(s, intensity);
        }
    double intrinsics[9] = {};
    append(s, api.getFrameCameraIntrinsicParameters(intrinsics));
    append(s, intrinsics);
    double pose[16] = {};
    append(s, api.getFramePositionAndOrientation(pose));
    append(s, pose);
    QL_AprilTagInformation* tags = nullptr;
    std::size_t count = 0;
    append(s, api.getAprilTagInformation(tags, count));
    append(s, count);
    for (std::size_t i = 0; i < count; ++i) append(s, tags[i]);
    api.free_QL_Buffer(tags);
    return s;
}

// A written export without its creation day and year (header bytes 90 to 93).
std::string exportBytes(const fs::path& p) {
    std::string s = bytesOf(p);
    if (s.size() >= 94) std::memset(&s[90], 0, 4);
    return s;
}

struct Scratch {
    fs::path dir = fs::path(::testing::TempDir()) / ("quillon_allocation_" + std::to_string(::getpid()));
    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

enum class Call { Open, Reopen, OpenFrame, ExportLas, ExportLaz };

// One sweep: the allocations shard, shard + shards, shard + 2 shards ... of a call fail in turn.
struct Case {
    std::string name;
    const char* scene;
    Call call;
    long shard = 0;
    long shards = 1;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The room's three frames take every way the export reads a frame (pinhole, colour at half
// resolution, distorted lens); the other scene's one frame holds PNM files. Each failure is
// followed by a whole export, so the compressed export, whose frames are read as the other's
// are, is swept on the scene of one frame, and each export's sweep is split into shards that
// run as tests of their own.
std::vector<Case> sweeps() {
    std::vector<Case> cases = {
        {"Open", "room.ql", Call::Open},
        {"OpenOverAnOpenScene", "room.ql", Call::Reopen},
        {"OpenFrame", "room.ql", Call::OpenFrame},
        {"OpenImageFiles", "files.ql", Call::Open},
        {"OpenFrameImageFiles", "files.ql", Call::OpenFrame},
    };
    constexpr long kShards = 16;
    for (long k = 0; k < kShards; ++k) {
        const std::string part = std::to_string(k + 1) + "of" + std::to_string(kShards);
        cases.push_back({"ExportLas" + part, "room.ql", Call::ExportLas, k, kShards});
        cases.push_back({"ExportLazImageFiles" + part, "files.ql", Call::ExportLaz, k, kShards});
    }
    return cases;
}

class AllocationFailures : public ::testing::TestWithParam<Case> {
protected:
    Scratch scratch;
    fs::path log = scratch.dir / "open.log";
    fs::path output = scratch.dir / "out.las";
    std::string scene = std::string(QUILLON_ALLOCATION_FIXTURES) + "/" + GetParam().scene;
    bool compress = GetParam().call == Call::ExportLaz;

    // What a fresh object gives: the frame count, frame 0's answers and the export.
    int frames = 0;
    std::string frame0, exported;

    void SetUp() override {
        QuillonAPI api;
        ASSERT_EQ(api.open(scene.c_str(), nullptr), 0);
        frames = api.getFrameCount();
        ASSERT_GE(frames, 1);
        ASSERT_EQ(api.openFrame(0), 0);
        frame0 = frameAnswers(api);
        ASSERT_EQ(api.exportLAS(output.c_str(), compress), 0);
        exported = exportBytes(output);
        ASSERT_GT(exported.size(), 1000u);
    }

    // The same answers as a fresh object (once the scene is opened again, after a failed open):
    // frame 0, then the export. Any exception is a failure too.
    ::testing::AssertionResult works(QuillonAPI& api, bool reopen) {
        try {
            if (reopen) {
                const int opened = api.open(scene.c_str(), log.c_str());
                if (opened != 0) return ::testing::AssertionFailure() << "open gives " << opened;
            }
            const int opened = api.openFrame(0);
            if (opened != 0) return ::testing::AssertionFailure() << "openFrame(0) gives " << opened;
            if (frameAnswers(api) != frame0) return ::testing::AssertionFailure() << "frame 0 answers differently";
            const int result = api.exportLAS(output.c_str(), compress);
            if (result != 0) return ::testing::AssertionFailure() << "exportLAS gives " << result;
            if (exportBytes(output) != exported)
                return ::testing::AssertionFailure() << "exportLAS writes another file";
        } catch (const std::exception& e) {
            return ::testing::AssertionFailure() << typeid(e).name() << ": " << e.what();
        }
        return ::testing::AssertionSuccess();
    }

    int call(QuillonAPI& api) {
        switch (GetParam().call) {
        case Call::Open:
        case Call::Reopen:
            return api.open(scene.c_str(), log.c_str());
        case Call::OpenFrame:
            return api.openFrame(0);
        case Call::ExportLas:
        case Call::ExportLaz:
            return api.exportLAS(output.c_str(), compress);
        }
        return -1;
    }
};

TEST_P(AllocationFailures, EachIsBadAllocAndLeavesTheObjectWorking) {
    const Call kind = GetParam().call;
    long failures = 0;
    // Open meets a new object each time. The other calls meet one object throughout, as a
    // caller's would be after each failure: its scene open and its last frame loaded.
    std::optional<QuillonAPI> object;
    for (long n = GetParam().shard;; n += GetParam().shards) {
        ASSERT_LT(n, 1000000) << "the call never ran through";
        if (kind == Call::Open || !object) {
            object.emplace();
            if (kind != Call::Open) {
                ASSERT_EQ(object->open(scene.c_str(), nullptr), 0);
            }
        }
        QuillonAPI& api = *object;
        if (kind != Call::Open) {
            ASSERT_EQ(api.openFrame(frames - 1), 0);
        }
        int result = -1;
        bool badAlloc = false;
        std::string other;
        sdk_test::failAllocationAt(n);
        try {
            result = call(api);
        } catch (const std::bad_alloc&) {
            badAlloc = true;
        } catch (const std::exception& e) {
            other = std::string(typeid(e).name()) + ": " + e.what();
        } catch (...) {
            other = "an exception of another type";
        }
        const bool injected = sdk_test::stopFailingAllocations();
        // Allocations counted from 1 in the messages.
        const long failed = n + 1;
        ASSERT_EQ(other, "") << "allocation " << failed << " failed";
        if (!badAlloc) {
            // Run through, with or without the failure: the call's own answers must hold.
            ASSERT_EQ(result, 0) << "allocation " << failed << (injected ? " failed" : " never came");
            if (kind == Call::OpenFrame) {
                ASSERT_EQ(frameAnswers(api), frame0) << "allocation " << failed << " failed";
            }
            if (kind == Call::ExportLas || kind == Call::ExportLaz) {
                ASSERT_EQ(exportBytes(output), exported) << "allocation " << failed << " failed";
            }
            if (!injected) break;
        }
        ++failures;
        ASSERT_TRUE(works(api, kind == Call::Open || kind == Call::Reopen))
            << "after allocation " << failed << " failed";
    }
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocationFailures, ::testing::ValuesIn(sweeps()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
