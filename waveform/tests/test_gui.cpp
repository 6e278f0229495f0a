// The GUI path: progress dialogs owned by the calling thread (with Cancel), and the console
// messages of the grid and extraction operations.
#include "FWFParallel.h"
#include "FWFPeakExtraction.h"
#include "FWFSynth.h"
#include "GridCompare.h"
#include "oxPointCloud.h"
#include "oxProgressDialog.h"
#include "oxTestHost.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Presses Cancel on the first progress dialog that shows up.
void cancelFirstDialog()
{
    // The timer fires from whatever event loop the tested call runs, so this helper has to be
    // called before that call. It returns at once and the press happens later, once a dialog is on
    // screen.
    auto* timer = new QTimer(qApp);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        for (QWidget* w : QApplication::allWidgets()) {
            // allWidgets also lists hidden widgets, so the visibility test keeps the single press
            // for a dialog that is really on screen.
            if (auto* d = qobject_cast<oxProgressDialog*>(w); d && d->isVisible()) {
                d->cancel();
                // The lambda runs inside this timer's own signal, so the timer must not be deleted
                // directly here. stop keeps it from firing again before the deferred deletion
                // takes place.
                timer->deleteLater();
                timer->stop();
                return;
            }
        }
    });
    timer->start();
}

// Records whether the first progress dialog that shows up has a Cancel button.
QPointer<QTimer> inspectFirstDialog(int* hasCancelButton)
{
    // The result is written as 0 or 1 at the first hit and is otherwise left alone, so a caller
    // that starts with -1 can tell that no dialog was seen. The int must live as long as the timer
    // may still fire.
    auto* timer = new QTimer(qApp);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, hasCancelButton] {
        for (QWidget* w : QApplication::allWidgets()) {
            if (auto* d = qobject_cast<oxProgressDialog*>(w); d && d->isVisible()) {
                *hasCancelButton = d->findChildren<QPushButton*>().isEmpty() ? 0 : 1;
                timer->deleteLater();
                timer->stop();
                return;
            }
        }
    });
    timer->start();
    // The QPointer becomes null once the timer has deleted itself, so a caller can delete what it
    // points to whether or not a dialog was found.
    return timer;
}

// Each point gets a waveform of 48 samples at 16 bits. The peak counts below depend on the default
// size: 400 waveforms with 2 peaks each give 800 points.
fwftest::SynthCloud synthCloud(unsigned points = 400)
{
    fwftest::SynthOptions o;
    o.points = points;
    o.halfCellXY = true;
    o.descriptors = {{16, 48, 1024, 1.0, 0.0}};
    return fwftest::makeCloud(o);
}

// Builds a new grid of unit cells from the min corner of the waveform bounding box. Fills add to
// what the cells already hold, so each fill that is compared needs a grid of its own.
FWFGrid gridFor(oxPointCloud* cloud)
{
    const oxBBox box = computeFWFBoundingBox(cloud);
    const double step[3] = {1.0, 1.0, 1.0};
    const double minCorner[3] = {box.minCorner().x, box.minCorner().y, box.minCorner().z};
    FWFGrid g;
    EXPECT_TRUE(g.init(computeGridSize(box, 1.0, 1.0), step, minCorner));
    return g;
}

} // namespace

// Passing a window to fill may change how progress is shown but not the cells. Method 7 gives
// weight 1 to each cell in reach, so no rounded weights enter the comparison between two runs on 8
// threads.
TEST(GuiProgress, FillWithDialogAndCancel)
{
    oxTestHost::RecordingMainApp app;
    fwftest::SynthCloud synth = synthCloud();
    undra::setThreadCount(8);
    FWFGrid plain = gridFor(synth.cloud.get());
    ASSERT_TRUE(plain.fill(synth.cloud.get(), 1.5, 7));
    FWFGrid withDialog = gridFor(synth.cloud.get());
    ASSERT_TRUE(withDialog.fill(synth.cloud.get(), 1.5, 7, app.mainWindow()));
    EXPECT_TRUE(fwftest::sameCells(plain, withDialog));

    FWFGrid cancelled = gridFor(synth.cloud.get());
    // Armed after the uncancelled fills, otherwise the press would hit the dialog of the
    // withDialog run.
    cancelFirstDialog();
    EXPECT_FALSE(cancelled.fill(synth.cloud.get(), 1.5, 7, app.mainWindow()));
    undra::setThreadCount(0);

    // The bounding-box pass stops on Cancel with an invalid box.
    {
        // This dialog is gone at the end of the block, before the cancelling timer starts, so the
        // press below can reach dialog2 alone.
        oxProgressDialog dialog(true, app.mainWindow());
        EXPECT_TRUE(computeFWFBoundingBox(synth.cloud.get(), &dialog).isValid());
    }
    oxProgressDialog dialog2(true, app.mainWindow());
    cancelFirstDialog();
    EXPECT_FALSE(computeFWFBoundingBox(synth.cloud.get(), &dialog2).isValid());
}

