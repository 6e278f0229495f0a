// The ortho-waveform dialog and the box editor, driven offscreen through their widgets.
#include "ComputeOrthoWFDialog.h"
#include "LasVlr.h"
#include "PeakDetectionDialog.h"
#include "PluginFixtures.h"
#include "oxBoundingBoxEditorDlg.h"
#include "oxTestHost.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// ---------------------------------------------------------------------------------------------
// Ortho-waveform dialog

class OrthoDialog : public ::testing::Test {
protected:
    // clearModals is static, so the modal answers it resets live outside the fixture and would
    // otherwise carry over from one test to the next.
    void SetUp() override { oxTestHost::clearModals(); }
    // GoogleTest builds a new fixture for each test, so settings written by one test must not
    // reach the next: OkSavesTheSettingsCancelDoesNot relies on starting without an hGridStep key.
    oxTestHost::TempSettingsStore settings;
    // Dialogs receive this by pointer and are locals of the test body, so they are destroyed
    // before it. Exported entities are read back from its added list.
    oxTestHost::RecordingMainApp app;
};

TEST_F(OrthoDialog, GridSizeLabel)
{
    ComputeOrthoWFDialog dialog(&app);
    // The nodes at both ends of the box count, so with a step of 1 an extent of 639 gives 639 / 1
    // + 1 = 640 cells along x.
    dialog.boxEditor()->setReferenceBox(oxBBox(oxVec3f(0, 0, 0), oxVec3f(639, 479, 59)), false);
    dialog.updateGridSize();
    // The label's sizes correspond to 12 bytes per cell: 640 x 480 x 60 = 18432000 cells take
    // 221184000 bytes, which is 0.21 when divided by 2^30. A change of the cell type's size
    // changes both expected labels.
    EXPECT_EQ(dialog.gridWidthLabel->text(), "640 x 480 x 60 (0.21 Gb)");
    EXPECT_TRUE(dialog.computePushButton->isEnabled());
    // 4096 x 4096 x 4096 cells: the size is computed in double, not in 32-bit integers.
    dialog.boxEditor()->setReferenceBox(oxBBox(oxVec3f(0, 0, 0), oxVec3f(4095, 4095, 4095)), false);
    dialog.updateGridSize();
    // 4096^3 is 2^36 cells; at 12 bytes each that is 768 x 2^30 bytes.
    EXPECT_EQ(dialog.gridWidthLabel->text(), "4096 x 4096 x 4096 (768.00 Gb)");
    // A default-constructed box is invalid. Compute was enabled a few lines above, so the last
    // check proves that updateGridSize disables it again.
    dialog.boxEditor()->setReferenceBox(oxBBox(), false);
    dialog.updateGridSize();
    EXPECT_EQ(dialog.gridWidthLabel->text(), "invalid");
    EXPECT_FALSE(dialog.computePushButton->isEnabled());
}

TEST_F(OrthoDialog, ComputeThenAnyChangeDropsTheGrid)
{
    auto cloud = undratest::makeLattice(4, {{20, 50}});
    ComputeOrthoWFDialog dialog(&app);
    // The refused null cloud comes first and the same dialog then takes a real one, so the test
    // also covers the grid group being enabled again after a refusal.
    EXPECT_FALSE(dialog.setCloud(nullptr, nullptr));
    EXPECT_FALSE(dialog.gridGroupBox->isEnabled());
    ASSERT_TRUE(dialog.setCloud(cloud.get(), nullptr));
    EXPECT_TRUE(dialog.gridGroupBox->isEnabled());
    // Loading a cloud is not enough to export: the export buttons stay disabled until Compute has
    // produced a grid.
    EXPECT_FALSE(dialog.buttonFrame->isEnabled());
    dialog.radiusDoubleSpinBox->setValue(0.75);
    dialog.computePushButton->click();
    ASSERT_TRUE(dialog.hasGrid());
    EXPECT_TRUE(dialog.buttonFrame->isEnabled());
    EXPECT_TRUE(dialog.gridInfoLabel->text().startsWith("Grid computed (max amplitude: 50"))
        << dialog.gridInfoLabel->text().toStdString();

    // The new value must differ from the current one, because a Qt spin box emits valueChanged
    // only on a real change. Here 0.75 becomes 1.5, and the grid made with the old radius is
    // dropped.
    dialog.radiusDoubleSpinBox->setValue(1.5);
    EXPECT_FALSE(dialog.hasGrid());
    EXPECT_FALSE(dialog.buttonFrame->isEnabled());
    dialog.computePushButton->click();
    EXPECT_TRUE(dialog.buttonFrame->isEnabled());
    // A second grid was computed just above so that this change has something to drop. Index 2
    // must differ from the dialog's initial method, or the combo box would emit no
    // currentIndexChanged.
    dialog.interpMethodComboBox->setCurrentIndex(2);
    EXPECT_FALSE(dialog.buttonFrame->isEnabled());
}

