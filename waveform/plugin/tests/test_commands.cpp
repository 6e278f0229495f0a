// FWF_ORTHO and FWF_PEAKS through the host's command line, on the module as the host loads it.
#include "BinFilter.h"
#include "LasVlr.h"
#include "PluginFixtures.h"
#include "oxPointCloud.h"
#include "oxTestHost.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

// Keeps the registration order, which the plain recording command line does not.
class OrderedCommandLine : public oxTestHost::RecordingCommandLine {
public:
    // Notes the command before forwarding it, so the list shows the order of the calls whatever
    // the base class does with them.
    bool addCommand(Command::Shared command) override
    {
        registered.push_back({command->name(), command->keyword()});
        return RecordingCommandLine::addCommand(command);
    }
    // Pairs of display name (first) and keyword (second).
    std::vector<std::pair<QString, QString>> registered;
};

// Gives each test a freshly loaded module, its own command line with the plug-in's commands
// registered, and a temporary folder for INI files. A failed ASSERT in SetUp makes GoogleTest skip
// the test body, so the tests can use cmd unchecked.
class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plugin.isLoaded()) << plugin.errorString().toStdString();
        ASSERT_TRUE(dir.isValid());
        cmd = std::make_unique<OrderedCommandLine>();
        plugin.plugin()->addCommands(cmd.get());
    }
    void TearDown() override { cmd.reset(); } // holds the plug-in's commands

    // Writes the text into the temporary folder and returns the full path to pass as an argument.
    // A second call with the same name overwrites the first file, so tests that need several files
    // pass their own names.
    QString ini(const QByteArray& text, const QString& name = QStringLiteral("params.ini"))
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(undratest::writeText(path, text));
        return path;
    }
    // Adds a 10 x 10 lattice with echoes at samples 20 and 40, that is at z = 100 and z = 80, and
    // hands it to the command line. The beam direction is 1/1024 = 2^-10 per ps, which a float
    // holds exactly, unlike 1/1000. A command may replace the cloud, so after a run the tests only
    // compare the returned pointer and do not dereference it.
    oxPointCloud* addLattice()
    {
        // A period of 1024 ps keeps the beam direction exact in float.
        auto c = undratest::makeLattice(10, {{20, 100}, {40, 60}}, 64, false, 1024);
        // Shift, scale and metadata get distinctive values so that a test can tell whether a
        // result cloud took them over from its source.
        c->setGlobalShift(oxVec3d(-500.0, 250.0, 0.0));
        c->setGlobalScale(10.0);
        c->setMetaData(QStringLiteral("origin"), QStringLiteral("scanner"));
        oxPointCloud* raw = c.release();
        cmd->addCloud(raw, QStringLiteral("lattice"));
        return raw;
    }

    // Declared before cmd and therefore destroyed after it: the commands that cmd holds come from
    // this module.
    oxTestHost::LoadedPlugin plugin{QStringLiteral(QUNDRA_PLUGIN_FILE)};
    std::unique_ptr<OrderedCommandLine> cmd;
    QTemporaryDir dir;
};

// The smallest valid ortho settings. The text ends inside [Projection] with a line end, so a test
// can append either another key of that group, such as InterpMethod, or a new group.
const QByteArray ORTHO_OK = "[Projection]\nHorizStep=1\nVertStep=1\nInterpRadius=0.75\n";

// Both commands carry the same display name, so only the keyword tells them apart; the order is
// checked through OrderedCommandLine.
TEST_F(Commands, RegisteredPeaksFirstUnderOneDisplayName)
{
    ASSERT_EQ(cmd->registered.size(), 2u);
    EXPECT_EQ(cmd->registered[0].second, "FWF_PEAKS");
    EXPECT_EQ(cmd->registered[1].second, "FWF_ORTHO");
    EXPECT_EQ(cmd->registered[0].first, "Extract FWF peaks");
    EXPECT_EQ(cmd->registered[1].first, "Extract FWF peaks");
    plugin.plugin()->addCommands(nullptr); // nothing to register with
}

