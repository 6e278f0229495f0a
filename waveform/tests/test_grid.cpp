#include "AddressSpaceLimit.h"
#include "FWFGrid.h"
#include "FWFParallel.h"
#include "FWFSynth.h"
#include "GridCompare.h"
#include "oxMemory.h"
#include "oxPointCloud.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace {

const double kUnitStep[3] = {1.0, 1.0, 1.0};
const double kOrigin[3] = {0.0, 0.0, 0.0};

// One point whose waveform has a single non-zero sample (value 200) at `where`: a vertical
// beam with T = 1024 ps puts sample k at point.z + 1 - k; the point is placed so that sample 1
// lies at `where`.
std::unique_ptr<oxPointCloud> singleSampleCloud(const oxVec3f& where, double value = 200.0)
{
    auto cloud = std::make_unique<oxPointCloud>(QStringLiteral("one"));
    WaveformDescriptor d;
    d.bitsPerSample = 8;
    d.numberOfSamples = 3;
    d.samplingRate_ps = 1024;
    cloud->fwfDescriptors()[1] = d;
    auto store = QSharedPointer<FWFDataContainer>::create(FWFDataContainer{0, uint8_t(value), 0});
    oxWaveform w(1);
    w.setDataDescription(0, 3);
    w.setEchoTime_ps(1024.0f);
    w.setBeamDir(oxVec3f(0, 0, 1.0f / 1024.0f));
    cloud->addPoint(where); // sample 1 at echo time: the point itself
    cloud->waveforms().push_back(w);
    cloud->waveformSampleData() = store;
    return cloud;
}

FWFGrid unitGrid(uint32_t w, uint32_t h, uint32_t d, const double* minCorner = kOrigin)
{
    FWFGrid g;
    EXPECT_TRUE(g.init({w, h, d}, kUnitStep, minCorner));
    return g;
}

double expectedWeight(int method, double R, double d2)
{
    switch (method) {
    case 0: return (R - std::sqrt(d2)) / R;
    case 1: return (R * R - d2) / (R * R);
    case 2: return std::exp(-1.0 / (2.0 * (R / 3.0) * (R / 3.0)) * d2);
    default: return 1.0;
    }
}

} // namespace

