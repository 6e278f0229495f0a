/*
 * Lets the user lay a regular grid over a cloud's waveform box, fills it with interpolated
 * amplitudes and turns it into new clouds. setCloud comes first: it supplies the cloud and the
 * reference box that sizing and computation read. From then on, a change of step, radius, method
 * or box drops the computed grid and locks the export buttons, so an export works from a grid that
 * matches the displayed parameters. computeGrid allocates and fills the grid and then unlocks the
 * buttons; both exports pass through addResult, which hands the new cloud to the application.
 * Steps, radius and method persist in QSettings, while the waveform export's choices live in a
 * file-level variable.
 */
#include "ComputeOrthoWFDialog.h"

#include "DialogButtons.h"

#include "FWFGrid.h"
#include "FWFPeakDetector.h"
#include "FWFPeakExtraction.h"
#include "LasVlr.h"
#include "PeakDetectionDialog.h"
#include "oxBoundingBoxEditorDlg.h"
#include "oxMainAppInterface.h"
#include "oxPointCloud.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace {

// Builds the field used for both grid steps and the radius. The minimum of 0.001 keeps the value
// above zero, as a step has to be.
QDoubleSpinBox* stepSpinBox(QWidget* parent, const char* name)
{
    auto* s = new QDoubleSpinBox(parent);
    s->setObjectName(QString::fromLatin1(name));
    // Precision has to be set before the range, because QDoubleSpinBox rounds its bounds to the
    // current number of decimals: with the default of 2, the minimum 0.001 would become 0.
    s->setDecimals(6);
    s->setRange(0.001, 1000.0);
    s->setSingleStep(0.001);
    s->setValue(1.0);
    return s;
}

// Choices of the cloud export, kept while the plug-in is loaded.
struct ExportChoices {
    // False until the first export; exportToFWFCloud then derives a starting threshold from the
    // grid's amplitude range.
    bool hasMinAmplitude = false;
    float minAmplitude = 0.0f;
    // Position in the detector list that exportToFWFCloud fills: 0 is the naive detector, 1 the
    // NLS Gauss one. The order of the addItem calls there must agree with this.
    int detectorIndex = 1;
    int maxReturnCount = 2;
    // Decoded in exportToFWFCloud as 0 for 8 bits, 2 for 32 bits and anything else for 16 bits.
    int bpsIndex = 1;
    int sampleCount = 64;
};
// Shared by all instances of the dialog, so a new dialog starts from the choices last accepted.
ExportChoices g_export;

} // namespace

