// Builds the plug-in's help pages that come from other sources: the tutorial page as HTML from
// its Markdown, and the manual's parameter chapter (groff -ms with tbl tables) from the dialog's
// parameter tables and form. Run at build time, so the manual lists exactly the captions,
// defaults and bounds the dialog uses.

#include "KavelParameters.h"
#include "ui_oxKavelDlg.h"

#include <kavel/pipeline.hpp>
#include <kavel/xlsx_report.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFont>
#include <QLabel>
#include <QRadioButton>
#include <QSaveFile>
#include <QTextDocument>

#include <cstdio>
#include <limits>

namespace {

const double eps = std::numeric_limits<double>::epsilon();

QString readText(const QString& path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(in.readAll());
}

bool writeText(const QString& path, const QString& text)
{
    QSaveFile out(path);
    const QByteArray bytes = text.toUtf8();
    if (out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.commit()) return true;
    std::fprintf(stderr, "kavel_make_docs: cannot write %s: %s\n", qPrintable(path), qPrintable(out.errorString()));
    return false;
}

// The tutorial as a self-contained HTML page that any browser shows.
bool renderTutorial(const QString& markdownPath, const QString& htmlPath)
{
    const QString markdown = readText(markdownPath);
    if (markdown.isEmpty()) {
        std::fprintf(stderr, "kavel_make_docs: cannot read %s\n", qPrintable(markdownPath));
        return false;
    }
    QTextDocument page;
    // The page's body font; without it the page would take the build machine's default font.
    QFont font(QStringLiteral("sans-serif"));
    font.setPointSize(11);
    page.setDefaultFont(font);
    page.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
    page.setMetaInformation(QTextDocument::DocumentTitle, QStringLiteral("Kavel tutorial"));
    return writeText(htmlPath, page.toHtml());
}

// Text for troff: a backslash is written as \e, and a leading \& keeps a dot or quote from starting
// a request.
QString troff(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1String("\\e"));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QLatin1String("\\&") + text.simplified();
}

QString unitOf(const ParameterDescriptor& d)
{
    if (d.unit == QLatin1String("meters")) return QStringLiteral("m");
    if (d.unit == QLatin1String("degrees")) return QStringLiteral("degrees");
    return QStringLiteral("\\(em"); // the other hint texts restate the range
}

QString number(const QVariant& v)
{
    return v.toString();
}

// The values the field's validator accepts, in words.
QString acceptedRange(const ParameterDescriptor& d)
{
    const bool whole = d.defaultValue.typeId() != QMetaType::Double;
    QString lower, upper;
    if (d.minimum.isValid()) {
        if (!whole && d.minimum.toDouble() == eps)
            lower = QStringLiteral("over 0");
        else
            lower = QStringLiteral("from ") + number(d.minimum);
    }
    if (d.maximum.isValid()) {
        if (!whole && d.maximum.toDouble() == 1.0 - eps)
            upper = QStringLiteral("under 1");
        else
            upper = (lower.startsWith(QLatin1String("from")) ? QStringLiteral("to ") : QStringLiteral("up to "))
                    + number(d.maximum);
    }
    QString range = lower;
    if (!upper.isEmpty()) {
        if (range.isEmpty())
            range = upper;
        else
            range += (upper.startsWith(QLatin1String("to ")) ? QStringLiteral(" ") : QStringLiteral(", ")) + upper;
    }
    if (whole) range = range.isEmpty() ? QStringLiteral("whole number") : QStringLiteral("whole number ") + range;
    return range.isEmpty() ? QStringLiteral("any number") : range;
}

struct Row {
    QString caption, byDefault, unit, accepted, meaning;
};

