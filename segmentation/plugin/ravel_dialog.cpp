/*
 * Asks which ONNX model to run on a cloud and with which parameters, then hands the answers out
 * through small getters once the user applies. The constructor builds the widgets, greys out modes
 * the runtime cannot serve, restores stored settings and then describes the model. Choosing a path
 * by typing, browsing or restoring it ends in updateModelKnowledge, which reads the model's
 * information, fills the panel and caches the model's own voxel size and patch size.
 * updateParameterNotes compares the spin boxes with those cached values, so it depends on them
 * being set first. Changes of text or visibility end in fitToContents, which adjusts the window
 * height.
 */
#include "ravel_dialog.h"

#include "engine/message_text.h"
#include "engine/onnx_runtime.h"
#include "model/manifest.h"
#include "model/validation_report.h"
#include "providers.h"

#include <oxPointCloud.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ravel::plugin {

namespace {

// This key already contains its group, so it works on a plain QSettings object. kLastModelKey is
// relative and needs beginGroup(kGroup) first; it then resolves to qRavel/lastModelPath, next to
// the mode.
const char* const kModeKey = "qRavel/executionMode";
const char* const kGroup = "qRavel";
const char* const kLastModelKey = "lastModelPath";

// Six significant digits with trailing zeros dropped: 0.08 prints as "0.08" and 0.1234567 as
// "0.123457".
QString sixDigits(double v) { return QString::number(v, 'g', 6); }

// Names from the manifest, each cut as a message quotes it.
QString joined(const std::vector<std::string>& items) {
    QStringList list;
    for (const std::string& s : items) list << QString::fromStdString(cutForMessage(s));
    return list.join(QStringLiteral(", "));
}

}  // namespace

