/*
 * Turns grids and full-waveform clouds into new point clouds with one point per detected peak.
 * Grid2FWF treats each vertical grid column as a waveform and also writes sample windows for its
 * points; ExtractNewPeaks runs a detector again on the stored waveforms of a cloud and shares
 * their samples. Both let parallel workers fill a preallocated record array through an atomic slot
 * counter, then build the cloud serially from those records. gridToPointCloud makes a point of
 * each sufficiently strong cell without any detection. A null result means failure or
 * cancellation, and a returned cloud belongs to the caller.
 */
#include "FWFPeakExtraction.h"

#include "FWFParallel.h"
#include "oxMainAppInterface.h"
#include "oxMemory.h"
#include "oxPointCloud.h"
#include "oxProgressDialog.h"

#include <QApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <unordered_set>

namespace {

// Errors of these operations go to the host console at level 2; without an application
// interface (command line) they stay silent.
oxPointCloud* report(oxMainAppInterface* app, const QString& text)
{
    if (app) app->consoleMessage(text, oxMainAppInterface::ERR_CONSOLE_MESSAGE);
    // Always null, so that callers can report and leave in a single return statement.
    return nullptr;
}

// Exhausted memory is reported like any failure and also flagged, since a caller without an
// application still tells its user about it.
oxPointCloud* reportNoMemory(oxMainAppInterface* app, bool* outOfMemory)
{
    if (outOfMemory) *outOfMemory = true;
    return report(app, QStringLiteral("Not enough memory"));
}

// float(uint32(v)) with v clamped into the 32-bit range first (NaN gives 0).
float toUnsigned32Float(double v)
{
    if (!(v > 0.0)) return 0.0f;
    // A float cannot hold 4294967295 exactly and stores 4294967296. Smaller values lose their
    // fraction first: 1250.7 becomes 1250.
    if (v >= 4294967295.0) return float(4294967295u);
    return float(uint32_t(v));
}

// Detectors may return peaks by amplitude, but return numbers, and the sliding windows in
// Grid2FWF, need them in order of position.
void sortByPosition(std::vector<FWFPeak>& peaks)
{
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const FWFPeak& a, const FWFPeak& b) { return a.position < b.position; });
}

// The k-th kept peak (by position) of a column or waveform, as the worker stores it.
void storeRecord(FWFPeakRecord& r, const FWFPeak& peak, int32_t source, size_t k)
{
    r.position = peak.position;
    r.amplitude = peak.amplitude;
    r.sigma = peak.sigma;
    r.source = source;
    // Return numbers start at 1 and stop at 255, the most a byte holds, instead of wrapping to 0.
    r.returnNumber = uint8_t(std::min<size_t>(k + 1, 255));
}

// Call this once all values are in, since the ranges are computed from them. Field 0, the one
// displayed, is the first that the caller added.
void finishFields(oxPointCloud* cloud)
{
    if (!cloud->hasScalarFields()) return;
    for (unsigned f = 0; f < cloud->getNumberOfScalarFields(); ++f) cloud->getScalarField(int(f))->computeMinAndMax();
    cloud->setCurrentDisplayedScalarField(0);
    cloud->showSF(true);
}

// Covers only the fields that exist at the time of the call, so they must be added first.
bool reserveFields(oxPointCloud* cloud, size_t count)
{
    for (unsigned f = 0; f < cloud->getNumberOfScalarFields(); ++f)
        if (!cloud->getScalarField(int(f))->reserveSafe(count)) return false;
    return true;
}

// Sample encoder of the synthetic waveforms: raw = trunc((v - F) / G) clamped to the raw
// range. A zero or non-finite gain, or a non-finite value, never reaches an integer
// conversion: NaN encodes as 0, infinities as the range ends.
struct SampleEncoder {
    double gain, offset;
    uint64_t rawMax;
    unsigned bytes;

