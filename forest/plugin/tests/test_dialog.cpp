// The parameter dialog: opening state, validation, parameter read-back, report path and its
// question, the computing lock, the log pane and the help pages.

#include "oxKavelDlg.h"
#include "ui_oxKavelDlg.h"

#include "oxLog.h"
#include "oxTestHost.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Clears the queued modal answers before and after a test, so that an answer left over from one
// test cannot reach the next. The timeout keeps a question that the test did not expect from
// blocking the run.
struct DialogTest : ::testing::Test {
    void SetUp() override
    {
        oxTestHost::ensureApplication();
        oxTestHost::clearModals();
        oxTestHost::setUnansweredModalTimeout(5000);
    }
    void TearDown() override { oxTestHost::clearModals(); }
    // The dialog keeps a reference to this list, so it lives in the fixture and outlasts the
    // dialogs made in the tests.
    QStringList names;
    oxTestHost::RecordingMainApp app{false}; // collects the oxLog lines
};

// Gives null for a key without a line edit. The callers use the result unchecked, so they must
// pass keys that have one.
QLineEdit* field(oxKavelDlg& dlg, const char* key)
{
    return dlg.findChild<QLineEdit*>(QString::fromLatin1(key) + "_in");
}

QStringList paneLines(oxKavelDlg& dlg)
{
    // Lines logged on another thread may still wait in the event queue; they must be delivered
    // before the text is read.
    QCoreApplication::processEvents();
    return dlg.form()->logTextEdit->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// Restores TMPDIR when it goes.
struct TempDirVariable {
    // Both members are initialised before the constructor body changes the variable. The flag is
    // needed because qgetenv() gives an empty array both for an unset variable and for an empty
    // one.
    QByteArray old = qgetenv("TMPDIR");
    bool had = qEnvironmentVariableIsSet("TMPDIR");
    explicit TempDirVariable(const QByteArray& value) { qputenv("TMPDIR", value); }
    ~TempDirVariable() { had ? qputenv("TMPDIR", old) : qunsetenv("TMPDIR"); }
};

// A file that cannot be opened reads as empty, so comparing two files this way also passes when
// both are missing. The tests therefore check some of the content as well.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST_F(DialogTest, OpeningState)
{
    oxKavelDlg dlg(nullptr, names);
    Ui_oxKavelDlg& ui = *dlg.form();
    EXPECT_EQ(dlg.objectName(), "oxKavelDlg");
    EXPECT_EQ(dlg.windowTitle(), "Kavel");
    EXPECT_EQ(ui.tabWidget->currentIndex(), 0);
    EXPECT_TRUE(ui.compute_btn->isDefault());
    EXPECT_FALSE(ui.tutorial_link_btn->isDefault());
    EXPECT_TRUE(ui.export_txt_rb_2->isChecked());
    EXPECT_FALSE(ui.export_txt_rb_1->isChecked());
    EXPECT_FALSE(ui.export_txt_rb_1->isEnabled());
    EXPECT_FALSE(ui.export_txt_rb_2->isEnabled());
    EXPECT_TRUE(ui.compute_height_normalization_chk->isChecked());
    EXPECT_FALSE(ui.denoise_point_cloud_chk->isChecked());
    EXPECT_EQ(ui.output_dir_in->text(), QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    EXPECT_EQ(ui.stripe_peeling_num_iterations_ht->text(), "0-5");
    EXPECT_EQ(ui.stripe_peeling_voxels_threshold_ht->text(), "");
    EXPECT_EQ(ui.circa_in->text(), "200");
    EXPECT_EQ(ui.cloth_resolution_in->text(), "0.45");
    // The field's own tooltip stays free for the "Invalid value" message; the help text sits on
    // the caption.
    EXPECT_TRUE(ui.circa_in->toolTip().isEmpty());
    EXPECT_EQ(ui.circa_lbl->toolTip(), "Number of points that will be used to draw the circles.");
    EXPECT_EQ(ui.stripe_upper_limit_lbl->text(), "Strippe Upper Limit");
    EXPECT_EQ(ui.export_txt_lbl->text(), "Format of output tabular data");
    EXPECT_EQ(ui.z0_name_cbx->toolTip(), findParameter("z0_name")->tooltip);
    EXPECT_FALSE(ui.basic_kavel_logo->pixmap().isNull());
    EXPECT_FALSE(ui.expert_info_btn->icon().isNull());
    // This parameter has no hint label at all, unlike stripe_peeling_voxels_threshold above, whose
    // label exists but is empty.
    EXPECT_EQ(dlg.findChild<QWidget*>("dtm_smooth_laplacian_lambda_ht"), nullptr);

    // Every numeric key has its caption and value field.
    for (const auto& [key, d] : parameterIndex()) {
        // z0_name is chosen in a combo box, and keys of the "misc" group are not held to the pair
        // of caption and line edit.
        if (d.group == "misc" || key == "z0_name") continue;
        EXPECT_NE(dlg.findChild<QLabel*>(key + "_lbl"), nullptr) << key.toStdString();
        EXPECT_NE(dlg.findChild<QLineEdit*>(key + "_in"), nullptr) << key.toStdString();
    }

    // The default parameters come back unchanged.
    const libkavel::Params p = dlg.getParams(), d;
    EXPECT_EQ(p.circa, d.circa);
    // Exact equality is meant: the text 0.45 in the field has to parse back to the very double of
    // the default.
    EXPECT_EQ(p.cloth_resolution, d.cloth_resolution);
    EXPECT_EQ(p.verticality_threshold_stripe, d.verticality_threshold_stripe);
    EXPECT_EQ(p.tree_minimum_points_stem, d.tree_minimum_points_stem);
    EXPECT_EQ(p.stem_section_min_occupied_sectors, d.stem_section_min_occupied_sectors);
    EXPECT_EQ(p.compute_height_normalization, true);
}

// Goes through three lists: no names, names without "Z0", and names with it. The combo box and the
// check box must follow the list, while the check box starts checked in all three.
TEST_F(DialogTest, ScalarFieldNamesDriveTheHeightChoice)
{
    {
        oxKavelDlg dlg(nullptr, names);
        EXPECT_TRUE(dlg.form()->compute_height_normalization_chk->isChecked());
        // Without a field to choose from, normalising by the run is the only option, so the box is
        // locked on.
        EXPECT_FALSE(dlg.form()->compute_height_normalization_chk->isEnabled());
        EXPECT_FALSE(dlg.getZ0FieldName());
    }
    {
        // Changed only after the previous dialog is gone, since a dialog refers to this list and
        // does not copy it.
        names = {"a", "z0"};
        oxKavelDlg dlg(nullptr, names);
        EXPECT_EQ(dlg.form()->z0_name_cbx->count(), 2);
        EXPECT_TRUE(dlg.form()->compute_height_normalization_chk->isChecked());
        EXPECT_TRUE(dlg.form()->compute_height_normalization_chk->isEnabled());
        dlg.form()->compute_height_normalization_chk->setChecked(false);
        // The lower-case "z0" is not preselected, so the first entry stays current.
        EXPECT_EQ(dlg.getZ0FieldName(), std::optional<std::string>("a"));
    }
    {
        names = {"a", QString::fromUtf8("h\u00f6he"), "Z0"};
        oxKavelDlg dlg(nullptr, names);
        // "Z0" is preselected although it comes last in the list.
        EXPECT_EQ(dlg.form()->z0_name_cbx->currentText(), "Z0");
        EXPECT_FALSE(dlg.getZ0FieldName()); // the check box keeps its default
        dlg.form()->compute_height_normalization_chk->setChecked(false);
        EXPECT_EQ(dlg.getZ0FieldName(), std::optional<std::string>("Z0"));
        dlg.form()->z0_name_cbx->setCurrentIndex(1);
        // The name comes back as UTF-8, where the umlaut takes two bytes. The second escape ends
        // by itself, because h is not a hexadecimal digit.
        EXPECT_EQ(dlg.getZ0FieldName(), std::optional<std::string>("h\xc3\xb6he"));
    }
}

// Checks that a field is judged as soon as its text changes, that a bad field stops the compute
// request, and that the accepted texts come back through getParams().
TEST_F(DialogTest, ValidationMarksFieldsAndGuardsCompute)
{
    oxKavelDlg dlg(nullptr, names);
    QSignalSpy compute(&dlg, &oxKavelDlg::computeRequested);
    // The texts probe whether a bound itself is allowed: verticality_threshold_stripe refuses 1
    // and takes 0.99, while tree_height_range takes 1 and refuses 1.01.
    struct Case {
        const char* key;
        const char* text;
        bool valid;
    };
    // The last text of each key is valid.
    const Case cases[] = {
        {"cloth_resolution", "abc", false},      {"cloth_resolution", "", false},
        {"cloth_resolution", "0,5", false},      {"cloth_resolution", "5e-1", true},
        {"cloth_resolution", "0", false},        {"cloth_resolution", "0.5", true},
        {"stripe_upper_limit", "-1", false},      {"stripe_upper_limit", "0", true},
        {"circa", "1.5", false},                 {"circa", "0", false},
        {"circa", "2147483647", true},           {"stripe_peeling_num_iterations", "6", false},
        {"stripe_peeling_num_iterations", "0", true},
        {"verticality_threshold_stripe", "1", false},
        {"verticality_threshold_stripe", "0.99", true},
        {"tree_height_range", "1.01", false},    {"tree_height_range", "1", true},
        {"dtm_smooth_laplacian_lambda", "1", true},
    };
    // One dialog takes the cases in turn, so a valid text after an invalid one also shows that the
    // mark is removed: cloth_resolution is marked at "0,5", cleared at "5e-1", marked at "0" and
    // cleared at "0.5".
    for (const Case& c : cases) {
        QLineEdit* edit = field(dlg, c.key);
        edit->setText(c.text);
        if (c.valid) {
            EXPECT_TRUE(edit->styleSheet().isEmpty()) << c.key << " " << c.text;
            EXPECT_TRUE(edit->toolTip().isEmpty()) << c.key << " " << c.text;
        } else {
            EXPECT_EQ(edit->styleSheet(), "border: 1px solid red;") << c.key << " " << c.text;
            EXPECT_EQ(edit->toolTip(), "Invalid value") << c.key << " " << c.text;
        }
    }
    field(dlg, "p_interval")->setText("abc");
    // The answer must be queued before the click, because click() does not return until the
    // message box is closed.
    oxTestHost::clickNextMessageBox(QMessageBox::Ok, "Invalid input");
    dlg.form()->compute_btn->click();
    EXPECT_EQ(compute.count(), 0);
    const auto seen = oxTestHost::seenModals();
    // Stops the test here if no box was seen, since the next line reads the first entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Please correct Invalid fields");
    EXPECT_EQ(field(dlg, "p_interval")->text(), "abc"); // the text stays as typed

    // Correcting the one bad field is enough to let the request through, and no answer is queued
    // because no box may appear now.
    field(dlg, "p_interval")->setText("0.02");
    dlg.form()->compute_btn->click();
    // One signal in total, so the refused click above added none.
    EXPECT_EQ(compute.count(), 1);

    const libkavel::Params p = dlg.getParams();
    EXPECT_EQ(p.cloth_resolution, 0.5);
    // The largest int has to survive the way through the text field.
    EXPECT_EQ(p.circa, 2147483647);
    EXPECT_EQ(p.stripe_peeling_num_iterations, 0);
    EXPECT_EQ(p.verticality_threshold_stripe, 0.99);
    EXPECT_EQ(p.p_interval, 0.02);
    EXPECT_EQ(p.breast_height, 1.3); // no field: the record's default
}

// The line edit passes Return on to the dialog, which clicks its default button. The test
// therefore depends on compute_btn staying the default.
TEST_F(DialogTest, EnterInAFieldPressesCompute)
{
    oxKavelDlg dlg(nullptr, names);
    QSignalSpy compute(&dlg, &oxKavelDlg::computeRequested);
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    field(dlg, "circa")->setFocus();
    QTest::keyClick(field(dlg, "circa"), Qt::Key_Return);
    EXPECT_EQ(compute.count(), 1);
}

TEST_F(DialogTest, ReportPathAndOverwriteQuestion)
{
    QTemporaryDir tmp;
    const fs::path d = tmp.path().toStdString();
    // The report that the cloud "plot.b.las" would overwrite. Only the last extension is cut from
    // the cloud name, so the inner ".b" must survive in both the path and the existence test.
    std::ofstream(d / "plot.b.xlsx") << "old";
    std::ofstream(d / "file") << "x";
    // A link to itself: a lookup through it ends in an error, not in a plain "not found".
    fs::create_directory_symlink("loop", d / "loop");
    // The link exists but its target does not. The case below expects the question all the same,
    // so the name counts as taken without following the link.
    fs::create_symlink("missing", d / "dangling.xlsx");

    // Besides the question, the cases fix how a cloud name becomes a file name: folders are cut at
    // either kind of slash, and ".las" and ".." have no extension to lose and stay whole.
    struct Case {
        const char* dir;
        const char* cloud;
        const char* expected; // null: no value
        QMessageBox::StandardButton answer; // NoButton: no question
    };
    const Case cases[] = {
        {"", "plot.b.las", "plot.b", QMessageBox::Yes},
        {"", "plot.b.las", nullptr, QMessageBox::No},
        {"", "plot.las", "plot", QMessageBox::NoButton},
        {"", "sub/plot.las", "plot", QMessageBox::NoButton},
        {"", "sub\\plot.las", "plot", QMessageBox::NoButton},
        {"", ".las", ".las", QMessageBox::NoButton},
        {"", "..", "..", QMessageBox::NoButton},
        {"", "dangling.las", nullptr, QMessageBox::No},
        // A failing existence test (a loop of links) asks nothing.
        {"loop", "plot.b.las", "plot.b", QMessageBox::NoButton},
    };
    for (const Case& c : cases) {
        oxTestHost::clearModals();
        oxKavelDlg dlg(nullptr, names);
        // With an empty c.dir the joined path ends in a slash, and the question has to quote the
        // folder with it, just as it stands in the field.
        const QString dir = QString::fromStdString((d / c.dir).string());
        dlg.form()->output_dir_in->setText(dir);
        if (c.answer != QMessageBox::NoButton) oxTestHost::clickNextMessageBox(c.answer);
        const auto path = dlg.prepareOutputFile(c.cloud);
        if (c.expected)
            EXPECT_EQ(path, std::optional<fs::path>(d / c.dir / c.expected)) << c.cloud;
        else
            EXPECT_FALSE(path) << c.cloud;
        const auto seen = oxTestHost::seenModals();
        EXPECT_EQ(seen.size(), c.answer == QMessageBox::NoButton ? 0u : 1u) << c.cloud;
        if (!seen.empty()) {
            EXPECT_EQ(seen[0].text, "Results of previous computations exists in " + dir + " do you want to ovewrite?");
        }
    }
    // Answering Yes does not touch the old report either; prepareOutputFile() only gives back the
    // path.
    EXPECT_EQ(readAll(tmp.filePath("plot.b.xlsx")), "old");
}

TEST_F(DialogTest, DirectoryChooser)
{
    oxKavelDlg dlg(nullptr, names);
    dlg.form()->output_dir_in->setText("");
    oxTestHost::rejectNextModal("Kavel output directory");
    dlg.form()->output_dir_btn->click();
    // Cancelling the chooser still replaces an empty field with the current directory.
    EXPECT_EQ(dlg.form()->output_dir_in->text(), QDir::current().absolutePath());

    QTemporaryDir tmp;
    QDir(tmp.path()).mkdir("out");
    // The lambda runs while click() below waits in the chooser, so it is queued first.
    oxTestHost::answerNextModal(
        [&](QWidget* w) {
            auto* chooser = qobject_cast<QFileDialog*>(w);
            // ASSERT leaves only the lambda, not the test, and needs a function that returns
            // nothing.
            ASSERT_NE(chooser, nullptr);
            EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
            EXPECT_TRUE(chooser->testOption(QFileDialog::ShowDirsOnly));
            // The folder is chosen by entering it: with nothing selected or typed, a folder
            // chooser answers the folder it shows. Picking "out" from its parent's list
            // instead would race with the file-system model, which fills that list on a
            // background thread.
            chooser->setDirectory(tmp.filePath("out"));
            ASSERT_EQ(chooser->selectedFiles(), QStringList{tmp.filePath("out")});
            // accept() is protected in QFileDialog but public in QDialog. The call through the
            // base is virtual and still runs the chooser's own version.
            static_cast<QDialog*>(chooser)->accept();
        },
        "Kavel output directory");
    dlg.form()->output_dir_btn->click();
    EXPECT_EQ(dlg.form()->output_dir_in->text(), tmp.filePath("out"));
}

// Locks the dialog, tries the ways to leave it, then unlocks it and leaves by one that was refused
// before.
TEST_F(DialogTest, ComputingStateRefusesEveryWayOut)
{
    oxKavelDlg dlg(nullptr, names);
    dlg.show();
    dlg.setComputing(true);
    Ui_oxKavelDlg& ui = *dlg.form();
    EXPECT_EQ(ui.tabWidget->currentIndex(), 3);
    EXPECT_EQ(ui.compute_btn->text(), "Computing...");
    EXPECT_FALSE(ui.compute_btn->isEnabled());
    EXPECT_FALSE(ui.output_dir_in->isEnabled());
    EXPECT_FALSE(ui.tabWidget->tabBar()->isEnabled());

    // close() arrives at closeEvent(), Escape and reject() at reject(), and accept() at done().
    // These are separate overrides, so each has to refuse by itself.
    dlg.close();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    dlg.reject();
    dlg.accept();
    EXPECT_TRUE(dlg.isVisible());

    dlg.setComputing(false);
    EXPECT_EQ(ui.compute_btn->text(), "Compute");
    EXPECT_TRUE(ui.compute_btn->isEnabled());
    // The end of a run does not switch the page back; the one opened at its start stays in view.
    EXPECT_EQ(ui.tabWidget->currentIndex(), 3);
    // The key that was refused above now closes the dialog, so the refusal hangs on the computing
    // state alone.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_FALSE(dlg.isVisible());
}

TEST_F(DialogTest, LogPaneReceivesWorkerLinesInOrderAndGoesWithTheDialog)
{
    // A logger of that name left registered is replaced, not thrown at the host.
    spdlog::register_logger(std::make_shared<spdlog::logger>("Kavel"));
    {
        oxKavelDlg dlg(nullptr, names);
        ASSERT_NE(spdlog::get("Kavel"), nullptr);
        // The dialog's logger is also the default one, so code that logs without naming a logger
        // reaches the pane.
        EXPECT_EQ(spdlog::default_logger(), spdlog::get("Kavel"));
        // default_logger_raw() gives a bare pointer that keeps nothing alive, so the dialog must
        // stay until the thread has ended.
        std::thread worker([] {
            for (int i = 0; i < 50; ++i) spdlog::default_logger_raw()->info("line {} \xc3\xa4", i);
            spdlog::default_logger_raw()->error("failed");
        });
        // After the join the 51 lines have been logged, and paneLines() then delivers those still
        // queued.
        worker.join();
        const QStringList lines = paneLines(dlg);
        // 50 info lines and one error; the checks below index the list, so a wrong count must end
        // the test.
        ASSERT_EQ(lines.size(), 51);
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(lines[i].endsWith(QString("[I] line %1 \u00e4").arg(i))) << lines[i].toStdString();
        EXPECT_TRUE(lines[50].endsWith("[E] failed"));
        EXPECT_TRUE(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] \\[I\\] line 0").match(lines[0]).hasMatch());

        // The pane keeps the newest 2000 lines.
        for (int i = 0; i < 2100; ++i) spdlog::default_logger_raw()->warn("w{}", i);
        // 51 lines and 2100 more make 2151, so the oldest 151 go: the 51 from the worker and w0 to
        // w99. That leaves w100 to w2099.
        const QStringList kept = paneLines(dlg);
        ASSERT_EQ(kept.size(), 2000);
        EXPECT_TRUE(kept.first().endsWith("[W] w100"));
        EXPECT_TRUE(kept.last().endsWith("[W] w2099"));
    }
    EXPECT_EQ(spdlog::get("Kavel"), nullptr);
    // With the dialog gone there is no default logger until another is set, so code that logs
    // outside a dialog's life has to test this pointer first.
    EXPECT_EQ(spdlog::default_logger_raw(), nullptr);
}

// Closes the notes once with OK and once through the window, and checks that neither closes the
// parameter dialog beneath.
TEST_F(DialogTest, ExpertNotesCloseAndLeaveTheDialogOpen)
{
    oxKavelDlg dlg(nullptr, names);
    dlg.show();
    for (bool byOk : {true, false}) {
        oxTestHost::answerNextModal(
            [byOk](QWidget* w) {
                EXPECT_EQ(w->objectName(), "oxKAvelExpertDlg");
                EXPECT_EQ(w->windowTitle(), "About expert parameters");
                auto* text = w->findChild<QTextBrowser*>("textBrowser");
                ASSERT_NE(text, nullptr);
                EXPECT_TRUE(text->toPlainText().startsWith("Are you sure you know what these do?"));
                if (byOk)
                    w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
                else
                    w->close();
            },
            "About expert parameters");
        dlg.form()->expert_info_btn->click();
        // No answer left over means that the notes really opened; without this, a button that does
        // nothing would pass.
        EXPECT_EQ(oxTestHost::pendingModalAnswers(), 0);
        EXPECT_TRUE(dlg.isVisible());
    }
    EXPECT_TRUE(oxTestHost::seenModals().at(0).answered);
}

TEST_F(DialogTest, TutorialOpensAnHtmlCopyBesideTheManual)
{
    QTemporaryDir tmp;
    // Declared after the folder, so the variable is restored before the folder is removed. It must
    // be set before the clicks that write the copies.
    TempDirVariable tmpdir(QFile::encodeName(tmp.path()));
    oxTestHost::UrlCatcher urls;
    oxKavelDlg dlg(nullptr, names);
    dlg.form()->tutorial_link_btn->click();
    dlg.form()->documentation_link_btn->click();
    // The folder name carries the user id, for example kavel-1000, so users sharing a temporary
    // directory get separate folders.
    const QString folder = tmp.filePath(QString("kavel-%1").arg(getuid()));
    // The URLs are kept in click order, tutorial first, and are indexed below, so the count has to
    // be right.
    ASSERT_EQ(urls.urls().size(), 2);
    EXPECT_EQ(urls.urls()[0], QUrl::fromLocalFile(folder + "/kavel_tutorial.html"));
    EXPECT_EQ(urls.urls()[1], QUrl::fromLocalFile(folder + "/kavel_documentation.pdf"));

    // The page is rendered, not Markdown source, and is the one the plug-in carries.
    const QByteArray page = readAll(folder + "/kavel_tutorial.html");
    EXPECT_EQ(page, readAll(":/kavel/assets/tutorial.html"));
    EXPECT_TRUE(page.contains("<html")) << page.left(200).toStdString();
    EXPECT_TRUE(page.contains("Choosing the cloth resolution"));
    EXPECT_TRUE(page.contains("<table"));
    EXPECT_FALSE(page.contains("## ")) << "Markdown headings left in the page";
    EXPECT_FALSE(page.contains("|---|")) << "Markdown table left in the page";
}

TEST_F(DialogTest, ManualCopyGoesToAPrivateFolderAndIsRewrittenEachTime)
{
    QTemporaryDir tmp;
    TempDirVariable tmpdir(QFile::encodeName(tmp.path()));
    oxTestHost::UrlCatcher urls;
    oxKavelDlg dlg(nullptr, names);
    const QString folder = tmp.filePath(QString("kavel-%1").arg(getuid()));
    const QString copy = folder + "/kavel_documentation.pdf";

    // A link planted in the folder is replaced, never written through.
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder), 0700);
    // Stands for a file elsewhere that a link could point to. If the copy were written through the
    // link, the manual would replace "keep".
    QFile victim(tmp.filePath("victim"));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
    victim.close();
    ASSERT_TRUE(QFile::link(victim.fileName(), copy));

    dlg.form()->documentation_link_btn->click();
    // The first click found the link, this one finds the regular file left by the first; both must
    // end in the same path.
    dlg.form()->documentation_link_btn->click();
    ASSERT_EQ(urls.urls().size(), 2);
    EXPECT_EQ(urls.urls()[0], QUrl::fromLocalFile(copy));
    EXPECT_EQ(urls.urls()[1], QUrl::fromLocalFile(copy));
    EXPECT_FALSE(QFileInfo(copy).isSymLink());
    EXPECT_TRUE(readAll(copy).startsWith("%PDF"));
    EXPECT_EQ(readAll(copy), readAll(":/kavel/assets/documentation.pdf"));
    EXPECT_EQ(readAll(victim.fileName()), "keep");
    // The word struct is needed because stat is also a function. lstat() looks at the folder entry
    // itself and does not follow a link.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder), &st), 0);
    // The mask keeps the permission bits and drops the file type, which shares the field.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs both help buttons against folders that must be refused, and expects a log line from each,
// no opened URL and no file behind the link.
TEST_F(DialogTest, HelpCopiesRefuseFoldersThatAreNotOursAlone)
{
    struct Case {
        const char* name;
        // Sets up the folder and returns the value for TMPDIR; an empty value means that the case
        // cannot be arranged here and is skipped.
        std::function<QByteArray(const QString& tmp, const QString& folder)> prepare; // gives TMPDIR
    };
    const Case cases[] = {
        {"folder is a link",
         [](const QString& tmp, const QString& folder) {
             // The target exists, so a test that follows links would see an ordinary folder; only
             // looking at the link itself tells them apart.
             QDir(tmp).mkdir("elsewhere");
             QFile::link(tmp + "/elsewhere", folder);
             return QFile::encodeName(tmp);
         }},
        {"folder of another user",
         [](const QString& tmp, const QString& folder) {
             QDir().mkpath(folder);
             ::chmod(QFile::encodeName(folder), 0700);
             // Only root can give a folder away; elsewhere the case is left out.
             if (::chown(QFile::encodeName(folder), getuid() + 4242, getgid()) != 0) return QByteArray();
             return QFile::encodeName(tmp);
         }},
        {"folder writable by the group",
         [](const QString& tmp, const QString& folder) {
             // The owner is right and only the mode is wrong. chmod() sets it exactly, because the
             // mode that mkpath() leaves depends on the umask.
             QDir().mkpath(folder);
             ::chmod(QFile::encodeName(folder), 0770);
             return QFile::encodeName(tmp);
         }},
        // No one, root included, creates folders there.
        {"temporary folder that cannot be written", [](const QString&, const QString&) { return QByteArray("/proc/self"); }},
        {"temporary folder that does not exist",
         [](const QString& tmp, const QString&) { return QFile::encodeName(tmp + "/missing"); }},
    };
    for (const Case& c : cases) {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QString("kavel-%1").arg(getuid()));
        const QByteArray tmpdir = c.prepare(tmp.path(), folder);
        if (tmpdir.isEmpty()) continue;
        TempDirVariable variable(tmpdir);
        oxTestHost::UrlCatcher urls;
        // The recorder is shared by the whole test, so without clearing it the lines of an earlier
        // case would satisfy the checks below.
        app.console.clear();
        oxKavelDlg dlg(nullptr, names);
        dlg.form()->documentation_link_btn->click();
        dlg.form()->tutorial_link_btn->click();
        EXPECT_TRUE(urls.urls().isEmpty()) << c.name;
        EXPECT_TRUE(app.hasLine("Failed to write temporary Kavel PDF!", 2)) << c.name;
        EXPECT_TRUE(app.hasLine("Failed to write temporary Kavel tutorial!", 2)) << c.name;
        // Only the first case creates this folder; there it shows that nothing was written through
        // the link.
        EXPECT_FALSE(QFile::exists(tmp.filePath("elsewhere/kavel_documentation.pdf"))) << c.name;
        EXPECT_FALSE(QFile::exists(tmp.filePath("elsewhere/kavel_tutorial.html"))) << c.name;
    }
}

