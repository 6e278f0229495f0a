// The commands run by the console host in a child process without any display: FWF_ORTHO on a
// file, then FWF_PEAKS on the file it wrote.
#include "AddressSpaceLimit.h"
#include "LasVlr.h"
#include "PluginFixtures.h"
#include "oxBinFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

extern char** environ;

namespace {

int runConsole(const QStringList& args, QString* err = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORD_CONSOLE_FILE), args);
    EXPECT_TRUE(p.waitForFinished(300000));
    if (err) *err = QString::fromLocal8Bit(p.readAllStandardError()) + QString::fromLocal8Bit(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

struct LimitedRun {
    int status = 0;      // as waitpid gives it
    long maxRssKb = 0;   // the child's peak resident size
    QString output;      // standard output and error
};

// Runs the console host in a forked child whose address space is limited to `addressSpace`
// bytes (not under the sanitizers, whose runtimes need a vast address space) and which
// SIGALRM ends after `seconds`, so that a run that grows or hangs fails instead of taking the
// machine.
LimitedRun runConsoleLimited(const QStringList& args, rlim_t addressSpace, unsigned seconds)
{
    // Everything the child needs is made before the fork: it may only call async-signal-safe
    // functions until it executes the console.
    std::vector<QByteArray> argBytes{QByteArray(ORD_CONSOLE_FILE)};
    for (const QString& a : args) argBytes.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& a : argBytes) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
            std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            envp.push_back(*e);
    envp.push_back(nullptr);

    LimitedRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!undratest::limitAddressSpace(addressSpace)) ::_exit(126);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::alarm(seconds); // kept across exec
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "fork";
        return run;
    }
    QByteArray output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    ::close(fds[0]);
    rusage usage{};
    EXPECT_EQ(::wait4(pid, &run.status, 0, &usage), pid);
    run.maxRssKb = usage.ru_maxrss;
    run.output = QString::fromLocal8Bit(output);
    return run;
}

// FWF_PEAKS processes each stored waveform once: every point gets a copy of its own here.
void giveEachPointItsOwnWaveform(oxPointCloud& cloud)
{
    const SharedFWFDataContainer shared = cloud.waveformSampleData();
    auto store = QSharedPointer<FWFDataContainer>::create();
    for (oxWaveform& w : cloud.waveforms()) {
        const auto first = shared->begin() + std::ptrdiff_t(w.dataOffset());
        w.setDataOffset(store->size());
        store->insert(store->end(), first, first + w.byteCount());
    }
    cloud.waveformSampleData() = store;
}

QString commandLine(const QStringList& args)
{
    return args.join(QLatin1Char(' ')) + QLatin1Char('\n');
}

