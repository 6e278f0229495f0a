/*
 * Fills the parameter dialog from the descriptors, checks edits as they change and turns the
 * widgets back into a libkavel::Params record. Fields and parameters are tied by name: the key
 * plus a suffix gives the widget, in configureFields() as in getParams(). Edits that fail their
 * validator are collected in m_invalidFields, and Compute emits computeRequested() only while that
 * is empty. The receiver then asks for the values and the output path and brackets the run with
 * setComputing(), whose flag blocks closing. Log lines reach the pane through a named spdlog
 * logger that the destructor removes.
 */
#include "oxKavelDlg.h"

#include "KavelDocumentation.h"
#include "KavelLogSink.h"
#include "oxKavelExpertDlg.h"
#include "oxLog.h"
#include "ui_oxKavelDlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDoubleValidator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIntValidator>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTabBar>
#include <QUrl>

#include <spdlog/spdlog.h>

#include <system_error>

namespace {

// The key in spdlog's global registry; registering, dropping and the destructor's test of the
// default logger all rely on the same text.
const char* const kLoggerName = "Kavel";
constexpr int kLogLines = 2000;

} // namespace

oxKavelDlg::oxKavelDlg(QWidget* parent, const QStringList& scalarFieldNames)
    : QDialog(parent, Qt::Dialog), m_scalarFieldNames(scalarFieldNames), m_parameters(parameterDefaults()),
      ui(new Ui_oxKavelDlg)
{
    // Creates the widgets, so it precedes the connections, the logger and configureFields(), which
    // use them.
    ui->setupUi(this);

    connect(ui->output_dir_btn, &QPushButton::clicked, this, &oxKavelDlg::chooseOutputDirectory);
    connect(ui->compute_btn, &QPushButton::clicked, this, &oxKavelDlg::onComputeClicked);
    connect(ui->tutorial_link_btn, &QPushButton::clicked, this, &oxKavelDlg::openTutorial);
    connect(ui->documentation_link_btn, &QPushButton::clicked, this, &oxKavelDlg::openDocumentation);
    connect(ui->expert_info_btn, &QPushButton::clicked, this, &oxKavelDlg::showExpertInfo);
    // The introduction's link leads to the method chapter of the manual.
    connect(ui->basic_tab_desc, &QLabel::linkActivated, this, &oxKavelDlg::openDocumentation);

    ui->logTextEdit->setReadOnly(true);
    // Keeps the newest line in view. Moving the cursor changes no text, so the signal does not
    // trigger itself.
    connect(ui->logTextEdit, &QTextEdit::textChanged, this, [this] {
        ui->logTextEdit->moveCursor(QTextCursor::End);
        ui->logTextEdit->ensureCursorVisible();
    });

    createLogger();
    configureFields();
}

oxKavelDlg::~oxKavelDlg()
{
    // Dropping the logger also empties the default-logger slot, which held the same logger.
    spdlog::drop(kLoggerName);
    if (auto current = spdlog::default_logger(); current && current->name() == kLoggerName)
        spdlog::set_default_logger(nullptr);
    // Frees only the struct of pointers; the widgets are children of the dialog and go with its
    // base class.
    delete ui;
}