// Creates the widgets without any text; retranslateUi supplies the captions and runs last because
// it dereferences nearly all of them. The widgets belong to their Qt parents, so the raw pointers
// need no delete.
void Ui::ComputeOrthoWFDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("ComputeOrthoWFDialog"));
    dialog->resize(363, 385);
    dialog->setWindowIcon(QIcon(QStringLiteral(":/OX/plugin/qUndra/wave_grid.png")));
    verticalLayout_2 = new QVBoxLayout(dialog);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));

    gridGroupBox = new QGroupBox(dialog);
    gridGroupBox->setObjectName(QStringLiteral("gridGroupBox"));
    gridLayout = new QGridLayout(gridGroupBox);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    label_2 = new QLabel(gridGroupBox);
    label_2->setObjectName(QStringLiteral("label_2"));
    gridLayout->addWidget(label_2, 1, 0);
    hGridStepDoubleSpinBox = stepSpinBox(gridGroupBox, "hGridStepDoubleSpinBox");
    gridLayout->addWidget(hGridStepDoubleSpinBox, 1, 1);
    editBoxToolButton = new QToolButton(gridGroupBox);
    editBoxToolButton->setObjectName(QStringLiteral("editBoxToolButton"));
    gridLayout->addWidget(editBoxToolButton, 1, 2);
    label_3 = new QLabel(gridGroupBox);
    label_3->setObjectName(QStringLiteral("label_3"));
    gridLayout->addWidget(label_3, 2, 0);
    vGridStepDoubleSpinBox = stepSpinBox(gridGroupBox, "vGridStepDoubleSpinBox");
    gridLayout->addWidget(vGridStepDoubleSpinBox, 2, 1);
    label_4 = new QLabel(gridGroupBox);
    label_4->setObjectName(QStringLiteral("label_4"));
    gridLayout->addWidget(label_4, 3, 0);
    gridWidthLabel = new QLabel(gridGroupBox);
    gridWidthLabel->setObjectName(QStringLiteral("gridWidthLabel"));
    gridLayout->addWidget(gridWidthLabel, 3, 1);
    verticalLayout_2->addWidget(gridGroupBox);

    interpGroupBox = new QGroupBox(dialog);
    interpGroupBox->setObjectName(QStringLiteral("interpGroupBox"));
    gridLayout_2 = new QGridLayout(interpGroupBox);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    label = new QLabel(interpGroupBox);
    label->setObjectName(QStringLiteral("label"));
    gridLayout_2->addWidget(label, 0, 0);
    radiusDoubleSpinBox = stepSpinBox(interpGroupBox, "radiusDoubleSpinBox");
    gridLayout_2->addWidget(radiusDoubleSpinBox, 0, 1);
    label_5 = new QLabel(interpGroupBox);
    label_5->setObjectName(QStringLiteral("label_5"));
    gridLayout_2->addWidget(label_5, 1, 0);
    interpMethodComboBox = new QComboBox(interpGroupBox);
    interpMethodComboBox->setObjectName(QStringLiteral("interpMethodComboBox"));
    // Three empty entries reserve the indices 0 to 2. setItemText in retranslateUi only changes
    // entries that exist, and computeGrid relies on this order.
    interpMethodComboBox->addItems({QString(), QString(), QString()});
    gridLayout_2->addWidget(interpMethodComboBox, 1, 1);
    verticalLayout_2->addWidget(interpGroupBox);

    computePushButton = new QPushButton(dialog);
    computePushButton->setObjectName(QStringLiteral("computePushButton"));
    verticalLayout_2->addWidget(computePushButton);

    buttonFrame = new QFrame(dialog);
    buttonFrame->setObjectName(QStringLiteral("buttonFrame"));
    // The export controls start locked, since there is no grid yet; computeGrid unlocks them.
    buttonFrame->setEnabled(false);
    buttonFrame->setFrameShape(QFrame::StyledPanel);
    buttonFrame->setFrameShadow(QFrame::Raised);
    verticalLayout = new QVBoxLayout(buttonFrame);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    {
        // Only the left and top margins are cleared; right and bottom keep the values given by the
        // style.
        QMargins m = verticalLayout->contentsMargins();
        m.setLeft(0);
        m.setTop(0);
        verticalLayout->setContentsMargins(m);
    }
    gridInfoLabel = new QLabel(buttonFrame);
    gridInfoLabel->setObjectName(QStringLiteral("gridInfoLabel"));
    verticalLayout->addWidget(gridInfoLabel);
    // Created without a parent: addLayout below makes it a child of verticalLayout, which then
    // owns it.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    minAmpDoubleSpinBox = new QDoubleSpinBox(buttonFrame);
    minAmpDoubleSpinBox->setObjectName(QStringLiteral("minAmpDoubleSpinBox"));
    // A provisional limit, which computeGrid replaces by the largest mean amplitude of the grid.
    minAmpDoubleSpinBox->setMaximum(1000000.0);
    horizontalLayout->addWidget(minAmpDoubleSpinBox);
    horizontalSpacer = new QSpacerItem(60, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    exportCloudPushButton = new QPushButton(buttonFrame);
    exportCloudPushButton->setObjectName(QStringLiteral("exportCloudPushButton"));
    horizontalLayout->addWidget(exportCloudPushButton);
    exportGridPushButton = new QPushButton(buttonFrame);
    exportGridPushButton->setObjectName(QStringLiteral("exportGridPushButton"));
    horizontalLayout->addWidget(exportGridPushButton);
    verticalLayout->addLayout(horizontalLayout);
    verticalLayout_2->addWidget(buttonFrame);

    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_2->addItem(verticalSpacer);
    // The returned box already has its OK and Cancel signals connected to the dialog's accept and
    // reject.
    buttonBox = undra::addOkCancelButtonBox(dialog, verticalLayout_2);

    retranslateUi(dialog);
}

