// The actions of the plug-in: waveform to cloud, ortho-waveform dialog, re-extraction of the
// peaks and the test extraction on one waveform.
#include "qUndra.h"

#include "ComputeOrthoWFDialog.h"
#include "FWFPeakDetector.h"
#include "FWFPeakExtraction.h"
#include "FWFTestExtraction.h"
#include "FWFWaveformToCloud.h"
#include "PeakDetectionDialog.h"
#include "oxPointCloud.h"
#include "oxProgressDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QLocale>
#include <QMessageBox>
#include <QSaveFile>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Choices remembered while the plug-in is loaded.
struct ConvertChoices {
    bool onlyFirstEcho = true;
    double minAmplitude = 0.0;
};
// Written only after the dialog is accepted, so Cancel keeps the earlier choices.
ConvertChoices g_convert;

struct ExtractChoices {
    // False until the first extraction has measured an amplitude range, as no sensible threshold
    // exists before that.
    bool hasMinAmplitude = false;
    double minAmplitude = 0.0;
    // Position in the detector combo box: 0 is the naive detector, 1 the Gaussian one.
    int detectorIndex = 1;
    int maxReturnCount = 2;
};
ExtractChoices g_extract;

// Above this many candidate samples the user confirms before the cloud is built.
constexpr std::uint64_t LARGE_CLOUD_SAMPLES = 20000000;

// Hangs a new cloud under the source's parent (when it has one) and hands it to the host.
void addToDatabase(oxMainAppInterface* app, oxPointCloud* source, oxPointCloud* result)
{
    // The caller has already given up ownership of the result when it arrives here.
    if (oxHObject* parent = source->getParent()) parent->addChild(result, oxHObject::DP_PARENT_OF_OTHER, -1);
    app->addEntity(result, false, true, false, true);
}

void prepareProgress(oxProgressDialog& dialog, const QString& label)
{
    dialog.setValue(0);
    dialog.setWindowTitle(QStringLiteral("FWF"));
    dialog.setLabelText(label);
    // Lets the new title and label be painted before the long loop starts.
    QCoreApplication::processEvents();
}

QString rangeTip(double lo, double hi)
{
    return QStringLiteral("Range: [%1 ; %2]").arg(lo, 0, 'g', -1).arg(hi, 0, 'g', -1);
}

} // namespace

