#pragma once
// Choice of the peak detector, its thresholds and (for ortho-waveform clouds) the waveform
// format; used by the ortho-waveform export and by "Extract new peaks".

#include <QDialog>

class QComboBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QSpacerItem;
class QSpinBox;
class QVBoxLayout;

namespace Ui {
class PeakDetectionDialog {
public:
    QVBoxLayout* verticalLayout;
    QGroupBox* peakDetectionGroupBox;
    QFormLayout* formLayout_2;
    QLabel* label_2;
    QComboBox* echoDetectorComboBox;
    QLabel* label;
    QDoubleSpinBox* minAmplitudeDoubleSpinBox;
    QLabel* label_3;
    QSpinBox* maxReturnCountSpinBox;
    QGroupBox* descriptorsGroupBox;
    QFormLayout* formLayout;
    QLabel* label_5;
    QComboBox* bpsComboBox;
    QLabel* label_4;
    QSpinBox* sampleCountSpinBox;
    QSpacerItem* verticalSpacer;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
} // namespace Ui

class PeakDetectionDialog : public QDialog, public Ui::PeakDetectionDialog {
    Q_OBJECT
public:
    explicit PeakDetectionDialog(QWidget* parent = nullptr);
};

class QCheckBox;
class QHBoxLayout;

namespace Ui {
class ConvertWFToCloudDialog {
public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayout;
    QLabel* label;
    QDoubleSpinBox* minAmplitudeDoubleSpinBox;
    QCheckBox* onlyFirstEchoCheckBox;
    QSpacerItem* verticalSpacer;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
} // namespace Ui

// Minimum amplitude and first-echo filter of "Waveform to cloud".
class ConvertWFToCloudDialog : public QDialog, public Ui::ConvertWFToCloudDialog {
    Q_OBJECT
public:
    explicit ConvertWFToCloudDialog(QWidget* parent = nullptr);
};
