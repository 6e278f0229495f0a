/*
 * Holds the clouds, commands and save format of a console session and turns messages into terminal
 * lines. Native files become CloudDesc entries in one list, which commands reach through
 * loadedClouds(); saveEntity() later takes the base name and source path from such an entry to
 * choose the output file. Loading and saving both go through oxBinFile. A failed save gives its
 * text back to the caller and also sets a flag, while a failed load is printed at once.
 */
#include "oxConsoleCommandLine.h"

#include "BinFilter.h"
#include "oxBinFile.h"
#include "oxPointCloud.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {
void writeLine(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    // The size is passed along, so the text needs no terminator. The flush below pushes each line
    // out at once, which keeps stdout and stderr lines in order when both end up in the same
    // terminal.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
} // namespace

oxConsoleCommandLine::oxConsoleCommandLine()
    : m_saveFormat(BinFilter::GetFileFilter()), m_saveExtension(BinFilter::GetDefaultExtension())
{
}

oxConsoleCommandLine::~oxConsoleCommandLine()
{
    // Clouds go before the commands (and so before the plug-ins that made them).
    for (CloudDesc& c : m_clouds) delete c.cloud;
    m_clouds.clear();
}

bool oxConsoleCommandLine::addCommand(Command::Shared command)
{
    if (!command) return false;
    const QString key = command->keyword().toUpper();
    // The first registration wins: with "OPEN" present, a command called "open" is refused with a
    // warning.
    if (m_commands.count(key)) {
        printWarning(QStringLiteral("Command '%1' is already registered").arg(command->keyword()));
        return false;
    }
    m_commands[key] = command;
    return true;
}

oxCommandLineInterface::Command::Shared oxConsoleCommandLine::command(const QString& keyword) const
{
    auto it = m_commands.find(keyword.toUpper());
    return it == m_commands.end() ? Command::Shared() : it->second;
}

void oxConsoleCommandLine::setCloudSaveFormat(const QString& fileFilter, const QString& extension)
{
    m_saveFormat = fileFilter;
    m_saveExtension = extension;
}

void oxConsoleCommandLine::printMessage(const QString& text)
{
    writeLine(stdout, text);
}

void oxConsoleCommandLine::printWarning(const QString& text)
{
    writeLine(stderr, QStringLiteral("[WARNING] ") + text);
}

bool oxConsoleCommandLine::reportError(const QString& text)
{
    writeLine(stderr, QStringLiteral("[ERROR] ") + text);
    return false;
}

QString oxConsoleCommandLine::saveEntity(CloudDesc& cloudDesc, const QString& suffix, QString* outputFilename, int)
{
    QString error;
    if (!cloudDesc.cloud) {
        error = QStringLiteral("No cloud to save");
    } else if (m_saveFormat != BinFilter::GetFileFilter()) {
        error = m_saveFormat.startsWith(QLatin1String("LAS"))
                    ? QStringLiteral("LAS/LAZ export is not available in this host")
                    : QStringLiteral("Unhandled save format: %1").arg(m_saveFormat);
    } else {
        QString name = cloudDesc.basename;
        // Base name "a/b" with suffix "X" becomes "a/b_X" here and "a_b_X" below; the suffix is
        // appended first so that it is cleaned as well.
        if (!suffix.isEmpty()) name += QLatin1Char('_') + suffix;
        // The base name comes from clouds and commands: it must not lead elsewhere.
        name.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
        const QString folder = cloudDesc.path.isEmpty() ? QDir::currentPath() : QFileInfo(cloudDesc.path).absolutePath();
        const QString path = QDir(folder).filePath(name + QLatin1Char('.') + m_saveExtension);
        if (oxBinFile::save(path, {cloudDesc.cloud}, &error)) {
            if (outputFilename) *outputFilename = path;
            printMessage(QStringLiteral("Saved '%1'").arg(path));
        }
    }
    // Failure is judged by the text, not by what save() returned. A later successful save leaves
    // the flag set.
    if (!error.isEmpty()) m_saveFailed = true;
    return error;
}

bool oxConsoleCommandLine::loadFile(const QString& path)
{
    std::vector<std::unique_ptr<oxPointCloud>> clouds;
    QString error;
    // Loading into a local list means that a failed load leaves m_clouds as it was.
    if (!oxBinFile::load(path, clouds, &error)) {
        reportError(error);
        return false;
    }
    const QString base = QFileInfo(path).completeBaseName();
    for (size_t k = 0; k < clouds.size(); ++k) {
        // Two clouds in "scan.bin" become "scan_0" and "scan_1", while a single one is just
        // "scan".
        const QString name = clouds.size() > 1 ? QStringLiteral("%1_%2").arg(base, QString::number(k)) : base;
        // Ownership moves from the unique_ptr to the raw pointer in the descriptor, which the
        // destructor deletes.
        m_clouds.emplace_back(clouds[k].release(), name, path, int(k));
    }
    printMessage(QStringLiteral("Loaded '%1' (%2 cloud(s))").arg(path, QString::number(clouds.size())));
    return true;
}