void oxKavelDlg::createLogger()
{
    try {
        // A logger of that name left by an earlier dialog would make the registration throw.
        spdlog::drop(kLoggerName);
        auto sink = std::make_shared<KavelLogSink>(ui->logTextEdit, kLogLines);
        auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
        // Gives lines such as "[14:05:09] [I] text", with %^ and %$ limiting the colour to the
        // level. The logger passes the pattern to its sinks, so the sink has to be in place
        // already.
        logger->set_pattern("[%T] %^[%L]%$ %v", spdlog::pattern_time_type::local);
        spdlog::register_logger(logger);
        spdlog::set_default_logger(logger);
    } catch (const std::exception& e) {
        oxLog::Error(QStringLiteral("[Kavel] Log pane unavailable: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Null when no child has that name and also when it is of another class, so callers test the
// result.
template <class W>
W* oxKavelDlg::widget(const QString& name) const
{
    return qobject_cast<W*>(findChild<QWidget*>(name));
}

// The widget found for a key decides how it is set up: _rb_1 means a pair of radio buttons, _chk a
// check box, _in a line edit; a key with none of these is passed over. The map has no fixed order,
// so no key may rely on another. The normalisation box is settled after the loop, which would
// otherwise overwrite it with the record's default.
void oxKavelDlg::configureFields()
{
    ui->output_dir_in->setText(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));

    for (const auto& entry : m_parameters) {
        // Plain references rather than structured bindings: the lambda below captures them,
        // which C++20 compilers before clang 16 do not accept for bindings.
        const auto& key = entry.first;
        const auto& d = entry.second;
        auto labelAndHint = [&] {
            if (!d.tooltip.isEmpty())
                if (auto* l = widget<QLabel>(key + QStringLiteral("_lbl"))) l->setToolTip(d.tooltip);
            if (!d.unit.isEmpty())
                if (auto* h = widget<QLabel>(key + QStringLiteral("_ht"))) h->setText(d.unit);
        };
        if (findChild<QWidget*>(key + QStringLiteral("_rb_1"))) {
            auto* rb1 = widget<QRadioButton>(key + QStringLiteral("_rb_1"));
            auto* rb2 = widget<QRadioButton>(key + QStringLiteral("_rb_2"));
            if (!rb1 || !rb2) {
                oxLog::PrintDebug(QStringLiteral("[Kavel] fail to configure export field"));
                continue;
            }
            // export_txt has no default, and an invalid QVariant converts to false, so the second
            // button is selected before both are locked.
            const bool first = d.defaultValue.toBool();
            rb1->setChecked(first);
            rb2->setChecked(!first);
            rb1->setToolTip(d.tooltip);
            rb2->setToolTip(d.tooltip);
            // One fixed label, so this branch suits export_txt alone; a second parameter with
            // radio buttons would overwrite its text.
            ui->export_txt_lbl->setText(d.label);
            ui->export_txt_lbl->setToolTip(d.tooltip);
            rb1->setEnabled(false);
            rb2->setEnabled(false);
        } else if (findChild<QWidget*>(key + QStringLiteral("_chk"))) {
            labelAndHint();
            if (auto* chk = widget<QCheckBox>(key + QStringLiteral("_chk")))
                chk->setChecked(d.defaultValue.toBool());
            else
                oxLog::PrintDebug(QStringLiteral("[Kavel] fail to configure checkbox field :") + key);
        } else if (findChild<QWidget*>(key + QStringLiteral("_in"))) {
            labelAndHint();
            auto* edit = widget<QLineEdit>(key + QStringLiteral("_in"));
            if (!edit) {
                oxLog::PrintDebug(QStringLiteral("[Kavel] fail to configure lineEdit field: ") + key);
                continue;
            }
            edit->setText(d.defaultValue.toString());
            // The type of the default picks the validator: Double for doubles and, after
            // parameterDefaults(), UInt for integers. A field without a default gets none and
            // takes any text.
            const int type = d.defaultValue.typeId();
            if (type == QMetaType::Double) {
                auto* v = new QDoubleValidator(edit);
                v->setLocale(QLocale::c());
                // A bound of another type is ignored and leaves that side unlimited.
                // cloth_resolution thus accepts 0.45, has no top, and refuses 0 because its bottom
                // is eps.
                if (d.maximum.typeId() == QMetaType::Double) v->setTop(d.maximum.toDouble());
                if (d.minimum.typeId() == QMetaType::Double) v->setBottom(d.minimum.toDouble());
                connect(edit, &QLineEdit::textChanged, this, &oxKavelDlg::validateField);
                edit->setValidator(v);
            } else if (type == QMetaType::Int || type == QMetaType::UInt) {
                auto* v = new QIntValidator(edit);
                v->setLocale(QLocale::c());
                // The tables write integer bounds as Int although the default is UInt by now; for
                // stripe_peeling_num_iterations they give 0 to 5.
                if (d.maximum.typeId() == QMetaType::Int) v->setTop(d.maximum.toInt());
                if (d.minimum.typeId() == QMetaType::Int) v->setBottom(d.minimum.toInt());
                connect(edit, &QLineEdit::textChanged, this, &oxKavelDlg::validateField);
                edit->setValidator(v);
            }
        }
    }

    // Without scalar fields there are no ready heights to choose, so normalisation is switched on
    // and locked.
    if (m_scalarFieldNames.isEmpty()) {
        ui->compute_height_normalization_chk->setChecked(true);
        ui->compute_height_normalization_chk->setEnabled(false);
    } else {
        ui->z0_name_cbx->addItems(m_scalarFieldNames);
        // Only an exact "Z0" is taken as ready heights, not "z0". If it is found, the box keeps
        // the state the record gave it.
        const int z0 = ui->z0_name_cbx->findText(QStringLiteral("Z0"), Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (z0 < 0)
            ui->compute_height_normalization_chk->setChecked(true);
        else
            ui->z0_name_cbx->setCurrentIndex(z0);
    }
    if (const ParameterDescriptor* z0 = findParameter(QStringLiteral("z0_name"))) {
        ui->z0_name_lbl->setToolTip(z0->tooltip);
        ui->z0_name_cbx->setToolTip(z0->tooltip);
    }
}

void oxKavelDlg::validateField()
{
    auto* edit = qobject_cast<QLineEdit*>(sender());
    if (!edit) return;
    // An unfinished entry counts as invalid too: emptying cloth_resolution to type a new number
    // marks it red until the text is in range again.
    if (!edit->hasAcceptableInput()) {
        edit->setToolTip(QStringLiteral("Invalid value"));
        edit->setStyleSheet(QStringLiteral("border: 1px solid red;"));
        m_invalidFields.insert(edit);
    } else {
        edit->setStyleSheet(QString());
        edit->setToolTip(QString());
        m_invalidFields.remove(edit);
    }
}

void oxKavelDlg::onComputeClicked()
{
    if (m_invalidFields.isEmpty()) {
        Q_EMIT computeRequested();
        return;
    }
    QMessageBox::critical(this, QStringLiteral("Invalid input"), QStringLiteral("Please correct Invalid fields"),
                          QMessageBox::Ok);
}

// Starts from a default record and overwrites the fields that have a widget. dtm_smooth_laplacian,
// stem_section_outlier_threshold and breast_height are not read and keep the record's defaults.
libkavel::Params oxKavelDlg::getParams() const
{
    libkavel::Params p;
    p.compute_height_normalization = ui->compute_height_normalization_chk->isChecked();
    p.denoise_point_cloud = ui->denoise_point_cloud_chk->isChecked();

    auto text = [this](const char* key) {
        const auto* edit = widget<QLineEdit>(QString::fromLatin1(key) + QStringLiteral("_in"));
        return edit ? edit->text() : QString();
    };
    // A text that does not convert gives 0.
#define KAVEL_DOUBLE(k) p.k = text(#k).toDouble()
// The argument names the member and, as text, the edit: p.denoise_minimum_points comes from
// denoise_minimum_points_in.
#define KAVEL_UINT(k) p.k = text(#k).toUInt(nullptr, 10)
#define KAVEL_INT(k) p.k = text(#k).toInt(nullptr, 10)
    KAVEL_DOUBLE(cloth_resolution);
    KAVEL_DOUBLE(denoise_resolution);
    KAVEL_UINT(denoise_minimum_points);
    KAVEL_DOUBLE(dtm_smooth_laplacian_lambda);
    KAVEL_DOUBLE(stripe_lower_limit);
    KAVEL_DOUBLE(stripe_upper_limit);
    KAVEL_DOUBLE(verticality_radius_stripe);
    KAVEL_DOUBLE(verticality_threshold_stripe);
    KAVEL_INT(stripe_peeling_voxels_threshold);
    KAVEL_DOUBLE(stripe_peeling_resolution_xy);
    KAVEL_DOUBLE(stripe_peeling_resolution_z);
    KAVEL_INT(stripe_peeling_num_iterations);
    KAVEL_DOUBLE(tree_resolution_xy);
    KAVEL_DOUBLE(tree_resolution_z);
    KAVEL_DOUBLE(tree_height_range);
    KAVEL_DOUBLE(tree_dist_axis_threshold);
    KAVEL_UINT(tree_minimum_points_stem);
    KAVEL_DOUBLE(tree_axis_max_vertical_deviation);
    KAVEL_DOUBLE(tree_height_distance_from_axis);
    KAVEL_DOUBLE(tree_resolution_height);
    KAVEL_DOUBLE(stem_search_diameter);
    KAVEL_DOUBLE(stem_minimum_height);
    KAVEL_DOUBLE(stem_maximum_height);
    KAVEL_DOUBLE(verticality_radius_stem);
    KAVEL_DOUBLE(verticality_threshold_stem);
    KAVEL_DOUBLE(stem_section_thickness);
    KAVEL_DOUBLE(stem_section_circle_width);
    KAVEL_DOUBLE(stem_section_interval);
    KAVEL_DOUBLE(stem_section_clustering_distance);
    KAVEL_DOUBLE(stem_section_minimum_diameter);
    KAVEL_DOUBLE(stem_section_maximum_diameter);
    KAVEL_INT(stem_section_inner_point_threshold);
    KAVEL_INT(stem_section_min_points);
    KAVEL_DOUBLE(stem_section_diameter_proportion);
    KAVEL_INT(stem_section_sector_count);
    KAVEL_INT(stem_section_min_occupied_sectors);
    KAVEL_INT(circa);
    KAVEL_DOUBLE(p_interval);
#undef KAVEL_DOUBLE
#undef KAVEL_UINT
#undef KAVEL_INT
    return p;
}

// Empty means that heights are to be computed; otherwise the name is UTF-8, as readZ0Field()
// expects.
std::optional<std::string> oxKavelDlg::getZ0FieldName() const
{
    if (ui->compute_height_normalization_chk->isChecked()) return std::nullopt;
    return ui->z0_name_cbx->currentText().toStdString();
}

std::optional<std::filesystem::path> oxKavelDlg::prepareOutputFile(const QString& cloudName)
{
    // The stem of the name read as a path: last component, without its extension, unless the
    // only dot starts the name or the name is "..".
    const qsizetype sep = std::max(cloudName.lastIndexOf(QLatin1Char('/')), cloudName.lastIndexOf(QLatin1Char('\\')));
    // For "site/plot.v2.las" this is "plot.v2.las" and the stem becomes "plot.v2". Without a
    // separator sep is -1 and the whole name is used; ".las" has its dot at 0 and stays whole.
    const QString component = cloudName.mid(sep + 1);
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    const QString stem = (dot <= 0 || component == QLatin1String("..")) ? component : component.left(dot);

    const QString dir = ui->output_dir_in->text();
    const std::filesystem::path path =
        std::filesystem::path(QFile::encodeName(dir).toStdString()) / QFile::encodeName(stem).toStdString();
    std::filesystem::path report = path;
    // Appending turns "plot.v2" into "plot.v2.xlsx", where replace_extension() would make it
    // "plot.xlsx". The path returned at the end stays without this ending.
    report += ".xlsx";
    std::error_code ec;
    // Looks at the entry itself, so a link whose target is gone still counts as existing. The
    // error_code form reports failure without throwing.
    const std::filesystem::file_status status = std::filesystem::symlink_status(report, ec);
    // Only an existing entry asks; a failed test (no access to the folder, say) asks nothing
    // and the report writer reports its own failure.
    if (!ec && std::filesystem::exists(status)) {
        const auto answer = QMessageBox::question(
            this, QString(),
            QStringLiteral("Results of previous computations exists in ") + dir + QStringLiteral(" do you want to ovewrite?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer != QMessageBox::Yes) return std::nullopt;
    }
    return path;
}

void oxKavelDlg::setComputing(bool computing)
{
    m_computing = computing;
    // Index 3 is the fourth page, and it stays selected when the run ends.
    if (computing) ui->tabWidget->setCurrentIndex(3);
    ui->compute_btn->setText(computing ? QStringLiteral("Computing...") : QStringLiteral("Compute"));
    // Only the tab bar is disabled, so the page on show can still be scrolled during the run.
    ui->tabWidget->tabBar()->setEnabled(!computing);
    ui->bottomFrame->setEnabled(!computing);
}

// Closing is guarded in three places: the window's close button arrives here, Escape goes to
// reject(), and accept() ends in done().
void oxKavelDlg::closeEvent(QCloseEvent* event)
{
    if (m_computing)
        event->ignore();
    else
        event->accept();
}

void oxKavelDlg::reject()
{
    if (m_computing) return;
    QDialog::reject();
}

void oxKavelDlg::done(int result)
{
    if (m_computing) return;
    QDialog::done(result);
}

void oxKavelDlg::chooseOutputDirectory()
{
    // An empty field names the working directory.
    const QDir current(ui->output_dir_in->text());
    // The field is settled before the chooser opens: a readable folder becomes absolute, anything
    // else turns into the home folder, and this remains even if the chooser is cancelled.
    if (current.exists() && current.isReadable())
        ui->output_dir_in->setText(current.absolutePath());
    else
        ui->output_dir_in->setText(QDir(QStandardPaths::writableLocation(QStandardPaths::HomeLocation)).absolutePath());

    QFileDialog chooser(this, QStringLiteral("Kavel output directory"), QString(), QString());
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly, true);
    if (chooser.exec() != QDialog::Accepted) return;
    const QStringList selected = chooser.selectedFiles();
    if (!selected.isEmpty() && !selected.first().isEmpty())
        ui->output_dir_in->setText(QFileInfo(selected.first()).absoluteFilePath());
}

void oxKavelDlg::openTutorial()
{
    // An empty path opens nothing.
    const QString copy = writeKavelTutorialCopy();
    if (!copy.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(copy));
}

void oxKavelDlg::openDocumentation()
{
    const QString copy = writeKavelManualCopy();
    if (!copy.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(copy));
}

void oxKavelDlg::showExpertInfo()
{
    // Lives on the stack and is modal, so it is gone again before the parent can be closed.
    oxKavelExpertDlg dialog(this);
    dialog.exec();
}