// One parameter as the dialog shows it; false when the form has no widget for the key.
bool describe(const QDialog& form, const ParameterDescriptor& d, Row& row)
{
    const QString k = d.key;
    row.meaning = d.tooltip;
    row.unit = QStringLiteral("\\(em");
    if (auto* caption = form.findChild<QLabel*>(k + QLatin1String("_lbl"))) row.caption = caption->text();
    if (auto* check = form.findChild<QCheckBox*>(k + QLatin1String("_chk"))) {
        row.caption = check->text();
        row.byDefault = d.defaultValue.toBool() ? QStringLiteral("on") : QStringLiteral("off");
        row.accepted = QStringLiteral("on or off");
        return true;
    }
    auto* first = form.findChild<QRadioButton*>(k + QLatin1String("_rb_1"));
    auto* second = form.findChild<QRadioButton*>(k + QLatin1String("_rb_2"));
    if (first && second) {
        // The dialog shows the choice but keeps both buttons disabled.
        row.byDefault = d.defaultValue.toBool() ? first->text() : second->text();
        row.accepted = row.byDefault + QStringLiteral(" (the choice is shown but cannot be changed)");
        return true;
    }
    if (form.findChild<QComboBox*>(k + QLatin1String("_cbx"))) {
        row.byDefault = QStringLiteral("the field named Z0 when the cloud has one");
        row.accepted = QStringLiteral("a scalar field of the cloud; used when Normalize point cloud is off");
        return true;
    }
    if (row.caption.isEmpty() || !d.defaultValue.isValid()) return false;
    row.byDefault = number(d.defaultValue);
    row.unit = unitOf(d);
    row.accepted = acceptedRange(d);
    return true;
}

// One tab's parameters: a table of captions, defaults, units and accepted values, then the
// description of each (the caption's tooltip in the dialog).
QString tableFor(const QDialog& form, const ParameterIndex& defaults, const char* group, const char* title,
                 const char* where, bool& ok)
{
    QString table, descriptions;
    for (const ParameterDescriptor& row : parameterTable(QLatin1String(group))) {
        const auto it = defaults.find(row.key);
        Row cells;
        if (it == defaults.end() || !describe(form, it->second, cells)) {
            std::fprintf(stderr, "kavel_make_docs: no dialog field for the parameter %s\n", qPrintable(row.key));
            ok = false;
            continue;
        }
        table += QStringLiteral(".\\\" key %1\nT{\n%2\nT}\tT{\n%3\nT}\t%4\tT{\n%5\nT}\n")
                     .arg(row.key, troff(cells.caption), troff(cells.byDefault), cells.unit, troff(cells.accepted));
        if (!cells.meaning.isEmpty())
            descriptions += QStringLiteral(".\\\" about %1\n.IP \\(bu 2\n\\fB%2\\fP:\n%3\n")
                                .arg(row.key, troff(cells.caption), troff(cells.meaning));
    }
    return QStringLiteral(".NH 2\n%1\n.LP\n%2\n").arg(QLatin1String(title), QLatin1String(where))
           + QStringLiteral(".na\n.nh\n.TS H\nbox tab(\t);\ncb cb cb cb\nlbw(2i) lw(0.9i) c lw(1.6i).\n"
                            "Caption\tDefault\tUnit\tAccepted values\n_\n.TH\n")
           + table + QStringLiteral(".TE\n.ad b\n.hy\n.LP\n") + descriptions;
}

bool writeParameterChapter(const QString& path)
{
    QDialog form;
    Ui_oxKavelDlg ui;
    ui.setupUi(&form);
    const ParameterIndex defaults = parameterDefaults();
    bool ok = true;
    QString out = QStringLiteral(".\\\" Generated at build time from the dialog's parameter tables.\n");
    out += tableFor(form, defaults, "misc", "Run options", "On the Basic tab, above the numeric parameters.", ok);
    out += tableFor(form, defaults, "basic", "Basic tab", "The settings to check before every run.", ok);
    out += tableFor(form, defaults, "advanced", "Advanced tab", "How the stem sections are cut.", ok);
    out += tableFor(form, defaults, "expert", "Expert tab",
                    "The settings of each step of the method; change them only with the method in mind.", ok);
    out += QStringLiteral(".LP\nBeyond the bounds above, a run stops before its first step, with the reason in "
                          "the log, when the cloth resolution, a voxel resolution, the section width or the "
                          "distance between sections is below %1\\ m (the denoising resolution only when "
                          "noise is cleaned), when a lower limit lies above its upper limit (stripe, "
                          "sections), or when the section settings give more than %2 sections per tree.\n")
               .arg(libkavel::kMinimumResolution)
               .arg(qulonglong(libkavel::kReportMaxSections));
    return writeText(path, out) && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: kavel_make_docs <tutorial.md> <tutorial.html> <parameters.ms>\n");
        return 2;
    }
    const bool ok = renderTutorial(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]))
                    && writeParameterChapter(QString::fromLocal8Bit(argv[3]));
    return ok ? 0 : 1;
}
