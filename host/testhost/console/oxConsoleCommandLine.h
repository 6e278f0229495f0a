#pragma once
// The command line of the console host: loaded clouds, registered commands, the save format
// and the messages (stdout) and warnings and errors (stderr).

#include "oxCommandLineInterface.h"

#include <QStringList>

#include <map>
#include <memory>
#include <vector>

class oxConsoleCommandLine : public oxCommandLineInterface {
public:
    oxConsoleCommandLine();
    ~oxConsoleCommandLine() override;

    bool addCommand(Command::Shared command) override;
    // Writes <folder of the source file>/<base name>[_<suffix>].<extension>. Only the native
    // format can be written here.
    QString saveEntity(CloudDesc& cloudDesc, const QString& suffix = QString(), QString* outputFilename = nullptr,
                       int index = 0) override;
    QStringList& argumentList() override { return m_arguments; }
    QWidget* dialogParent() override { return nullptr; }
    QString cloudSaveFormat() const override { return m_saveFormat; }
    QString cloudSaveExtension() const override { return m_saveExtension; }
    void setCloudSaveFormat(const QString& fileFilter, const QString& extension) override;
    void printMessage(const QString& text) override;
    void printWarning(const QString& text) override;
    bool reportError(const QString& text) override;
    std::vector<CloudDesc>& loadedClouds() override { return m_clouds; }
    bool autoSaveMode() const override { return m_autoSave; }

    void setAutoSaveMode(bool on) { m_autoSave = on; }
    // The command registered under the keyword (case-insensitive), or null.
    Command::Shared command(const QString& keyword) const;
    // Loads every cloud of a native file; false after printing the error.
    bool loadFile(const QString& path);
    // Whether a save failed since the start.
    bool saveFailed() const { return m_saveFailed; }

private:
    std::map<QString, Command::Shared> m_commands; // by upper-case keyword
    QStringList m_arguments;
    std::vector<CloudDesc> m_clouds;
    QString m_saveFormat;
    QString m_saveExtension;
    bool m_autoSave = true;
    bool m_saveFailed = false;
};
