// Grid2FWF, gridToPointCloud and ExtractNewPeaks without any GUI: this program has no
// QApplication, so any widget these operations created would abort it (command-line use).
#include "FWFParallel.h"
#include "FWFPeakExtraction.h"
#include "FWFSynth.h"
#include "oxPointCloud.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

namespace {

const double kStep[3] = {1.0, 1.0, 0.5};
const double kMin[3] = {10.0, 20.0, 30.0};

// Sets the column (i, j) so that its reversed column (topmost level first) is `values`.
void setColumn(FWFGrid& g, unsigned i, unsigned j, const std::vector<double>& values)
{
    for (size_t x = 0; x < values.size(); ++x) {
        const float v = float(values[x]);
        g.levels[g.depth - 1 - x][i + j * g.width] = {v, v * v, v == 0.0f ? 0.0f : 1.0f};
    }
}

std::vector<double> tentPeaks(size_t n, const std::vector<std::pair<int, double>>& peaks, double slope)
{
    std::vector<double> v(n, 0.0);
    for (const auto& [c, a] : peaks)
        for (size_t x = 0; x < n; ++x) v[x] += std::max(0.0, a - slope * std::abs(int(x) - c));
    return v;
}

WaveformDescriptor descriptor16(uint32_t samples = 16)
{
    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = samples;
    d.samplingRate_ps = 1000;
    d.digitizerGain = 0.5;
    d.digitizerOffset = 0.0;
    return d;
}

struct OrthoRecord {
    unsigned column;
    double position;
    int64_t L; // column index of the waveform's sample 0
    oxWaveform w;
    float intensity;
    float returnNumber;
};

// Reads the ortho-waveform cloud back: which column, peak position and window each point has.
std::vector<OrthoRecord> readOrtho(const oxPointCloud& cloud, const FWFGrid& g)
{
    std::vector<OrthoRecord> out;
    const double zTop = (g.depth - 1 + 0.5) * g.step[2] + g.minCorner[2];
    const int rn = cloud.getScalarFieldIndexByName("Return Number");
    for (unsigned p = 0; p < cloud.size(); ++p) {
        const oxVec3f& q = *cloud.getPoint(p);
        const unsigned i = unsigned(std::lround((q.x - g.minCorner[0]) / g.step[0] - 0.5));
        const unsigned j = unsigned(std::lround((q.y - g.minCorner[1]) / g.step[1] - 0.5));
        const double position = (zTop - q.z) / g.step[2];
        const oxWaveform& w = cloud.waveforms()[p];
        const double T = cloud.fwfDescriptors()[1].samplingRate_ps;
        const int64_t L = std::llround(position - w.echoTime_ps() / T);
        out.push_back({i + j * g.width, position, L, w,
                       float(cloud.getScalarField(0)->getValue(p)),
                       rn >= 0 ? float(cloud.getScalarField(rn)->getValue(p)) : 0.0f});
    }
    std::sort(out.begin(), out.end(), [](const OrthoRecord& a, const OrthoRecord& b) {
        return std::tie(a.column, a.position) < std::tie(b.column, b.position);
    });
    return out;
}

} // namespace

