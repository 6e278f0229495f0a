#pragma once
// Test host for plug-in tests: loads a plug-in file with QPluginLoader (offscreen Qt), and
// gives it a recording main application, a recording command line and a temporary settings
// store.

#include "oxCommandLineInterface.h"
#include "oxMainAppInterface.h"
#include "oxPluginInterface.h"
#include "oxTestHostDialogs.h"

#include <QJsonObject>
#include <QPluginLoader>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <vector>

class QApplication;
class QWidget;
class oxStdPluginInterface;

namespace oxTestHost {

// Creates the process's QApplication (offscreen platform unless QT_QPA_PLATFORM is set)
// when none exists yet, and gives the current one.
QApplication* ensureApplication();

struct ConsoleLine {
    QString text;
    int level = 0;
    bool fromLog = false; // written through oxLog rather than consoleMessage
};

// Main application that records what plug-ins ask of it. It owns its database root and what
// was added to it; the oxLog lines of the process go to its console while it lives, and the
// plug-ins' unique ids come from its generator.
class RecordingMainApp : public oxMainAppInterface {
public:
    // withMainWindow: whether mainWindow() gives a (hidden) widget or null.
    explicit RecordingMainApp(bool withMainWindow = true);
    ~RecordingMainApp() override;

    RecordingMainApp(const RecordingMainApp&) = delete;
    RecordingMainApp& operator=(const RecordingMainApp&) = delete;

    // --- oxMainAppInterface
    QWidget* mainWindow() override;
    void addEntity(oxHObject* entity, bool updateZoom = false, bool autoExpandDBTree = true,
                   bool checkDimensions = false, bool autoRedraw = true) override;
    void removeEntity(oxHObject* entity, bool deleteIt = true) override;
    oxHObject* dbRootObject() override;
    void setSelectedInDB(oxHObject* entity, bool selected) override;
    oxUniqueIDGenerator::Shared uniqueIDGenerator() override { return m_generator; }
    bool haveSelection() const override { return !m_selection.empty(); }
    const std::vector<oxHObject*>& selectedEntities() const override { return m_selection; }
    void consoleMessage(const QString& text, int level = STD_CONSOLE_MESSAGE) override;
    void refreshViews(bool onlyActive = false) override;
    void redrawViews(bool onlyActive = false) override;
    void updateInterface() override { ++updateInterfaceCount; }
    void freezeInterface(bool state) override { freezeCalls.push_back(state); }
    oxColorScalesManager* colorScalesManager() override { return m_colorScales; }

    // --- test side
    // Puts an entity into the database (owned) without recording it as added by a plug-in.
    void adopt(oxHObject* entity);
    void setSelection(const std::vector<oxHObject*>& selection) { m_selection = selection; }
    // Null makes colorScalesManager() answer null; the default is the process-wide manager.
    void setColorScalesManager(oxColorScalesManager* manager) { m_colorScales = manager; }

    bool hasLine(const QString& text, int level) const;
    bool hasLineContaining(const QString& part, int level = -1) const;
    QStringList linesOfLevel(int level) const;

    std::vector<ConsoleLine> console;
    // Entities handed over through addEntity, in call order, with the four flags.
    struct Added {
        oxHObject* entity;
        bool updateZoom, autoExpandDBTree, checkDimensions, autoRedraw;
    };
    std::vector<Added> added;
    int refreshCount = 0;
    std::vector<bool> refreshOnlyActive;
    int redrawCount = 0;
    int updateInterfaceCount = 0;
    std::vector<bool> freezeCalls;

private:
    std::unique_ptr<oxHObject> m_root;
    std::vector<oxHObject*> m_selection;
    oxUniqueIDGenerator::Shared m_generator;
    oxColorScalesManager* m_colorScales;
    std::unique_ptr<QWidget> m_mainWindow;
};

// Command line that records messages, warnings, errors and saves. It owns the loaded clouds.
class RecordingCommandLine : public oxCommandLineInterface {
public:
    RecordingCommandLine();
    ~RecordingCommandLine() override;

    // --- oxCommandLineInterface
    bool addCommand(Command::Shared command) override;
    QString saveEntity(CloudDesc& cloudDesc, const QString& suffix = QString(),
                       QString* outputFilename = nullptr, int index = 0) override;
    QStringList& argumentList() override { return arguments; }
    QWidget* dialogParent() override { return m_dialogParent; }
    QString cloudSaveFormat() const override { return m_saveFormat; }
    QString cloudSaveExtension() const override { return m_saveExtension; }
    void setCloudSaveFormat(const QString& fileFilter, const QString& extension) override;
    void printMessage(const QString& text) override { messages.append(text); }
    void printWarning(const QString& text) override { warnings.append(text); }
    bool reportError(const QString& text) override;
    std::vector<CloudDesc>& loadedClouds() override { return clouds; }
    bool autoSaveMode() const override { return autoSave; }

    // --- test side
    // Adds a cloud (owned from then on) under a base name.
    void addCloud(oxPointCloud* cloud, const QString& basename);
    // Runs the registered command with that keyword; false when there is none.
    bool run(const QString& keyword);
    Command::Shared command(const QString& keyword) const;
    void setDialogParent(QWidget* parent) { m_dialogParent = parent; }
    // The text saveEntity gives back (empty: success).
    QString saveError;

    struct Save {
        QString basename, suffix, format, extension;
        int index;
        oxPointCloud* cloud;
    };
    std::vector<Save> saves;
    std::vector<std::pair<QString, QString>> formatChanges;
    QStringList arguments, messages, warnings, errors;
    std::vector<CloudDesc> clouds;
    bool autoSave = true;

private:
    std::map<QString, Command::Shared> m_commands;
    QWidget* m_dialogParent = nullptr;
    QString m_saveFormat;
    QString m_saveExtension;
};

// A settings store in a temporary folder: QSettings() with the default constructor reads
// and writes there while the object lives.
class TempSettingsStore {
public:
    TempSettingsStore();
    ~TempSettingsStore();
    QString path() const { return m_dir.path(); }
    bool isValid() const { return m_dir.isValid(); }

private:
    QTemporaryDir m_dir;
    QString m_oldOrganization;
    QString m_oldApplication;
};

// A plug-in loaded from its file.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const QString& file);
    ~LoadedPlugin();

    bool isLoaded() const { return m_instance != nullptr; }
    QString errorString() const { return m_error; }
    QObject* instance() const { return m_instance; }
    oxPluginInterface* plugin() const;
    oxStdPluginInterface* standard() const;
    // The metadata block: "IID", "className", "MetaData" (the description object)...
    QJsonObject metaData() const { return m_loader.metaData(); }
    bool unload();

private:
    QPluginLoader m_loader;
    QPointer<QObject> m_instance;
    QString m_error;
};

} // namespace oxTestHost