// Every error before the loop: the command fails with the message, no cloud is touched.
TEST_F(Commands, ParameterErrors)
{
    // One failing run: the command to call, the settings it gets and the single error it must
    // report.
    struct Case {
        const char* keyword;
        QByteArray text; // INI content; "<none>", "<missing>", "<folder>" for the special cases
        QString error;   // %1 = the path
    };
    // Shared by three cases. 264 is among them because it would become the permitted value 8 if it
    // were cut to eight bits (264 - 256) before the check.
    const QString bps = QStringLiteral("Wrong parameter: bits per sample (choices are 8, 16 or 32)");
    const Case cases[] = {
        {"FWF_ORTHO", "<none>", QStringLiteral("Missing parameter: parameters filename after \"-FWF_ORTHO\"")},
        {"FWF_PEAKS", "<none>", QStringLiteral("Missing parameter: parameters filename after \"-FWF_PEAKS\"")},
        {"FWF_ORTHO", "<missing>", QStringLiteral("File '%1' does not exist")},
        {"FWF_PEAKS", "<folder>", QStringLiteral("File '%1' does not exist")},
        {"FWF_PEAKS", "[WaveformExtraction\nDetector=NAIVE\n", QStringLiteral("Failed to read file '%1'")},
        {"FWF_ORTHO", "[Projection]\nHorizStep=0\nVertStep=1\nInterpRadius=1\n", QStringLiteral("Missing or wrong parameter: horizontal step")},
        {"FWF_ORTHO", "[Projection]\nHorizStep=abc\nVertStep=1\nInterpRadius=1\n", QStringLiteral("Missing or wrong parameter: horizontal step")},
        {"FWF_ORTHO", "[projection]\nHorizStep=1\nVertStep=1\nInterpRadius=1\n", QStringLiteral("Missing or wrong parameter: horizontal step")},
        {"FWF_ORTHO", "[Projection]\nHorizStep=1\nVertStep=-1\nInterpRadius=1\n", QStringLiteral("Missing or wrong parameter: vertical step")},
        {"FWF_ORTHO", "[Projection]\nHorizStep=1\nVertStep=1\n", QStringLiteral("Missing or wrong parameter: interpolation radius")},
        {"FWF_ORTHO", ORTHO_OK + "InterpMethod=cubic\n",
         QStringLiteral("Wrong parameter: interpolation method (choices are 'LINEAR', 'INV_SQUARE' or 'INV_EXP')")},
        {"FWF_ORTHO", ORTHO_OK + "[WaveformExtraction]\nDetector=peaky\n", QStringLiteral("Unknown peak detector type")},
        {"FWF_PEAKS", "[WaveformExtraction]\nDetector=peaky\n", QStringLiteral("Unknown peak detector type")},
        {"FWF_ORTHO", ORTHO_OK + "[Export]\nFormat=las\n", QStringLiteral("Unhandled export format: las")},
        {"FWF_PEAKS", "[Export]\nFormat=PLY\n", QStringLiteral("Unhandled export format: PLY")},
        // A format error is found before a detector error.
        {"FWF_PEAKS", "[WaveformExtraction]\nDetector=peaky\n[Export]\nFormat=Bin\n", QStringLiteral("Unhandled export format: Bin")},
        {"FWF_ORTHO", ORTHO_OK + "[WaveformExtraction]\nBitPerSample=264\n", bps},
        {"FWF_ORTHO", ORTHO_OK + "[WaveformExtraction]\nBitPerSample=12\n", bps},
        {"FWF_ORTHO", ORTHO_OK + "[WaveformExtraction]\nNumberOfSamples=0\n", QStringLiteral("Wrong parameter: number of samples")},
        // Beyond the integer range, which the INI reader wraps (to 16 and 1 here).
        {"FWF_ORTHO", ORTHO_OK + "[WaveformExtraction]\nBitPerSample=4294967312\n", bps},
        {"FWF_ORTHO", ORTHO_OK + "[WaveformExtraction]\nNumberOfSamples=4294967297\n",
         QStringLiteral("Wrong parameter: number of samples")},
    };
    // One cloud serves all the cases, so the checks after the loop show that none of them
    // replaced, renamed or saved it.
    oxPointCloud* source = addLattice();
    int k = 0;
    for (const Case& c : cases) {
        // A case leaves "-NEXT" behind in the arguments; without this the next run would start
        // with leftovers, and the exact comparisons of errors and messages would see earlier
        // cases.
        cmd->arguments.clear();
        cmd->errors.clear();
        cmd->messages.clear();
        QString path;
        if (c.text == "<missing>") {
            path = dir.filePath(QStringLiteral("absent.ini"));
        } else if (c.text == "<folder>") {
            path = dir.filePath(QStringLiteral("folder.ini"));
            // A folder with an INI name: the path exists but is no file, and the command must
            // answer as for an absent one.
            QDir().mkpath(path);
        } else if (c.text != "<none>") {
            path = ini(c.text, QStringLiteral("case%1.ini").arg(k));
        }
        if (!path.isEmpty()) cmd->arguments << path << QStringLiteral("-NEXT");
        ++k;
        EXPECT_FALSE(cmd->run(QString::fromLatin1(c.keyword))) << c.keyword << " " << c.text.toStdString();
        // Comparing whole lists also proves that there was just one error. Messages without %1
        // pass through arg() unchanged; Qt merely logs that the marker is missing.
        EXPECT_EQ(cmd->errors, QStringList{c.error.arg(path)}) << c.text.toStdString();
        // value() yields an empty string when there is no such message, so a silent command fails
        // the comparison instead of reading out of range.
        EXPECT_EQ(cmd->messages.value(0),
                  QString::fromLatin1(QByteArray(c.keyword) == "FWF_ORTHO" ? "[COMPUTE ORTHO FWF]" : "[EXTRACT PEAKS]"));
        if (!path.isEmpty()) {
            // Expected for the absent file and the folder too, so the path has to be announced
            // before the file is checked.
            EXPECT_EQ(cmd->messages.value(1), QStringLiteral("Settings file: '%1'").arg(path));
            EXPECT_EQ(cmd->arguments, QStringList{QStringLiteral("-NEXT")}); // only the file was taken
        }
    }
    ASSERT_EQ(cmd->clouds.size(), 1u);
    EXPECT_EQ(cmd->clouds[0].cloud, source);
    EXPECT_EQ(cmd->clouds[0].basename, "lattice");
    EXPECT_TRUE(cmd->saves.empty());
    EXPECT_TRUE(cmd->warnings.isEmpty());
}

