#pragma once
// Parameter dialog of the qVarda plug-in: the two compared clouds, an optional core-points
// cloud, and the computation's parameters (which cloud the result is built on, whether the
// source clouds are kept, how many threads the computation may use). The parameters are set
// in the dialog, read from an INI parameter file, or kept in the application's settings.

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QSpinBox;
class QSettings;
class oxMainAppInterface;
class oxPointCloud;

class qVardaDialog : public QDialog {
    Q_OBJECT

public:
    // The cloud whose points carry the result.
    enum ExportOptions { PROJECT_ON_CLOUD1 = 0, PROJECT_ON_CLOUD2 = 1, PROJECT_ON_CORE_POINTS = 2 };

    // The dialog keeps the clouds as plain pointers: the caller keeps them alive while the
    // dialog is used. app may be null (no host; the dialog then has no parent window).
    qVardaDialog(oxPointCloud* cloud1, oxPointCloud* cloud2, oxMainAppInterface* app,
                 oxPointCloud* corePoints = nullptr);
    ~qVardaDialog() override;

    oxPointCloud* cloud1() const { return m_cloud1; }
    oxPointCloud* cloud2() const { return m_cloud2; }

    oxPointCloud* getCorePointsCloud() const { return m_corePoints; }
    void setCorePointsCloud(oxPointCloud* cloud) { m_corePoints = cloud; }
    // This computation never orients normals, so there is no such cloud.
    oxPointCloud* getNormalsOrientationCloud() const { return nullptr; }

    ExportOptions getExportOption() const;
    void setExportOption(ExportOptions option);
    bool keepOriginalCloud() const;
    void setKeepOriginalCloud(bool state);
    // At least 1.
    int getMaxThreadCount() const;
    void setMaxThreadCount(int count);

    // Reads group [distance] of an INI file: output = cloud1 | cloud2 | core_points,
    // keep_original = true | false, threads = an integer >= 1. Keys that are missing keep
    // their value. A missing or unreadable file, anything but a regular file (a folder, a
    // FIFO, a device), a file over 1 MiB, or any bad value gives false and changes nothing;
    // it never blocks.
    bool loadParamsFromFile(const QString& filename);
    // The same keys in group "qVarda" of the application's settings; bad or missing values
    // leave the parameters as they are.
    void loadParamsFromPersistentSettings();
    void saveParamsToPersistentSettings() const;

    // Texts of the export options in parameter files and settings.
    static QString ExportOptionKey(ExportOptions option);

private:
    struct Params {
        ExportOptions exportOption = PROJECT_ON_CLOUD1;
        bool keepOriginal = true;
        int maxThreads = 1;
    };
    // Reads the keys of the settings' current group into params; false on a bad value.
    static bool readParams(const QSettings& settings, Params& params);
    Params currentParams() const;
    void applyParams(const Params& params);

    oxPointCloud* m_cloud1;
    oxPointCloud* m_cloud2;
    oxPointCloud* m_corePoints;
    oxMainAppInterface* m_app;

    QComboBox* m_exportCombo = nullptr;
    QCheckBox* m_keepOriginalCheck = nullptr;
    QSpinBox* m_threadsSpin = nullptr;
};