void qUndra::doConvertWFToCloudAction()
{
    oxPointCloud* cloud = startAction();
    if (!cloud) return;

    // Declared at this level because the amplitude scan, the counting pass and the export all
    // report to it.
    oxProgressDialog progress(m_app->mainWindow() != nullptr, nullptr);
    double lo = 0.0, hi = 0.0;
    if (!cloud->computeFWFAmplitude(lo, hi, &progress)) {
        m_app->consoleMessage(QStringLiteral("Cloud has no valid FWF data"), oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return;
    }
    // Negative when the cloud has no such field; the first-echo filter is then unavailable.
    const int returnField = cloud->getScalarFieldIndexByName("Return Number");

    {
        ConvertWFToCloudDialog dialog(nullptr);
        dialog.onlyFirstEchoCheckBox->setChecked(g_convert.onlyFirstEcho);
        dialog.onlyFirstEchoCheckBox->setEnabled(returnField >= 0);
        // The range must precede the value, because a spin box clips what it is given to its
        // current range. With amplitudes from 10 to 180, a remembered threshold of 250 becomes
        // 180.
        dialog.minAmplitudeDoubleSpinBox->setRange(lo, hi);
        dialog.minAmplitudeDoubleSpinBox->setToolTip(rangeTip(lo, hi));
        dialog.minAmplitudeDoubleSpinBox->setValue(g_convert.minAmplitude);
        if (dialog.exec() != QDialog::Accepted) return;
        g_convert.onlyFirstEcho = dialog.onlyFirstEchoCheckBox->isChecked();
        g_convert.minAmplitude = dialog.minAmplitudeDoubleSpinBox->value();
    }
    const double minAmplitude = g_convert.minAmplitude;
    undra::CandidateFilter filter;
    filter.minAmplitude = minAmplitude;
    // A disabled check box still reports its checked state, so the choice may be true without a
    // field. Testing the index again avoids asking for field -1.
    if (g_convert.onlyFirstEcho && returnField >= 0) filter.returnNumbers = cloud->getScalarField(returnField);
    const unsigned n = cloud->size();

    // Counted in 64 bits because each point can contribute many samples: 20 million points with
    // 256 samples each make 5.12 billion, more than 32 bits hold.
    std::uint64_t count = 0;
    {
        OXCoreLib::NormalizedProgress np(&progress, n, 100);
        prepareProgress(progress, QStringLiteral("Counting candidates..."));
        // The count uses the same filter as the export below, so the memory reserved matches what
        // is written. Changing the filter between the two passes would break that.
        if (!undra::countCandidates(*cloud, filter, &np, count)) return;
    }
    if (count == 0) {
        m_app->consoleMessage(QStringLiteral("No point generated (check the parameters)"),
                              oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return;
    }
    // A cloud holds at most 2^32 - 1 points; no question is worth asking beyond that.
    if (count > std::numeric_limits<unsigned>::max()) {
        m_app->consoleMessage(QStringLiteral("Not enough memory"), oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return;
    }
    // Exactly 20,000,000 samples still pass without a question. No is the default button, so a
    // careless Enter does not start a huge export.
    if (count > LARGE_CLOUD_SAMPLES) {
        const QString text = QStringLiteral("%1 points will be created. Ready?")
                                 .arg(QLocale(QLocale::English).toString(qulonglong(count)));
        if (QMessageBox::question(m_app->mainWindow(), QStringLiteral("Samples"), text,
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
    }

    OXCoreLib::NormalizedProgress np(&progress, n, 100);
    prepareProgress(progress, QStringLiteral("Exporting candidates..."));
    // Owned here until the last step, so each early return below frees the partly built cloud. The
    // threshold goes into the name: 20 gives the suffix ".fwf(>20)".
    auto result = std::make_unique<oxPointCloud>(
        cloud->getName() + QStringLiteral(".fwf(>%1)").arg(minAmplitude, 0, 'g', -1), 4294967295u);
    const int field = result->addScalarField("Amplitudes");
    oxScalarField::Shared amplitudes = result->getOXScalarField(field);
    // The narrowing cast loses nothing, since larger counts were turned away above. Points and
    // amplitudes are both reserved before the export starts, so a shortage shows up before that
    // work.
    if (!result->reserve(unsigned(count)) || !amplitudes || !amplitudes->reserveSafe(count)) {
        m_app->consoleMessage(QStringLiteral("Not enough memory"), oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return;
    }
    if (!undra::exportCandidates(*cloud, filter, &np, *result, *amplitudes)) return;
    progress.stop();

    // The range can only be computed once the export has filled the field.
    amplitudes->computeMinAndMax();
    result->setCurrentDisplayedScalarField(field);
    result->showSF(true);
    result->copyGlobalShiftAndScale(*cloud);
    result->setMetaData(cloud->metaData(), true);
    // Ownership passes on here, after the last step that can fail.
    addToDatabase(m_app, cloud, result.release());
}

void qUndra::doComputeOrthoWF()
{
    oxPointCloud* cloud = startAction();
    if (!cloud) return;
    ComputeOrthoWFDialog dialog(m_app, m_app->mainWindow());
    // The dialog opens only if it accepts the cloud.
    if (dialog.setCloud(cloud, nullptr)) dialog.exec();
}

void qUndra::doExtractNewPeaks()
{
    oxPointCloud* cloud = startAction();
    if (!cloud) return;

    double lo = 0.0, hi = 0.0;
    if (!cloud->computeFWFAmplitude(lo, hi, nullptr)) {
        m_app->consoleMessage(QStringLiteral("Invalid FWF data?!"), oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return;
    }
    if (!g_extract.hasMinAmplitude) {
        // A value above the maximum on purpose: the next test then replaces it with the starting
        // threshold.
        g_extract.minAmplitude = hi + 1.0;
        g_extract.hasMinAmplitude = true;
    }
    // Puts the threshold a fifth of the way up the range, on first use or when the remembered one
    // exceeds this cloud's maximum. For 10 to 260, the first run sets 261, which becomes 10 + 250
    // / 5 = 60. This is stored before the dialog opens, so it survives Cancel.
    if (g_extract.minAmplitude > hi) g_extract.minAmplitude = lo + (hi - lo) / 5.0;

    {
        PeakDetectionDialog dialog(m_app->mainWindow());
        dialog.minAmplitudeDoubleSpinBox->setRange(lo, hi);
        dialog.minAmplitudeDoubleSpinBox->setToolTip(rangeTip(lo, hi));
        dialog.minAmplitudeDoubleSpinBox->setValue(g_extract.minAmplitude);
        // The order of these entries must match the indices tested after the dialog. They are
        // added before the remembered index is set, which would have no effect on an empty list.
        dialog.echoDetectorComboBox->addItem(QStringLiteral("Naive"));
        dialog.echoDetectorComboBox->addItem(QStringLiteral("NLS_Gauss"));
        dialog.echoDetectorComboBox->setCurrentIndex(g_extract.detectorIndex);
        dialog.maxReturnCountSpinBox->setValue(g_extract.maxReturnCount);
        dialog.descriptorsGroupBox->setVisible(false);
        if (dialog.exec() != QDialog::Accepted) return;
        g_extract.minAmplitude = dialog.minAmplitudeDoubleSpinBox->value();
        g_extract.detectorIndex = dialog.echoDetectorComboBox->currentIndex();
        g_extract.maxReturnCount = dialog.maxReturnCountSpinBox->value();
    }

    // Stays owned here and is only lent to the extraction, so it must outlive that call.
    std::unique_ptr<FWFPeakDetectorInterface> detector;
    if (g_extract.detectorIndex == 0)
        detector = std::make_unique<FWFPeakDetectorNaive>();
    else if (g_extract.detectorIndex == 1)
        detector = std::make_unique<FWFPeakDetectorNLSGauss>(0.0);
    else {
        m_app->consoleMessage(QStringLiteral("Internal error: invalid peak detector"), oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return;
    }
    oxPointCloud* result = ExtractNewPeaks(cloud, detector.get(), g_extract.maxReturnCount, g_extract.minAmplitude, m_app);
    // A null result adds nothing to the database.
    if (result) addToDatabase(m_app, cloud, result);
}

void qUndra::doTestPeakExtraction()
{
    oxPointCloud* cloud = startAction();
    if (!cloud) return;

    bool ok = false;
    // Last valid index, kept within int for the input dialog: 5 points give 4. An empty cloud
    // gives -1, the dialog can then only return 0, and the size test below rejects it.
    const int last = int(std::min<unsigned>(cloud->size(), unsigned(std::numeric_limits<int>::max())) - 1);
    const int index = QInputDialog::getInt(m_app->mainWindow(), QStringLiteral("Waveform index"),
                                           QStringLiteral("Waveform / point"), 0, 0, last, 100, &ok);
    if (!ok || index < 0 || unsigned(index) >= cloud->size()) return;

    const oxWaveformProxy w = cloud->waveformProxy(unsigned(index));
    // Ends quietly when the point has no usable waveform; this must come before the descriptor is
    // read.
    if (!w.data() || w.descriptorID() == 0 || w.numberOfSamples() == 0) return;
    std::vector<double> s;
    if (!w.decodeSamples(s)) {
        m_app->consoleMessage(QStringLiteral("Failed to decode the waveform values"), oxMainAppInterface::WRN_CONSOLE_MESSAGE);
        return;
    }
    const size_t n = s.size();
    // Time between samples in picoseconds: 500 gives a sigma of 2 samples, 2000 gives 0.5. Zero
    // gives sigma 0, which skips the smoothing below.
    const uint32_t period = w.descriptor().samplingRate_ps;
    // One nanosecond, in samples.
    const double sigma = period > 0 ? 1000.0 / double(period) : 0.0;
    const FWFPeakDetectorNLSGauss detector(sigma);
    FWFPeakDetectorParams params;
    // Fixed for the test; the choices remembered for the real extraction are neither read nor
    // changed.
    params.maxReturnCount = 15;
    params.minAmplitude = 20.0;
    std::vector<FWFPeak> peaks;
    if (!detector.detect(peaks, s, params)) {
        m_app->consoleMessage(QStringLiteral("Failed to detect the peaks"), oxMainAppInterface::WRN_CONSOLE_MESSAGE);
        return;
    }
    if (peaks.empty()) {
        m_app->consoleMessage(QStringLiteral("No peak detected"), oxMainAppInterface::WRN_CONSOLE_MESSAGE);
        return;
    }
    m_app->consoleMessage(QStringLiteral("%1 peak(s) detected").arg(peaks.size()), oxMainAppInterface::STD_CONSOLE_MESSAGE);

    // Smoothing works in place, so it gets a copy and the table can show raw and smoothed values
    // together.
    std::vector<double> smoothed = s;
    if (sigma > 0.0) smoothWaveform(smoothed, sigma);
    std::vector<double> synthetic;
    // Falls back to zeros of the same length, so the table can still be written without a model
    // curve.
    if (!synthesizeWaveform(peaks, n, synthetic)) synthetic.assign(n, 0.0);

    // A relative name, so the file lands in the current working directory. Testing the same index
    // again replaces the earlier table.
    const QString fileName = QStringLiteral("waveform_%1_processed.csv").arg(index);
    QSaveFile file(fileName);
    // Data goes to a temporary file until commit(); leaving without it keeps any earlier table
    // intact.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        m_app->consoleMessage(QStringLiteral("Failed to open file '%1' for writing").arg(fileName),
                              oxMainAppInterface::WRN_CONSOLE_MESSAGE);
        return;
    }
    const QByteArray text = undra::peakTestTable(s, smoothed, synthetic, peaks, period);
    // The file is replaced only once it is complete: a full disk must not leave a cut table
    // reported as saved.
    if (file.write(text) != text.size() || !file.commit()) {
        m_app->consoleMessage(QStringLiteral("Failed to write file '%1'").arg(fileName), oxMainAppInterface::WRN_CONSOLE_MESSAGE);
        return;
    }
    m_app->consoleMessage(QStringLiteral("File '%1' has been saved successfully").arg(fileName),
                          oxMainAppInterface::STD_CONSOLE_MESSAGE);
}