TEST(ConsoleHost, WaveformsBeyondMemoryAreRefusedBeforeTheyGrow)
{
    // On a 10 x 10 lattice with two echoes per column (200 peaks) and a stored waveform per
    // point: 2^31 - 1 samples of 16 bits per waveform would take up to 4 GiB per peak, 859 GB
    // in all; 2^31 - 1 returns per column or waveform a record buffer of 6.9 TB, 5 x 10^8 one of
    // 1.6 TB. All are refused before they are allocated, well inside a 2 GiB address space, and
    // the command ends normally with the cloud left as it was.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto lattice = undratest::makeLattice();
    giveEachPointItsOwnWaveform(*lattice);
    const QString source = dir.filePath(QStringLiteral("scan.bin"));
    ASSERT_TRUE(oxBinFile::save(source, {lattice.get()}));
    const QByteArray projection = "[Projection]\nHorizStep=1\nVertStep=1\nInterpRadius=0.75\n";
    const std::pair<const char*, QByteArray> cases[] = {
        {"-FWF_ORTHO", projection + "[WaveformExtraction]\nMaxReturnCount=2\nNumberOfSamples=2147483647\n"},
        {"-FWF_ORTHO", projection + "[WaveformExtraction]\nMaxReturnCount=2147483647\n"},
        {"-FWF_PEAKS", "[WaveformExtraction]\nMaxReturnCount=2147483647\n"},
        {"-FWF_PEAKS", "[WaveformExtraction]\nMaxReturnCount=500000000\n"},
    };
    for (const auto& [command, text] : cases) {
        const QString ini = dir.filePath(QStringLiteral("params.ini"));
        ASSERT_TRUE(undratest::writeText(ini, text + "MinAmplitude=10\n"));
        const QStringList args{"-PLUGIN", QStringLiteral(QUNDRA_PLUGIN_FILE), "-LOAD", source, command, ini};
        SCOPED_TRACE(commandLine(args).toStdString() + text.toStdString());
        const LimitedRun run = runConsoleLimited(args, rlim_t(2) << 30, 120);
        ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n"
                                           << run.output.toStdString();
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QLatin1String("[WARNING] Not enough memory\n"
                                                      "[WARNING] No result for cloud lattice\n")))
            << run.output.toStdString();
        EXPECT_LT(run.maxRssKb, 256 * 1024) << "allocated before it was refused";
        EXPECT_EQ(QDir(dir.path()).entryList({"*.bin"}, QDir::Files), QStringList{"scan.bin"});
    }
}

TEST(ConsoleHost, AGridThatCannotBeMadeIsToldWhy)
{
    // The lattice's waveforms span 9 x 9 x 63 units, the column's a single vertical line. Each
    // cloud gets its warning and no result, and the command succeeds. A grid too large is
    // refused before it is allocated.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto lattice = undratest::makeLattice();
    auto column = undratest::makeLattice(1);
    column->setName(QStringLiteral("column"));
    const QString source = dir.filePath(QStringLiteral("scan.bin"));
    ASSERT_TRUE(oxBinFile::save(source, {lattice.get(), column.get()}));
    const QString flat = QStringLiteral("the waveforms span 0 x 0 x 63, no extent along an axis");
    const struct {
        QByteArray steps;
        QString lattice, column; // the warnings' reasons
    } cases[] = {
        {"HorizStep=inf\nVertStep=1\n", QStringLiteral("the horizontal step inf is not a positive finite number"),
         QStringLiteral("the horizontal step inf is not a positive finite number")},
        {"HorizStep=1\nVertStep=inf\n", QStringLiteral("the vertical step inf is not a positive finite number"),
         QStringLiteral("the vertical step inf is not a positive finite number")},
        {"HorizStep=1e-300\nVertStep=1\n",
         QStringLiteral("a grid of 9e+300 x 9e+300 x 64 cells does not fit in memory"), flat},
        {"HorizStep=1e-6\nVertStep=1\n",
         QStringLiteral("a grid of 9000001 x 9000001 x 64 cells (5.79e+07 GiB) does not fit in memory"), flat},
    };
    for (const auto& c : cases) {
        const QString ini = dir.filePath(QStringLiteral("ortho.ini"));
        ASSERT_TRUE(undratest::writeText(ini, "[Projection]\nInterpRadius=0.75\n" + c.steps));
        const QStringList args{"-PLUGIN", QStringLiteral(QUNDRA_PLUGIN_FILE), "-LOAD", source, "-FWF_ORTHO", ini};
        SCOPED_TRACE(commandLine(args).toStdString() + c.steps.toStdString());
        const LimitedRun run = runConsoleLimited(args, rlim_t(2) << 30, 120);
        ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n"
                                           << run.output.toStdString();
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output.toStdString();
        const QString failed = QStringLiteral("[WARNING] Failed to initialize the grid: ");
        EXPECT_TRUE(run.output.contains(QStringLiteral("Cloud: lattice\n") + failed + c.lattice + "\nCloud: column\n" +
                                        failed + c.column + "\n"))
            << run.output.toStdString();
        EXPECT_LT(run.maxRssKb, 256 * 1024) << "allocated before it was refused";
        EXPECT_EQ(QDir(dir.path()).entryList({"*.bin"}, QDir::Files), QStringList{"scan.bin"});
    }
}

