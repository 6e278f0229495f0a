#pragma once
// The host's command-line interface, as plug-in commands use it.

#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <vector>

class QWidget;
class oxPointCloud;

class oxCommandLineInterface {
public:
    // A cloud loaded on the command line. The command line owns the cloud; a command may
    // replace it (deleting the old one) and extend the base name.
    struct CloudDesc {
        QString basename;
        QString path;
        oxPointCloud* cloud = nullptr;
        int indexInFile = -1;
        CloudDesc() = default;
        CloudDesc(oxPointCloud* c, const QString& base, const QString& p = QString(), int index = -1)
            : basename(base), path(p), cloud(c), indexInFile(index) {}
    };

    // Base of a command: a display name and the keyword that starts it on the command line.
    class Command {
    public:
        using Shared = QSharedPointer<Command>;
        Command(const QString& name, const QString& keyword) : m_name(name), m_keyword(keyword) {}
        virtual ~Command() = default;
        // Runs the command; true on success, else the result of reportError.
        virtual bool execute(oxCommandLineInterface& cmd) = 0;

        const QString& name() const { return m_name; }
        const QString& keyword() const { return m_keyword; }

    private:
        QString m_name;
        QString m_keyword;
    };

    virtual ~oxCommandLineInterface() = default;

    // Registers a command; false when the keyword is already taken.
    virtual bool addCommand(Command::Shared command) = 0;
    // Saves a loaded cloud in the current cloud format; gives an error text, empty on success.
    virtual QString saveEntity(CloudDesc& cloudDesc, const QString& suffix = QString(),
                               QString* outputFilename = nullptr, int index = 0) = 0;
    // The arguments not consumed yet; a command takes and removes the ones it uses.
    virtual QStringList& argumentList() = 0;
    // Parent of progress dialogs; null means no dialog is shown.
    virtual QWidget* dialogParent() = 0;
    virtual QString cloudSaveFormat() const = 0;
    virtual QString cloudSaveExtension() const = 0;
    virtual void setCloudSaveFormat(const QString& fileFilter, const QString& extension) = 0;
    virtual void printMessage(const QString& text) = 0;
    virtual void printWarning(const QString& text) = 0;
    // Prints the error and gives false, which the command returns.
    virtual bool reportError(const QString& text) = 0;
    virtual std::vector<CloudDesc>& loadedClouds() = 0;
    virtual bool autoSaveMode() const = 0;
};