// The manual's parameter chapter is generated at build time; it lists every parameter with the
// caption, the opening value and the description the dialog shows.
TEST_F(DialogTest, ManualListsEveryParameterAsTheDialogShowsIt)
{
    const QString chapter = QString::fromUtf8(readAll(QStringLiteral(KAVEL_PARAMETER_CHAPTER)));
    ASSERT_FALSE(chapter.isEmpty());
    // In troff this opens a comment line, so the marker does not show in the printed manual but
    // lets the test find a parameter's row.
    const QString marker = QStringLiteral(".\\\" key ");
    // The count matches the index and each key is found below, so no parameter is missing or
    // listed twice.
    EXPECT_EQ(chapter.count(marker), int(parameterIndex().size()));

    oxKavelDlg dlg(nullptr, names);
    for (const auto& [key, d] : parameterIndex()) {
        // Adds the key to the message of a failure in this turn of the loop.
        SCOPED_TRACE(key.toStdString());
        // The line break after the key keeps a longer key that begins with the same letters from
        // matching.
        const int at = chapter.indexOf(marker + key + '\n');
        ASSERT_GE(at, 0);
        const int end = chapter.indexOf(QStringLiteral("\n."), at + 1); // the next row or the table's end
        ASSERT_GT(end, at);
        // The extra character takes in the line break at the end, which the last cell of the row
        // needs to match cell().
        const QString row = chapter.mid(at, end + 1 - at);
        // Each cell is one troff line starting with \&.
        auto cell = [](const QString& text) { return QStringLiteral("\n\\&") + text + '\n'; };
        // A key is checked against the widgets it has: a lookup that gives null skips that part.
        if (auto* caption = dlg.findChild<QLabel*>(key + "_lbl")) {
            EXPECT_TRUE(row.contains(cell(caption->text())));
        }
        if (auto* edit = dlg.findChild<QLineEdit*>(key + "_in")) {
            EXPECT_TRUE(row.contains(cell(edit->text())));
        }
        if (auto* check = dlg.findChild<QCheckBox*>(key + "_chk")) {
            EXPECT_TRUE(row.contains(cell(check->text())));
            EXPECT_TRUE(row.contains(cell(check->isChecked() ? "on" : "off")));
        }
        // Searched in the whole chapter and not just in the row. Line breaks and runs of spaces
        // are folded to one space, because a cell is a single line.
        EXPECT_TRUE(chapter.contains(cell(QString(d.tooltip).replace('\n', ' ').simplified())));
    }
    // The bounds come from the tables: an open bound at 0 and a closed one at 5.
    EXPECT_TRUE(chapter.contains("\n\\&over 0\n"));
    // Agrees with stripe_peeling_num_iterations, whose hint reads "0-5" and which refuses 6 in the
    // validation test.
    EXPECT_TRUE(chapter.contains("\n\\&whole number from 0 to 5\n"));
}
