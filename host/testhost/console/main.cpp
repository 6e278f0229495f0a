// ordalis_console: the host's command mode without a display. Loads plug-ins, then runs the
// steps of its command line in order:
//
//   ordalis_console [-PLUGIN <file>]... [-LOAD <file.bin>] [-AUTOSAVE ON|OFF] [-<KEYWORD> <args>...]...
//   ordalis_console --help       prints that line
//
// Exit status: 0 done, 1 usage, 2 a plug-in or file failed to load, 3 a command failed,
// 4 a save failed (the run goes on after a failed save).
#include "oxConsoleCommandLine.h"
#include "oxPluginInterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QPluginLoader>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

enum ExitCode { EXIT_DONE = 0, EXIT_USAGE = 1, EXIT_LOAD = 2, EXIT_COMMAND = 3, EXIT_SAVE = 4 };

const char* const USAGE =
    "Usage: ordalis_console [-PLUGIN <file>]... [-LOAD <file.bin>] [-AUTOSAVE ON|OFF] [-<KEYWORD> <args>...]...\n";

int usage(const QString& why)
{
    std::fprintf(stderr, "[ERROR] %s\n%s", qPrintable(why), USAGE);
    return EXIT_USAGE;
}

// Loads one plug-in file; null after printing the reason. The loader is kept (its library is
// never unloaded) until the end of main.
oxPluginInterface* loadPlugin(const QString& file, std::vector<std::unique_ptr<QPluginLoader>>& loaders)
{
    // A relative path names a file from the current folder, like every other path of the line;
    // QPluginLoader would look for it in Qt's library paths only.
    const QFileInfo info(file);
    loaders.push_back(std::make_unique<QPluginLoader>(info.isRelative() && info.isFile() ? info.absoluteFilePath() : file));
    QPluginLoader* loader = loaders.back().get();
    QObject* instance = loader->instance();
    auto* plugin = qobject_cast<oxPluginInterface*>(instance);
    if (!plugin) {
        std::fprintf(stderr, "[ERROR] Failed to load plug-in '%s': %s\n", qPrintable(file),
                     instance ? "not an Ordalis plug-in" : qPrintable(loader->errorString()));
        return nullptr;
    }
    std::printf("Plug-in '%s' loaded\n", qPrintable(plugin->name()));
    std::fflush(stdout);
    return plugin;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return usage(QStringLiteral("Nothing to do"));
    if (args.first() == QLatin1String("--help")) {
        std::fputs(USAGE, stdout);
        return EXIT_DONE;
    }

    // Plug-ins first, wherever they stand on the line.
    QStringList pluginFiles;
    for (int i = 0; i < args.size();) {
        if (args[i].compare(QLatin1String("-PLUGIN"), Qt::CaseInsensitive) == 0) {
            if (i + 1 >= args.size()) return usage(QStringLiteral("Missing file after -PLUGIN"));
            pluginFiles << args[i + 1];
            args.remove(i, 2);
        } else {
            ++i;
        }
    }

    // Declared before the command line, so that its clouds and the plug-ins' commands go first.
    std::vector<std::unique_ptr<QPluginLoader>> loaders;
    oxConsoleCommandLine cmd;
    std::vector<oxPluginInterface*> plugins;
    if (!pluginFiles.isEmpty()) {
        for (const QString& f : pluginFiles) {
            oxPluginInterface* p = loadPlugin(f, loaders);
            if (!p) return EXIT_LOAD;
            plugins.push_back(p);
        }
    } else {
        // Every library of the installation's plug-in folder; one that is not a plug-in of
        // ours is reported and skipped.
        const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins"));
        for (const QFileInfo& fi : dir.entryInfoList(QDir::Files, QDir::Name)) {
            if (!QLibrary::isLibrary(fi.fileName())) continue;
            if (oxPluginInterface* p = loadPlugin(fi.absoluteFilePath(), loaders)) plugins.push_back(p);
        }
    }
    for (oxPluginInterface* p : plugins) p->addCommands(&cmd);

    QStringList& queue = cmd.argumentList();
    queue = args;
    while (!queue.isEmpty()) {
        const QString step = queue.takeFirst();
        if (!step.startsWith(QLatin1Char('-')) || step.size() < 2)
            return usage(QStringLiteral("Unexpected argument '%1'").arg(step));
        const QString keyword = step.mid(1);
        if (keyword.compare(QLatin1String("LOAD"), Qt::CaseInsensitive) == 0) {
            if (queue.isEmpty()) return usage(QStringLiteral("Missing file after -LOAD"));
            if (!cmd.loadFile(queue.takeFirst())) return EXIT_LOAD;
        } else if (keyword.compare(QLatin1String("AUTOSAVE"), Qt::CaseInsensitive) == 0) {
            const QString v = queue.isEmpty() ? QString() : queue.takeFirst().toUpper();
            if (v != QLatin1String("ON") && v != QLatin1String("OFF"))
                return usage(QStringLiteral("-AUTOSAVE takes ON or OFF"));
            cmd.setAutoSaveMode(v == QLatin1String("ON"));
        } else {
            const auto command = cmd.command(keyword);
            if (!command) return usage(QStringLiteral("Unknown command '%1'").arg(step));
            if (!command->execute(cmd)) return EXIT_COMMAND;
        }
    }
    return cmd.saveFailed() ? EXIT_SAVE : EXIT_DONE;
}