    uint32_t raw(double v) const
    {
        // With gain 0.5 and offset 10 in 8 bits, 14.2 gives 8.4 and is stored as 8, while 200
        // gives 380 and is stored as 255.
        const double q = (v - offset) / gain;
        if (!(q > 0.0)) return 0;
        if (q >= double(rawMax)) return uint32_t(rawMax);
        return uint32_t(uint64_t(q));
    }
    void append(FWFDataContainer& store, double v) const
    {
        const uint32_t r = raw(v);
        // The lowest byte goes first: 0x1234 in two bytes is written as 34 12.
        for (unsigned b = 0; b < bytes; ++b) store.push_back(uint8_t(r >> (8 * b)));
    }
};

} // namespace

// Runs in two passes: workers detect the peaks of all columns, then one thread writes points and
// waveforms record by record. The second pass relies on the records of a column being adjacent and
// sorted by position.
oxPointCloud* Grid2FWF(const FWFGrid& grid, const FWFPeakDetectorInterface* detector, int maxReturnCount,
                       const WaveformDescriptor& descriptor, double minAmplitude, QWidget* progressParent,
                       oxMainAppInterface* app, bool* outOfMemory)
{
    // Reset at once, so that true on return can only mean exhausted memory and not another
    // failure.
    if (outOfMemory) *outOfMemory = false;
    auto noMemory = [&] { return reportNoMemory(app, outOfMemory); };
    if (!detector) return report(app, QStringLiteral("Internal error: invalid input detector"));
    if (grid.countCellsAbove(minAmplitude) == 0)
        return report(app, QStringLiteral("Grid has no cell with a value above %1?!").arg(minAmplitude, 0, 'g', -1));

    // The waveform format is checked before the detection rather than at the first record, so
    // that a run that cannot store its waveforms does not spend the detection first.
    const unsigned bits = descriptor.bitsPerSample;
    if (bits != 8 && bits != 16 && bits != 32) return report(app, QStringLiteral("Internal error: wrong 'bps' setting"));
    // Beam directions are step Z / T: a period of 0 would write infinite directions.
    if (descriptor.samplingRate_ps == 0)
        return report(app, QStringLiteral("Invalid sampling period (0 ps): the waveforms cannot be created"));
    const uint64_t bytesPerSample = descriptor.bytesPerSample();
    // Multiplied in 64 bits, so an oversized record is caught by the limit below instead of
    // wrapping past it.
    const uint64_t recordBytes = bytesPerSample * uint64_t(descriptor.numberOfSamples);
    if (descriptor.numberOfSamples == 0 || recordBytes > std::numeric_limits<uint32_t>::max())
        return report(app, QStringLiteral("Internal error: wrong number of samples per waveform"));

    // Zero and negative counts act as 1. The size check below divides by this value, and the
    // Gaussian detector refuses a maximum of 0.
    const uint32_t returns = uint32_t(std::max(maxReturnCount, 1));
    const FWFPeakDetectorParams params{returns, minAmplitude};
    const uint64_t columns = uint64_t(grid.width) * uint64_t(grid.height);
    const int team = undra::teamSize(int64_t(columns));

    std::vector<FWFPeakRecord> records;
    std::vector<std::vector<double>> columnBuffers;
    try {
        // Records name their column in 32 bits.
        if (columns > uint64_t(std::numeric_limits<int32_t>::max()) ||
            columns > std::numeric_limits<size_t>::max() / returns ||
            !oxMemory::fits(size_t(columns * returns), sizeof(FWFPeakRecord)) ||
            !oxMemory::fits(size_t(team) * grid.depth, sizeof(double)))
            throw std::bad_alloc();
        // Room for the worst case, so workers never have to grow the array: 200 x 100 columns with
        // 4 returns take 80000 records.
        records.resize(size_t(columns * returns));
        // One buffer per worker, picked by thread index, so columns are extracted without locking
        // or sharing.
        columnBuffers.resize(size_t(team));
        for (auto& b : columnBuffers) b.resize(grid.depth);
    } catch (const std::bad_alloc&) {
        return noMemory();
    }

    std::unique_ptr<oxProgressDialog> dialog;
    if (progressParent) {
        dialog = std::make_unique<oxProgressDialog>(false, progressParent);
        dialog->setWindowTitle(QStringLiteral("FWF"));
        dialog->setAutoClose(false);
        dialog->setLabelText(QStringLiteral("Detecting the peaks..."));
        dialog->setRange(0, 100);
        dialog->show();
        QCoreApplication::processEvents();
    }

    std::atomic<int64_t> slotCounter{0};
    undra::LoopControl control;
    std::vector<std::vector<FWFPeak>> peakBuffers{size_t(team)};
    undra::runParallel(int64_t(columns), control, dialog.get(), false, [&](int64_t c, int thread) {
        std::vector<double>& column = columnBuffers[size_t(thread)];
        // Columns are numbered along the width first: with width 10, column 23 is i = 3, j = 2.
        // The second pass decodes rec.source in the same way.
        const unsigned i = unsigned(uint64_t(c) % grid.width);
        const unsigned j = unsigned(uint64_t(c) / grid.width);
        if (!grid.extractColumn(i, j, column, true)) { // topmost level first
            control.fail();
            return;
        }
        std::vector<FWFPeak>& peaks = peakBuffers[size_t(thread)];
        // A detector that returns false costs only this column, whereas a failed extraction above
        // fails the whole run.
        if (!detector->detect(peaks, column, params)) return;
        sortByPosition(peaks);
        size_t kept = 0;
        // Compacts the list in place; kept never runs ahead of the peak being read. The amplitude
        // is tested again because a detector may have found or fitted its peaks on altered values.
        // Stopping at returns keeps the column within its share of the records.
        for (const FWFPeak& p : peaks)
            if (p.amplitude >= minAmplitude && kept < returns) peaks[kept++] = p;
        if (kept == 0) return;
        // One block of consecutive slotCounter per column, so a column's records stay together.
        const int64_t first = slotCounter.fetch_add(int64_t(kept), std::memory_order_relaxed);
        for (size_t k = 0; k < kept; ++k) storeRecord(records[size_t(first) + k], peaks[k], int32_t(c), k);
    });
    peakBuffers.clear();
    if (control.failed.load()) return report(app, QStringLiteral("An error occurred"));
    const size_t count = size_t(slotCounter.load());
    if (count == 0) return report(app, QStringLiteral("No peak detected"));
    // Drops the slots that no worker claimed.
    records.resize(count);

    auto cloud = std::make_unique<oxPointCloud>(QStringLiteral("Grid2FWF"), 4294967295u);
    const int intensityIndex = cloud->addScalarField("Intensity");
    // With a single return per column there is no such field; the index stays -1 and the writes
    // below depend on returnField.
    const int returnIndex = maxReturnCount >= 2 ? cloud->addScalarField("Return Number") : -1;
    if (count > std::numeric_limits<unsigned>::max() || !cloud->reserve(unsigned(count)) ||
        !cloud->reserveTheFWFTable() || !reserveFields(cloud.get(), count))
        return noMemory();
    auto intensity = cloud->getScalarField(intensityIndex);
    auto returnField = cloud->getScalarField(returnIndex);

    // The key 1 must match the descriptor ID given to each oxWaveform below.
    cloud->fwfDescriptors()[1] = descriptor;
    const int64_t Q = descriptor.numberOfSamples;
    const double T = double(descriptor.samplingRate_ps);
    // A quarter of the window comes before the peak: 16 of 64 samples.
    const int64_t K = int64_t(float(Q) * 0.25f);
    const SampleEncoder encoder{descriptor.digitizerGain, descriptor.digitizerOffset,
                                (uint64_t(1) << bits) - 1, unsigned(bytesPerSample)};
    // Beam length per picosecond, so one sampling period along the beam spans one vertical grid
    // step.
    const float beamZ = float(grid.step[2] / T);

    // Every record appends at most one window of Q samples (a window that overlaps the
    // column's previous one appends only what lies beyond it), so records x Q x B bounds the
    // store. It is reserved whole before any sample is written: a store that cannot fit is
    // refused here instead of growing until the memory runs out.
    auto store = QSharedPointer<FWFDataContainer>::create();
    if (!oxMemory::fits(count, size_t(recordBytes)) || !oxMemory::reserve(*store, count * size_t(recordBytes)))
        return noMemory();
    if (dialog) {
        dialog->setLabelText(QStringLiteral("Creating the waveforms..."));
        dialog->show();
        QCoreApplication::processEvents();
    }
    OXCoreLib::NormalizedProgress nprogress(dialog.get(), unsigned(count), 100);

    try {
        std::vector<double> column;
        const int64_t M = grid.depth;
        double X = 0, Y = 0;
        // Height of the topmost level. Columns are extracted from the top, so positions count
        // downwards: with a step of 0.5, position 4 lies 2 below it.
        const double zTop = grid.cellPoint(2, double(grid.depth) - 1.0);
        bool haveWindow = false;
        // Within a column, L is the first sample of the current window and m the end of what has
        // been stored, exclusive. After each record m equals L + Q.
        int64_t L = 0, m = 0;
        uint64_t byteOffset = 0;
        for (size_t r = 0; r < count; ++r) {
            if (dialog && !nprogress.oneStep()) return nullptr; // cancelled: silently
            const FWFPeakRecord& rec = records[r];
            // A new source means a new column: load its samples and forget the previous window,
            // which must not be extended with samples from elsewhere.
            if (r == 0 || rec.source != records[r - 1].source) {
                const unsigned i = unsigned(uint32_t(rec.source) % grid.width);
                const unsigned j = unsigned(uint32_t(rec.source) / grid.width);
                if (!grid.extractColumn(i, j, column, true)) return report(app, QStringLiteral("An error occurred"));
                X = grid.cellPoint(0, double(i));
                Y = grid.cellPoint(1, double(j));
                haveWindow = false;
            }
            cloud->addPoint(float(X), float(Y), float(zTop - rec.position * grid.step[2]));
            intensity->addElement(rec.amplitude);
            if (returnField) returnField->addElement(double(rec.returnNumber));

            // Waveform window of Q samples around the peak, K of them before it.
            int64_t N = 0;
            if (rec.position >= double(M - 1)) N = M - 1;
            else if (rec.position > 0.0) N = int64_t(std::floor(rec.position));
            // Window start, K samples before the peak but not above the column: N = 10 with K = 16
            // gives 0.
            int64_t O = N - std::min(K, N);
            int64_t P;
            auto appendSamples = [&](int64_t from, int64_t to) {
                // Samples below the end of the column are filled with the digitizer offset, which
                // encodes as raw 0.
                for (int64_t x = from; x < to; ++x)
                    encoder.append(*store, x < M ? column[size_t(x)] : descriptor.digitizerOffset);
            };
            if (haveWindow && m >= O) {
                // Overlaps what this column already stored: slide the window forward.
                P = std::max(N + K, L + Q);
                byteOffset += uint64_t(P - Q - L) * bytesPerSample;
                L = P - Q;
                appendSamples(m, P);
            } else {
                P = O + Q;
                // A window running past the column end moves up as far as it can: with M = 100 and
                // Q = 64, a peak at 90 shifts 74 .. 138 to 36 .. 100. In a column shorter than Q
                // it starts at 0 and the rest is padding.
                if (P > M && O > 0) {
                    const int64_t shift = std::min(P - M, O);
                    O -= shift;
                    P -= shift;
                }
                // Must be read before the samples are appended, as the new window starts at the
                // current end of the store.
                byteOffset = store->size();
                L = O;
                appendSamples(O, P);
            }
            m = P;
            haveWindow = true;

            oxWaveform w(1);
            w.setDataDescription(byteOffset, uint32_t(recordBytes));
            w.setBeamDir(oxVec3f(0.0f, 0.0f, beamZ));
            // Echo time counts from the start of the window, not of the column: position 90 in a
            // window from 42 with a 1000 ps period gives 48000 ps.
            w.setEchoTime_ps(toUnsigned32Float((rec.position - double(L)) * T));
            w.setReturnIndex(rec.returnNumber);
            // One waveform per point, pushed in the same order as the points.
            cloud->waveforms().push_back(w);
        }
    } catch (const std::bad_alloc&) {
        return noMemory();
    }

    // Overlapping windows share samples, so the worst-case reservation can leave spare capacity.
    store->shrink_to_fit();
    cloud->waveformSampleData() = store;
    cloud->waveforms().shrink_to_fit();
    cloud->shrinkToFit();
    finishFields(cloud.get());
    return cloud.release();
}