// Sets every visible text. The grid size and grid status texts are placeholders that
// updateGridSize and computeGrid overwrite, so calling this again later would put the placeholders
// back.
void Ui::ComputeOrthoWFDialog::retranslateUi(QDialog* dialog)
{
    // The context string is the lookup key in the translation catalogues; changing it would detach
    // the existing translations.
    auto tr = [](const char* text) { return QCoreApplication::translate("ComputeOrthoWFDialog", text); };
    const QString stepTip = tr("size of step of the grid generated (in the same units as the coordinates of the point cloud)");
    dialog->setWindowTitle(tr("Compute ortho-waveforms"));
    gridGroupBox->setTitle(tr("Grid"));
    label_2->setText(tr("horizontal step"));
    hGridStepDoubleSpinBox->setToolTip(stepTip);
    editBoxToolButton->setText(tr("Edit box"));
    label_3->setText(tr("vertical step"));
    vGridStepDoubleSpinBox->setToolTip(stepTip);
    label_4->setText(tr("grid size"));
    gridWidthLabel->setText(tr("640 x 480 x 60"));
    interpGroupBox->setTitle(tr("Interpolation"));
    label->setText(tr("horizontal radius"));
    radiusDoubleSpinBox->setToolTip(stepTip);
    label_5->setText(tr("method"));
    interpMethodComboBox->setItemText(0, tr("linear"));
    interpMethodComboBox->setItemText(1, tr("inverse square"));
    interpMethodComboBox->setItemText(2, tr("inverse exp."));
    computePushButton->setText(tr("Compute"));
    gridInfoLabel->setText(tr("Grid not computed"));
    minAmpDoubleSpinBox->setToolTip(tr("Minimum amplitude for exported points"));
    minAmpDoubleSpinBox->setPrefix(tr("A > "));
    exportCloudPushButton->setToolTip(tr("Export the grid as a point cloud with ortho-waveforms"));
    exportCloudPushButton->setText(tr("Export to cloud"));
    exportGridPushButton->setToolTip(tr("Export the grid as a point cloud"));
    exportGridPushButton->setText(tr("Export to grid"));
}

// ---------------------------------------------------------------------------------------------

ComputeOrthoWFDialog::ComputeOrthoWFDialog(oxMainAppInterface* app, QWidget* parent)
    : QDialog(parent), m_app(app), m_boxEditor(nullptr)
{
    setupUi(this);
    // Created before the connections below because updateGridSize and editBox dereference it. As a
    // child of the dialog, it is deleted with it.
    m_boxEditor = new oxBoundingBoxEditorDlg(true, true, this);

    connect(hGridStepDoubleSpinBox, &QDoubleSpinBox::valueChanged, this, &ComputeOrthoWFDialog::updateGridSize);
    connect(vGridStepDoubleSpinBox, &QDoubleSpinBox::valueChanged, this, &ComputeOrthoWFDialog::updateGridSize);
    connect(editBoxToolButton, &QToolButton::clicked, this, &ComputeOrthoWFDialog::editBox);
    connect(computePushButton, &QPushButton::clicked, this, &ComputeOrthoWFDialog::computeGrid);
    // Parameters are stored on OK only; Cancel leaves the saved ones as they were.
    connect(buttonBox, &QDialogButtonBox::accepted, this, [this] {
        saveSettings();
        accept();
    });
    // The radius belongs here but not in the updateGridSize connections: it changes the content of
    // the cells, not their number.
    for (QDoubleSpinBox* s : {hGridStepDoubleSpinBox, vGridStepDoubleSpinBox, radiusDoubleSpinBox})
        connect(s, &QDoubleSpinBox::valueChanged, this, &ComputeOrthoWFDialog::invalidateGrid);
    connect(interpMethodComboBox, &QComboBox::currentIndexChanged, this, &ComputeOrthoWFDialog::invalidateGrid);
    connect(exportCloudPushButton, &QPushButton::clicked, this, &ComputeOrthoWFDialog::exportToFWFCloud);
    connect(exportGridPushButton, &QPushButton::clicked, this, &ComputeOrthoWFDialog::exportToGridCloud);
    buttonFrame->setEnabled(false);
}

ComputeOrthoWFDialog::~ComputeOrthoWFDialog()
{
    m_grid.reset();
}