// Runs the ortho command over one cloud with waveforms and one without, then follows the result
// through its points, the data taken over from the source, the output descriptor and the recorded
// save.
TEST_F(Commands, OrthoReplacesCloudsWithFWFAndSavesLazWithTheLasFilter)
{
    oxPointCloud* source = addLattice();
    auto plain = std::make_unique<oxPointCloud>(QStringLiteral("plain"));
    plain->addPoint(0, 0, 0);
    oxPointCloud* plainRaw = plain.release();
    cmd->addCloud(plainRaw, QStringLiteral("plain"));
    double lo = 0, hi = 0;
    // Taken before the run, while source is certainly alive; the range is needed below for the
    // expected offset and gain.
    ASSERT_TRUE(source->computeFWFAmplitude(lo, hi));

    // InterpMethod still belongs to [Projection], where ORTHO_OK ends, and is accepted in lower
    // case. The minimum of 10 lies below the lattice's echo amplitudes of 100 and 60, and two
    // returns leave room for both.
    cmd->arguments << ini(ORTHO_OK + "InterpMethod=inv_exp\n[WaveformExtraction]\nMinAmplitude=10\nMaxReturnCount=2\n"
                                     "[Export]\nFormat=LAZ\n");
    // Remembered because the LAZ export needs another save format, which the command has to put
    // back afterwards.
    const QString before = cmd->cloudSaveFormat(), beforeExt = cmd->cloudSaveExtension();
    ASSERT_TRUE(cmd->run(QStringLiteral("FWF_ORTHO")));
    EXPECT_TRUE(cmd->errors.isEmpty()) << cmd->errors.join('\n').toStdString();

    // The cloud without waveform data stays as it was, with a warning.
    ASSERT_EQ(cmd->clouds.size(), 2u);
    EXPECT_EQ(cmd->clouds[1].cloud, plainRaw);
    EXPECT_EQ(cmd->clouds[1].basename, "plain");
    EXPECT_TRUE(cmd->warnings.contains(QStringLiteral("Cloud plain has no associated FWF data")));
    EXPECT_TRUE(cmd->messages.contains(QStringLiteral("Cloud: lattice")));

    // Two echoes per column of the 10 x 10 grid, at the half-cell heights above the echoes.
    const oxPointCloud* ortho = cmd->clouds[0].cloud;
    ASSERT_NE(ortho, source);
    EXPECT_EQ(cmd->clouds[0].basename, "lattice_ORTHO_FWF");
    EXPECT_EQ(ortho->getName(), "Grid2FWF");
    // 10 x 10 columns with 2 echoes each.
    ASSERT_EQ(ortho->size(), 200u);
    // A multiset keeps equal heights, so count() gives the points per level. Exact comparison
    // works because 100.5 and 80.5 have exact float values.
    std::multiset<float> heights;
    for (unsigned i = 0; i < ortho->size(); ++i) heights.insert(ortho->getPoint(i)->z);
    EXPECT_EQ(heights.count(100.5f), 100u);
    EXPECT_EQ(heights.count(80.5f), 100u);
    EXPECT_EQ(ortho->getGlobalShift(), oxVec3d(-500.0, 250.0, 0.0));
    EXPECT_EQ(ortho->getGlobalScale(), 10.0);
    EXPECT_EQ(ortho->getMetaData(QStringLiteral("origin")).toString(), "scanner");
    const QVariant vlrs = ortho->getMetaData(QString::fromLatin1(LAS_VLRS_META_DATA_KEY));
    ASSERT_TRUE(vlrs.canConvert<LasVlr>());
    const LasVlr vlr = vlrs.value<LasVlr>();
    ASSERT_EQ(vlr.records.size(), 1u);
    EXPECT_EQ(vlr.records[0].recordID, 100);
    // Output descriptor: the defaults 16 bits and 64 samples, gain from the amplitude range.
    ASSERT_TRUE(ortho->hasFWF());
    const WaveformDescriptor& d = ortho->fwfDescriptors().first();
    EXPECT_EQ(d.bitsPerSample, 16);
    EXPECT_EQ(d.numberOfSamples, 64u);
    EXPECT_DOUBLE_EQ(d.digitizerOffset, lo);
    // 16 bits give 2^16 = 65536 steps over the amplitude range, and a raw value of 0 stands for
    // lo.
    EXPECT_DOUBLE_EQ(d.digitizerGain, (hi - lo) / 65536.0);
    // The beam moves 1/1024 in height per ps, so a step of 1 takes 1024 ps.
    EXPECT_EQ(d.samplingRate_ps, 1024u); // one vertical step of 1 per sample

    ASSERT_EQ(cmd->saves.size(), 1u);
    EXPECT_EQ(cmd->saves[0].basename, "lattice_ORTHO_FWF");
    // The filter covers both file types, so the extension checked next is what selects the
    // compressed one.
    EXPECT_EQ(cmd->saves[0].format, "LAS file (*.las *.laz)");
    EXPECT_EQ(cmd->saves[0].extension, "laz");
    EXPECT_EQ(cmd->cloudSaveFormat(), before);
    EXPECT_EQ(cmd->cloudSaveExtension(), beforeExt);

    // Headless: no progress dialog or any other widget without a dialog parent.
    EXPECT_TRUE(QApplication::allWidgets().isEmpty());
}