// Each accepted cell becomes a point carrying its mean amplitude and the spread around it. Cells
// are visited level by level, then by row and column.
oxPointCloud* gridToPointCloud(const FWFGrid& grid, double minAmplitude, oxMainAppInterface* app)
{
    const unsigned n = grid.countCellsAbove(minAmplitude);
    if (n == 0)
        return report(app, QStringLiteral("Grid has no cell with a value above %1?!").arg(minAmplitude, 0, 'g', -1));

    auto cloud = std::make_unique<oxPointCloud>(QStringLiteral("fwf_grid"), 4294967295u);
    const int meanIndex = cloud->addScalarField("Mean amplitude");
    const int devIndex = cloud->addScalarField("Amplitude std. dev.");
    if (!cloud->reserve(n) || !reserveFields(cloud.get(), n)) return report(app, QStringLiteral("Not enough memory"));
    auto meanField = cloud->getScalarField(meanIndex);
    auto devField = cloud->getScalarField(devIndex);

    // Stops at whichever ends first, the nominal depth or the levels that are present.
    for (uint32_t k = 0; k < grid.depth && k < grid.levels.size(); ++k) {
        const double z = grid.cellPoint(2, double(k));
        for (uint32_t j = 0; j < grid.height; ++j) {
            const double y = grid.cellPoint(1, double(j));
            for (uint32_t i = 0; i < grid.width; ++i) {
                const FWFGridCell& c = grid.cell(i, j, k);
                // An empty cell has no weight, and the divisions by sumW below would fail on it.
                if (c.sumW == 0.0f) continue;
                const float mean = c.mean();
                // Strictly above: a cell exactly at the threshold was counted for the
                // reservation but gives no point.
                if (!(double(mean) > minAmplitude)) continue;
                const double x = grid.cellPoint(0, double(i));
                cloud->addPoint(float(x), float(y), float(z));
                meanField->addElement(mean);
                // Weighted mean of the squares minus the square of the mean. Amplitudes 1 and 3
                // with weight 1 give 10 / 2 - 4 = 1. Rounding can push a tiny difference below
                // zero, so fabs keeps the root defined.
                devField->addElement(std::sqrt(std::fabs(c.sumWA2 / c.sumW - mean * mean)));
            }
        }
    }
    finishFields(cloud.get());
    return cloud.release();
}