// Clears the old box and locks the exports before looking at the new cloud, so a failure leaves no
// usable box behind. A cloud whose waveform box is invalid is not kept: m_cloud goes back to null,
// which computeGrid and the exports test.
bool ComputeOrthoWFDialog::setCloud(oxPointCloud* cloud, oxProgressDialog* progress)
{
    m_cloud = cloud;
    m_boxEditor->setReferenceBox(oxBBox(), true);
    buttonFrame->setEnabled(false);
    if (!cloud) {
        gridGroupBox->setEnabled(false);
        interpGroupBox->setEnabled(false);
        return false;
    }
    const oxBBox box = computeFWFBoundingBox(cloud, progress);
    if (!box.isValid()) {
        m_cloud = nullptr;
        return false;
    }
    m_boxEditor->setReferenceBox(box, false);
    gridGroupBox->setEnabled(true);
    interpGroupBox->setEnabled(true);
    // The reference box must be in place by now, since restoring a changed step emits valueChanged
    // and so runs updateGridSize.
    loadSettings();
    // Still needed after loadSettings: a spin box emits nothing when the restored value equals the
    // current one, and the size would then not be refreshed for the new box.
    updateGridSize();
    return true;
}

// A missing key falls back to the widget's current value. Spin boxes clamp what they are given, so
// a stored step of 0, or text that is no number and reads as 0, becomes 0.001. A method index
// outside the list leaves no selection (-1), which computeGrid treats as linear.
void ComputeOrthoWFDialog::loadSettings()
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("FWF_plugin"));
    settings.beginGroup(QStringLiteral("ComputeOrthoWFDialog"));
    const double h = settings.value(QStringLiteral("hGridStep"), hGridStepDoubleSpinBox->value()).toDouble();
    const double v = settings.value(QStringLiteral("vGridStep"), vGridStepDoubleSpinBox->value()).toDouble();
    const double r = settings.value(QStringLiteral("radius"), radiusDoubleSpinBox->value()).toDouble();
    const int m = settings.value(QStringLiteral("interpMethod"), interpMethodComboBox->currentIndex()).toInt();
    hGridStepDoubleSpinBox->setValue(h);
    vGridStepDoubleSpinBox->setValue(v);
    radiusDoubleSpinBox->setValue(r);
    interpMethodComboBox->setCurrentIndex(m);
}

// Groups and keys must stay identical to those in loadSettings, or the saved values are no longer
// found. The export choices are not stored here.
void ComputeOrthoWFDialog::saveSettings()
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("FWF_plugin"));
    settings.beginGroup(QStringLiteral("ComputeOrthoWFDialog"));
    settings.setValue(QStringLiteral("hGridStep"), hGridStepDoubleSpinBox->value());
    settings.setValue(QStringLiteral("vGridStep"), vGridStepDoubleSpinBox->value());
    settings.setValue(QStringLiteral("radius"), radiusDoubleSpinBox->value());
    settings.setValue(QStringLiteral("interpMethod"), interpMethodComboBox->currentIndex());
}

// Shows the dimensions and memory need that the current box and steps would give, without
// allocating anything. An invalid box or a null size disables Compute.
void ComputeOrthoWFDialog::updateGridSize()
{
    const oxBBox& box = m_boxEditor->editedBox();
    FWFGridSize size;
    if (box.isValid())
        size = computeGridSize(box, hGridStepDoubleSpinBox->value(), vGridStepDoubleSpinBox->value());
    if (!size.isNull()) {
        // Counts 12 bytes per cell, in units of 2^30 bytes: 640 x 480 x 60 gives 18,432,000 cells,
        // 221,184,000 bytes, shown as 0.21. The factors become doubles before the product, which
        // would otherwise overflow an integer for large grids.
        const double gb = double(size.width) * double(size.height) * double(size.depth) * 12.0 / 1073741824.0;
        gridWidthLabel->setText(QStringLiteral("%1 x %2 x %3 (%4 Gb)")
                                    .arg(size.width)
                                    .arg(size.height)
                                    .arg(size.depth)
                                    .arg(gb, 0, 'f', 2));
        computePushButton->setEnabled(true);
    } else {
        gridWidthLabel->setText(QStringLiteral("invalid"));
        computePushButton->setEnabled(false);
    }
}

void ComputeOrthoWFDialog::editBox()
{
    if (m_boxEditor->exec() != QDialog::Accepted) return;
    updateGridSize();
    invalidateGrid();
}

// Keeps the rule that the export controls are enabled only while a filled grid exists. Resetting
// an empty pointer is harmless, so this may run on every edit.
void ComputeOrthoWFDialog::invalidateGrid()
{
    m_grid.reset();
    buttonFrame->setEnabled(false);
}

