#pragma once
// Interactive front end of the ortho-waveform grid: box, steps and interpolation, grid
// computation, and the two exports (ortho-waveform cloud, cloud of cell centres).

#include <QDialog>
#include <QSharedPointer>

class QComboBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QToolButton;
class QVBoxLayout;
class oxBoundingBoxEditorDlg;
class oxMainAppInterface;
class oxPointCloud;
class oxProgressDialog;
struct FWFGrid;

namespace Ui {
class ComputeOrthoWFDialog {
public:
    QVBoxLayout* verticalLayout_2;
    QGroupBox* gridGroupBox;
    QGridLayout* gridLayout;
    QLabel* label_2;
    QDoubleSpinBox* hGridStepDoubleSpinBox;
    QToolButton* editBoxToolButton;
    QLabel* label_3;
    QDoubleSpinBox* vGridStepDoubleSpinBox;
    QLabel* label_4;
    QLabel* gridWidthLabel;
    QGroupBox* interpGroupBox;
    QGridLayout* gridLayout_2;
    QLabel* label;
    QDoubleSpinBox* radiusDoubleSpinBox;
    QLabel* label_5;
    QComboBox* interpMethodComboBox;
    QPushButton* computePushButton;
    QFrame* buttonFrame;
    QVBoxLayout* verticalLayout;
    QLabel* gridInfoLabel;
    QHBoxLayout* horizontalLayout;
    QDoubleSpinBox* minAmpDoubleSpinBox;
    QSpacerItem* horizontalSpacer;
    QPushButton* exportCloudPushButton;
    QPushButton* exportGridPushButton;
    QSpacerItem* verticalSpacer;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
} // namespace Ui

class ComputeOrthoWFDialog : public QDialog, public Ui::ComputeOrthoWFDialog {
    Q_OBJECT

public:
    ComputeOrthoWFDialog(oxMainAppInterface* app, QWidget* parent = nullptr);
    ~ComputeOrthoWFDialog() override;

    // Attaches the cloud and takes its waveform bounding box as the grid box; false (and the
    // grid controls disabled) for a null cloud or one without a usable waveform box.
    bool setCloud(oxPointCloud* cloud, oxProgressDialog* progress);
    void loadSettings();
    void saveSettings();

    oxBoundingBoxEditorDlg* boxEditor() const { return m_boxEditor; }
    bool hasGrid() const { return !m_grid.isNull(); }

public Q_SLOTS:
    void updateGridSize();
    void editBox();
    void invalidateGrid();
    void exportToGridCloud();
    void exportToFWFCloud();
    void computeGrid();

private:
    // Copies the source's shift, scale and meta-data, hangs the cloud under the source's
    // parent and hands it to the database.
    void addResult(oxPointCloud* result, const QString& suffix, bool overwriteMetaData);

    oxMainAppInterface* m_app;
    oxPointCloud* m_cloud = nullptr;
    oxBoundingBoxEditorDlg* m_boxEditor;
    QSharedPointer<FWFGrid> m_grid;
};