// Detects peaks afresh in the stored waveforms of a cloud and returns them as a new cloud. The
// source is only read; old return numbers and echo times play no part in the detection.
oxPointCloud* ExtractNewPeaks(oxPointCloud* source, const FWFPeakDetectorInterface* detector, int maxReturnCount,
                              double minAmplitude, oxMainAppInterface* app, bool* outOfMemory)
{
    if (outOfMemory) *outOfMemory = false;
    auto noMemory = [&] { return reportNoMemory(app, outOfMemory); };
    if (!source || !detector) return report(app, QStringLiteral("Internal error: invalid input"));
    if (source->size() == 0 || !source->hasFWF()) return report(app, QStringLiteral("Cloud has no associated FWF data!"));

    // Distinct stored waveforms: points that share one are processed once, for the first.
    std::vector<unsigned> list;
    try {
        std::unordered_set<uint64_t> seen;
        const unsigned n = source->size();
        for (unsigned p = 0; p < n; ++p) {
            const oxWaveformProxy wf = source->waveformProxy(p);
            if (!wf.isValid()) continue;
            // The data offset alone identifies a stored waveform: if points 5 and 9 share one,
            // only 5 is listed. Indices are added in ascending order.
            if (seen.insert(wf.waveform().dataOffset()).second) list.push_back(p);
        }
    } catch (const std::bad_alloc&) {
        return noMemory();
    }
    if (list.empty()) return report(app, QStringLiteral("Cloud has no valid FWF data?!"));

    // The progress dialog exists only on the GUI path: with an application interface, a
    // widget application and on its thread. The command line (no application) creates no
    // widget at all.
    std::unique_ptr<oxProgressDialog> dialog;
    const bool gui = app && qobject_cast<QApplication*>(QCoreApplication::instance()) &&
                     QThread::currentThread() == QCoreApplication::instance()->thread();
    // Cancelling is offered only when there is a main window.
    const bool cancellable = gui && app->mainWindow() != nullptr;
    if (gui) {
        dialog = std::make_unique<oxProgressDialog>(cancellable, nullptr);
        dialog->setWindowTitle(QStringLiteral("Detecting new peaks"));
        dialog->setAutoClose(false);
        dialog->setLabelText(QStringLiteral("Waveforms: %1").arg(list.size()));
        dialog->setRange(0, 100);
        dialog->show();
        QCoreApplication::processEvents();
    }

    const uint32_t returns = uint32_t(std::max(maxReturnCount, 1));
    const FWFPeakDetectorParams params{returns, minAmplitude};
    const int team = undra::teamSize(int64_t(list.size()));
    std::vector<FWFPeakRecord> records;
    try {
        // The list is ascending, so its last entry is the largest index to fit into 32 bits.
        if (list.back() > unsigned(std::numeric_limits<int32_t>::max()) || // sources are 32-bit
            list.size() > std::numeric_limits<size_t>::max() / returns ||
            !oxMemory::fits(list.size() * returns, sizeof(FWFPeakRecord)))
            throw std::bad_alloc();
        FWFPeakRecord blank;
        blank.source = 0;
        records.assign(list.size() * returns, blank);
    } catch (const std::bad_alloc&) {
        return noMemory();
    }

    std::atomic<int64_t> slotCounter{0};
    undra::LoopControl control;
    std::vector<std::vector<double>> sampleBuffers{size_t(team)};
    std::vector<std::vector<FWFPeak>> peakBuffers{size_t(team)};
    // Each item is one distinct waveform. A failed decode fails the whole run, while a failed
    // detection only leaves that waveform without peaks.
    undra::runParallel(int64_t(list.size()), control, dialog.get(), cancellable, [&](int64_t pos, int thread) {
        const unsigned p = list[size_t(pos)];
        std::vector<double>& samples = sampleBuffers[size_t(thread)];
        if (!source->waveformProxy(p).decodeSamples(samples)) {
            control.fail();
            return;
        }
        std::vector<FWFPeak>& peaks = peakBuffers[size_t(thread)];
        if (!detector->detect(peaks, samples, params)) return;
        sortByPosition(peaks);
        const size_t kept = std::min<size_t>(peaks.size(), returns); // never beyond the item's share
        for (size_t k = 0; k < kept; ++k) {
            // Slots are claimed one by one, so records of different waveforms may interleave. That
            // does no harm here, as each record is turned into a point on its own.
            const int64_t slot = slotCounter.fetch_add(1, std::memory_order_relaxed);
            storeRecord(records[size_t(slot)], peaks[k], int32_t(p), k);
        }
    });
    sampleBuffers.clear();
    peakBuffers.clear();
    // Failure is tested before cancellation, so an error is still reported when the user cancelled
    // as well.
    if (control.failed.load()) return report(app, QStringLiteral("An error occurred"));
    if (control.cancelled.load()) return nullptr; // the user's choice: no message
    const size_t count = size_t(slotCounter.load());
    records.resize(count);
    records.shrink_to_fit();

    auto cloud = std::make_unique<oxPointCloud>(source->getName() + QStringLiteral(".reprocessed"), 4294967295u);
    const int intensityIndex = cloud->addScalarField("Intensity");
    // Despite its name, this field receives the rank of each peak within its waveform, starting at
    // 1.
    const int returnIndex = maxReturnCount >= 2 ? cloud->addScalarField("NumberOfReturns") : -1;
    if (count > std::numeric_limits<unsigned>::max() || !cloud->reserve(unsigned(count)) ||
        !cloud->reserveTheFWFTable() || !reserveFields(cloud.get(), count))
        return noMemory();
    auto intensity = cloud->getScalarField(intensityIndex);
    auto returnField = cloud->getScalarField(returnIndex);

    if (dialog) dialog->setValue(0);
    OXCoreLib::NormalizedProgress nprogress(dialog.get(), unsigned(count), 100);
    for (const FWFPeakRecord& rec : records) {
        if (dialog && !nprogress.oneStep()) return nullptr; // cancelled: silently
        const unsigned p = unsigned(rec.source);
        const oxWaveformProxy wf = source->waveformProxy(p);
        // The new point is located from the peak position and the source point that stands for the
        // waveform.
        cloud->addPoint(wf.getSamplePos(float(rec.position), *source->getPoint(p)));
        // Starts from a copy of the source waveform, so the data location stays valid in the
        // shared store; only echo time and return index change.
        oxWaveform w = source->waveforms()[p];
        // Positions already count from the first stored sample, so no window start is subtracted:
        // 12.5 at 1000 ps gives 12500 ps.
        w.setEchoTime_ps(toUnsigned32Float(double(wf.descriptor().samplingRate_ps) * rec.position));
        w.setReturnIndex(rec.returnNumber);
        cloud->waveforms().push_back(w);
        intensity->addElement(rec.amplitude);
        if (returnField) returnField->addElement(double(rec.returnNumber));
    }

    // The same descriptor table and sample store as the source, not copies.
    cloud->sharedFWFDescriptors() = source->sharedFWFDescriptors();
    cloud->waveformSampleData() = source->waveformSampleData();
    cloud->waveforms().shrink_to_fit();
    cloud->shrinkToFit();
    // The new coordinates derive from the local coordinates of the source and need the same shift
    // and scale.
    cloud->copyGlobalShiftAndScale(*source);
    cloud->setMetaData(source->metaData(), true);
    finishFields(cloud.get());
    return cloud.release();
}