TEST_F(OrthoDialog, ExportsProposeAndRememberTheMinimumAmplitude)
{
    auto owned = undratest::makeLattice(4, {{20, 50}});
    // The unique_ptr gives up the cloud because it becomes a child of group, which app adopts in
    // turn. The raw pointer is still used below to load the dialog.
    oxPointCloud* cloud = owned.release();
    auto* group = new oxHObject(QStringLiteral("group"));
    group->addChild(cloud);
    app.adopt(group);
    // An arbitrary entry that the exported cloud is expected to carry over from its source.
    cloud->setMetaData(QStringLiteral("origin"), QStringLiteral("scanner"));

    ComputeOrthoWFDialog dialog(&app);
    ASSERT_TRUE(dialog.setCloud(cloud, nullptr));
    dialog.radiusDoubleSpinBox->setValue(0.75);
    dialog.computePushButton->click();
    ASSERT_TRUE(dialog.buttonFrame->isEnabled());

    // First export of the process: a fifth of the range of the cell means above their minimum
    // (the means run from 1 to 50 here: cells that only saw zero samples stay empty).
    double proposed = -1, lo = -1, hi = -1;
    // The locals above and this one are captured by reference. The answer runs while the export
    // click is still in progress, so they are filled by the time click() returns.
    bool descriptorsShown = false;
    oxTestHost::answerNextModal(
        [&](QWidget* w) {
            auto* d = qobject_cast<PeakDetectionDialog*>(w);
            // A failing ASSERT returns from this lambda only, not from the test. The captured
            // values then keep their initial -1 and false, and the checks after the click fail as
            // well.
            ASSERT_NE(d, nullptr);
            proposed = d->minAmplitudeDoubleSpinBox->value();
            lo = d->minAmplitudeDoubleSpinBox->minimum();
            hi = d->minAmplitudeDoubleSpinBox->maximum();
            // isHidden reports whether the group box itself was hidden, whatever the state of its
            // parents, so it suits a question about the form's layout better than isVisible.
            descriptorsShown = !d->descriptorsGroupBox->isHidden();
            EXPECT_EQ(d->echoDetectorComboBox->count(), 2);
            EXPECT_EQ(d->echoDetectorComboBox->currentIndex(), 1);
            EXPECT_EQ(d->maxReturnCountSpinBox->value(), 2);
            EXPECT_EQ(d->bpsComboBox->currentIndex(), 1);
            EXPECT_EQ(d->sampleCountSpinBox->value(), 64);
            // The proposals have been read above, before these edits overwrite them. The accepted
            // values deliberately differ from the proposed ones, so that the next export can show
            // that they were remembered.
            d->minAmplitudeDoubleSpinBox->setValue(20.0);
            d->echoDetectorComboBox->setCurrentIndex(0);
            d->bpsComboBox->setCurrentIndex(2);
            d->accept();
        },
        QStringLiteral("Peak detection"));
    dialog.exportCloudPushButton->click();
    EXPECT_NEAR(lo, 1.0, 1e-4);
    EXPECT_NEAR(hi, 50.0, 1e-4);
    // 1 + (50 - 1) / 5 = 10.8.
    EXPECT_NEAR(proposed, 10.8, 1e-4);
    EXPECT_TRUE(descriptorsShown);
    ASSERT_EQ(app.added.size(), 1u);
    auto* fwf = static_cast<oxPointCloud*>(app.added[0].entity);
    EXPECT_EQ(fwf->getName(), "lattice.fwf");
    // The result is placed beside its source cloud, under the same parent.
    EXPECT_EQ(fwf->getParent(), group);
    EXPECT_TRUE(fwf->getMetaData(QString::fromLatin1(LAS_VLRS_META_DATA_KEY)).canConvert<LasVlr>());
    EXPECT_EQ(fwf->getMetaData(QStringLiteral("origin")).toString(), "scanner");
    ASSERT_TRUE(fwf->hasFWF());
    const WaveformDescriptor& d = fwf->fwfDescriptors().first();
    // Index 2 of the sample size list, chosen in the answer above, stands for 32 bits.
    EXPECT_EQ(d.bitsPerSample, 32);
    // All means positive: no digitizer offset, the gain spreads 0..max over 32 bits.
    EXPECT_EQ(d.digitizerOffset, 0.0);
    // With a maximum of 50 the gain is about 1.16e-8, so the tolerance has to be this small to
    // mean anything.
    EXPECT_NEAR(d.digitizerGain, hi / 4294967296.0, 1e-15);

    // The next export proposes the accepted value and the accepted choices; Cancel exports nothing.
    oxTestHost::answerNextModal(
        [&](QWidget* w) {
            auto* d = qobject_cast<PeakDetectionDialog*>(w);
            ASSERT_NE(d, nullptr);
            proposed = d->minAmplitudeDoubleSpinBox->value();
            EXPECT_EQ(d->echoDetectorComboBox->currentIndex(), 0);
            EXPECT_EQ(d->bpsComboBox->currentIndex(), 2);
            d->reject();
        },
        QStringLiteral("Peak detection"));
    dialog.exportCloudPushButton->click();
    EXPECT_DOUBLE_EQ(proposed, 20.0);
    // Still the one cloud from the first export.
    EXPECT_EQ(app.added.size(), 1u);

    // No modal answer is queued for the grid export, unlike the two cloud exports above.
    dialog.minAmpDoubleSpinBox->setValue(25.0);
    dialog.exportGridPushButton->click();
    ASSERT_EQ(app.added.size(), 2u);
    EXPECT_EQ(app.added[1].entity->getName(), "lattice.fwf_grid");
    EXPECT_EQ(app.added[1].entity->getParent(), group);
}

