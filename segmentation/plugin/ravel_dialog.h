// The parameter dialog of the segmentation action: model file, execution mode and the
// advanced patch parameters, with what is known about the chosen model.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class QWidget;
class oxPointCloud;

namespace ravel::plugin {

class RavelDialog : public QDialog {
    Q_OBJECT

public:
    RavelDialog(const QString& modelPath, oxPointCloud* cloud, QWidget* parent,
                const std::vector<std::string>& availableProviders);

    QString modelPath() const;
    int executionMode() const;
    double voxelSize() const;
    int pointsPerPatch() const;
    int patchBatchSize() const;
    uint64_t randomSeed() const;
    // The intensity field as the model panel names it ("none found" without one).
    QString intensityFieldText() const { return m_intensityField; }

    void storeExecutionMode();
    void updateModelKnowledge();
    void updateParameterNotes();
    void browseModel();
    void validateModel();

private:
    void markMissingProviders(const std::vector<std::string>& available);
    void fitToContents();

    QLineEdit* m_modelPath = nullptr;
    QDoubleSpinBox* m_voxelSize = nullptr;
    QSpinBox* m_points = nullptr;
    QSpinBox* m_batchSize = nullptr;
    QLineEdit* m_seed = nullptr;
    QComboBox* m_mode = nullptr;
    QLabel* m_providerLine = nullptr;
    QToolButton* m_advancedToggle = nullptr;
    QWidget* m_advancedPanel = nullptr;
    QLabel* m_modelPanel = nullptr;
    QLabel* m_notes = nullptr;
    QPushButton* m_apply = nullptr;
    QString m_intensityField;
    oxPointCloud* m_cloud = nullptr;
    double m_modelVoxelSize = -1.0;
    int m_modelPoints = 0;
    QString m_lastLoadedPath;
};

}  // namespace ravel::plugin
