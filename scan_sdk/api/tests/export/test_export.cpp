// LAS export through the public facade: point values and order, export poses, colours, frames
// passed over, refused outputs. The LAZ form is checked against laz-perf by its own test.
#include "QuillonAPI.h"
#include "las_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using export_test::LasFile;
using export_test::readLas;

namespace {

const std::string kFixtures = QUILLON_EXPORT_FIXTURES;

class Export : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("quillon_export_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string out(const std::string& name) const { return (dir_ / name).string(); }

    // Opens a fixture scene and exports it uncompressed.
    LasFile exportScene(const std::string& scene, QuillonAPI& api) {
        EXPECT_EQ(api.open((kFixtures + "/" + scene).c_str(), nullptr), 0) << scene;
        const std::string path = out(scene + ".las");
        EXPECT_EQ(api.exportLAS(path.c_str(), false), 0) << scene;
        LasFile f = readLas(path);
        EXPECT_TRUE(f.ok) << scene;
        return f;
    }
    LasFile exportScene(const std::string& scene) {
        QuillonAPI api;
        return exportScene(scene, api);
    }

    std::filesystem::path dir_;
};

struct Xyz {
    std::int32_t x, y, z;
};

// The exact undistorted normalised point of a pixel of the fixtures' room camera
// (fx = fy = 51.2, principal point (32, 24), k1 -0.12, k2 0.03, p1 0.001, p2 -0.0005): Newton steps
// on the lens model.
void exactRay(int u, int v, double& x, double& y) {
    const double f = 51.2f, k1 = -0.12f, k2 = 0.03f, p1 = 0.001f, p2 = -0.0005f;
    const double xd = (u - 32.0) / f, yd = (v - 24.0) / f;
    auto lens = [&](double a, double b, double& da, double& db) {
        const double r2 = a * a + b * b;
        const double radial = 1 + k1 * r2 + k2 * r2 * r2;
        da = a * radial + 2 * p1 * a * b + p2 * (r2 + 2 * a * a);
        db = b * radial + p1 * (r2 + 2 * b * b) + 2 * p2 * a * b;
    };
    x = xd;
    y = yd;
    for (int i = 0; i < 30; ++i) {
        double fx, fy, fxa, fya, fxb, fyb;
        const double h = 1e-7;
        lens(x, y, fx, fy);
        lens(x + h, y, fxa, fya);
        lens(x, y + h, fxb, fyb);
        const double j00 = (fxa - fx) / h, j10 = (fya - fy) / h, j01 = (fxb - fx) / h, j11 = (fyb - fy) / h;
        const double ex = fx - xd, ey = fy - yd, det = j00 * j11 - j01 * j10;
        x -= (j11 * ex - j01 * ey) / det;
        y -= (j00 * ey - j10 * ex) / det;
    }
}

} // namespace