TEST(ConsoleHost, MaxReturnCountOutsideTheIntegersIsAParameterError)
{
    // Refused before any cloud is touched: status 3, the key named, nothing written. A number
    // inside the integer range is read as the INI reader reads it (2.5 as 0, -5 as -5; below 1
    // counts as 1), and the run succeeds.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto lattice = undratest::makeLattice();
    const QString source = dir.filePath(QStringLiteral("scan.bin"));
    ASSERT_TRUE(oxBinFile::save(source, {lattice.get()}));
    const QString notANumber = QStringLiteral("[ERROR] Wrong parameter: maximum return count (MaxReturnCount=%1 is not a number)\n");
    const QString beyond = QStringLiteral("[ERROR] Wrong parameter: maximum return count (MaxReturnCount=%1 lies beyond "
                                          "the integer range -2147483648 to 2147483647)\n");
    const struct {
        const char* command;
        const char* value;
        int status;
        QString line; // %1: the value
    } cases[] = {
        {"-FWF_PEAKS", "nan", 3, notANumber},
        {"-FWF_PEAKS", "three", 3, notANumber},
        {"-FWF_PEAKS", "1,2", 3, notANumber},
        {"-FWF_PEAKS", "", 3, notANumber},
        {"-FWF_PEAKS", "1e300", 3, beyond},
        {"-FWF_ORTHO", "1099511627776", 3, beyond}, // 2^40, which the reader wraps to 0
        {"-FWF_ORTHO", "2147483648", 3, beyond},
        {"-FWF_PEAKS", "-inf", 3, beyond},
        {"-FWF_PEAKS", "2.5", 0, QStringLiteral("Saved '")},
        {"-FWF_ORTHO", "-5", 0, QStringLiteral("Saved '")},
    };
    for (const auto& c : cases) {
        const QString ini = dir.filePath(QStringLiteral("params.ini"));
        ASSERT_TRUE(undratest::writeText(ini, QByteArray("[Projection]\nHorizStep=1\nVertStep=1\nInterpRadius=0.75\n"
                                                         "[WaveformExtraction]\nMaxReturnCount=") +
                                                  c.value + "\n"));
        const QStringList args{"-PLUGIN", QStringLiteral(QUNDRA_PLUGIN_FILE), "-LOAD", source, c.command, ini};
        SCOPED_TRACE(commandLine(args).toStdString() + "MaxReturnCount=" + c.value);
        QString output;
        EXPECT_EQ(runConsole(args, &output), c.status) << output.toStdString();
        EXPECT_TRUE(output.contains(c.line.arg(QLatin1String(c.value)))) << output.toStdString();
        const QStringList written = QDir(dir.path()).entryList({"*.bin"}, QDir::Files);
        EXPECT_EQ(written.size(), c.status == 0 ? 2 : 1) << written.join(' ').toStdString();
        for (const QString& f : written)
            if (f != QLatin1String("scan.bin")) QFile::remove(dir.filePath(f));
    }
}

TEST(ConsoleHost, NothingLoadedIsToldAndTheCommandSucceeds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ini = dir.filePath(QStringLiteral("params.ini"));
    ASSERT_TRUE(undratest::writeText(ini, "[Projection]\nHorizStep=1\nVertStep=1\nInterpRadius=0.75\n"));
    for (const char* command : {"-FWF_ORTHO", "-FWF_PEAKS"}) {
        const QStringList args{"-PLUGIN", QStringLiteral(QUNDRA_PLUGIN_FILE), command, ini};
        QString output;
        EXPECT_EQ(runConsole(args, &output), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("[WARNING] No cloud loaded: nothing to process\n"))) << output.toStdString();
    }
}

