// The actions "Waveform to cloud", "Extract new peaks" and "Test peak extraction", triggered on
// the loaded module with the modal dialogs answered by the test host.
#include "FWFPeakDetector.h"
#include "PluginFixtures.h"
#include "oxMemory.h"
#include "oxStdPluginInterface.h"
#include "oxTestHost.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

enum { CONVERT = 0, ORTHO = 1, EXTRACT = 2, TEST = 3 };

class Actions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plugin.isLoaded()) << plugin.errorString().toStdString();
        oxTestHost::clearModals();
        p = plugin.standard();
        p->attachApplication(&app);
        actions = p->pluginActions();
        oxTestHost::acceptNextModal(QStringLiteral("Undra")); // the disclaimer, once
    }
    void TearDown() override
    {
        oxMemory::setLimitForTesting(0);
        for (const auto& m : oxTestHost::seenModals()) EXPECT_TRUE(m.answered) << m.windowTitle.toStdString();
    }
    void select(oxPointCloud* cloud)
    {
        app.adopt(cloud);
        app.setSelection({cloud});
        p->selectionChanged(app.selectedEntities());
    }
    // Titles of the modal dialogs met, the disclaimer left out (shown once per process).
    std::vector<QString> titles() const
    {
        std::vector<QString> t;
        for (const auto& m : oxTestHost::seenModals())
            if (m.windowTitle != QLatin1String("Undra")) t.push_back(m.windowTitle);
        return t;
    }

    oxTestHost::LoadedPlugin plugin{QStringLiteral(QUNDRA_PLUGIN_FILE)};
    oxTestHost::RecordingMainApp app;
    oxStdPluginInterface* p = nullptr;
    QList<QAction*> actions;
};

// Answers the "Waveform to cloud" dialog with a minimum amplitude and the first-echo choice.
void answerConvert(double minimum, bool firstEcho, bool* boxEnabled = nullptr)
{
    oxTestHost::answerNextModal(
        [=](QWidget* w) {
            auto* d = qobject_cast<QDialog*>(w);
            auto* amplitude = w->findChild<QDoubleSpinBox*>(QStringLiteral("minAmplitudeDoubleSpinBox"));
            auto* firstEchoBox = w->findChild<QCheckBox*>(QStringLiteral("onlyFirstEchoCheckBox"));
            ASSERT_TRUE(d && amplitude && firstEchoBox);
            EXPECT_EQ(w->objectName(), "ConvertWFToCloudDialog");
            if (boxEnabled) *boxEnabled = firstEchoBox->isEnabled();
            amplitude->setValue(minimum);
            firstEchoBox->setChecked(firstEcho);
            d->accept();
        },
        QStringLiteral("Waveform to cloud"));
}

// A cloud whose every waveform is `samples` 8-bit samples of value 10 (shared bytes), with
// one more single-sample waveform when `extra` is set: candidates = points x samples (+ 1).
oxPointCloud* flatCloud(unsigned points, uint32_t samples, bool extra)
{
    auto* cloud = new oxPointCloud(QStringLiteral("flat"));
    WaveformDescriptor d;
    d.bitsPerSample = 8;
    d.numberOfSamples = samples;
    d.samplingRate_ps = 1000;
    cloud->fwfDescriptors()[1] = d;
    d.numberOfSamples = 1;
    cloud->fwfDescriptors()[2] = d;
    auto store = QSharedPointer<FWFDataContainer>::create(samples, uint8_t(10));
    for (unsigned i = 0; i < points + (extra ? 1 : 0); ++i) {
        cloud->addPoint(float(i), 0.0f, 0.0f);
        oxWaveform w(i < points ? 1 : 2);
        w.setDataDescription(0, i < points ? samples : 1);
        w.setBeamDir(oxVec3f(0, 0, 0.001f));
        cloud->waveforms().push_back(w);
    }
    cloud->waveformSampleData() = store;
    return cloud;
}

TEST_F(Actions, WaveformToCloudCountsSamplesAtTheMinimum)
{
    // Samples of the lattice waveform: the minimum is one of them, so it counts.
    auto owned = undratest::makeLattice(2, {{3, 40}}, 8, true); // "Return Number" 1, 2, 1, 2
    oxPointCloud* cloud = owned.release();
    const oxWaveformProxy w = cloud->waveformProxy(0);
    const double minimum = w.getSample(2);
    unsigned perWaveform = 0;
    for (uint32_t k = 0; k < 8; ++k) perWaveform += w.getSample(k) >= minimum ? 1 : 0;
    ASSERT_GT(perWaveform, 1u);
    select(cloud);

    bool enabled = false;
    answerConvert(minimum, true, &enabled);
    actions[CONVERT]->trigger();
    EXPECT_TRUE(enabled);
    ASSERT_EQ(app.added.size(), 1u);
    auto* out = static_cast<oxPointCloud*>(app.added[0].entity);
    EXPECT_EQ(out->getName(), QStringLiteral("lattice.fwf(>%1)").arg(minimum, 0, 'g', -1));
    EXPECT_EQ(out->size(), 2 * perWaveform); // first echoes only: points 0 and 2
    const int f = out->getScalarFieldIndexByName("Amplitudes");
    ASSERT_GE(f, 0);
    bool sawMinimum = false;
    for (unsigned i = 0; i < out->size(); ++i) {
        EXPECT_GE(out->getScalarField(f)->getValue(i), minimum);
        sawMinimum = sawMinimum || out->getScalarField(f)->getValue(i) == minimum;
        EXPECT_TRUE(out->getPoint(i)->x == 0.5f) << out->getPoint(i)->x; // points 0 and 2 lie at x = 0.5
    }
    EXPECT_TRUE(sawMinimum);

    // Without the field every point counts and the box is disabled.
    auto plainOwned = undratest::makeLattice(2, {{3, 40}}, 8, false);
    select(plainOwned.release());
    answerConvert(minimum, true, &enabled);
    actions[CONVERT]->trigger();
    EXPECT_FALSE(enabled);
    ASSERT_EQ(app.added.size(), 2u);
    EXPECT_EQ(static_cast<oxPointCloud*>(app.added[1].entity)->size(), 4 * perWaveform);
}