// The window decides about the dialog and the application interface about messages, so both runs
// pass the interface and differ in the window alone. A successful run must leave the console
// empty.
TEST(GuiProgress, Grid2FWFWithDialog)
{
    oxTestHost::RecordingMainApp app;
    fwftest::SynthCloud synth = synthCloud();
    FWFGrid g = gridFor(synth.cloud.get());
    ASSERT_TRUE(g.fill(synth.cloud.get(), 1.5, 1));
    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = 32;
    d.samplingRate_ps = 1024;
    d.digitizerGain = 0.01;
    FWFPeakDetectorNaive naive;
    undra::setThreadCount(8);
    std::unique_ptr<oxPointCloud> withDialog(Grid2FWF(g, &naive, 3, d, 5.0, app.mainWindow(), &app));
    std::unique_ptr<oxPointCloud> without(Grid2FWF(g, &naive, 3, d, 5.0, nullptr, &app));
    undra::setThreadCount(0);
    ASSERT_TRUE(withDialog);
    ASSERT_TRUE(without);
    EXPECT_EQ(withDialog->size(), without->size());
    EXPECT_GT(withDialog->size(), 50u);
    EXPECT_TRUE(app.console.empty());
}

// Follows the three ways to call the extraction: with a main window, with an interface that has no
// window, and with no interface at all.
TEST(GuiProgress, ExtractNewPeaksCancelOnlyWithMainWindow)
{
    fwftest::SynthCloud synth = synthCloud();
    FWFPeakDetectorNaive naive;
    undra::setThreadCount(8);
    {
        oxTestHost::RecordingMainApp app(true);
        std::unique_ptr<oxPointCloud> out(ExtractNewPeaks(synth.cloud.get(), &naive, 2, 10.0, &app));
        ASSERT_TRUE(out);
        // 400 waveforms with at most 2 peaks each: 800 means that both peaks were found in each
        // waveform.
        EXPECT_EQ(out->size(), 800u);
        cancelFirstDialog();
        EXPECT_EQ(ExtractNewPeaks(synth.cloud.get(), &naive, 2, 10.0, &app), nullptr);
        EXPECT_TRUE(app.console.empty()); // a cancellation is not an error
    }
    {
        // Without a main window the dialog has no Cancel button.
        oxTestHost::RecordingMainApp app(false);
        int hasButton = -1;
        inspectFirstDialog(&hasButton);
        std::unique_ptr<oxPointCloud> out(ExtractNewPeaks(synth.cloud.get(), &naive, 2, 10.0, &app));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), 800u);
        EXPECT_EQ(hasButton, 0);
        // hasButton still holds 0 from the run before, so the 1 expected below can come only from
        // this second dialog.
        oxTestHost::RecordingMainApp withWindow(true);
        inspectFirstDialog(&hasButton);
        out.reset(ExtractNewPeaks(synth.cloud.get(), &naive, 2, 10.0, &withWindow));
        EXPECT_EQ(hasButton, 1);
    }
    {
        // Command-line use (no application interface): no dialog, even with a widget
        // application around.
        int hasButton = -1;
        // Kept in a QPointer because the timer deletes itself if a dialog does appear, and the
        // delete at the end of the block must then act on null.
        QPointer<QTimer> inspector = inspectFirstDialog(&hasButton);
        std::unique_ptr<oxPointCloud> out(ExtractNewPeaks(synth.cloud.get(), &naive, 2, 10.0, nullptr));
        ASSERT_TRUE(out);
        // Gives the zero-interval timer a chance to fire even if the extraction ran no event loop,
        // so that the -1 below means it looked and found nothing. The timer must go before
        // hasButton leaves scope, since it holds its address.
        QCoreApplication::processEvents();
        EXPECT_EQ(hasButton, -1);
        delete inspector.data(); // found nothing to inspect
    }
    undra::setThreadCount(0);
}