// Checks the values used when the settings name none, and that a failing save is only a warning:
// the command still succeeds and the result still replaces the source.
TEST_F(Commands, PeaksDefaultsAndSaveErrors)
{
    addLattice();
    // No WaveformExtraction group: naive detector, minimum 0, one return, BIN.
    cmd->arguments << ini("[Other]\nkey=1\n");
    cmd->saveError = QStringLiteral("Disk full");
    ASSERT_TRUE(cmd->run(QStringLiteral("FWF_PEAKS")));
    EXPECT_TRUE(cmd->errors.isEmpty());
    EXPECT_EQ(cmd->clouds[0].basename, "lattice_FWF_PEAKS");
    const oxPointCloud* peaks = cmd->clouds[0].cloud;
    EXPECT_EQ(peaks->getName(), "lattice.reprocessed");
    // One return per waveform: only the strongest echo, at z = 100.
    ASSERT_GT(peaks->size(), 0u);
    // The stronger echo, amplitude 100 at sample 20, lies at z = 100 + 20 - 20 = 100. The weaker
    // one at sample 40 would give 80 and fail here. The size check above keeps the loop from
    // passing on an empty cloud.
    for (unsigned i = 0; i < peaks->size(); ++i) EXPECT_NEAR(peaks->getPoint(i)->z, 100.0f, 1e-3);
    ASSERT_EQ(cmd->saves.size(), 1u);
    EXPECT_EQ(cmd->saves[0].format, BinFilter::GetFileFilter());
    EXPECT_EQ(cmd->saves[0].extension, "bin");
    EXPECT_EQ(cmd->warnings, QStringList{QStringLiteral("Disk full")});
    EXPECT_TRUE(QApplication::allWidgets().isEmpty());

    // Without auto-save nothing is saved.
    cmd->autoSave = false;
    // This run works on the result of the first one, which is why the suffix appears twice in the
    // base name below.
    cmd->arguments << ini("[WaveformExtraction]\nMaxReturnCount=2\n", QStringLiteral("two.ini"));
    // Drops the save recorded by the first run, so that the emptiness check speaks for this run
    // alone.
    cmd->saves.clear();
    ASSERT_TRUE(cmd->run(QStringLiteral("FWF_PEAKS")));
    EXPECT_EQ(cmd->clouds[0].basename, "lattice_FWF_PEAKS_FWF_PEAKS");
    EXPECT_TRUE(cmd->saves.empty());
}