TEST_F(Actions, WaveformToCloudAsksAboveTwentyMillionCandidates)
{
    // 500 x 40000 = 20000000 candidates: no question. A memory limit stops the export, so the
    // test never builds the cloud.
    select(flatCloud(500, 40000, false));
    oxMemory::setLimitForTesting(64u << 20);
    answerConvert(10.0, false);
    actions[CONVERT]->trigger();
    EXPECT_EQ(titles(), (std::vector<QString>{"Waveform to cloud"}));
    EXPECT_TRUE(app.hasLine(QStringLiteral("Not enough memory"), 2));
    EXPECT_TRUE(app.added.empty());

    // One more: the question is asked; No creates nothing and says nothing.
    select(flatCloud(500, 40000, true));
    app.console.clear();
    oxTestHost::clearModals();
    answerConvert(10.0, false);
    oxTestHost::clickNextMessageBox(QMessageBox::No, QStringLiteral("Samples"));
    actions[CONVERT]->trigger();
    ASSERT_EQ(titles(), (std::vector<QString>{"Waveform to cloud", "Samples"}));
    EXPECT_EQ(oxTestHost::seenModals().back().text, "20,000,001 points will be created. Ready?");
    EXPECT_TRUE(app.console.empty());
    EXPECT_TRUE(app.added.empty());

    answerConvert(10.0, false);
    oxTestHost::clickNextMessageBox(QMessageBox::Yes, QStringLiteral("Samples"));
    actions[CONVERT]->trigger();
    EXPECT_TRUE(app.hasLine(QStringLiteral("Not enough memory"), 2));
    EXPECT_TRUE(app.added.empty());
}

TEST_F(Actions, ExtractNewPeaksProposesAFifthOfTheRange)
{
    auto owned = undratest::makeLattice(3);
    oxPointCloud* cloud = owned.release();
    double lo = 0, hi = 0;
    ASSERT_TRUE(cloud->computeFWFAmplitude(lo, hi));
    select(cloud);
    double proposed = -1;
    bool descriptors = true;
    oxTestHost::answerNextModal(
        [&](QWidget* w) {
            // The dialog class lives in the module: reached by the form's object names.
            auto* d = qobject_cast<QDialog*>(w);
            auto* amplitude = w->findChild<QDoubleSpinBox*>(QStringLiteral("minAmplitudeDoubleSpinBox"));
            auto* detector = w->findChild<QComboBox*>(QStringLiteral("echoDetectorComboBox"));
            auto* returns = w->findChild<QSpinBox*>(QStringLiteral("maxReturnCountSpinBox"));
            auto* group = w->findChild<QGroupBox*>(QStringLiteral("descriptorsGroupBox"));
            ASSERT_TRUE(d && amplitude && detector && returns && group);
            EXPECT_EQ(w->objectName(), "PeakDetectionDialog");
            proposed = amplitude->value();
            descriptors = !group->isHidden();
            EXPECT_EQ(detector->currentIndex(), 1);
            EXPECT_EQ(returns->value(), 2);
            EXPECT_EQ(amplitude->toolTip(), QStringLiteral("Range: [%1 ; %2]").arg(lo, 0, 'g', -1).arg(hi, 0, 'g', -1));
            detector->setCurrentIndex(0);
            d->accept();
        },
        QStringLiteral("Peak detection"));
    actions[EXTRACT]->trigger();
    EXPECT_NEAR(proposed, lo + (hi - lo) / 5.0, 0.01); // the spin box shows two decimals
    EXPECT_FALSE(descriptors);
    ASSERT_EQ(app.added.size(), 1u);
    EXPECT_EQ(app.added[0].entity->getName(), "lattice.reprocessed");
}