TEST(GridSize, CountsAndEmptyResults)
{
    const oxBBox box(oxVec3f(0, 0, 0), oxVec3f(639.4f, 479.0f, 59.0f));
    EXPECT_EQ(computeGridSize(box, 1.0, 1.0), (FWFGridSize{640, 480, 60}));
    EXPECT_EQ(computeGridSize(box, 2.0, 0.5), (FWFGridSize{321, 241, 119}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        oxBBox box;
        double h, v;
    } cases[] = {
        {"invalid box", oxBBox(), 1, 1},
        {"flat cloud (dz = 0)", oxBBox(oxVec3f(0, 0, 5), oxVec3f(10, 10, 5)), 1, 1},
        {"zero step", box, 0, 1},
        {"negative step", box, -1, 1},
        {"NaN step", box, nan, 1},
        {"infinite step", box, 1, inf},
        {"count beyond 32 bits", box, 1e-9, 1},
    };
    for (const Case& c : cases) EXPECT_TRUE(computeGridSize(c.box, c.h, c.v).isNull()) << c.name;
}

TEST(GridInit, SizesMemoryAndReinit)
{
    FWFGrid g;
    EXPECT_FALSE(g.initialised);
    EXPECT_EQ(g.step[0], 1.0);
    EXPECT_FALSE(g.init({0, 4, 4}, kUnitStep, kOrigin));
    EXPECT_FALSE(g.initialised);

    ASSERT_TRUE(g.init({3, 2, 4}, kUnitStep, kOrigin));
    EXPECT_EQ(g.levels.size(), 4u);
    EXPECT_EQ(g.levels[0].size(), 6u);
    g.levels[1][5].sumW = 7.0f;
    // Growing keeps what existed and zeroes the new cells.
    ASSERT_TRUE(g.init({3, 2, 5}, kUnitStep, kOrigin));
    EXPECT_EQ(g.levels[1][5].sumW, 7.0f);
    EXPECT_EQ(g.levels[4][5].sumW, 0.0f);

    // A grid that does not fit in memory is refused and cleared, even when the cell count
    // overflows 64 bits.
    oxMemory::setLimitForTesting(1 << 20);
    EXPECT_FALSE(g.init({1000, 1000, 1000}, kUnitStep, kOrigin));
    oxMemory::setLimitForTesting(0);
    EXPECT_FALSE(g.initialised);
    EXPECT_EQ(g.width, 0u);
    EXPECT_TRUE(g.levels.empty());
    EXPECT_FALSE(g.init({4294967295u, 4294967295u, 4294967295u}, kUnitStep, kOrigin));
}

TEST(GridInit, LevelStorageIsCountedWithTheCells)
{
    // A million levels of one cell: 12 MB of cells, but each level is a vector header and a
    // block of its own, about 56 MB in all.
    FWFGrid g;
    oxMemory::setLimitForTesting(32u << 20);
    EXPECT_FALSE(g.init({1, 1, 1000000}, kUnitStep, kOrigin));
    EXPECT_TRUE(g.levels.empty());
    oxMemory::setLimitForTesting(64u << 20);
    EXPECT_TRUE(g.init({1, 1, 1000000}, kUnitStep, kOrigin));
    oxMemory::setLimitForTesting(0);
}

TEST(GridInit, HugeSamplingPeriodGridIsRefusedWithoutAllocating)
{
    // Four points 6 x 2 apart, 15 samples 0xFFFFFFFF ps apart on a beam of 0.001 per ps: the
    // waveforms reach 60 million units down, a grid of 7 x 3 x 60,129,545 levels. Its cells
    // take 14.1 GiB, the levels with their own storage 16.6 GiB.
    oxPointCloud cloud(QStringLiteral("tall"));
    WaveformDescriptor d;
    d.bitsPerSample = 8;
    d.numberOfSamples = 15;
    d.samplingRate_ps = 0xFFFFFFFFu;
    cloud.fwfDescriptors()[1] = d;
    cloud.waveformSampleData() = QSharedPointer<FWFDataContainer>::create(15, uint8_t(10));
    for (const oxVec3f& p : {oxVec3f(0, 0, 0), oxVec3f(6, 0, 0), oxVec3f(0, 2, 0), oxVec3f(6, 2, 0)}) {
        oxWaveform w(1);
        w.setDataDescription(0, 15);
        w.setBeamDir(oxVec3f(0, 0, 0.001f));
        cloud.addPoint(p);
        cloud.waveforms().push_back(w);
    }
    const oxBBox box = computeFWFBoundingBox(&cloud);
    const FWFGridSize size = computeGridSize(box, 1.0, 1.0);
    ASSERT_EQ(size, (FWFGridSize{7, 3, 60129545}));
    const double step[3] = {1.0, 1.0, 1.0};
    const double minCorner[3] = {double(box.minCorner().x), double(box.minCorner().y), double(box.minCorner().z)};

    // In a child process: as if 16 GiB were available, which the cells alone would fit in.
    // init must refuse before it allocates; the child's peak memory shows it did not. Outside
    // the sanitizers (whose runtimes need the address space) an address-space limit also keeps
    // a wrong count from taking the machine's memory.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        undratest::limitAddressSpace(rlim_t(4) << 30);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        oxMemory::setLimitForTesting(uint64_t(16) << 30);
        FWFGrid grid;
        const bool initialised = grid.init(size, step, minCorner);
        getrusage(RUSAGE_SELF, &after);
        const bool refused = !initialised && !grid.initialised && grid.levels.empty() && grid.depth == 0;
        const bool small = after.ru_maxrss - before.ru_maxrss < 64 * 1024; // kB
        _exit((refused ? 0 : 1) | (small ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "init accepted the grid";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "init allocated before refusing";
}

TEST(GridFill, WeightsPerMethod)
{
    // Sample at (4.3, 5.6, 3.0): cell index (4, 6, 3); R = 1.7 reaches r = 2 cells around it.
    const oxVec3f q(4.3f, 5.6f, 3.0f);
    const double R = 1.7;
    for (int method : {0, 1, 2, 7}) {
        auto cloud = singleSampleCloud(q);
        FWFGrid g = unitGrid(10, 10, 10);
        ASSERT_TRUE(g.fill(cloud.get(), R, method));
        unsigned touched = 0;
        for (uint32_t k = 0; k < 10; ++k)
            for (uint32_t j = 0; j < 10; ++j)
                for (uint32_t i = 0; i < 10; ++i) {
                    const FWFGridCell& c = g.cell(i, j, k);
                    float w = 0.0f;
                    if (k == 3 && i >= 2 && i <= 6 && j >= 4 && j <= 8) {
                        // Distance to the cell point min + (i + 0.5) step.
                        const double dx = double(q.x) - (i + 0.5), dy = double(q.y) - (j + 0.5);
                        const double d2 = dx * dx + dy * dy;
                        if (d2 <= R * R) w = float(expectedWeight(method, R, d2));
                    }
                    const float wa = 200.0f * w;
                    EXPECT_EQ(c.sumW, w) << method << " " << i << "," << j << "," << k;
                    EXPECT_EQ(c.sumWA, wa);
                    EXPECT_EQ(c.sumWA2, wa * wa);
                    touched += c.sumW != 0.0f;
                }
        EXPECT_GT(touched, 4u) << method;
    }
}

TEST(GridFill, HalfCellPlacementAndRadiusEdge)
{
    // A sample exactly halfway between the origins of cells 0 and 1 has index 1, yet with a
    // tiny radius only cell 0 (whose cell point (0.5, 0.5) it sits on) receives weight.
    {
        auto cloud = singleSampleCloud(oxVec3f(0.5f, 0.5f, 0.0f));
        FWFGrid g = unitGrid(4, 4, 2);
        ASSERT_TRUE(g.fill(cloud.get(), 0.1, 1));
        EXPECT_EQ(g.cell(0, 0, 0).sumW, 1.0f);
        EXPECT_EQ(g.countCellsAbove(0.0), 1u);
    }
    // Up to 1.5 steps below the min corner a sample still falls into index 0 (truncation
    // toward zero); below that it is dropped.
    for (float x : {-1.4f, -1.6f}) {
        auto cloud = singleSampleCloud(oxVec3f(x, 0.5f, 0.0f));
        FWFGrid g = unitGrid(4, 4, 2);
        ASSERT_TRUE(g.fill(cloud.get(), 2.5, 7));
        EXPECT_EQ(g.countCellsAbove(0.0) > 0, x > -1.5f) << x;
    }
    // At exactly the radius: linear weighting gives 0 (the cell stays empty), the Gaussian
    // gives exp(-4.5).
    for (int method : {0, 2}) {
        auto cloud = singleSampleCloud(oxVec3f(4.5f, 5.5f, 0.0f));
        FWFGrid g = unitGrid(10, 10, 2);
        ASSERT_TRUE(g.fill(cloud.get(), 1.0, method));
        EXPECT_EQ(g.cell(4, 5, 0).sumW, 1.0f);
        EXPECT_EQ(g.cell(5, 5, 0).sumW, method == 0 ? 0.0f : float(std::exp(-4.5)));
        EXPECT_EQ(g.cell(6, 5, 0).sumW, 0.0f);
    }
    // Radius below half a step: r = ceil(0.4) = 1, but only cells whose points lie within R
    // receive weight: (2.3, 2.3) is 0.28 from (2.5, 2.5) and 0.82 or more from the others.
    {
        auto cloud = singleSampleCloud(oxVec3f(2.3f, 2.3f, 0.0f));
        FWFGrid g = unitGrid(6, 6, 2);
        ASSERT_TRUE(g.fill(cloud.get(), 0.4, 7));
        EXPECT_EQ(g.countCellsAbove(0.0), 1u);
        EXPECT_EQ(g.cell(2, 2, 0).sumW, 1.0f);
    }
}

TEST(GridFill, RefusesBadInput)
{
    auto cloud = singleSampleCloud(oxVec3f(1, 1, 1));
    FWFGrid g = unitGrid(4, 4, 4);
    EXPECT_FALSE(g.fill(nullptr, 1.0, 0));
    oxPointCloud plain;
    plain.addPoint(0, 0, 0);
    EXPECT_FALSE(g.fill(&plain, 1.0, 0));
    for (double r : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(g.fill(cloud.get(), r, 0)) << r;
    EXPECT_EQ(g.countCellsAbove(-1e30), 0u); // nothing was added, no NaN sums
    FWFGrid empty;
    EXPECT_FALSE(empty.fill(cloud.get(), 1.0, 0));
}

TEST(GridFill, SameCellsWithOneAndSixteenThreads)
{
    // Exactly representable contributions (integer amplitudes, XY on cell points, weights
    // 1, 0.75, 0.5 for inverse square with R = 2 and weight 1 for method 7), so the sums do
    // not depend on the order of the float additions.
    fwftest::SynthOptions o;
    o.points = 1500;
    o.halfCellXY = true;
    o.extent = 12;
    o.descriptors = {{8, 48, 1024, 1.0, 0.0}, {16, 40, 1024, 1.0, 0.0}, {32, 32, 1024, 1.0, 0.0}};
    o.minAmplitude = 4;
    o.maxAmplitude = 40;
    const fwftest::SynthCloud synth = fwftest::makeCloud(o);
    const oxBBox box = computeFWFBoundingBox(synth.cloud.get());
    ASSERT_TRUE(box.isValid());
    const FWFGridSize size = computeGridSize(box, 1.0, 1.0);
    ASSERT_FALSE(size.isNull());
    const double minCorner[3] = {0.0, 0.0, box.minCorner().z};
    for (int method : {1, 7}) {
        FWFGrid one, many;
        ASSERT_TRUE(one.init(size, kUnitStep, minCorner));
        ASSERT_TRUE(many.init(size, kUnitStep, minCorner));
        undra::setThreadCount(1);
        ASSERT_TRUE(one.fill(synth.cloud.get(), 2.0, method));
        undra::setThreadCount(16);
        ASSERT_TRUE(many.fill(synth.cloud.get(), 2.0, method));
        undra::setThreadCount(0);
        EXPECT_GT(one.countCellsAbove(1.0), 100u);
        EXPECT_TRUE(fwftest::sameCells(one, many)) << method;
    }
}

TEST(GridQueries, MeansRangesCountsColumns)
{
    FWFGrid g = unitGrid(2, 1, 3);
    EXPECT_EQ(g.maxMeanAmplitude(), 0.0);
    float lo = 1, hi = 1;
    EXPECT_FALSE(g.meanAmplitudeRange(lo, hi)); // no cell counted
    EXPECT_EQ(lo, 0.0f);

    // Column (0, 0): means -2, -4 and an empty top cell.
    g.levels[0][0] = {-4.0f, 16.0f, 2.0f};
    g.levels[1][0] = {-8.0f, 64.0f, 2.0f};
    EXPECT_EQ(g.maxMeanAmplitude(), 0.0); // all means negative
    ASSERT_TRUE(g.meanAmplitudeRange(lo, hi));
    EXPECT_EQ(lo, -4.0f);
    EXPECT_EQ(hi, -2.0f);

    g.levels[2][1] = {10.0f, 100.0f, 4.0f}; // mean 2.5
    EXPECT_EQ(g.maxMeanAmplitude(), 2.5);
    EXPECT_EQ(g.countCellsAbove(2.5), 1u); // "at least"
    EXPECT_EQ(g.countCellsAbove(2.6), 0u);
    EXPECT_EQ(g.countCellsAbove(-4.0), 3u);

    std::vector<double> col;
    ASSERT_TRUE(g.extractColumn(0, 0, col, false));
    EXPECT_EQ(col, (std::vector<double>{-2.0, -4.0, 0.0}));
    ASSERT_TRUE(g.extractColumn(0, 0, col, true)); // topmost level first
    EXPECT_EQ(col, (std::vector<double>{0.0, -4.0, -2.0}));
    EXPECT_FALSE(g.extractColumn(2, 0, col, true));
    EXPECT_FALSE(g.extractColumn(0, 1, col, true));

    FWFGrid none;
    EXPECT_FALSE(none.meanAmplitudeRange(lo, hi));
}

TEST(BoundingBox, FirstAndLastSamplesOfValidWaveforms)
{
    EXPECT_FALSE(computeFWFBoundingBox(nullptr).isValid());
    oxPointCloud plain;
    plain.addPoint(1, 2, 3);
    EXPECT_FALSE(computeFWFBoundingBox(&plain).isValid());

    auto cloud = singleSampleCloud(oxVec3f(2, 3, 10)); // samples 0..2 at z = 11, 10, 9
    cloud->addPoint(50, 50, 50);                       // a point without a descriptor
    oxWaveform none(0);
    cloud->waveforms().push_back(none);
    const oxBBox box = computeFWFBoundingBox(cloud.get());
    ASSERT_TRUE(box.isValid());
    EXPECT_EQ(box.minCorner(), oxVec3f(2, 3, 9));
    EXPECT_EQ(box.maxCorner(), oxVec3f(2, 3, 11));
}