// Each refusal returns null and leaves its own console line. The calls change one argument at a
// time, so the line can be tied to its cause.
TEST(GuiMessages, GridOperations)
{
    oxTestHost::RecordingMainApp app;
    FWFGrid g;
    const double step[3] = {1, 1, 1}, origin[3] = {0, 0, 0};
    ASSERT_TRUE(g.init({1, 1, 6}, step, origin));
    // With a weight sum of 1 the cell means are 1, 2, 3, 4, 5 and 6. A column that only rises has
    // no inner maximum, which is what leads to the "No peak detected" case.
    for (uint32_t k = 0; k < 6; ++k) g.levels[k][0] = {float(k + 1), float((k + 1) * (k + 1)), 1.0f}; // monotonic
    FWFPeakDetectorNaive naive;
    WaveformDescriptor d;
    d.bitsPerSample = 16;
    d.numberOfSamples = 8;
    d.samplingRate_ps = 100;

    EXPECT_EQ(Grid2FWF(g, nullptr, 2, d, 0.0, nullptr, &app), nullptr);
    EXPECT_TRUE(app.hasLine("Internal error: invalid input detector", 2));
    // The largest mean is 6, so a threshold of 6.5 leaves no cell, while the 0.0 used in the next
    // call lets all six through to the detector.
    EXPECT_EQ(Grid2FWF(g, &naive, 2, d, 6.5, nullptr, &app), nullptr);
    EXPECT_TRUE(app.hasLine("Grid has no cell with a value above 6.5?!", 2));
    EXPECT_EQ(Grid2FWF(g, &naive, 2, d, 0.0, nullptr, &app), nullptr);
    EXPECT_TRUE(app.hasLine("No peak detected", 2));
    WaveformDescriptor twelve = d;
    twelve.bitsPerSample = 12;
    EXPECT_EQ(Grid2FWF(g, &naive, 2, twelve, 0.0, nullptr, &app), nullptr);
    EXPECT_TRUE(app.hasLine("Internal error: wrong 'bps' setting", 2));
    WaveformDescriptor noPeriod = d;
    noPeriod.samplingRate_ps = 0;
    EXPECT_EQ(Grid2FWF(g, &naive, 2, noPeriod, 0.0, nullptr, &app), nullptr);
    EXPECT_TRUE(app.hasLineContaining("sampling period", 2));

    // The threshold 7.0 is printed as 7, without trailing zeros, and the text has to match
    // exactly.
    EXPECT_EQ(gridToPointCloud(g, 7.0, &app), nullptr);
    EXPECT_TRUE(app.hasLine("Grid has no cell with a value above 7?!", 2));

    // Without an application interface nothing is reported.
    const size_t lines = app.console.size();
    EXPECT_EQ(Grid2FWF(g, nullptr, 2, d, 0.0, nullptr, nullptr), nullptr);
    EXPECT_EQ(app.console.size(), lines);
}

// Goes from a missing cloud to one that is valid but asks for too much, with one message for each
// stage.
TEST(GuiMessages, ExtractNewPeaks)
{
    oxTestHost::RecordingMainApp app;
    FWFPeakDetectorNaive naive;
    fwftest::SynthCloud synth = synthCloud(20);
    EXPECT_EQ(ExtractNewPeaks(nullptr, &naive, 2, 0.0, &app), nullptr);
    EXPECT_TRUE(app.hasLine("Internal error: invalid input", 2));
    oxPointCloud empty;
    EXPECT_EQ(ExtractNewPeaks(&empty, &naive, 2, 0.0, &app), nullptr);
    EXPECT_TRUE(app.hasLine("Cloud has no associated FWF data!", 2));

    fwftest::SynthCloud invalid = synthCloud(20);
    // Descriptor ID 0 stands for no descriptor, so the cloud still has waveforms but none that can
    // be decoded. That is reported differently from a cloud without any waveforms.
    for (oxWaveform& w : invalid.cloud->waveforms()) w.setDescriptorID(0);
    EXPECT_EQ(ExtractNewPeaks(invalid.cloud.get(), &naive, 2, 0.0, &app), nullptr);
    EXPECT_TRUE(app.hasLine("Cloud has no valid FWF data?!", 2));

    // Leaves a length of 2 where 48 samples of 16 bits take 96 bytes. One unreadable waveform out
    // of 20 makes the whole extraction fail instead of being skipped.
    synth.cloud->waveforms()[3].setDataDescription(synth.cloud->waveforms()[3].dataOffset(), 2);
    EXPECT_EQ(ExtractNewPeaks(synth.cloud.get(), &naive, 2, 0.0, &app), nullptr);
    EXPECT_TRUE(app.hasLine("An error occurred", 2));

    fwftest::SynthCloud ok = synthCloud(20);
    // 20 waveforms times 2,000,000,000 peaks would be 40 billion points, more than a 32-bit count
    // can hold. The request has to end in a message and a null result.
    EXPECT_EQ(ExtractNewPeaks(ok.cloud.get(), &naive, 2000000000, 0.0, &app), nullptr);
    EXPECT_TRUE(app.hasLine("Not enough memory", 2));
}