TEST(Grid2FWF, WindowsShareSamplesAndStayInTheColumn)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    FWFGrid g;
    ASSERT_TRUE(g.init({2, 1, 100}, kStep, kMin));
    const std::vector<double> col0 = tentPeaks(100, {{20, 100}, {30, 80}}, 30);
    const std::vector<double> col1 = tentPeaks(100, {{97, 90}}, 30); // near the bottom
    setColumn(g, 0, 0, col0);
    setColumn(g, 1, 0, col1);
    const WaveformDescriptor d = descriptor16(16); // Q = 16, K = 4
    FWFPeakDetectorNaive naive;

    for (int threads : {1, 16}) {
        undra::setThreadCount(threads);
        std::unique_ptr<oxPointCloud> cloud(Grid2FWF(g, &naive, 2, d, 5.0));
        undra::setThreadCount(0);
        ASSERT_TRUE(cloud);
        EXPECT_EQ(cloud->getName(), "Grid2FWF");
        ASSERT_EQ(cloud->size(), 3u);
        ASSERT_EQ(cloud->waveforms().size(), 3u);
        EXPECT_EQ(cloud->fwfDescriptors().size(), 1);
        EXPECT_EQ(cloud->fwfDescriptors()[1], d);
        ASSERT_EQ(cloud->getNumberOfScalarFields(), 2u);
        EXPECT_EQ(cloud->getScalarFieldName(0), "Intensity");
        EXPECT_EQ(cloud->getScalarFieldName(1), "Return Number");
        EXPECT_EQ(cloud->getCurrentDisplayedScalarFieldIndex(), 0);
        EXPECT_TRUE(cloud->sfShown());

        const std::vector<OrthoRecord> recs = readOrtho(*cloud, g);
        // Column 0: windows 16..31 and 18..33 (the second one 2 samples further, sharing 14).
        EXPECT_EQ(recs[0].column, 0u);
        EXPECT_EQ(recs[0].position, 20.0);
        EXPECT_EQ(recs[0].L, 16);
        EXPECT_EQ(recs[0].w.echoTime_ps(), 4000.0f);
        EXPECT_EQ(recs[0].intensity, 100.0f);
        EXPECT_EQ(recs[0].returnNumber, 1.0f);
        EXPECT_EQ(recs[1].position, 30.0);
        EXPECT_EQ(recs[1].L, 18);
        EXPECT_EQ(recs[1].w.dataOffset(), recs[0].w.dataOffset() + 2 * 2);
        EXPECT_EQ(recs[1].w.echoTime_ps(), 12000.0f);
        EXPECT_EQ(recs[1].returnNumber, 2.0f);
        // Column 1: the window is moved up to end at the column's last sample.
        EXPECT_EQ(recs[2].column, 1u);
        EXPECT_EQ(recs[2].position, 97.0);
        EXPECT_EQ(recs[2].L, 84);
        EXPECT_EQ(recs[2].w.echoTime_ps(), 13000.0f);
        // Only samples 32 and 33 were appended for the second window of column 0.
        EXPECT_EQ(cloud->waveformSampleData()->size(), (16u + 2u + 16u) * 2u);

        for (const OrthoRecord& r : recs) {
            const std::vector<double>& col = r.column == 0 ? col0 : col1;
            EXPECT_EQ(r.w.descriptorID(), 1);
            EXPECT_EQ(r.w.byteCount(), 32u);
            EXPECT_EQ(r.w.beamDir(), oxVec3f(0, 0, float(0.5 / 1000.0)));
            EXPECT_EQ(r.w.returnIndex(), uint8_t(r.returnNumber));
            const oxVec3f point((r.column + 0.5f) * 1.0f + 10.0f, 20.5f,
                                float((99.5) * 0.5 + 30.0 - r.position * 0.5));
            for (uint32_t k = 0; k < 16; ++k) {
                const int64_t x = r.L + k;
                const uint32_t expected = x < 100 ? uint32_t(col[size_t(x)] / 0.5) : 0u;
                EXPECT_EQ(r.w.getRawSample(k, d, cloud->waveformSampleData().data()), expected) << x;
                // Sample k lies at the height of column level x.
                const oxVec3f pos = r.w.getSamplePos(float(k), point, d);
                EXPECT_NEAR(pos.z, (99.5 - double(x)) * 0.5 + 30.0, 1e-4);
            }
        }
    }
}