TEST_F(OrthoDialog, OkSavesTheSettingsCancelDoesNot)
{
    auto cloud = undratest::makeLattice(4);
    const QString group = QStringLiteral("FWF_plugin/ComputeOrthoWFDialog/");
    {
        // Each dialog lives in its own block and is gone before the next is made, so a value can
        // reach a later dialog only through the saved settings.
        ComputeOrthoWFDialog dialog(&app);
        ASSERT_TRUE(dialog.setCloud(cloud.get(), nullptr));
        dialog.hGridStepDoubleSpinBox->setValue(0.5);
        dialog.buttonBox->button(QDialogButtonBox::Cancel)->click();
        // This holds only in a store without earlier saves, so the Cancel case must stay ahead of
        // the OK case below.
        EXPECT_FALSE(QSettings().contains(group + "hGridStep"));
    }
    {
        ComputeOrthoWFDialog dialog(&app);
        ASSERT_TRUE(dialog.setCloud(cloud.get(), nullptr));
        dialog.hGridStepDoubleSpinBox->setValue(0.5);
        dialog.vGridStepDoubleSpinBox->setValue(0.25);
        dialog.radiusDoubleSpinBox->setValue(2.0);
        dialog.interpMethodComboBox->setCurrentIndex(1);
        dialog.buttonBox->button(QDialogButtonBox::Ok)->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // The values chosen above are exact in binary, so they can be compared with EXPECT_EQ after
    // the round trip through the store.
    QSettings s;
    EXPECT_EQ(s.value(group + "hGridStep").toDouble(), 0.5);
    EXPECT_EQ(s.value(group + "vGridStep").toDouble(), 0.25);
    EXPECT_EQ(s.value(group + "radius").toDouble(), 2.0);
    EXPECT_EQ(s.value(group + "interpMethod").toInt(), 1);
    // A new dialog starts from them.
    ComputeOrthoWFDialog dialog(&app);
    ASSERT_TRUE(dialog.setCloud(cloud.get(), nullptr));
    EXPECT_EQ(dialog.vGridStepDoubleSpinBox->value(), 0.25);
    EXPECT_EQ(dialog.interpMethodComboBox->currentIndex(), 1);
}

// ---------------------------------------------------------------------------------------------
// Box editor

class BoxEditor : public ::testing::Test {
protected:
    void SetUp() override { oxTestHost::clearModals(); }

    // p is the anchor point, whose meaning depends on pointTypeComboBox, and w holds the widths.
    // Call this with Keep square off: with it on, each width edit sets all three sides, so {5, 5,
    // 3} would end as a cube of side 3.
    static void setFields(oxBoundingBoxEditorDlg& d, const oxVec3d& p, const oxVec3d& w)
    {
        d.xDoubleSpinBox->setValue(p.x);
        d.yDoubleSpinBox->setValue(p.y);
        d.zDoubleSpinBox->setValue(p.z);
        d.dxDoubleSpinBox->setValue(w.x);
        d.dyDoubleSpinBox->setValue(w.y);
        d.dzDoubleSpinBox->setValue(w.z);
    }
    // Reads the fields, not the box, so that tests can check that the two agree after the dialog
    // has redrawn itself.
    static oxVec3d shownPoint(const oxBoundingBoxEditorDlg& d)
    {
        return {d.xDoubleSpinBox->value(), d.yDoubleSpinBox->value(), d.zDoubleSpinBox->value()};
    }
    static oxVec3d shownWidths(const oxBoundingBoxEditorDlg& d)
    {
        return {d.dxDoubleSpinBox->value(), d.dyDoubleSpinBox->value(), d.dzDoubleSpinBox->value()};
    }
    // Corners are compared exactly, so expected boxes should use values that a float holds
    // exactly, such as small integers. Failures are reported at the lines of this helper; loops
    // need a SCOPED_TRACE to tell which case failed.
    static void expectBox(const oxBBox& b, const oxVec3f& lo, const oxVec3f& hi)
    {
        EXPECT_TRUE(b.isValid());
        EXPECT_EQ(b.minCorner(), lo) << b.minCorner().x << " " << b.minCorner().y << " " << b.minCorner().z;
        EXPECT_EQ(b.maxCorner(), hi) << b.maxCorner().x << " " << b.maxCorner().y << " " << b.maxCorner().z;
    }

    // The editors are given no pointer to it, yet their messages are looked up here through
    // hasLine, so it must exist before an editor logs anything.
    oxTestHost::RecordingMainApp app;
};

TEST_F(BoxEditor, FormAndAnchors)
{
    oxBoundingBoxEditorDlg d(true, true, nullptr);
    EXPECT_EQ(d.objectName(), "BoundingBoxEditorDialog");
    EXPECT_EQ(d.windowTitle(), "Bounding Box Editor");
    EXPECT_TRUE(d.oriZCheckBox->isChecked());
    // Z starts as the computed axis, so its fields are closed to editing.
    EXPECT_FALSE(d.zOriFrame->isEnabled());
    // The Default button has nothing to restore until setReferenceBox is called.
    EXPECT_TRUE(d.defaultPushButton->isHidden());
    EXPECT_EQ(d.xDoubleSpinBox->decimals(), 8);
    EXPECT_EQ(d.dxDoubleSpinBox->minimum(), 0.0);
    EXPECT_EQ(d.xDoubleSpinBox->minimum(), -1e9);

    d.pointTypeComboBox->setCurrentIndex(1); // Center
    setFields(d, {0, 0, 0}, {2, 4, 6});
    expectBox(d.editedBox(), {-1, -2, -3}, {1, 2, 3});
    d.pointTypeComboBox->setCurrentIndex(2); // Max corner: the same box, seen from its corner
    // Changing the anchor type rewrites the point fields and leaves the box alone: the centre (0,
    // 0, 0) becomes the corner (1, 2, 3).
    EXPECT_EQ(shownPoint(d), oxVec3d(1, 2, 3));
    EXPECT_EQ(shownWidths(d), oxVec3d(2, 4, 6));
    expectBox(d.editedBox(), {-1, -2, -3}, {1, 2, 3});
    d.xDoubleSpinBox->setValue(5);
    // With the max corner as anchor the width of 2 is kept, so x = 5 moves the box to 3..5.
    expectBox(d.editedBox(), {3, -2, -3}, {5, 2, 3});
}

TEST_F(BoxEditor, KeepSquare)
{
    oxBoundingBoxEditorDlg d(true, true, nullptr);
    setFields(d, {1, 1, 1}, {2, 4, 6}); // anchor Min corner
    d.keepSquareCheckBox->setChecked(true);
    // Ticking the box takes the largest width, 6, as the side and keeps the anchor: 1 + 6 = 7 on
    // each axis.
    expectBox(d.editedBox(), {1, 1, 1}, {7, 7, 7});
    EXPECT_EQ(shownWidths(d), oxVec3d(6, 6, 6));
    // Must be off before setFields, or the three widths could not be set independently.
    d.keepSquareCheckBox->setChecked(false);
    setFields(d, {0, 0, 0}, {5, 5, 3});
    d.keepSquareCheckBox->setChecked(true); // x wins the tie
    expectBox(d.editedBox(), {0, 0, 0}, {5, 5, 5});
    d.dyDoubleSpinBox->setValue(7); // the edited width becomes the side
    expectBox(d.editedBox(), {0, 0, 0}, {7, 7, 7});
    EXPECT_EQ(shownWidths(d), oxVec3d(7, 7, 7));

    // makeCubic on its own, per anchor.
    struct Case {
        // Anchor 0 keeps the min corner, 1 the centre and 2 the max corner; 3 is no known anchor
        // and leaves the box unchanged. Dimension -1 takes the largest width as the side, while 0
        // to 2 take the width of that axis even if it is smaller.
        int anchor, dimension;
        oxVec3f lo, hi;
    };
    // Two rows traced from the box (0, 0, 0)-(2, 4, 6): {1, -1} keeps the centre (1, 2, 3) with
    // half a side of 3, giving (-2, -1, 0)-(4, 5, 6). {2, 1} keeps the max corner with side 4,
    // giving (-2, 0, 2)-(2, 4, 6).
    const Case cases[] = {
        {0, -1, {0, 0, 0}, {6, 6, 6}}, {1, -1, {-2, -1, 0}, {4, 5, 6}}, {2, -1, {-4, -2, 0}, {2, 4, 6}},
        {0, 0, {0, 0, 0}, {2, 2, 2}},  {2, 1, {-2, 0, 2}, {2, 4, 6}},   {3, -1, {0, 0, 0}, {2, 4, 6}},
    };
    for (const Case& c : cases) {
        // makeCubic changes the box in place, so each case starts from a new one.
        oxBBox b(oxVec3f(0, 0, 0), oxVec3f(2, 4, 6));
        oxBoundingBoxEditorDlg::makeCubic(b, c.anchor, c.dimension);
        expectBox(b, c.lo, c.hi);
    }
    oxBBox cube(oxVec3f(1, 2, 3), oxVec3f(4, 5, 6));
    oxBoundingBoxEditorDlg::makeCubic(cube, 1, 2);
    expectBox(cube, {1, 2, 3}, {4, 5, 6});
}

TEST_F(BoxEditor, InclusionWarningAndOk)
{
    const oxBBox reference(oxVec3f(0, 0, 0), oxVec3f(10, 10, 10));
    for (bool mustContain : {false, true}) {
        oxBoundingBoxEditorDlg d(true, true, nullptr);
        EXPECT_TRUE(d.warningLabel->isHidden());
        EXPECT_TRUE(d.okPushButton->isEnabled());
        d.setReferenceBox(reference, mustContain);
        EXPECT_FALSE(d.defaultPushButton->isHidden());
        EXPECT_TRUE(d.warningLabel->isHidden());
        d.dxDoubleSpinBox->setValue(5); // smaller than the reference
        EXPECT_FALSE(d.warningLabel->isHidden());
        // The warning appears in both modes; only a reference that must be contained also disables
        // OK.
        EXPECT_EQ(d.okPushButton->isEnabled(), !mustContain);

        // Keep square redraws the fields but leaves warning and OK as they were...
        d.keepSquareCheckBox->setChecked(true);
        // The widths 5, 10, 10 give a side of 10, so the box equals the reference again although
        // the warning is still shown.
        expectBox(d.editedBox(), {0, 0, 0}, {10, 10, 10});
        EXPECT_FALSE(d.warningLabel->isHidden());
        // ...until the next edit.
        d.xDoubleSpinBox->setValue(-1);
        d.yDoubleSpinBox->setValue(-1);
        d.zDoubleSpinBox->setValue(-1);
        // Keep square is still on, so this one edit makes every side 12. The box then runs from -1
        // to 11 and contains the reference; before it, -1..9 did not.
        d.dzDoubleSpinBox->setValue(12);
        expectBox(d.editedBox(), {-1, -1, -1}, {11, 11, 11});
        EXPECT_TRUE(d.warningLabel->isHidden());
        EXPECT_TRUE(d.okPushButton->isEnabled());
    }
}

TEST_F(BoxEditor, AxesAndClipboard)
{
    ASSERT_NE(QGuiApplication::clipboard(), nullptr);
    oxBoundingBoxEditorDlg d(true, true, nullptr);
    setFields(d, {0, 0, 0}, {2, 4, 6});

    // Colinear X and Y make the computed Z null: OK refuses.
    d.yOriXDoubleSpinBox->setValue(2);
    d.yOriYDoubleSpinBox->setValue(0);
    // Y is now (2, 0, 0), parallel to the initial X axis (1, 0, 0), so their cross product is the
    // null vector.
    EXPECT_EQ(d.zOriZDoubleSpinBox->value(), 0.0);
    d.okPushButton->click();
    EXPECT_TRUE(app.hasLine(QStringLiteral("Invalid axes definition: at least two vectors are colinear"), 2));
    EXPECT_NE(d.result(), QDialog::Accepted);
    // lastBox is static and shared by the editors of the process, so this check needs a process in
    // which no OK has stored a box yet.
    EXPECT_FALSE(oxBoundingBoxEditorDlg::lastBox().isValid());

    // Z is recomputed from X and Y at each change.
    d.yOriXDoubleSpinBox->setValue(0);
    d.yOriYDoubleSpinBox->setValue(1);
    EXPECT_EQ(d.zOriZDoubleSpinBox->value(), 1.0);

    d.toClipboardPushButton->click();
    oxGLMatrix m;
    // The copied translation is the centre of the box, not its anchor: (0, 0, 0)-(2, 4, 6) has its
    // centre at (1, 2, 3). The axes are back to the identity.
    m.setTranslation(oxVec3f(1, 2, 3));
    const QString text = m.toString(12, QChar(' '));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    EXPECT_TRUE(app.hasLine(QStringLiteral("Matrix saved to clipboard:"), 0));
    EXPECT_TRUE(app.hasLine(text, 0));

    // Pasting moves the box centre to the translation and sets the axes; Z follows X x Y.
    oxGLMatrix p;
    p.setColumn(0, oxVec3f(0, 1, 0));
    p.setColumn(1, oxVec3f(-1, 0, 0));
    p.setColumn(2, oxVec3f(5, 5, 5)); // replaced by X x Y
    p.setTranslation(oxVec3f(10, 20, 30));
    QGuiApplication::clipboard()->setText(p.toString(12, QChar(' ')));
    d.fromClipboardPushButton->click();
    // The widths 2, 4, 6 survive the paste: the centre (10, 20, 30) minus and plus half of them
    // gives these corners.
    expectBox(d.editedBox(), {9, 18, 27}, {11, 22, 33});
    EXPECT_EQ(shownPoint(d), oxVec3d(9, 18, 27));
    EXPECT_EQ(d.xOriYDoubleSpinBox->value(), 1.0);
    EXPECT_EQ(d.yOriXDoubleSpinBox->value(), -1.0);
    // (0, 1, 0) x (-1, 0, 0) = (0, 0, 1), not the (5, 5, 5) that was pasted.
    EXPECT_EQ(d.zOriZDoubleSpinBox->value(), 1.0);
    EXPECT_EQ(d.zOriXDoubleSpinBox->value(), 0.0);

    QGuiApplication::clipboard()->clear();
    d.fromClipboardPushButton->click();
    EXPECT_TRUE(app.hasLine(QStringLiteral("Clipboard is empty"), 2));
    QGuiApplication::clipboard()->setText(QStringLiteral("1 2 3"));
    d.fromClipboardPushButton->click();
    EXPECT_TRUE(app.hasLine(QStringLiteral("Failed to extract matrix from clipboard"), 2));
    // Neither the empty clipboard nor the one with too few numbers changed the box.
    expectBox(d.editedBox(), {9, 18, 27}, {11, 22, 33});

    // Without the orientation group, OK accepts with no axis test.
    oxBoundingBoxEditorDlg noAxes(false, false, nullptr);
    noAxes.yOriXDoubleSpinBox->setValue(2);
    noAxes.yOriYDoubleSpinBox->setValue(0);
    noAxes.okPushButton->click();
    EXPECT_EQ(noAxes.result(), QDialog::Accepted);
}

TEST_F(BoxEditor, CancelRestoresTheOpeningBoxAndLastAppearsAfterOk)
{
    const oxBBox reference(oxVec3f(0, 0, 0), oxVec3f(10, 10, 10));
    oxBoundingBoxEditorDlg d(true, true, nullptr);
    EXPECT_TRUE(d.lastPushButton->isHidden());
    d.setReferenceBox(reference, false);
    // This makes the opening box differ from the reference, so that restoring the wrong one of the
    // two would show up on x: 3 against 10.
    d.dxDoubleSpinBox->setValue(3); // the box the dialog will open with
    const oxBBox opening = d.editedBox();

    oxTestHost::answerNextModal([](QWidget* w) {
        auto* e = static_cast<oxBoundingBoxEditorDlg*>(w);
        // Several edits and a reset to the reference come before Cancel, which has to undo them
        // all and not just the last.
        e->dyDoubleSpinBox->setValue(1);
        e->defaultPushButton->click();
        e->dzDoubleSpinBox->setValue(2);
        e->cancelPushButton->click();
    });
    // exec() returns only after the queued answer has clicked a button, so the answer has to be
    // registered first.
    EXPECT_EQ(d.exec(), int(QDialog::Rejected));
    expectBox(d.editedBox(), opening.minCorner(), opening.maxCorner());

    oxTestHost::answerNextModal([](QWidget* w) {
        auto* e = static_cast<oxBoundingBoxEditorDlg*>(w);
        e->dzDoubleSpinBox->setValue(4);
        e->okPushButton->click();
    });
    EXPECT_EQ(d.exec(), int(QDialog::Accepted));
    // x = 3 and y = 10 come from the opening box that Cancel restored, and z = 4 from the second
    // answer.
    expectBox(oxBoundingBoxEditorDlg::lastBox(), {0, 0, 0}, {3, 10, 4});

    // A new editor offers Last, which brings that box back.
    oxBoundingBoxEditorDlg next(true, true, nullptr);
    EXPECT_FALSE(next.lastPushButton->isHidden());
    next.lastPushButton->click();
    expectBox(next.editedBox(), {0, 0, 0}, {3, 10, 4});
}

TEST_F(BoxEditor, ReturnAcceptsTheTypedBoxAndNeverPastes)
{
    // The clipboard holds a valid matrix: pasting it would move the box centre to (100, 200, 300).
    oxGLMatrix far;
    far.setTranslation(oxVec3f(100, 200, 300));
    QGuiApplication::clipboard()->setText(far.toString(12, QChar(' ')));
    const oxBBox reference(oxVec3f(0, 0, 0), oxVec3f(10, 10, 10));

    struct Case {
        const char* name;
        // Picks the widget that gets the keys and may prepare the dialog first. The lambdas
        // capture nothing, so they convert to this plain function pointer; they spell out QWidget*
        // because the fields and buttons have different types.
        QWidget* (*target)(oxBoundingBoxEditorDlg&);
        const char* typed; // replaces the field's text before Return; null: nothing typed
        bool mustContain;
        oxVec3f lo, hi; // the edited box afterwards
        bool accepted;
    };
    const Case cases[] = {
        {"width field", [](oxBoundingBoxEditorDlg& d) -> QWidget* { return d.dxDoubleSpinBox; }, "4", false,
         {0, 0, 0}, {4, 10, 10}, true},
        {"centre field", [](oxBoundingBoxEditorDlg& d) -> QWidget* {
             // With the centre as anchor the y field shows 5. Typing 6 moves the box by one, to
             // 1..11, with its width of 10 kept.
             d.pointTypeComboBox->setCurrentIndex(1);
             return d.yDoubleSpinBox;
         },
         "6", false, {0, 1, 0}, {10, 11, 10}, true},
        {"From clipboard button focused",
         [](oxBoundingBoxEditorDlg& d) -> QWidget* { return d.fromClipboardPushButton; }, nullptr, false,
         {0, 0, 0}, {10, 10, 10}, true},
        // OK disabled: Return does nothing at all.
        {"OK disabled", [](oxBoundingBoxEditorDlg& d) -> QWidget* { return d.dzDoubleSpinBox; }, "3", true,
         {0, 0, 0}, {10, 10, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oxBoundingBoxEditorDlg d(true, true, nullptr);
        d.setReferenceBox(reference, c.mustContain);
        d.show();
        // Keyboard focus belongs to the active window, so the dialog is activated before setFocus
        // is called on its widget.
        QApplication::setActiveWindow(&d);
        QWidget* target = c.target(d);
        target->setFocus();
        if (c.typed) {
            // Select all first, so that the typed digits replace the field's text instead of being
            // inserted into it.
            QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(target, QString::fromLatin1(c.typed));
        }
        QTest::keyClick(target, Qt::Key_Return);
        expectBox(d.editedBox(), c.lo, c.hi);
        // QDialog's result is Rejected from the start, so this value alone cannot tell a cancelled
        // dialog from one that ignored the key. The visibility check below does.
        EXPECT_EQ(d.result(), c.accepted ? int(QDialog::Accepted) : int(QDialog::Rejected));
        EXPECT_EQ(d.isVisible(), !c.accepted);
    }
}

} // namespace