// Computes the size again from the widgets rather than from the label, and returns silently when
// there is no cloud, no valid box or no valid size.
void ComputeOrthoWFDialog::computeGrid()
{
    const oxBBox& box = m_boxEditor->editedBox();
    if (!m_cloud || !box.isValid()) return;
    const double h = hGridStepDoubleSpinBox->value(), v = vGridStepDoubleSpinBox->value();
    const FWFGridSize size = computeGridSize(box, h, v);
    if (size.isNull()) return;

    gridInfoLabel->setText(QStringLiteral("Initializing the grid"));
    // Releases the previous grid before the new one is allocated, so that two large grids are not
    // held at once.
    invalidateGrid();
    m_grid = QSharedPointer<FWFGrid>::create();
    // X and Y share the horizontal step; only Z uses the vertical one.
    const double step[3] = {h, h, v};
    const double minCorner[3] = {box.minCorner().x, box.minCorner().y, box.minCorner().z};
    if (!m_grid->init(size, step, minCorner)) {
        if (m_app) m_app->consoleMessage(QStringLiteral("Failed to initialize the grid"), oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        gridInfoLabel->setText(QStringLiteral("Failed to initialize the grid"));
        return;
    }

    gridInfoLabel->setText(QStringLiteral("Computing grid"));
    const int index = interpMethodComboBox->currentIndex();
    // Indices 1 and 2 are passed on as method codes; anything else, including -1 for no selection,
    // means linear.
    const int method = (index == 1 || index == 2) ? index : FWF_INTERP_LINEAR;
    if (m_grid->fill(m_cloud, radiusDoubleSpinBox->value(), method, this)) {
        const double m = m_grid->maxMeanAmplitude();
        // No cell exceeds this mean amplitude, so a higher threshold would be pointless. Lowering
        // the maximum also pulls down a larger value already in the field.
        minAmpDoubleSpinBox->setMaximum(m);
        gridInfoLabel->setText(QStringLiteral("Grid computed (max amplitude: %1)").arg(m, 0, 'g', -1));
        buttonFrame->setEnabled(true);
    } else {
        m_grid.reset();
    }
}

// Dereferences m_app and m_cloud without a test, so callers must check both first, as the two
// exports do. The result comes in owned by the caller and is given up here.
void ComputeOrthoWFDialog::addResult(oxPointCloud* result, const QString& suffix, bool overwriteMetaData)
{
    result->copyGlobalShiftAndScale(*m_cloud);
    result->setMetaData(m_cloud->metaData(), overwriteMetaData);
    result->setName(m_cloud->getName() + suffix);
    // A source without a parent is allowed: the result is then registered with the application
    // without being attached to a parent.
    if (oxHObject* parent = m_cloud->getParent()) parent->addChild(result, oxHObject::DP_PARENT_OF_OTHER, -1);
    m_app->addEntity(result, false, true, false, true);
}

// Asks for the detection parameters, derives a waveform descriptor from the grid's amplitudes and
// the cloud's own waveforms, then lets Grid2FWF build the cloud.
void ComputeOrthoWFDialog::exportToFWFCloud()
{
    if (!m_app || !m_grid || !m_cloud) return;
    float lo = 0.0f, hi = 0.0f;
    if (!m_grid->meanAmplitudeRange(lo, hi)) {
        m_app->consoleMessage(QStringLiteral("Grid has no valid cell?!"), oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return;
    }
    if (!g_export.hasMinAmplitude) {
        // Deliberately above the range, so that the next test replaces it by the default.
        g_export.minAmplitude = hi + 1.0f;
        g_export.hasMinAmplitude = true;
    }
    // Puts the threshold at one fifth of the range: with lo = 10 and hi = 60 it becomes 20. This
    // also catches a threshold remembered from a grid with stronger amplitudes.
    if (g_export.minAmplitude > hi) g_export.minAmplitude = lo + (hi - lo) / 5.0f;

    {
        PeakDetectionDialog dialog(this);
        // The range goes in before the value, which would otherwise be clamped to the old bounds.
        dialog.minAmplitudeDoubleSpinBox->setRange(lo, hi);
        dialog.minAmplitudeDoubleSpinBox->setToolTip(
            QStringLiteral("Range: [%1 ; %2]").arg(double(lo), 0, 'g', -1).arg(double(hi), 0, 'g', -1));
        dialog.minAmplitudeDoubleSpinBox->setValue(g_export.minAmplitude);
        dialog.echoDetectorComboBox->addItem(QStringLiteral("Naive"));
        dialog.echoDetectorComboBox->addItem(QStringLiteral("NLS_Gauss"));
        dialog.echoDetectorComboBox->setCurrentIndex(g_export.detectorIndex);
        dialog.maxReturnCountSpinBox->setValue(g_export.maxReturnCount);
        dialog.bpsComboBox->setCurrentIndex(g_export.bpsIndex);
        dialog.sampleCountSpinBox->setValue(g_export.sampleCount);
        // Cancelling leaves the remembered choices alone, apart from the threshold adjusted above.
        if (dialog.exec() != QDialog::Accepted) return;
        g_export.minAmplitude = float(dialog.minAmplitudeDoubleSpinBox->value());
        g_export.detectorIndex = dialog.echoDetectorComboBox->currentIndex();
        g_export.maxReturnCount = dialog.maxReturnCountSpinBox->value();
        g_export.bpsIndex = dialog.bpsComboBox->currentIndex();
        g_export.sampleCount = dialog.sampleCountSpinBox->value();
    }

    std::unique_ptr<FWFPeakDetectorInterface> detector;
    if (g_export.detectorIndex == 0)
        detector = std::make_unique<FWFPeakDetectorNaive>();
    else if (g_export.detectorIndex == 1)
        detector = std::make_unique<FWFPeakDetectorNLSGauss>(0.0);
    else {
        m_app->consoleMessage(QStringLiteral("Internal error: invalid peak detector"), oxMainAppInterface::ERR_CONSOLE_MESSAGE);
        return;
    }

    WaveformDescriptor descriptor;
    descriptor.bitsPerSample = g_export.bpsIndex == 0 ? 8 : g_export.bpsIndex == 2 ? 32 : 16;
    descriptor.numberOfSamples = uint32_t(g_export.sampleCount);
    // The offset moves below zero only when the amplitudes do; positive data keep zero as their
    // base.
    const double offset = lo <= 0.0f ? double(lo) : 0.0;
    descriptor.digitizerOffset = offset;
    // Spreads the span from offset to hi over the 2^bits steps of a sample. With lo = -28, hi =
    // 100 and 8 bits, the offset is -28 and the gain 128 / 256 = 0.5.
    descriptor.digitizerGain = (double(hi) - offset) / std::ldexp(1.0, descriptor.bitsPerSample);

    bool found = false;
    // The spin box still holds the step the grid was built with, because changing it would have
    // discarded the grid.
    const uint64_t period = undra::orthoSamplingPeriod(*m_cloud, vGridStepDoubleSpinBox->value(), &found);
    // Without a usable waveform record the descriptor keeps its default rate. The cast loses
    // nothing, as orthoSamplingPeriod gives 0 for periods beyond 32 bits. With a beam direction of
    // length 0.00015, a step of 1 gives about 6,667 ps, while a step of 20 gives about 133,333 ps
    // and triggers the warning.
    if (found) {
        descriptor.samplingRate_ps = uint32_t(period);
        if (descriptor.samplingRate_ps > 100000u)
            m_app->consoleMessage(QStringLiteral("[exportToFWFCloud] High sampling rate detected. Accuracy may be "
                                                 "jeopardized (the vertical grid step may be too high)."),
                                  oxMainAppInterface::WRN_CONSOLE_MESSAGE);
    }

    oxPointCloud* cloud = Grid2FWF(*m_grid, detector.get(), g_export.maxReturnCount, descriptor,
                                   double(g_export.minAmplitude), this, m_app);
    // Grid2FWF has already reported the failure to the console, since it was given the
    // application.
    if (!cloud) return;
    cloud->copyGlobalShiftAndScale(*m_cloud);
    cloud->setMetaData(m_cloud->metaData(), false);
    // Must follow the copy of the meta-data, which may bring along the source's own "LAS.vlrs"
    // entry; this replaces it by the descriptor of the new waveforms. For the same reason
    // addResult is then called with false, so as not to overwrite it.
    makeWaveformVlr(m_cloud, cloud, descriptor);
    addResult(cloud, QStringLiteral(".fwf"), false);
}

// Uses the threshold field of the main dialog, not the one remembered for the waveform export. No
// waveform record is written, so the source's meta-data may overwrite what the result holds.
void ComputeOrthoWFDialog::exportToGridCloud()
{
    if (!m_app || !m_grid || !m_cloud) return;
    oxPointCloud* cloud = gridToPointCloud(*m_grid, minAmpDoubleSpinBox->value(), m_app);
    if (!cloud) return;
    addResult(cloud, QStringLiteral(".fwf_grid"), true);
}
