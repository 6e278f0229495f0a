/*
 * Creates the widgets of two small settings dialogs in code. For each, a Ui class holds the widget
 * pointers: its setupUi creates and lays out the widgets, then calls retranslateUi for the visible
 * texts. The dialog class inherits both QDialog and that Ui class, and its constructor runs
 * setupUi on itself, so the opener can set and read the fields directly. No value is checked or
 * stored here; the limits come from the ranges of the spin boxes.
 */
#include "PeakDetectionDialog.h"

#include "DialogButtons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

// Must run once, before anything else touches the pointers, as it is what sets them. Widgets get
// the dialog or a group box as parent, so Qt deletes them with the dialog and no destructor is
// needed.
void Ui::PeakDetectionDialog::setupUi(QDialog* dialog)
{
    // A name the caller has already given the dialog is kept.
    if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("PeakDetectionDialog"));
    dialog->resize(280, 290);
    dialog->setWindowIcon(QIcon(QStringLiteral(":/OX/plugin/qUndra/wave_analysis.png")));
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    peakDetectionGroupBox = new QGroupBox(dialog);
    peakDetectionGroupBox->setObjectName(QStringLiteral("peakDetectionGroupBox"));
    formLayout_2 = new QFormLayout(peakDetectionGroupBox);
    formLayout_2->setObjectName(QStringLiteral("formLayout_2"));
    label_2 = new QLabel(peakDetectionGroupBox);
    label_2->setObjectName(QStringLiteral("label_2"));
    formLayout_2->setWidget(0, QFormLayout::LabelRole, label_2);
    // The list has no entries after setupUi, so its current index is -1 until some are added.
    echoDetectorComboBox = new QComboBox(peakDetectionGroupBox);
    echoDetectorComboBox->setObjectName(QStringLiteral("echoDetectorComboBox"));
    formLayout_2->setWidget(0, QFormLayout::FieldRole, echoDetectorComboBox);
    label = new QLabel(peakDetectionGroupBox);
    label->setObjectName(QStringLiteral("label"));
    formLayout_2->setWidget(1, QFormLayout::LabelRole, label);
    // Keeps the Qt defaults of 0 to 99.99 with two decimals. A larger threshold is clamped unless
    // the range is widened before the value is set.
    minAmplitudeDoubleSpinBox = new QDoubleSpinBox(peakDetectionGroupBox);
    minAmplitudeDoubleSpinBox->setObjectName(QStringLiteral("minAmplitudeDoubleSpinBox"));
    formLayout_2->setWidget(1, QFormLayout::FieldRole, minAmplitudeDoubleSpinBox);
    label_3 = new QLabel(peakDetectionGroupBox);
    label_3->setObjectName(QStringLiteral("label_3"));
    formLayout_2->setWidget(3, QFormLayout::LabelRole, label_3);
    maxReturnCountSpinBox = new QSpinBox(peakDetectionGroupBox);
    maxReturnCountSpinBox->setObjectName(QStringLiteral("maxReturnCountSpinBox"));
    maxReturnCountSpinBox->setRange(1, 15);
    maxReturnCountSpinBox->setValue(8);
    formLayout_2->setWidget(3, QFormLayout::FieldRole, maxReturnCountSpinBox);
    verticalLayout->addWidget(peakDetectionGroupBox);

    descriptorsGroupBox = new QGroupBox(dialog);
    descriptorsGroupBox->setObjectName(QStringLiteral("descriptorsGroupBox"));
    formLayout = new QFormLayout(descriptorsGroupBox);
    formLayout->setObjectName(QStringLiteral("formLayout"));
    label_5 = new QLabel(descriptorsGroupBox);
    label_5->setObjectName(QStringLiteral("label_5"));
    formLayout->setWidget(0, QFormLayout::LabelRole, label_5);
    bpsComboBox = new QComboBox(descriptorsGroupBox);
    bpsComboBox->setObjectName(QStringLiteral("bpsComboBox"));
    // The entries are plain digits and not translated, so their text can be read back as a number.
    // Index 1 preselects 16.
    bpsComboBox->addItems({QStringLiteral("8"), QStringLiteral("16"), QStringLiteral("32")});
    bpsComboBox->setCurrentIndex(1);
    formLayout->setWidget(0, QFormLayout::FieldRole, bpsComboBox);
    label_4 = new QLabel(descriptorsGroupBox);
    label_4->setObjectName(QStringLiteral("label_4"));
    formLayout->setWidget(1, QFormLayout::LabelRole, label_4);
    sampleCountSpinBox = new QSpinBox(descriptorsGroupBox);
    sampleCountSpinBox->setObjectName(QStringLiteral("sampleCountSpinBox"));
    sampleCountSpinBox->setRange(16, 65536);
    // The step only affects the arrows and the wheel: from 64 they go to 72, but a typed 65 is
    // accepted as well. Code that needs a multiple of 8 can't rely on this field.
    sampleCountSpinBox->setSingleStep(8);
    sampleCountSpinBox->setValue(64);
    formLayout->setWidget(1, QFormLayout::FieldRole, sampleCountSpinBox);
    verticalLayout->addWidget(descriptorsGroupBox);

    // The expanding spacer takes up spare height when the window grows, so the groups stay at the
    // top. It is no QObject and has no parent; the layout owns it once it is added.
    verticalSpacer = new QSpacerItem(20, 22, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);
    buttonBox = undra::addOkCancelButtonBox(dialog, verticalLayout);

    retranslateUi(dialog);
}