// The order of the steps matters. Missing providers are marked before the stored mode is restored,
// because the restore checks whether the row is enabled. The first values are set before the
// signals are connected, so they trigger no slots. The layout and the intensity text must exist
// before the final updateModelKnowledge, which prints that text and resizes through the layout.
RavelDialog::RavelDialog(const QString& modelPath, oxPointCloud* cloud, QWidget* parent,
                         const std::vector<std::string>& availableProviders)
    : QDialog(parent), m_cloud(cloud) {
    setWindowTitle(QStringLiteral("Apply Semantic Segmentation Model"));

    // 1. Widgets.
    m_modelPath = new QLineEdit(modelPath, this);
    m_modelPath->setObjectName(QStringLiteral("modelPath"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."), this);
    browse->setObjectName(QStringLiteral("browseButton"));

    m_voxelSize = new QDoubleSpinBox(this);
    m_voxelSize->setObjectName(QStringLiteral("voxelSize"));
    m_voxelSize->setRange(0.0, 1000.0);
    m_voxelSize->setDecimals(4);
    m_voxelSize->setValue(0.08);
    // A spin box shows its special text at its minimum, so this text stands for exactly 0. The
    // minimum has to stay 0 for the label to be true; the same holds for the batch size below.
    m_voxelSize->setSpecialValueText(QStringLiteral("none (no subsampling)"));

    m_points = new QSpinBox(this);
    m_points->setObjectName(QStringLiteral("pointsPerPatch"));
    m_points->setRange(16, 10000000);
    m_points->setValue(25536);

    m_batchSize = new QSpinBox(this);
    m_batchSize->setObjectName(QStringLiteral("patchBatchSize"));
    m_batchSize->setRange(0, 64);
    m_batchSize->setValue(0);
    m_batchSize->setSpecialValueText(QStringLiteral("auto (recommended)"));
    m_batchSize->setToolTip(QStringLiteral(
        "0 = auto: measure forward passes for increasing batch sizes at run start and keep the fastest per-patch "
        "size. The batch size only groups patches into one forward pass - it does not change the labels."));

    // A text field can carry the full unsigned 64-bit range, which an int spin box could not.
    // Nothing is checked while typing; randomSeed() parses the text and falls back to 42.
    m_seed = new QLineEdit(QStringLiteral("42"), this);
    m_seed->setObjectName(QStringLiteral("randomSeed"));

    m_mode = new QComboBox(this);
    m_mode->setObjectName(QStringLiteral("executionMode"));
    // The row number is the mode number: 0 auto, 1 CPU, 2 CUDA, 3 DirectML. executionMode()
    // returns it, the settings store it, and markMissingProviders addresses rows by kModeCuda and
    // kModeDml. Reordering these items would change the meaning of settings already stored.
    m_mode->addItems({QStringLiteral("Auto (recommended) - best usable provider"), QStringLiteral("CPU only"),
                      QStringLiteral("CUDA only - NVIDIA GPU, abort if unavailable"),
                      QStringLiteral("DirectML only - any DX12 GPU, abort if unavailable")});
    m_mode->setToolTip(QStringLiteral(
        "Auto picks the first usable provider in this order:\n"
        "1. the model manifest's execution.provider (cpu / cuda / dml / gpu),\n"
        "2. CUDA, then DirectML when the manifest does not pin a GPU family,\n"
        "3. the CPU as the final fallback.\n"
        "A GPU candidate is used only when the deployed ONNX Runtime provides it AND a small out-of-process probe "
        "(session + one forward pass on this model) succeeds on this machine; the verdict is cached per runtime "
        "version.\n"
        "CPU only: never touch the GPU.\n"
        "CUDA only / DirectML only: abort with an error when that provider is unavailable or fails the probe - "
        "never silently run on the CPU."));

    m_providerLine = new QLabel(this);
    m_providerLine->setObjectName(QStringLiteral("providerLine"));
    m_providerLine->setStyleSheet(QStringLiteral("color: #666;"));
    m_providerLine->setWordWrap(true);

    m_advancedToggle = new QToolButton(this);
    m_advancedToggle->setObjectName(QStringLiteral("advancedToggle"));
    m_advancedToggle->setText(QStringLiteral("Advanced parameters"));
    m_advancedToggle->setCheckable(true);
    m_advancedToggle->setArrowType(Qt::RightArrow);
    m_advancedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_advancedToggle->setStyleSheet(QStringLiteral("QToolButton { border: none; font-weight: bold; }"));

    m_advancedPanel = new QWidget(this);
    m_advancedPanel->setObjectName(QStringLiteral("advancedPanel"));
    auto* advancedForm = new QFormLayout(m_advancedPanel);
    advancedForm->addRow(QStringLiteral("Voxel size (subsampling):"), m_voxelSize);
    advancedForm->addRow(QStringLiteral("Points per patch:"), m_points);
    advancedForm->addRow(QStringLiteral("Patch batch size:"), m_batchSize);
    advancedForm->addRow(QStringLiteral("Random seed:"), m_seed);

    auto* modelBox = new QGroupBox(QStringLiteral("Model"), this);
    m_modelPanel = new QLabel(modelBox);
    m_modelPanel->setObjectName(QStringLiteral("modelPanel"));

    m_notes = new QLabel(this);
    m_notes->setObjectName(QStringLiteral("notesLine"));

    auto* validate = new QPushButton(QStringLiteral("Validate model"), this);
    validate->setObjectName(QStringLiteral("validateButton"));
    validate->setToolTip(QStringLiteral(
        "Runs every compatibility check for the selected model (manifest, model architecture, graph IO contract, "
        "cloud features) without inferring, and shows a pass/fail report."));
    m_apply = new QPushButton(QStringLiteral("Apply"), this);
    m_apply->setObjectName(QStringLiteral("applyButton"));
    m_apply->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));

    // 2. What the loaded runtime offers.
    if (availableProviders.empty()) {
        // An empty list names no provider at all, so the line is hidden instead of saying that the
        // build offers none.
        m_providerLine->hide();
    } else {
        QStringList names;
        // The list fixes both the order shown and what is mentioned. A runtime that reports only
        // providers outside these three gets the "none of the offered providers" text.
        for (const char* id : {"CPUExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider"})
            if (containsProvider(availableProviders, id)) names << providerName(id);
        m_providerLine->setText(QStringLiteral("This ONNX Runtime build provides: %1.")
                                    .arg(names.isEmpty() ? QStringLiteral("none of the offered providers")
                                                         : names.join(QStringLiteral(", "))));
    }
    markMissingProviders(availableProviders);

    // 3. The stored execution mode, when it is usable here.
    bool converts = false;
    // A missing or non-numeric setting leaves converts false and so selects Auto. A stored 2 is
    // restored only while the CUDA row is enabled; on a build without CUDA the box starts at row
    // 0. The stored value itself stays untouched until Apply writes the current row.
    const int stored = QSettings().value(kModeKey).toInt(&converts);
    auto* items = qobject_cast<QStandardItemModel*>(m_mode->model());
    const bool usable = converts && stored >= 0 && stored <= 3 && items && items->item(stored)->isEnabled();
    m_mode->setCurrentIndex(usable ? stored : 0);

    // 4. Panels.
    m_modelPanel->setTextFormat(Qt::RichText);
    m_modelPanel->setWordWrap(true);
    m_modelPanel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The toggle starts unchecked with a right arrow, and toggled fires only on a change, so the
    // matching hidden state has to be set here by hand.
    m_advancedPanel->hide();
    m_notes->setStyleSheet(QStringLiteral("color: #b36b00;"));
    m_notes->setWordWrap(true);

    // 5. The remembered model path.
    {
        QSettings settings;
        settings.beginGroup(QLatin1String(kGroup));
        const QString remembered = settings.value(QLatin1String(kLastModelKey)).toString();
        // A stored path takes precedence over the one passed to the constructor, which stays only
        // when nothing is stored. The model is not read here; the last step of the constructor
        // does that.
        if (!remembered.isEmpty()) m_modelPath->setText(remembered);
    }

    // 6. Signals and layout.
    connect(m_modelPath, &QLineEdit::editingFinished, this, &RavelDialog::updateModelKnowledge);
    // These two react to every value change, which is cheap because the slot only compares numbers
    // already cached. The path field uses editingFinished instead, so the model is not read again
    // for each typed character.
    connect(m_voxelSize, &QDoubleSpinBox::valueChanged, this, &RavelDialog::updateParameterNotes);
    connect(m_points, &QSpinBox::valueChanged, this, &RavelDialog::updateParameterNotes);
    connect(browse, &QPushButton::clicked, this, &RavelDialog::browseModel);
    connect(m_advancedToggle, &QToolButton::toggled, this, [this](bool shown) {
        m_advancedPanel->setVisible(shown);
        m_advancedToggle->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
        fitToContents();
    });
    connect(validate, &QPushButton::clicked, this, &RavelDialog::validateModel);
    // The mode is stored only on Apply, so Cancel keeps the previous one. It is written before
    // accept() closes the dialog.
    connect(m_apply, &QPushButton::clicked, this, [this] {
        storeExecutionMode();
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* form = new QFormLayout;
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(m_modelPath);
    pathRow->addWidget(browse);
    form->addRow(QStringLiteral("ONNX model file:"), pathRow);
    form->addRow(QStringLiteral("Execution:"), m_mode);
    // A row with a single widget spans both columns, which gives the wrapping text the full width.
    form->addRow(m_providerLine);
    auto* boxLayout = new QVBoxLayout(modelBox);
    boxLayout->addWidget(m_modelPanel);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(validate);
    buttons->addStretch();
    buttons->addWidget(m_apply);
    buttons->addWidget(cancel);
    // Passing the dialog installs this as its top-level layout, the one fitToContents gets from
    // layout().
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(modelBox);
    layout->addWidget(m_advancedToggle);
    layout->addWidget(m_advancedPanel);
    layout->addWidget(m_notes);
    layout->addLayout(buttons);

    // 7. The cloud's intensity: a field so named, else the displayed field when it has one
    //    value per point.
    m_intensityField = QStringLiteral("none found");
    if (m_cloud) {
        oxScalarField::Shared field;
        const int index = m_cloud->getScalarFieldIndexByName("intensity");
        if (index >= 0) {
            field = m_cloud->getOXScalarField(index);
        } else {
            field = m_cloud->getCurrentDisplayedScalarField();
            // A field whose length differs from the point count cannot be read point by point, so
            // it is dropped and the text stays "none found".
            if (field && field->size() != m_cloud->size()) field.reset();
        }
        // The quotes keep a real name apart from the marker text: a field called none found is
        // stored with quotes around it, so validateModel still counts it as present.
        if (field) m_intensityField = QStringLiteral("\"%1\"").arg(QString::fromStdString(field->getName()));
    }

    // 8. What is known about the model.
    updateModelKnowledge();
}

// Disables the modes this runtime cannot serve. An empty list means different things to the two
// rows: CUDA stays selectable, while DirectML is disabled. With only CPUExecutionProvider listed,
// both are disabled.
void RavelDialog::markMissingProviders(const std::vector<std::string>& available) {
    // A combo box uses a QStandardItemModel by default, and its items can be disabled one by one.
    // With another model the rows are left as they are.
    auto* items = qobject_cast<QStandardItemModel*>(m_mode->model());
    if (!items) return;
    auto disable = [&](int row, const QString& tip) {
        QStandardItem* item = items->item(row);
        item->setEnabled(false);
        // The suffix is appended to the current text, so a second call would add it twice. The
        // combo box must be filled before this runs, since the row's item is used without a check.
        item->setText(item->text() + QStringLiteral(" - not in this ONNX Runtime build"));
        item->setToolTip(tip);
    };
    if (!available.empty() && !containsProvider(available, "CUDAExecutionProvider"))
        disable(kModeCuda,
                QStringLiteral("This ONNX Runtime build does not include the CUDA execution provider. Deploy the "
                               "ONNX Runtime GPU (CUDA) package next to Ordalis to enable it (see the plugin "
                               "README, 'Runtime deployment')."));
    // No Linux build of the runtime carries DirectML, so that mode is never offered here.
    if (!containsProvider(available, "DmlExecutionProvider"))
        disable(kModeDml,
                QStringLiteral("This ONNX Runtime build does not include the DirectML execution provider. Deploy "
                               "the DirectML package (onnxruntime.dll + onnxruntime_providers_shared.dll + "
                               "DirectML.dll) next to Ordalis to enable it (see the plugin README, 'DirectML (any "
                               "DX12 GPU, Windows)')."));
}

QString RavelDialog::modelPath() const { return m_modelPath->text().trimmed(); }

// A combo box without a selection reports -1, which becomes 0 (Auto), as does any index outside 1
// to 3.
int RavelDialog::executionMode() const {
    const int index = m_mode->currentIndex();
    return index >= 1 && index <= 3 ? index : 0;
}

double RavelDialog::voxelSize() const { return m_voxelSize->value(); }

int RavelDialog::pointsPerPatch() const { return m_points->value(); }

int RavelDialog::patchBatchSize() const { return m_batchSize->value(); }

// Accepts plain decimal digits only, after trimming. " 7 " gives 7, while an empty text, "-1" and
// "0x10" fail the pattern and give 42. 18446744073709551615 is the largest value accepted; one
// more passes the pattern but overflows in toULongLong, which clears ok, so the result is again
// 42.
uint64_t RavelDialog::randomSeed() const {
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString text = m_seed->text().trimmed();
    bool ok = false;
    const qulonglong value = digits.match(text).hasMatch() ? text.toULongLong(&ok, 10) : 0;
    return ok ? static_cast<uint64_t>(value) : 42;
}

void RavelDialog::storeExecutionMode() { QSettings().setValue(kModeKey, m_mode->currentIndex()); }

// Reads the model at the current path and rebuilds everything shown about it. It runs at
// construction, after the path was edited and after browsing, possibly several times for the same
// path, so it must not reset what the user has entered in between.
void RavelDialog::updateModelKnowledge() {
    const QString path = modelPath();
    if (path.isEmpty()) {
        // Forgetting the path makes the same model count as new when it is entered again, so its
        // defaults are applied once more.
        m_lastLoadedPath.clear();
        // "Not given" is -1 for the voxel size because 0 is a valid value there (no subsampling).
        // For the point count 0 can serve, since a patch needs points.
        m_modelVoxelSize = -1.0;
        m_modelPoints = 0;
        updateParameterNotes();
        m_modelPanel->setText(QStringLiteral("No model selected - pick an .onnx file."));
        // Errors of a previously chosen model may have disabled the button.
        m_apply->setEnabled(true);
        fitToContents();
        return;
    }
    QString note;
    const ModelInfo info = loadModelInfo(path, &note);
    // Both cached values are set before the spin boxes change, because setValue can call
    // updateParameterNotes at once through the signals.
    m_modelVoxelSize = (info.given & kGivenVoxelSize) ? info.voxel_size : -1.0;
    m_modelPoints = (info.given & kGivenNumPoints) ? info.num_points : 0;
    // Defaults go into the spin boxes only when the path changed. If the model gives 0.08 and the
    // user enters 0.05, leaving the path field again keeps 0.05, and the notes line reports the
    // difference.
    if (path != m_lastLoadedPath) {
        if (m_modelVoxelSize >= 0.0) m_voxelSize->setValue(m_modelVoxelSize);
        if (m_modelPoints > 0) m_points->setValue(m_modelPoints);
        m_lastLoadedPath = path;
    }
    // Needed even after the setValue calls: a spin box that already holds the value emits no
    // signal, and the notes would still describe the previous model.
    updateParameterNotes();

    // The panel renders rich text, so names, file names and messages must be escaped. Without it a
    // class called <b> would act as markup instead of being shown.
    auto esc = [](const QString& s) { return s.toHtmlEscaped(); };
    QString html =
        QStringLiteral("<b>%1</b> (%2)").arg(esc(cutForMessage(info.model_name)), esc(QFileInfo(path).fileName()));

    QString classes;
    if (!info.label_names.empty()) {
        // Names come first, then the numeric labels, then plain indices. Labels 1, 2 and 5 without
        // names read "dataset labels 1, 2, 5 (no names)"; with neither and 8 classes the text says
        // 0..7.
        classes = joined(info.label_names);
    } else if (!info.label_values.empty()) {
        QStringList values;
        for (int32_t v : info.label_values) values << QString::number(v);
        classes = QStringLiteral("dataset labels ") + values.join(QStringLiteral(", ")) + QStringLiteral(" (no names)");
    } else {
        classes = QStringLiteral("not specified (raw class indices 0..%1 will be written)").arg(info.num_classes - 1);
    }
    // The number is filled in first and the free text last, so a "%1" inside a class name is not
    // taken for a placeholder.
    html += QStringLiteral("<br>Classes (%1): %2").arg(info.num_classes).arg(esc(classes));

    html += QStringLiteral("<br>Patch size: %1 points%2")
                .arg(m_modelPoints > 0 ? m_modelPoints : m_points->value())
                .arg(m_modelPoints > 0 ? QStringLiteral(" (model default)") : QString());

    // The voxel size is shown only for case 0, the one that subsamples by voxels. A value outside
    // 0 to 3 adds no line.
    switch (info.subsampling) {
    case 2:
        html += QStringLiteral("<br>Subsampling: random subset of %1 points").arg(info.subsampling_target);
        break;
    case 3:
        html += QStringLiteral("<br>Subsampling: farthest point sampling, %1 points").arg(info.subsampling_target);
        break;
    case 1:
        html += QStringLiteral("<br>Subsampling: none (full cloud)");
        break;
    case 0:
        // A model without its own voxel size shows the spin box value and omits "(model default)".
        html += QStringLiteral("<br>Voxel size: %1%2")
                    .arg(sixDigits(m_modelVoxelSize >= 0.0 ? m_modelVoxelSize : m_voxelSize->value()),
                         m_modelVoxelSize >= 0.0 ? QStringLiteral(" (model default)") : QString());
        break;
    default:
        break;
    }

    QString features = QStringLiteral("xyz only");
    if (!info.feature_columns.empty()) features = QStringLiteral("xyz + ") + joined(info.feature_columns);
    html += QStringLiteral("<br>Features: %1 (intensity SF: %2)").arg(esc(features), esc(m_intensityField));

    // These numbers are not the rows of the mode box: here 3 is CUDA and 4 is DirectML, while
    // there 2 is CUDA and 3 is DirectML. The two must not be compared or assigned directly.
    switch (info.execution) {
    case 1: html += QStringLiteral("<br>Execution: CPU only (declared by the model)"); break;
    case 3: html += QStringLiteral("<br>Execution: CUDA family only, CPU fallback (declared by the model)"); break;
    case 4: html += QStringLiteral("<br>Execution: DirectML family only, CPU fallback (declared by the model)"); break;
    case 2: html += QStringLiteral("<br>Execution: any GPU (CUDA, then DirectML), CPU fallback"); break;
    default: break;
    }

    QString knowledge;
    // The combined case has to be tested first, or the sidecar branch would hide that embedded
    // metadata was used as well.
    if (info.from_sidecar && info.from_embedded)
        knowledge = QStringLiteral("sidecar manifest + embedded model metadata");
    else if (info.from_sidecar)
        knowledge = QStringLiteral("sidecar manifest (<model>.onnx.meta.json)");
    else if (info.from_embedded)
        knowledge = QStringLiteral("embedded model metadata");
    else
        knowledge = QStringLiteral("defaults only (not specified by the model)");
    html += QStringLiteral("<br>Knowledge: %1").arg(esc(knowledge));

    const QString version = QString::fromStdString(OnnxRuntime::instance().versionString());
    html += QStringLiteral("<br>%1").arg(esc(version.isEmpty() ? QStringLiteral("checked at run start")
                                                               : QStringLiteral("ONNX Runtime %1 (loaded)").arg(version)));
    // Manifest errors appear in bold and also disable Apply below. The loader's note is shown in
    // the same colour but does not block the run.
    for (const QString& error : info.manifest_errors)
        html += QStringLiteral("<br><span style=\"color: #b00020;\"><b>%1</b></span>").arg(esc(error));
    if (!note.isEmpty()) html += QStringLiteral("<br><span style=\"color: #b00020;\">%1</span>").arg(esc(note));

    m_modelPanel->setText(html);
    m_apply->setEnabled(info.manifest_errors.isEmpty());
    // updateParameterNotes has already resized the dialog, but the panel text was replaced after
    // that and may need another height.
    fitToContents();
}

// Lists the parameters that differ from the model's own values; a value the model does not give is
// never listed. With a default of 8192 points, 16384 gives "points per patch 16384 (model default:
// 8192)" plus the memory warning, while 4096 gives the same form without it. When nothing differs
// the line is cleared.
void RavelDialog::updateParameterNotes() {
    QStringList notes;
    if (m_modelVoxelSize >= 0.0 && m_modelVoxelSize != m_voxelSize->value())
        notes << QStringLiteral("voxel size %1 (model default: %2)")
                     .arg(sixDigits(m_voxelSize->value()), sixDigits(m_modelVoxelSize));
    if (m_modelPoints > 0 && m_modelPoints != m_points->value()) {
        QString note = QStringLiteral("points per patch %1 (model default: %2)").arg(m_points->value()).arg(m_modelPoints);
        if (m_points->value() > m_modelPoints)
            note += QStringLiteral(" - larger values sharply increase the memory needed per forward pass");
        notes << note;
    }
    m_notes->setText(notes.isEmpty() ? QString()
                                     : QStringLiteral("Note: differs from the model defaults - %1")
                                           .arg(notes.join(QStringLiteral("; "))));
    fitToContents();
}

// The model panel and the notes line wrap, so the height they need depends on the width; a
// window's minimum size does not follow that, and a shown dialog keeps its size when a line
// changes. So after every change the dialog takes the height its layout needs at its current
// width: a longer text is never cut and a shorter one leaves no empty space. Before the first
// show nothing is done: showing sizes the dialog to its contents.
void RavelDialog::fitToContents() {
    QLayout* l = layout();
    if (!l || !isVisible()) return;
    // Inner layouts first (the model group box's), so that the outer one sees their new size
    // now rather than after the queued layout requests.
    const QList<QWidget*> inner = findChildren<QWidget*>();
    // findChildren lists a parent before its own children, so walking backwards reaches the
    // innermost layouts first.
    for (auto it = inner.crbegin(); it != inner.crend(); ++it)
        if (QLayout* own = (*it)->layout()) own->activate();
    l->activate();
    // Wrapping labels make the height depend on the width, so the height is asked for at the
    // current width. The plain size hint serves only a layout without that dependency.
    const int needed = l->hasHeightForWidth() ? l->totalHeightForWidth(width()) : l->totalSizeHint().height();
    resize(width(), std::max(needed, minimumHeight()));
}

void RavelDialog::browseModel() {
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Select ONNX model"), m_modelPath->text(),
                                                      QStringLiteral("ONNX models (*.onnx)"));
    // An empty name means the file dialog was cancelled; the path, the panel and the setting all
    // stay as they were.
    if (file.isEmpty()) return;
    m_modelPath->setText(file);
    // setText does not emit editingFinished, so the update has to be called here.
    updateModelKnowledge();
    QSettings settings;
    settings.beginGroup(QLatin1String(kGroup));
    // The path is remembered as soon as a file is picked, even if the dialog is then cancelled. A
    // path typed by hand is not stored here.
    settings.setValue(QLatin1String(kLastModelKey), file);
}

// Checks the model at the current path against what the cloud offers and shows the report. The
// parameters entered in the dialog play no part in it.
void RavelDialog::validateModel() {
    const QString path = modelPath();
    if (path.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Validate model"),
                             QStringLiteral("No model selected - pick an .onnx file first."), QMessageBox::Ok);
        return;
    }
    const bool hasColors = m_cloud && m_cloud->hasColors();
    // Compares with the marker text set in the constructor, so both places must keep the same
    // wording.
    const bool hasIntensity = m_intensityField != QLatin1String("none found");
    QString report;
    // The text comes back through the last argument; the return value only chooses between the
    // information and the warning icon.
    const bool passed = buildValidationReport(path, hasColors, hasIntensity, report);
    QMessageBox box(passed ? QMessageBox::Information : QMessageBox::Warning, QStringLiteral("Validate model"),
                    report, QMessageBox::Ok, this);
    box.setTextFormat(Qt::RichText);
    box.exec();
}

}  // namespace ravel::plugin