TEST(ConsoleHost, OrthoThenPeaksOnTheSavedResult)
{
    registerLasVlrMetaType(); // to read the result's "LAS.vlrs" back here
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto lattice = undratest::makeLattice();
    auto plain = std::make_unique<oxPointCloud>(QStringLiteral("plain"));
    plain->addPoint(1, 2, 3);
    const QString source = dir.filePath(QStringLiteral("scan.v1.bin"));
    ASSERT_TRUE(oxBinFile::save(source, {lattice.get(), plain.get()}));
    const QString ini = dir.filePath(QStringLiteral("ortho.ini"));
    ASSERT_TRUE(undratest::writeText(ini, "[Projection]\nHorizStep=1\nVertStep=1\nInterpRadius=0.75\n"
                                          "[WaveformExtraction]\nMinAmplitude=10\nMaxReturnCount=2\n"));

    QString log;
    ASSERT_EQ(runConsole({"-PLUGIN", QStringLiteral(QUNDRA_PLUGIN_FILE), "-LOAD", source, "-FWF_ORTHO", ini}, &log), 0)
        << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("Cloud plain has no associated FWF data"))) << log.toStdString();
    // Two clouds in the file: <complete base name>_<k>; only the first had waveforms.
    const QString ortho = dir.filePath(QStringLiteral("scan.v1_0_ORTHO_FWF.bin"));
    EXPECT_EQ(QDir(dir.path()).entryList({"*.bin"}, QDir::Files),
              (QStringList{"scan.v1.bin", "scan.v1_0_ORTHO_FWF.bin"}));

    std::vector<std::unique_ptr<oxPointCloud>> loaded;
    QString error;
    ASSERT_TRUE(oxBinFile::load(ortho, loaded, &error)) << error.toStdString();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_EQ(loaded[0]->size(), 200u);
    std::multiset<float> heights;
    for (unsigned i = 0; i < loaded[0]->size(); ++i) heights.insert(loaded[0]->getPoint(i)->z);
    EXPECT_EQ(heights.count(100.5f), 100u);
    EXPECT_EQ(heights.count(80.5f), 100u);
    EXPECT_TRUE(loaded[0]->hasFWF());
    EXPECT_TRUE(loaded[0]->getMetaData(QString::fromLatin1(LAS_VLRS_META_DATA_KEY)).canConvert<LasVlr>());

    // FWF_PEAKS on the reloaded result, with the format as a second parameter file.
    const QString peaksIni = dir.filePath(QStringLiteral("peaks.ini"));
    ASSERT_TRUE(undratest::writeText(peaksIni, "[WaveformExtraction]\nDetector=nls_gauss\nMinAmplitude=10\n"));
    ASSERT_EQ(runConsole({"-PLUGIN", QStringLiteral(QUNDRA_PLUGIN_FILE), "-LOAD", ortho, "-FWF_PEAKS", peaksIni}, &log), 0)
        << log.toStdString();
    std::vector<std::unique_ptr<oxPointCloud>> peaks;
    ASSERT_TRUE(oxBinFile::load(dir.filePath(QStringLiteral("scan.v1_0_ORTHO_FWF_FWF_PEAKS.bin")), peaks, &error))
        << error.toStdString();
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_GT(peaks[0]->size(), 0u);
    EXPECT_EQ(peaks[0]->getName(), "Grid2FWF.reprocessed");

    // LAS output is not available in the console host: a warning, and exit status 4.
    const QString lasIni = dir.filePath(QStringLiteral("las.ini"));
    ASSERT_TRUE(undratest::writeText(lasIni, "[Export]\nFormat=LAS\n"));
    EXPECT_EQ(runConsole({"-PLUGIN", QStringLiteral(QUNDRA_PLUGIN_FILE), "-LOAD", ortho, "-FWF_PEAKS", lasIni}, &log), 4);
    EXPECT_TRUE(log.contains(QLatin1String("[WARNING] LAS/LAZ export is not available in this host\n")))
        << log.toStdString();
}

} // namespace