// Kept apart from setupUi so that it can run again after a change of language without creating
// widgets. The context string is the key under which translations are looked up, so changing it
// would leave the texts untranslated.
void Ui::PeakDetectionDialog::retranslateUi(QDialog* dialog)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("PeakDetectionDialog", text); };
    dialog->setWindowTitle(tr("Peak detection"));
    peakDetectionGroupBox->setTitle(tr("Peak detection"));
    label_2->setText(tr("Peak detector"));
    label->setText(tr("Min amplitude"));
    label_3->setText(tr("Max return count"));
    descriptorsGroupBox->setTitle(tr("Descriptors"));
    label_5->setText(tr("Bits per sample"));
    label_4->setText(tr("Number of samples"));
}

// Passing this works for setupUi because the object is both the QDialog and the holder of the
// widget pointers.
PeakDetectionDialog::PeakDetectionDialog(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
}

// ---------------------------------------------------------------------------------------------

void Ui::ConvertWFToCloudDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("ConvertWFToCloudDialog"));
    dialog->resize(300, 115);
    dialog->setWindowIcon(QIcon(QStringLiteral(":/OX/plugin/qUndra/wave2.png")));
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    // Created without a parent; addLayout below hands it to the vertical layout, which then owns
    // it.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("label"));
    horizontalLayout->addWidget(label);
    // The Qt default range of 0 to 99.99 applies here too.
    minAmplitudeDoubleSpinBox = new QDoubleSpinBox(dialog);
    minAmplitudeDoubleSpinBox->setObjectName(QStringLiteral("minAmplitudeDoubleSpinBox"));
    horizontalLayout->addWidget(minAmplitudeDoubleSpinBox);
    verticalLayout->addLayout(horizontalLayout);
    onlyFirstEchoCheckBox = new QCheckBox(dialog);
    onlyFirstEchoCheckBox->setObjectName(QStringLiteral("onlyFirstEchoCheckBox"));
    verticalLayout->addWidget(onlyFirstEchoCheckBox);
    verticalSpacer = new QSpacerItem(20, 9, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);
    buttonBox = undra::addOkCancelButtonBox(dialog, verticalLayout);

    retranslateUi(dialog);
}

// Uses its own translation context, so "Min amplitude" may be translated differently here than in
// the peak dialog.
void Ui::ConvertWFToCloudDialog::retranslateUi(QDialog* dialog)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("ConvertWFToCloudDialog", text); };
    dialog->setWindowTitle(tr("Waveform to cloud"));
    label->setText(tr("Min amplitude"));
    onlyFirstEchoCheckBox->setText(tr("Use only the first echo"));
}

// The new dialog starts with a minimum amplitude of 0 and the first-echo box unticked.
ConvertWFToCloudDialog::ConvertWFToCloudDialog(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
}
