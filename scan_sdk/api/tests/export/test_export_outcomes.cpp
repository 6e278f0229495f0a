// What a caller sees of an export besides the points' encoding: the points of frames whose depth
// image is not of their camera's size, an old output after an allocation fails, and the cause
// of a refusal in errno.
#include "QuillonAPI.h"
#include "las_file.h"
#include "sdk_test/FailingAllocations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>

using export_test::LasFile;
using export_test::readLas;

namespace {

const std::string kFixtures = QUILLON_EXPORT_OUTCOME_FIXTURES;

class ExportOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("quillon_export_outcome_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string out(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

std::string bytesOf(const std::string& path) { return export_test::fileBytes(path); }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

TEST_F(ExportOutcome, EveryPointIsThePixelQuerysPointThroughTheExportPose) {
    // Frames whose rays the camera's helper serves (the camera's size, a pyramid level) and
    // frames whose depth image is of no size it serves: a 64 x 64 pinhole or distorted camera
    // over a 64 x 48 depth image, a 100 x 100 one over 64 x 48 (nearest level 1). Every pixel
    // with depth is exported, at the point getCartesianAtPixel gives it, through the frame pose
    // (camera = R world + t) into the export frame (the identity here), in the order of frames,
    // rows and columns.
    QuillonAPI api;
    ASSERT_EQ(api.open((kFixtures + "/fit.ql").c_str(), nullptr), 0);
    const std::string path = out("fit.las");
    ASSERT_EQ(api.exportLAS(path.c_str(), false), 0);
    const LasFile f = readLas(path);
    ASSERT_TRUE(f.ok);
    for (int a = 0; a < 3; ++a) ASSERT_EQ(f.offset[a], 0.0);

    std::size_t next = 0;
    const int frames = api.getFrameCount();
    ASSERT_EQ(frames, 5);
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(api.openFrame(i), 0);
        double pose[16];
        ASSERT_EQ(api.getFramePositionAndOrientation(pose), 0);
        std::size_t placed = 0;
        for (int y = 0; y < api.getFrameSizeY(); ++y)
            for (int x = 0; x < api.getFrameSizeX(); ++x) {
                float X = 0, Y = 0, Z = 0;
                const int code = api.getCartesianAtPixel(x, y, X, Y, Z);
                if (code == 3) continue;
                ASSERT_EQ(code, 0);
                ASSERT_LT(next, f.points.size()) << "pixel " << x << "," << y << " was not exported";
                const double q[3] = {X, Y, Z};
                const std::int32_t got[3] = {f.points[next].x, f.points[next].y, f.points[next].z};
                for (int r = 0; r < 3; ++r) {
                    // R^T (q - t), with R's column r at pose[4r..4r+2] and t at pose[12..14].
                    double w = 0;
                    for (int k = 0; k < 3; ++k) w += pose[4 * r + k] * (q[k] - pose[12 + k]);
                    // The export rounds its double product of the same ray and depth; the query's
                    // float product is within a hundredth of a unit of it.
                    ASSERT_NEAR(got[r], 100.0 * w, 0.52) << "pixel " << x << "," << y << " axis " << r;
                }
                ++next;
                ++placed;
            }
        EXPECT_EQ(placed, 64u * 48u - (64u * 48u + 6u) / 7u);
    }
    EXPECT_EQ(next, f.points.size());
}

TEST_F(ExportOutcome, AllocationFailingBeforeTheFirstPointLeavesTheOldOutput) {
    // The export's n-th allocation fails, for n = 0, 1, ... until the export runs through. An
    // old output is either left byte for byte (the failure came before the file was emptied) or
    // is a LAS file written as far as the export got; never emptied and left so, nor partly
    // overwritten.
    const std::string path = out("old.las");
    const std::string old(5000, 'x');
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "LAZ" : "LAS");
        long keptOld = 0, rewritten = 0;
        bool ranThrough = false;
        for (long n = 0; !ranThrough && n < 100000; ++n) {
            QuillonAPI api;
            ASSERT_EQ(api.open((kFixtures + "/small.ql").c_str(), nullptr), 0);
            writeFile(path, old);
            int result = -2;
            bool failed = false;
            sdk_test::failAllocationAt(n);
            try {
                result = api.exportLAS(path.c_str(), compress);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            sdk_test::stopFailingAllocations();
            ASSERT_TRUE(failed || result == 0) << "allocation " << n << ": exportLAS returned " << result;
            const std::string now = bytesOf(path);
            if (!failed) {
                ranThrough = true;
                EXPECT_EQ(now.compare(0, 4, "LASF"), 0);
            } else if (now == old) {
                ++keptOld;
                ASSERT_EQ(rewritten, 0) << "allocation " << n << ": the old output kept after one that emptied it";
            } else {
                ++rewritten;
                ASSERT_GE(now.size(), 235u) << "allocation " << n;
                ASSERT_EQ(now.compare(0, 4, "LASF"), 0) << "allocation " << n;
            }
        }
        EXPECT_TRUE(ranThrough);
        EXPECT_GT(keptOld, 0);
        EXPECT_GT(rewritten, 0);
    }
}

TEST_F(ExportOutcome, ARefusalLeavesItsCauseInErrno) {
    // errno: the system's error where the output cannot be opened, EDOM for a scene without a
    // finite export pose, 0 for the export's own refusals. A refused output is left as it was.
    const std::string scene = kFixtures + "/small.ql";
    const std::string existing = out("kept.las");
    writeFile(existing, "kept");
    ASSERT_EQ(::mkfifo(out("pipe.las").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string sceneFile;
        std::string path;
        int cause;
    };
    const Case cases[] = {
        {"missing folder", scene, out("none/x.las"), ENOENT},
        {"name of 300 characters", scene, out(std::string(296, 'n') + ".las"), ENAMETOOLONG},
        {"a folder on the way is a file", scene, existing + "/x.las", ENOTDIR},
        {"no finite export pose", kFixtures + "/nan_pose.ql", existing, EDOM},
        {"the scene itself", scene, scene, 0},
        {"a directory", scene, dir_.string(), 0},
        {"a FIFO", scene, out("pipe.las"), 0},
        {"no scene", "", existing, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QuillonAPI api;
        if (!c.sceneFile.empty()) {
            ASSERT_EQ(api.open(c.sceneFile.c_str(), nullptr), 0);
        }
        errno = -1;
        EXPECT_EQ(api.exportLAS(c.path.c_str(), false), -1);
        EXPECT_EQ(errno, c.cause);
    }
    EXPECT_EQ(bytesOf(existing), "kept");

    // An append-only file (set where the file system and the caller's rights allow it).
    QuillonAPI api;
    ASSERT_EQ(api.open(scene.c_str(), nullptr), 0);
    const int fd = ::open(existing.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool appendOnly = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                            (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (appendOnly) {
        errno = -1;
        const int result = api.exportLAS(existing.c_str(), false);
        const int cause = errno;
        flags &= ~FS_APPEND_FL;
        ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(cause, EPERM);
        EXPECT_EQ(bytesOf(existing), "kept");
    }
    ::close(fd);
    if (!appendOnly) GTEST_SKIP() << "no append-only file can be made here";
}