namespace undra {

// Finds the sampling period at which one period along the beam covers vStep. The first waveform
// with a known descriptor decides, and later ones are not looked at.
uint64_t orthoSamplingPeriod(const oxPointCloud& cloud, double vStep, bool* found)
{
    if (found) *found = false;
    const FWFDescriptorSet& descriptors = cloud.fwfDescriptors();
    for (const oxWaveform& w : cloud.waveforms()) {
        if (w.descriptorID() == 0) continue;
        auto it = descriptors.constFind(w.descriptorID());
        if (it == descriptors.constEnd()) continue;
        // Set before the value checks, so 0 with found true means an unusable period, and 0 with
        // found false means no waveform had a known descriptor.
        if (found) *found = true;
        const double T = double(it->samplingRate_ps);
        const double len = oxVec3d::fromArray(w.beamDir().data()).norm();
        if (T == 0.0 || len == 0.0) return 0;
        // With T = 1000, vStep = 8 and a beam length of 0.5 per picosecond this is 8000 / 500 =
        // 16.
        const double period = (T * vStep) / (T * len);
        // Not finite, negative or beyond 32 bits: refused (0) rather than wrapped.
        if (!(period >= 0.0) || !(period <= 4294967295.0)) return 0;
        // The fraction is dropped, so a period below 1 ps also comes back as 0.
        return uint64_t(period);
    }
    return 0;
}

} // namespace undra
