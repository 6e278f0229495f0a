// Waveform data on clouds: descriptors, records into a shared sample store, decoding with
// gain and offset, sample positions along the beam, bounds of the store.
#include "oxPointCloud.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Appends the low bytes of v, least significant first, so the layout is the same on any host:
// 0x0102 written with 2 bytes is stored as 02 01. The value bits above the requested width are
// dropped, and the shift stays defined only for widths up to 4.
void putLE(FWFDataContainer& store, uint32_t v, unsigned bytes)
{
    for (unsigned b = 0; b < bytes; ++b) store.push_back(uint8_t(v >> (8 * b)));
}

// Three points: descriptor 1 (8 bits, 4 samples), descriptor 2 (16 bits, 3 samples),
// descriptor 3 (32 bits, 2 samples); point 3 has no waveform (id 0).
oxPointCloud* makeCloud()
{
    // The caller owns the returned cloud; the tests put it into a unique_ptr at once.
    auto* cloud = new oxPointCloud("fwf");
    auto store = QSharedPointer<FWFDataContainer>::create();
    WaveformDescriptor d1;
    d1.bitsPerSample = 8; d1.numberOfSamples = 4; d1.samplingRate_ps = 1000;
    d1.digitizerGain = 0.5; d1.digitizerOffset = -1.0;
    WaveformDescriptor d2;
    d2.bitsPerSample = 16; d2.numberOfSamples = 3; d2.samplingRate_ps = 500;
    WaveformDescriptor d3;
    d3.bitsPerSample = 32; d3.numberOfSamples = 2; d3.samplingRate_ps = 250; d3.digitizerGain = 2.0;
    cloud->fwfDescriptors()[1] = d1;
    cloud->fwfDescriptors()[2] = d2;
    cloud->fwfDescriptors()[3] = d3;

    cloud->addPoint(0.f, 0.f, 10.f);
    cloud->addPoint(1.f, 0.f, 10.f);
    cloud->addPoint(2.f, 0.f, 10.f);
    cloud->addPoint(3.f, 0.f, 10.f);
    EXPECT_TRUE(cloud->reserveTheFWFTable());

    oxWaveform w1(1);
    // The size is read before the samples are appended, so it is the byte offset at which this
    // record starts. The three records start at 0, 4 and 10, and the finished store holds 18
    // bytes.
    w1.setDataDescription(store->size(), 4);
    for (uint32_t v : {0u, 10u, 255u, 4u}) putLE(*store, v, 1);
    w1.setEchoTime_ps(2000.f);
    w1.setBeamDir(oxVec3f(0.f, 0.f, -0.001f)); // 1 unit per 1000 ps downwards
    w1.setReturnIndex(1);
    cloud->waveforms().push_back(w1);

    oxWaveform w2(2);
    // The second argument counts bytes, not samples: 3 samples of 16 bits make 6.
    w2.setDataDescription(store->size(), 6);
    for (uint32_t v : {0x0102u, 0xFFFFu, 7u}) putLE(*store, v, 2);
    cloud->waveforms().push_back(w2);

    oxWaveform w3(3);
    w3.setDataDescription(store->size(), 8);
    for (uint32_t v : {0xFFFFFFFFu, 3u}) putLE(*store, v, 4);
    cloud->waveforms().push_back(w3);

    // Records are matched to points by position, so the point without a waveform still needs an
    // entry to keep the table as long as the cloud.
    cloud->waveforms().push_back(oxWaveform(0));
    cloud->waveformSampleData() = store;
    return cloud;
}

TEST(Waveforms, DecodeEveryBitDepthWithGainAndOffset)
{
    std::unique_ptr<oxPointCloud> cloud(makeCloud());
    ASSERT_TRUE(cloud->hasFWF());
    std::vector<double> s;

    ASSERT_TRUE(cloud->waveformProxy(0).isValid());
    ASSERT_TRUE(cloud->waveformProxy(0).decodeSamples(s));
    // A decoded value is offset + gain * raw: -1 + 0.5 * 255 gives 126.5, and -1 + 0.5 * 10 gives
    // 4. These numbers are exact in binary, so comparing with == is sound.
    EXPECT_EQ(s, (std::vector<double>{-1.0, 4.0, 126.5, 1.0}));
    EXPECT_EQ(cloud->waveformProxy(0).getSample(2), 126.5);
    // The raw sample skips gain and offset.
    EXPECT_EQ(cloud->waveformProxy(0).getRawSample(2), 255u);

    ASSERT_TRUE(cloud->waveformProxy(1).decodeSamples(s));
    // Descriptor 2 sets neither gain nor offset, so this also pins the defaults, which must leave
    // the stored values as they are.
    EXPECT_EQ(s, (std::vector<double>{258.0, 65535.0, 7.0}));

    ASSERT_TRUE(cloud->waveformProxy(2).decodeSamples(s));
    // The scaled value, 8589934590, no longer fits 32 bits; the decoder has to widen before it
    // applies the gain.
    EXPECT_EQ(s, (std::vector<double>{2.0 * 4294967295.0, 6.0}));

    // No waveform, unknown index: invalid views.
    EXPECT_FALSE(cloud->waveformProxy(3).isValid());
    EXPECT_FALSE(cloud->waveformProxy(99).isValid());
    EXPECT_FALSE(cloud->waveformProxy(3).decodeSamples(s));
    // The vector still held the two samples of the previous decode, so a refused decode has to
    // empty it rather than leave old values behind.
    EXPECT_TRUE(s.empty());

    double lo = 0, hi = 0;
    // The range spans the whole cloud: the minimum comes from point 0 and the maximum from point
    // 2, while the record with id 0 adds nothing.
    ASSERT_TRUE(cloud->computeFWFAmplitude(lo, hi));
    EXPECT_EQ(lo, -1.0);
    EXPECT_EQ(hi, 2.0 * 4294967295.0);
}