// The test extraction's table: waveform 12 of a 1000 ps cloud, one nanosecond = one sample of
// smoothing, times 0, 1000, 2000...
TEST_F(Actions, TestExtractionWritesTheTable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));

    auto owned = undratest::makeLattice(4, {{10, 120}, {30, 70}}, 40);
    oxPointCloud* cloud = owned.release();
    select(cloud);
    auto answerIndex = [](int index) {
        oxTestHost::answerNextModal(
            [index](QWidget* w) {
                auto* d = qobject_cast<QInputDialog*>(w);
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(d->labelText(), "Waveform / point");
                EXPECT_EQ(d->intMaximum(), 15);
                EXPECT_EQ(d->intStep(), 100);
                d->setIntValue(index);
                d->accept();
            },
            QStringLiteral("Waveform index"));
    };
    answerIndex(12);
    actions[TEST]->trigger();

    const QString name = QStringLiteral("waveform_12_processed.csv");
    EXPECT_TRUE(app.hasLine(QStringLiteral("2 peak(s) detected"), 0));
    EXPECT_TRUE(app.hasLine(QStringLiteral("File '%1' has been saved successfully").arg(name), 0));
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_FALSE(text.contains('\r'));
    const QList<QByteArray> lines = text.split('\n');
    ASSERT_EQ(lines.size(), 42); // header, 40 rows, and the empty rest after the last line end
    EXPECT_EQ(lines[0], "time(ps);original;smoothed;synthetic;peaks;peaks_pos;peaks_sigma");
    EXPECT_TRUE(lines[41].isEmpty());

    // The expected rows from the library's own detector, smoothing and synthesis.
    std::vector<double> s;
    ASSERT_TRUE(cloud->waveformProxy(12).decodeSamples(s));
    std::vector<FWFPeak> peaks;
    FWFPeakDetectorParams params;
    params.maxReturnCount = 15;
    params.minAmplitude = 20;
    ASSERT_TRUE(FWFPeakDetectorNLSGauss(1.0).detect(peaks, s, params));
    ASSERT_EQ(peaks.size(), 2u);
    std::vector<double> smoothed = s, synthetic;
    smoothWaveform(smoothed, 1.0);
    synthesizeWaveform(peaks, s.size(), synthetic);
    auto num = [](double v) { return QByteArray::number(v, 'f', 6); };
    for (size_t i = 0; i < s.size(); ++i) {
        QByteArray peak = num(0), pos = num(0), sigma = num(0);
        for (const FWFPeak& pk : peaks)
            if (size_t(std::max(pk.position, 0.0)) == i) {
                peak = num(s[i]);
                pos = num(pk.position);
                sigma = num(pk.sigma);
            }
        const QByteArray expected = QByteArray::number(qulonglong(i * 1000)) + ';' + num(s[i]) + ';' + num(smoothed[i]) +
                                    ';' + num(synthetic[i]) + ';' + peak + "; " + pos + "; " + sigma;
        EXPECT_EQ(lines[int(i) + 1], expected) << i;
    }

    // A file that cannot be written is reported, not announced as saved.
    app.console.clear();
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("waveform_3_processed.csv")));
    answerIndex(3);
    actions[TEST]->trigger();
    EXPECT_TRUE(app.hasLine(QStringLiteral("Failed to open file 'waveform_3_processed.csv' for writing"), 1))
        << app.linesOfLevel(1).join('\n').toStdString();
    EXPECT_FALSE(app.hasLineContaining(QStringLiteral("saved successfully")));
    QDir::setCurrent(previous);
}

} // namespace

#include "FWFTestExtraction.h"

namespace {

// Where peaks land in the table: by their truncated position, clamped into the waveform; a
// later peak on the same line wins; the peak column shows the sample, not the fitted amplitude.
TEST(TestExtractionTable, PeaksOnTheirSampleLine)
{
    const std::vector<double> s = {1, 2, 3, 4};
    const std::vector<double> smoothed = {1.5, 2.5, 3.5, 4.5};
    const std::vector<double> synthetic = {0, 0.25, 0.5, 0.125};
    const std::vector<FWFPeak> peaks = {
        {-3.0, 99.0, 0.5},  // before the first sample: line 0
        {1.75, 99.0, 0.7},  // line 1
        {1.25, 99.0, 0.8},  // line 1 again: replaces the previous one
        {7.5, 99.0, 0.9},   // beyond the last sample: line 3
    };
    const QByteArray table = undra::peakTestTable(s, smoothed, synthetic, peaks, 1000);
    EXPECT_EQ(table.toStdString(),
              "time(ps);original;smoothed;synthetic;peaks;peaks_pos;peaks_sigma\n"
              "0;1.000000;1.500000;0.000000;1.000000; -3.000000; 0.500000\n"
              "1000;2.000000;2.500000;0.250000;2.000000; 1.250000; 0.800000\n"
              "2000;3.000000;3.500000;0.500000;0.000000; 0.000000; 0.000000\n"
              "3000;4.000000;4.500000;0.125000;4.000000; 7.500000; 0.900000\n");
    const std::vector<FWFPeak> odd = {{std::nan(""), 5.0, 1.0}};
    EXPECT_TRUE(undra::peakTestTable(s, smoothed, synthetic, odd, 1000).endsWith("4.000000; nan; 1.000000\n"));
}

} // namespace
