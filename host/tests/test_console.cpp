// ordalis_console run as a child process, as scripts run it: no display, no platform plug-in
// chosen. The host's test plug-in supplies the command (TEST_DERIVE <suffix>, which saves its
// results in the LAS format in auto-save mode).
#include "oxBinFile.h"
#include "oxPointCloud.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// exitCode starts at -1 and is set back to it when the child crashes, so a crash never matches one
// of the codes 0 to 4 that the tests expect.
struct ConsoleRun {
    int exitCode = -1;
    QString out, err;
};

ConsoleRun runConsole(const QStringList& args, const QString& workingDirectory = QString())
{
    QProcess p;
    // An empty string leaves the child in the test's own current folder.
    p.setWorkingDirectory(workingDirectory);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the copy handed to the child is edited; the test process keeps its own variables.
    // Without these removals a run on a desktop could find a display that a server lacks.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORD_CONSOLE_FILE), args);
    // The wait is limited to two minutes, so a hanging child fails the test instead of blocking
    // the suite. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(p.waitForFinished(120000)) << args.join(' ').toStdString();
    ConsoleRun r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// Each test gets its own fixture object, hence a fresh temporary folder with a new scan.bin in it.
// The folder goes away with the fixture, so tests can't see each other's files.
class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Two clouds in one file: loaded as <base>_0 and <base>_1.
        auto a = std::make_unique<oxPointCloud>(QStringLiteral("a"));
        auto b = std::make_unique<oxPointCloud>(QStringLiteral("b"));
        for (int i = 0; i < 4; ++i) {
            a->addPoint(float(i), 0.0f, 0.0f);
            b->addPoint(0.0f, float(i), 0.0f);
        }
        QString error;
        // The clouds are only lent to save(); the two unique_ptr free them when SetUp() ends, and
        // from then on only the file is used.
        ASSERT_TRUE(oxBinFile::save(file(), {a.get(), b.get()}, &error)) << error.toStdString();
    }
    QString file() const { return dir.filePath(QStringLiteral("scan.bin")); }
    QTemporaryDir dir;
    const QString plugin = QStringLiteral(ORD_TEST_PLUGIN_FILE);
};

TEST_F(Console, RunsStepsInOrderWithPluginsFirst)
{
    // The plug-in is named last but loaded before any step.
    const ConsoleRun r = runConsole({"-AUTOSAVE", "OFF", "-LOAD", file(), "-TEST_DERIVE", "_x", "-PLUGIN", plugin});
    // Exit code 0 depends on auto-save being off: the LAS save would fail in this host and end the
    // run with code 4.
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("[DERIVE]"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("2 cloud(s)"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
}

TEST_F(Console, ExitCodes)
{
    QByteArray bytes;
    {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
    }
    const QString cut = dir.filePath(QStringLiteral("cut.bin"));
    {
        // The inner scope closes the file and so flushes it before a child process reads it.
        QFile f(cut);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.left(bytes.size() / 2));
    }
    // One command line with the code and the message it must give: 1 for a wrong command line, 2
    // for a file that can't be loaded, 3 for a command that fails.
    struct Case {
        QStringList args;
        int code;
        const char* stderrPart;
    };
    const QString missing = dir.filePath(QStringLiteral("missing.bin"));
    const Case cases[] = {
        {{}, 1, "Usage"},
        {{"-PLUGIN"}, 1, "Missing file after -PLUGIN"},
        {{"-PLUGIN", plugin, "-NO_SUCH_COMMAND"}, 1, "Unknown command"},
        {{"-PLUGIN", plugin, "stray"}, 1, "Unexpected argument"},
        {{"-PLUGIN", plugin, "-AUTOSAVE", "MAYBE"}, 1, "ON or OFF"},
        {{"-PLUGIN", plugin, "-LOAD"}, 1, "Missing file after -LOAD"},
        {{"-PLUGIN", dir.filePath(QStringLiteral("nothing.so"))}, 2, "nothing.so"},
        {{"-PLUGIN", plugin, "-LOAD", missing, "-TEST_DERIVE", "_x"}, 2, "missing.bin"},
        {{"-PLUGIN", plugin, "-LOAD", cut, "-TEST_DERIVE", "_x"}, 2, "cut.bin"},
        // A failed command stops the run: the second one never starts.
        {{"-PLUGIN", plugin, "-LOAD", file(), "-AUTOSAVE", "OFF", "-TEST_DERIVE"}, 3, "Missing parameter: suffix"},
    };
    for (const Case& c : cases) {
        const ConsoleRun r = runConsole(c.args);
        // EXPECT lets the remaining rows run after a mismatch, and the printed arguments tell
        // which row failed.
        EXPECT_EQ(r.exitCode, c.code) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.stderrPart))) << c.args.join(' ').toStdString() << "\n"
                                                                  << r.err.toStdString();
        // With codes 1 and 2 the command must not have run at all. The cut.bin row, for example,
        // names -TEST_DERIVE after the load but may not print its tag. Code 3 is exempt because
        // there the command itself is what fails.
        EXPECT_FALSE(r.out.contains(QLatin1String("[DERIVE]")) && c.code < 3) << c.args.join(' ').toStdString();
    }
}

TEST_F(Console, HelpPrintsTheUsage)
{
    const ConsoleRun r = runConsole({"--help"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Help that was asked for goes to standard output with code 0, while an empty command line
    // puts the usage on standard error with code 1.
    EXPECT_TRUE(r.out.startsWith(QLatin1String("Usage: ordalis_console [-PLUGIN <file>]"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
}

TEST_F(Console, RelativePathsNameFilesFromTheCurrentFolder)
{
    const QString relativePlugin = QDir(dir.path()).relativeFilePath(plugin);
    // relativeFilePath() returns an absolute path when no relative one exists, as between two
    // Windows drives, and the test would then prove nothing.
    ASSERT_TRUE(QDir::isRelativePath(relativePlugin));
    const ConsoleRun r =
        runConsole({"-PLUGIN", relativePlugin, "-LOAD", "scan.bin", "-AUTOSAVE", "OFF", "-TEST_DERIVE", "_x"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("[DERIVE]"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
}

TEST_F(Console, FailedSaveIsReportedAndTheRunGoesOn)
{
    const ConsoleRun r = runConsole({"-PLUGIN", plugin, "-LOAD", file(), "-TEST_DERIVE", "_a", "-AUTOSAVE", "OFF",
                              "-TEST_DERIVE", "_b"});
    // The second command works, yet the code stays 4: a failed save is remembered until the end of
    // the run.
    EXPECT_EQ(r.exitCode, 4) << r.err.toStdString();
    // Auto-save is on until it is turned off, so only the first command tries to save: two clouds,
    // two messages.
    EXPECT_EQ(r.err.count(QLatin1String("LAS/LAZ export is not available in this host")), 2) << r.err.toStdString();
    EXPECT_EQ(r.out.count(QLatin1String("[DERIVE]")), 2) << r.out.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1); // nothing written beside the source
}

} // namespace