TEST(Waveforms, SamplePositionsAlongTheBeam)
{
    std::unique_ptr<oxPointCloud> cloud(makeCloud());
    const oxWaveformProxy w = cloud->waveformProxy(0);
    const oxVec3f p = *cloud->getPoint(0);
    // The point lies 2000 ps after sample 0, that is at sample 2.
    EXPECT_EQ(w.getSamplePos(2.f, p), p);
    // The expected position is p + (echo time - index * sampling rate) * beam direction. For
    // sample 0 that is 2000 * -0.001 = -2, so z is 8; for sample 3 it is -1000 * -0.001 = +1, so z
    // is 11.
    EXPECT_EQ(w.getSamplePos(0.f, p), oxVec3f(0.f, 0.f, 8.f));
    EXPECT_EQ(w.getSamplePos(3.f, p), oxVec3f(0.f, 0.f, 11.f));
    // The index may be fractional: sample 2.5 lies 500 ps from the echo, which is half a unit.
    EXPECT_EQ(w.getSamplePos(2.5f, p), oxVec3f(0.f, 0.f, 10.5f));
}

TEST(Waveforms, RecordsOutsideTheStoreAreRefused)
{
    std::unique_ptr<oxPointCloud> cloud(makeCloud());
    std::vector<double> s;
    // Offset past the end of the store.
    cloud->waveforms()[0].setDataDescription(1000, 4);
    EXPECT_FALSE(cloud->waveformProxy(0).decodeSamples(s));
    // A single read has no way to report failure, so a refused one gives 0.0.
    EXPECT_EQ(cloud->waveformProxy(0).getSample(0), 0.0);
    // Huge offset that would wrap around.
    cloud->waveforms()[0].setDataDescription(~uint64_t(0) - 1, 4);
    EXPECT_FALSE(cloud->waveformProxy(0).decodeSamples(s));
    // Record shorter than the descriptor's samples.
    cloud->waveforms()[0].setDataDescription(0, 3);
    // Decoding is all or nothing: descriptor 1 needs 4 bytes and the record now declares 3, so
    // even the readable samples are withheld.
    EXPECT_FALSE(cloud->waveformProxy(0).decodeSamples(s));
    EXPECT_EQ(cloud->waveformProxy(0).getSample(1), 4.0); // within the record: still readable
    // Byte 3 exists in the store but lies outside the record, so the record's own length is the
    // limit here.
    EXPECT_EQ(cloud->waveformProxy(0).getSample(3), 0.0);
    // Unusable bit depth.
    cloud->fwfDescriptors()[2].bitsPerSample = 40;
    EXPECT_FALSE(cloud->waveformProxy(1).decodeSamples(s));
    // Unknown descriptor id.
    cloud->waveforms()[2].setDescriptorID(9);
    // The record's bytes are still in the store; the missing descriptor alone makes the view
    // invalid.
    EXPECT_FALSE(cloud->waveformProxy(2).isValid());
}

TEST(Waveforms, ClonesShareTheStoreAndTheDescriptors)
{
    std::unique_ptr<oxPointCloud> src(makeCloud());
    oxPointCloud copy("copy");
    copy.addPoint(5.f, 5.f, 5.f);
    // The handles are assigned, not the contents, which is why the address checks below hold.
    copy.sharedFWFDescriptors() = src->sharedFWFDescriptors();
    copy.waveformSampleData() = src->waveformSampleData();
    // The record is copied with its offset 4 unchanged, which stays correct only because the copy
    // uses the whole store and not an extract of it.
    copy.waveforms().push_back(src->waveforms()[1]);
    EXPECT_EQ(copy.waveformSampleData().data(), src->waveformSampleData().data());
    EXPECT_EQ(&copy.fwfDescriptors(), &src->fwfDescriptors());
    std::vector<double> s;
    ASSERT_TRUE(copy.waveformProxy(0).decodeSamples(s));
    EXPECT_EQ(s[1], 65535.0);
    src.reset(); // the copy keeps the shared data alive
    ASSERT_TRUE(copy.waveformProxy(0).decodeSamples(s));
    EXPECT_EQ(s[0], 258.0);

    oxPointCloud plain("plain");
    EXPECT_FALSE(plain.hasFWF());
    EXPECT_TRUE(plain.fwfDescriptors().isEmpty());
    // Both start at 1 so that the check shows the failing call resetting lo to 0 instead of
    // leaving it alone.
    double lo = 1, hi = 1;
    EXPECT_FALSE(plain.computeFWFAmplitude(lo, hi));
    EXPECT_EQ(lo, 0.0);
}

} // namespace