TEST(Grid2FWF, EndToEndPointsWhereTheEchoesAre)
{
    // One vertical waveform per cell of a 12 x 12 lattice, echoes on whole samples, a radius
    // that reaches only the waveform's own cell point: every column of the grid holds exactly
    // one waveform, so its peaks are the echoes. Horizontally the points land on the echoes;
    // vertically half a step above them, because a sample's level is found by rounding
    // (nearest level origin) while points are placed at the level's (k + 0.5) point.
    fwftest::SynthOptions o;
    o.seed = 5;
    o.lattice = true;
    o.extent = 12;
    o.points = 144;
    o.descriptors = {{16, 64, 1024, 1.0, 0.0}};
    fwftest::SynthCloud synth = fwftest::makeCloud(o);
    oxPointCloud& src = *synth.cloud;

    const oxBBox box = computeFWFBoundingBox(&src);
    // Origin at (0, 0) so that the lattice points are cell points; one more cell along X and
    // Y, as a sample at x = 11.5 rounds to cell index 12.
    FWFGridSize size = computeGridSize(box, 1.0, 1.0);
    size.width += 1;
    size.height += 1;
    const double step[3] = {1.0, 1.0, 1.0};
    const double minCorner[3] = {0.0, 0.0, box.minCorner().z};

    std::vector<std::tuple<float, float, float, float, int>> expected;
    for (unsigned p = 0; p < src.size(); ++p) {
        const oxWaveformProxy wf = src.waveformProxy(p);
        const oxVec3f& pt = *src.getPoint(p);
        int rn = 0;
        for (const fwftest::Echo& e : synth.echoes[p]) {
            const oxVec3f q = wf.getSamplePos(float(e.position), pt);
            expected.emplace_back(q.x, q.y, q.z + 0.5f, float(wf.getSample(uint32_t(e.position))), ++rn);
        }
    }
    std::sort(expected.begin(), expected.end());

    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = 24;
    d.samplingRate_ps = 1000;
    d.digitizerGain = 0.25;
    FWFPeakDetectorNaive naive;
    for (int threads : {1, 16}) {
        undra::setThreadCount(threads);
        FWFGrid g;
        ASSERT_TRUE(g.init(size, step, minCorner));
        ASSERT_TRUE(g.fill(&src, 0.4, FWF_INTERP_INV_SQUARE));
        std::unique_ptr<oxPointCloud> out(Grid2FWF(g, &naive, 4, d, 10.0));
        undra::setThreadCount(0);
        ASSERT_TRUE(out);
        std::vector<std::tuple<float, float, float, float, int>> got;
        for (unsigned p = 0; p < out->size(); ++p) {
            const oxVec3f& q = *out->getPoint(p);
            got.emplace_back(q.x, q.y, q.z, float(out->getScalarField(0)->getValue(p)),
                             int(out->getScalarField(1)->getValue(p)));
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << threads;
    }
}

TEST(Grid2FWF, ShortColumnEncodesBeyondItsEndAsZero)
{
    FWFGrid g;
    ASSERT_TRUE(g.init({1, 1, 10}, kStep, kMin));
    setColumn(g, 0, 0, {0, 0, 0, 20, 50, 80, 50, 20, 0, 0});
    const WaveformDescriptor d = descriptor16(16);
    FWFPeakDetectorNaive naive;
    std::unique_ptr<oxPointCloud> cloud(Grid2FWF(g, &naive, 1, d, 1.0));
    ASSERT_TRUE(cloud);
    ASSERT_EQ(cloud->size(), 1u);
    EXPECT_EQ(cloud->getNumberOfScalarFields(), 1u); // maximum return count 1: no "Return Number"
    const oxWaveform& w = cloud->waveforms()[0];
    EXPECT_EQ(w.dataOffset(), 0u);
    EXPECT_EQ(w.echoTime_ps(), 5000.0f); // window starts at sample 0 (could move up by 1 only)
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(w.getRawSample(k, d, cloud->waveformSampleData().data()),
                  k == 3 ? 40u : k == 4 ? 100u : k == 5 ? 160u : k == 6 ? 100u : k == 7 ? 40u : 0u);
}

TEST(Grid2FWF, RefusalsAndEncodingLimits)
{
    FWFGrid g;
    ASSERT_TRUE(g.init({1, 1, 10}, kStep, kMin));
    setColumn(g, 0, 0, {0, 0, 0, 20, 50, 80, 50, 20, 0, 0});
    FWFPeakDetectorNaive naive;
    WaveformDescriptor d = descriptor16();
    EXPECT_EQ(Grid2FWF(g, nullptr, 2, d, 1.0), nullptr);
    EXPECT_EQ(Grid2FWF(g, &naive, 2, d, 81.0), nullptr); // no cell at or above 81
    EXPECT_TRUE(std::unique_ptr<oxPointCloud>(Grid2FWF(g, &naive, 2, d, 80.0))); // 80 is "at least"

    for (uint8_t bits : {0, 12, 24, 64}) {
        WaveformDescriptor bad = d;
        bad.bitsPerSample = bits;
        EXPECT_EQ(Grid2FWF(g, &naive, 2, bad, 1.0), nullptr) << int(bits);
    }
    WaveformDescriptor noPeriod = d;
    noPeriod.samplingRate_ps = 0; // would give infinite beam directions
    EXPECT_EQ(Grid2FWF(g, &naive, 2, noPeriod, 1.0), nullptr);

    // Gains of 0 or NaN never convert NaN or out-of-range values: 0 for NaN, the raw maximum
    // for +inf; 8-bit clamping of values above the range.
    struct Enc {
        uint8_t bits;
        double gain;
        uint32_t at80, at0;
    } encs[] = {{8, 0.0, 255u, 0u}, {16, std::nan(""), 0u, 0u}, {8, 0.25, 255u, 0u}, {32, 1e-9, 4294967295u, 0u}};
    for (const Enc& e : encs) {
        WaveformDescriptor dd = d;
        dd.bitsPerSample = e.bits;
        dd.digitizerGain = e.gain;
        std::unique_ptr<oxPointCloud> cloud(Grid2FWF(g, &naive, 1, dd, 1.0));
        ASSERT_TRUE(cloud);
        const oxWaveform& w = cloud->waveforms()[0];
        // The window starts at 0 here: sample 5 is the 80, sample 0 the 0.
        EXPECT_EQ(w.getRawSample(5, dd, cloud->waveformSampleData().data()), e.at80) << int(e.bits) << " " << e.gain;
        EXPECT_EQ(w.getRawSample(0, dd, cloud->waveformSampleData().data()), e.at0);
    }
}

TEST(GridToPointCloud, CellsStrictlyAboveTheThreshold)
{
    FWFGrid g;
    ASSERT_TRUE(g.init({2, 2, 2}, kStep, kMin));
    EXPECT_EQ(gridToPointCloud(g, 0.0), nullptr); // nothing received
    g.levels[0][1] = {10.0f, 50.0f, 2.0f};   // mean 5
    g.levels[1][2] = {5.0f, 12.5f, 2.0f};    // mean 2.5
    g.levels[1][3] = {20.0f, 250.0f, 2.0f};  // mean 10, std. dev. 5
    EXPECT_EQ(g.countCellsAbove(5.0), 2u);   // counted for the reservation...
    std::unique_ptr<oxPointCloud> cloud(gridToPointCloud(g, 5.0));
    ASSERT_TRUE(cloud);
    ASSERT_EQ(cloud->size(), 1u);             // ...but only strictly above makes a point
    EXPECT_EQ(cloud->getName(), "fwf_grid");
    EXPECT_EQ(*cloud->getPoint(0), oxVec3f(11.5f, 21.5f, 30.75f));
    EXPECT_EQ(cloud->getScalarFieldName(0), "Mean amplitude");
    EXPECT_EQ(cloud->getScalarFieldName(1), "Amplitude std. dev.");
    EXPECT_EQ(cloud->getScalarField(0)->getValue(0), 10.0);
    EXPECT_EQ(cloud->getScalarField(1)->getValue(0), 5.0);
    EXPECT_TRUE(cloud->sfShown());

    std::unique_ptr<oxPointCloud> all(gridToPointCloud(g, 0.0));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
    // k outermost, i innermost.
    EXPECT_EQ(*all->getPoint(0), oxVec3f(11.5f, 20.5f, 30.25f));
    EXPECT_EQ(*all->getPoint(1), oxVec3f(10.5f, 21.5f, 30.75f));
}

namespace {

using PointKey = std::tuple<uint64_t, int, float, float, float, float, float, uint8_t>;

// (offset, return number, x, y, z, intensity, echo time, descriptor id), sorted.
std::vector<PointKey> pointKeys(const oxPointCloud& c)
{
    std::vector<PointKey> keys;
    const int rn = c.getScalarFieldIndexByName("NumberOfReturns");
    for (unsigned p = 0; p < c.size(); ++p) {
        const oxWaveform& w = c.waveforms()[p];
        const oxVec3f& q = *c.getPoint(p);
        keys.emplace_back(w.dataOffset(), rn >= 0 ? int(c.getScalarField(rn)->getValue(p)) : int(w.returnIndex()),
                          q.x, q.y, q.z, float(c.getScalarField(0)->getValue(p)), w.echoTime_ps(), w.descriptorID());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

TEST(ExtractNewPeaks, PointsWhereTheEchoesAre)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    fwftest::SynthOptions o;
    o.seed = 7;
    o.points = 400;
    o.vertical = false;
    o.sharedEvery = 5; // every fifth point reuses its predecessor's samples
    o.descriptors = {{8, 48, 1000, 1.0, 0.0}, {16, 64, 500, 0.5, 0.0}, {32, 56, 2000, 0.25, -10.0}};
    fwftest::SynthCloud synth = fwftest::makeCloud(o);
    oxPointCloud& src = *synth.cloud;
    src.setGlobalShift(oxVec3d(1000.0, -2000.0, 5.0));
    src.setGlobalScale(100.0);
    src.setMetaData(QStringLiteral("origin"), QStringLiteral("synthetic"));

    // Expected: one point per echo of every distinct stored waveform, at its centre sample.
    std::vector<PointKey> expected;
    for (unsigned p = 0; p < src.size(); ++p) {
        if (o.sharedEvery && p % o.sharedEvery == 0 && p > 0) continue; // shares p - 1's data
        const oxWaveformProxy wf = src.waveformProxy(p);
        int rn = 0;
        for (const fwftest::Echo& e : synth.echoes[p]) {
            const oxVec3f q = wf.getSamplePos(float(e.position), *src.getPoint(p));
            expected.emplace_back(wf.waveform().dataOffset(), ++rn, q.x, q.y, q.z,
                                  float(wf.getSample(uint32_t(e.position))),
                                  float(uint32_t(wf.descriptor().samplingRate_ps * e.position)), wf.descriptorID());
        }
    }
    std::sort(expected.begin(), expected.end());

    FWFPeakDetectorNaive naive;
    for (int threads : {1, 16}) {
        undra::setThreadCount(threads);
        std::unique_ptr<oxPointCloud> out(ExtractNewPeaks(&src, &naive, 2, 10.0));
        undra::setThreadCount(0);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->getName(), "synthetic.reprocessed");
        EXPECT_EQ(pointKeys(*out), expected) << threads;
        // The same descriptor table and sample store, not copies.
        EXPECT_EQ(out->sharedFWFDescriptors().data(), src.sharedFWFDescriptors().data());
        EXPECT_EQ(out->waveformSampleData().data(), src.waveformSampleData().data());
        EXPECT_EQ(out->getGlobalShift(), src.getGlobalShift());
        EXPECT_EQ(out->getGlobalScale(), 100.0);
        EXPECT_EQ(out->getMetaData("origin").toString(), "synthetic");
        EXPECT_EQ(out->getScalarFieldName(1), "NumberOfReturns");
        // Each point's own waveform puts its echo back at the point.
        for (unsigned p = 0; p < out->size(); ++p) {
            const oxWaveformProxy wf = out->waveformProxy(p);
            ASSERT_TRUE(wf.isValid());
            const float k = wf.echoTime_ps() / float(wf.descriptor().samplingRate_ps);
            const oxVec3f back = wf.getSamplePos(k, *out->getPoint(p));
            EXPECT_NEAR(back.z, out->getPoint(p)->z, 1e-4);
        }
    }

    std::unique_ptr<oxPointCloud> single(ExtractNewPeaks(&src, &naive, 1, 10.0));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->getNumberOfScalarFields(), 1u); // no "NumberOfReturns" below 2 returns
}

TEST(ExtractNewPeaks, GaussianFitFindsFractionalEchoes)
{
    fwftest::SynthOptions o;
    o.seed = 11;
    o.points = 60;
    o.integerPositions = false;
    o.sigma = 2.0;
    o.descriptors = {{32, 80, 1000, 1e-6, 0.0}}; // fine quantisation
    fwftest::SynthCloud synth = fwftest::makeCloud(o);
    FWFPeakDetectorNLSGauss fit;
    std::unique_ptr<oxPointCloud> out(ExtractNewPeaks(synth.cloud.get(), &fit, 2, 10.0));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u * o.points);
    const int rn = out->getScalarFieldIndexByName("NumberOfReturns");
    for (unsigned p = 0; p < out->size(); ++p) {
        const oxWaveform& w = out->waveforms()[p];
        const unsigned source = unsigned(w.dataOffset() / (4 * 80));
        const fwftest::Echo& e = synth.echoes[source][size_t(out->getScalarField(rn)->getValue(p)) - 1];
        // The echo time holds trunc(T x position): the fit's error plus up to one picosecond
        // (1e-3 samples) of truncation.
        EXPECT_NEAR(w.echoTime_ps() / 1000.0, e.position, 2e-3);
        EXPECT_NEAR(out->getScalarField(0)->getValue(p), e.amplitude, 0.005 * e.amplitude);
    }
}