TEST_F(Commands, CloudWithoutResultIsKeptWithAWarning)
{
    oxPointCloud* source = addLattice();
    // No cell reaches the threshold: the grid export gives nothing.
    cmd->arguments << ini(ORTHO_OK + "[WaveformExtraction]\nMinAmplitude=1e9\n");
    // A cloud without a result does not make the command fail; it stays in the list under its old
    // name and nothing is saved.
    ASSERT_TRUE(cmd->run(QStringLiteral("FWF_ORTHO")));
    EXPECT_EQ(cmd->clouds[0].cloud, source);
    EXPECT_EQ(cmd->clouds[0].basename, "lattice");
    EXPECT_EQ(cmd->warnings, QStringList{QStringLiteral("No result for cloud lattice")});
    EXPECT_TRUE(cmd->saves.empty());

    // A vertical step far above the sampling gives a warning about the period.
    cmd->warnings.clear();
    // At 1024 ps per unit of height, a step of 150 corresponds to 150 x 1024 = 153600 ps per
    // output sample. The run can reuse the lattice because the previous one left it in place.
    cmd->arguments << ini("[Projection]\nHorizStep=1\nVertStep=150\nInterpRadius=0.75\n", QStringLiteral("coarse.ini"));
    ASSERT_TRUE(cmd->run(QStringLiteral("FWF_ORTHO")));
    // Looks for this one warning among possibly several, unlike the exact list comparison above.
    EXPECT_TRUE(cmd->warnings.contains(QStringLiteral(
        "High sampling rate detected. Accuracy may be jeopardized (the vertical grid step may be too high).")))
        << cmd->warnings.join('\n').toStdString();
}

} // namespace