TEST_F(Export, ExportPosesGiveOffsetsAndIntegers) {
    // Pinhole frame: (11, 10) at depth 1500 in (245, 59, 228), (32, 24) at depth 1000 in
    // (10, 20, 30); (10, 10) carries the invalid-colour marker and gives no point.
    struct Case {
        const char* scene;
        std::array<double, 3> offset;
        std::array<Xyz, 2> points;
    };
    const Case cases[] = {
        {"marker.ql", {0, 0, 0}, {{{-6300, -4200, 150000}, {0, 0, 100000}}}},
        {"translated.ql", {-12.5, 3.25, -7.0}, {{{-6300, -4200, 150000}, {0, 0, 100000}}}},
        {"gravity.ql", {0, 0, 0}, {{{-6300, 4200, -150000}, {0, 0, -100000}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        const LasFile f = exportScene(c.scene);
        ASSERT_EQ(f.points.size(), 2u);
        EXPECT_EQ(f.format, 2);
        EXPECT_EQ(f.pointOffset, 235u);
        for (int a = 0; a < 3; ++a) {
            EXPECT_DOUBLE_EQ(f.scale[a], 0.01);
            EXPECT_DOUBLE_EQ(f.offset[a], c.offset[a]);
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(f.points[i].x, c.points[i].x) << i;
            EXPECT_EQ(f.points[i].y, c.points[i].y) << i;
            EXPECT_EQ(f.points[i].z, c.points[i].z) << i;
        }
        // Bounds in the file's coordinates: the integers scaled, plus the offset.
        for (int a = 0; a < 3; ++a) {
            const std::int32_t v0 = a == 0 ? c.points[0].x : a == 1 ? c.points[0].y : c.points[0].z;
            const std::int32_t v1 = a == 0 ? c.points[1].x : a == 1 ? c.points[1].y : c.points[1].z;
            EXPECT_NEAR(f.min[a], std::min(v0, v1) * 0.01 + c.offset[a], 1e-9);
            EXPECT_NEAR(f.max[a], std::max(v0, v1) * 0.01 + c.offset[a], 1e-9);
        }
        // Colour and intensity of the records.
        EXPECT_EQ(f.points[0].red, 245 * 256);
        EXPECT_EQ(f.points[0].green, 59 * 256);
        EXPECT_EQ(f.points[0].blue, 228 * 256);
        EXPECT_EQ(f.points[0].intensity, 76 * 245 + 149 * 59 + 29 * 228);
        EXPECT_EQ(f.points[1].intensity, 76 * 10 + 149 * 20 + 29 * 30);
        EXPECT_EQ(f.points[1].bytes.substr(14, 6), std::string(6, '\0'));
    }
}

TEST_F(Export, PosedKeyframeMovesPointsIntoTheWorld) {
    // Keyframe pose camera = R world + t with R a turn of 0.3 about z, t (1.5, -2, 3.25);
    // constant depth 1200 with pinhole rays ((x - 32) / 500, (y - 24) / 500).
    const LasFile f = exportScene("posed.ql");
    ASSERT_EQ(f.points.size(), 64u * 48u);
    const double c = std::cos(0.3), s = std::sin(0.3);
    const double R[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    const double t[3] = {1.5, -2.0, 3.25};
    for (int i = 0; i < 64 * 48; ++i) {
        const int x = i % 64, y = i / 64;
        const double q[3] = {(x - 32) / 500.0 * 1200.0, (y - 24) / 500.0 * 1200.0, 1200.0};
        const std::int32_t got[3] = {f.points[i].x, f.points[i].y, f.points[i].z};
        for (int r = 0; r < 3; ++r) {
            double w = 0;
            for (int k = 0; k < 3; ++k) w += R[k][r] * (q[k] - t[k]);
            ASSERT_NEAR(got[r], 100.0 * w, 0.51) << "pixel " << x << "," << y << " axis " << r;
        }
    }
}

TEST_F(Export, DistortedLensPointsFollowTheExactRays) {
    const LasFile f = exportScene("distorted.ql");
    ASSERT_EQ(f.points.size(), 64u * 48u);
    double worst = 0;
    for (int i = 0; i < 64 * 48; ++i) {
        const int u = i % 64, v = i / 64;
        double rx, ry;
        exactRay(u, v, rx, ry);
        const double d = f.points[i].z / 100.0;
        ASSERT_NEAR(d, std::round(d), 0.005);  // integer depths
        worst = std::max({worst, std::fabs(f.points[i].x / 100.0 - d * rx), std::fabs(f.points[i].y / 100.0 - d * ry)});
    }
    EXPECT_LE(worst, 0.02);
}

TEST_F(Export, HalfResolutionColourFillsTwoByTwoBlocks) {
    const LasFile f = exportScene("halfres.ql");
    ASSERT_EQ(f.points.size(), 128u * 96u);
    auto rgb = [&](int x, int y) {
        const auto& p = f.points[static_cast<std::size_t>(y * 128 + x)];
        return std::array<int, 3>{p.red, p.green, p.blue};
    };
    int blockEdges = 0;
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) {
            ASSERT_EQ(rgb(x, y), rgb(x & ~1, y & ~1)) << x << "," << y;
            if (x > 0 && rgb(x, y) != rgb(x - 1, y)) ++blockEdges;
        }
    EXPECT_GT(blockEdges, 0);  // the room's pattern, not one colour
}

TEST_F(Export, ScenesWithoutPointsGiveValidEmptyFiles) {
    for (const char* scene : {"empty.ql", "noframes.ql"}) {
        SCOPED_TRACE(scene);
        const LasFile f = exportScene(scene);
        EXPECT_EQ(f.count, 0u);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(f.min[a], 0.0);
            EXPECT_EQ(f.max[a], 0.0);
        }
    }
}

TEST_F(Export, FramesThatCannotBeExportedArePassedOver) {
    // Camera 128 x 96. Exported: 128 x 96 pinhole, 64 x 48 pinhole at pyramid level 1, 64 x 48
    // distorted from the level-1 table, 127 x 96 distorted depth of no table's size (with the
    // rays of the pixel query), 128 x 96 with half-resolution colour. Passed over: refused
    // camera, colour smaller than depth, half-resolution colour under half the camera's size, a
    // record cut short, a colour image of another size than stated.
    QuillonAPI api;
    const LasFile f = exportScene("mixed.ql", api);
    EXPECT_EQ(f.points.size(), 128u * 96u + 64u * 48u + 64u * 48u + 127u * 96u + 128u * 96u);
    // The distorted level-1 frame (constant depth 2000, colour (9, 9, 9)) is there whole.
    std::size_t level1 = 0;
    for (const auto& p : f.points)
        if (p.red == 9 * 256 && p.z == 200000) ++level1;
    EXPECT_EQ(level1, 64u * 48u);
    EXPECT_EQ(api.openFrame(8), 7);
}

TEST_F(Export, CameraReuseKeepsTheOutputIdentical) {
    // The same two distorted frames: consecutive, and with a frame of other intrinsics (no
    // depth) between them, whose camera replaces theirs.
    const LasFile pair = exportScene("reuse_pair.ql");
    const LasFile split = exportScene("reuse_split.ql");
    ASSERT_EQ(pair.points.size(), 2u * 64u * 48u);
    ASSERT_EQ(split.points.size(), pair.points.size());
    for (std::size_t i = 0; i < pair.points.size(); ++i) ASSERT_EQ(pair.points[i].bytes, split.points[i].bytes) << i;
}

TEST_F(Export, LastFrameStaysOpenAndExistingFileIsReplaced) {
    QuillonAPI api;
    ASSERT_EQ(api.open((kFixtures + "/marker.ql").c_str(), nullptr), 0);
    const std::string path = out("old.las");
    {
        std::ofstream junk(path, std::ios::binary);
        junk << std::string(5000, 'x');
    }
    ASSERT_EQ(api.exportLAS(path.c_str(), false), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 235u + 2u * 26u);
    EXPECT_EQ(api.getFrameSizeX(), 64);
    EXPECT_EQ(api.getFrameSizeY(), 48);
}

TEST_F(Export, RefusedOutputsAndScenesCreateNothing) {
    const std::string fifo = out("pipe.las");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sock = out("socket.las");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const std::string good = kFixtures + "/marker.ql";
    struct Case {
        const char* what;
        std::function<void(QuillonAPI&)> prepare;
        std::string path;
        bool mustNotExist;
    };
    const Case cases[] = {
        {"missing folder", [&](QuillonAPI& a) { a.open(good.c_str(), nullptr); }, out("none/x.las"), true},
        {"directory", [&](QuillonAPI& a) { a.open(good.c_str(), nullptr); }, dir_.string(), false},
        {"FIFO", [&](QuillonAPI& a) { a.open(good.c_str(), nullptr); }, fifo, false},
        {"socket", [&](QuillonAPI& a) { a.open(good.c_str(), nullptr); }, sock, false},
        {"empty path", [&](QuillonAPI& a) { a.open(good.c_str(), nullptr); }, "", false},
        {"nothing open", [](QuillonAPI&) {}, out("a.las"), true},
        {"stream closed by a failed open",
         [&](QuillonAPI& a) {
             a.open(good.c_str(), nullptr);
             a.open(dir_.c_str(), nullptr);
         },
         out("b.las"), true},
        {"scene metadata not read",
         [&](QuillonAPI& a) {
             std::ofstream(out("junk.ql"), std::ios::binary) << std::string(300, '\x7f');
             a.open(out("junk.ql").c_str(), nullptr);
         },
         out("e.las"), true},
        {"non-finite pose block", [&](QuillonAPI& a) { a.open((kFixtures + "/nanpose.ql").c_str(), nullptr); },
         out("c.las"), true},
        {"non-finite gravity", [&](QuillonAPI& a) { a.open((kFixtures + "/nangravity.ql").c_str(), nullptr); },
         out("d.las"), true},
    };
    for (const Case& c : cases) {
        for (bool compress : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (compress ? " LAZ" : " LAS"));
            QuillonAPI api;
            c.prepare(api);
            EXPECT_EQ(api.exportLAS(c.path.c_str(), compress), -1);
            if (c.mustNotExist) {
                EXPECT_FALSE(std::filesystem::exists(c.path));
            }
        }
    }
    QuillonAPI api;
    EXPECT_EQ(api.exportLAS(nullptr, false), -1);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Export, WriteFailureReachesTheCallerWithTheFileClosed) {
    // A file size limit stands in for a full disk: the writes beyond it fail. The child reports
    // 0 when the failure reached it as std::runtime_error.
    constexpr rlim_t kLimit = 1000;
    const std::string path = out("limited.laz");
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "LAZ" : "LAS");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{kLimit, kLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            QuillonAPI api;
            if (api.open((kFixtures + "/big.ql").c_str(), nullptr) != 0) ::_exit(3);
            try {
                api.exportLAS(path.c_str(), compress);
            } catch (const std::runtime_error&) {
                ::_exit(0);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        ASSERT_TRUE(std::filesystem::exists(path));
        EXPECT_GT(std::filesystem::file_size(path), 0u);
        EXPECT_LE(std::filesystem::file_size(path), kLimit);
    }
}