TEST(ExtractNewPeaks, RefusalsAndDecodingErrors)
{
    FWFPeakDetectorNaive naive;
    fwftest::SynthOptions o;
    o.points = 20;
    fwftest::SynthCloud synth = fwftest::makeCloud(o);
    EXPECT_EQ(ExtractNewPeaks(nullptr, &naive, 2, 0.0), nullptr);
    EXPECT_EQ(ExtractNewPeaks(synth.cloud.get(), nullptr, 2, 0.0), nullptr);
    oxPointCloud empty;
    EXPECT_EQ(ExtractNewPeaks(&empty, &naive, 2, 0.0), nullptr);

    // No valid waveform: every record without a descriptor.
    fwftest::SynthCloud invalid = fwftest::makeCloud(o);
    for (oxWaveform& w : invalid.cloud->waveforms()) w.setDescriptorID(0);
    EXPECT_EQ(ExtractNewPeaks(invalid.cloud.get(), &naive, 2, 0.0), nullptr);

    // A record whose samples run past its bytes cannot be decoded: the run fails.
    synth.cloud->waveforms()[7].setDataDescription(synth.cloud->waveforms()[7].dataOffset(), 3);
    EXPECT_EQ(ExtractNewPeaks(synth.cloud.get(), &naive, 2, 0.0), nullptr);

    // Far too many returns for memory: refused, no crash.
    fwftest::SynthCloud ok = fwftest::makeCloud(o);
    EXPECT_EQ(ExtractNewPeaks(ok.cloud.get(), &naive, 2000000000, 0.0), nullptr);
}

TEST(OrthoSamplingPeriod, FirstKnownRecordDecides)
{
    fwftest::SynthOptions o;
    o.points = 3;
    o.descriptors = {{16, 32, 1024, 1.0, 0.0}};
    fwftest::SynthCloud synth = fwftest::makeCloud(o);
    oxPointCloud& c = *synth.cloud;
    bool found = false;
    // |b| = 1/1024: the period is vStep x 1024.
    EXPECT_EQ(undra::orthoSamplingPeriod(c, 0.5, &found), 512u);
    EXPECT_TRUE(found);
    c.waveforms()[0].setDescriptorID(9); // unknown: skipped
    c.waveforms()[1].setBeamDir(oxVec3f(0, 0, 0));
    EXPECT_EQ(undra::orthoSamplingPeriod(c, 0.5, &found), 0u);
    c.waveforms()[1].setBeamDir(oxVec3f(0, 0, 1e-12f));
    EXPECT_EQ(undra::orthoSamplingPeriod(c, 1.0, &found), 0u); // beyond 32 bits: refused
    oxPointCloud none;
    EXPECT_EQ(undra::orthoSamplingPeriod(none, 1.0, &found), 0u);
    EXPECT_FALSE(found);
}
