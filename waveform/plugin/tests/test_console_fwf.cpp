// The commands run by the console host in a child process without any display: FWF_ORTHO on a
// file, then FWF_PEAKS on the file it wrote.
#include "LasVlr.h"
#include "PluginFixtures.h"
#include "oxBinFile.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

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

    // LAS output is not available in the console host: exit status 4.
    const QString lasIni = dir.filePath(QStringLiteral("las.ini"));
    ASSERT_TRUE(undratest::writeText(lasIni, "[Export]\nFormat=LAS\n"));
    EXPECT_EQ(runConsole({"-PLUGIN", QStringLiteral(QUNDRA_PLUGIN_FILE), "-LOAD", ortho, "-FWF_PEAKS", lasIni}, &log), 4);
    EXPECT_TRUE(log.contains(QLatin1String("LAS/LAZ export is not available in this host"))) << log.toStdString();
}

} // namespace
