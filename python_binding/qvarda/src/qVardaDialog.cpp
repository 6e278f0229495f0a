#include "qVardaDialog.h"

#include "oxMainAppInterface.h"

#include "engine/regular_file.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryFile>
#include <QThread>
#include <QVBoxLayout>

#include <cstdint>
#include <limits>

namespace {

const char* const kFileGroup = "distance";
const char* const kSettingsGroup = "qVarda";
const char* const kOutputKey = "output";
const char* const kKeepOriginalKey = "keep_original";
const char* const kThreadsKey = "threads";
// A parameter file holds three keys; anything near this size is no parameter file, and is
// refused before a byte of it is copied.
constexpr std::uint64_t kMaxParamFileBytes = std::uint64_t(1) << 20;

// A key's value as plain text. An INI value with a comma reads as a list and is no valid
// parameter text, so anything that is not a single string is refused.
bool textValue(const QSettings& settings, const char* key, QString& text)
{
    const QVariant v = settings.value(QLatin1String(key));
    if (v.typeId() != QMetaType::QString) return false;
    text = v.toString();
    return true;
}

} // namespace

qVardaDialog::qVardaDialog(oxPointCloud* cloud1, oxPointCloud* cloud2, oxMainAppInterface* app,
                           oxPointCloud* corePoints)
    : QDialog(app ? app->mainWindow() : nullptr)
    , m_cloud1(cloud1)
    , m_cloud2(cloud2)
    , m_corePoints(corePoints)
    , m_app(app)
{
    setWindowTitle(tr("Cloud-to-cloud distance"));

    m_exportCombo = new QComboBox(this);
    m_exportCombo->addItem(tr("Cloud 1"), int(PROJECT_ON_CLOUD1));
    m_exportCombo->addItem(tr("Cloud 2"), int(PROJECT_ON_CLOUD2));
    m_exportCombo->addItem(tr("Core points"), int(PROJECT_ON_CORE_POINTS));

    m_keepOriginalCheck = new QCheckBox(tr("Keep the original clouds"), this);

    m_threadsSpin = new QSpinBox(this);
    m_threadsSpin->setRange(1, std::numeric_limits<int>::max());

    auto* form = new QFormLayout;
    form->addRow(tr("Result on"), m_exportCombo);
    form->addRow(QString(), m_keepOriginalCheck);
    form->addRow(tr("Max threads"), m_threadsSpin);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);

    Params defaults;
    defaults.maxThreads = std::max(1, QThread::idealThreadCount());
    applyParams(defaults);
}

qVardaDialog::~qVardaDialog() = default;

qVardaDialog::ExportOptions qVardaDialog::getExportOption() const
{
    return ExportOptions(m_exportCombo->currentData().toInt());
}

void qVardaDialog::setExportOption(ExportOptions option)
{
    const int index = m_exportCombo->findData(int(option));
    if (index >= 0) m_exportCombo->setCurrentIndex(index);
}

bool qVardaDialog::keepOriginalCloud() const
{
    return m_keepOriginalCheck->isChecked();
}

void qVardaDialog::setKeepOriginalCloud(bool state)
{
    m_keepOriginalCheck->setChecked(state);
}

int qVardaDialog::getMaxThreadCount() const
{
    return m_threadsSpin->value();
}

void qVardaDialog::setMaxThreadCount(int count)
{
    m_threadsSpin->setValue(std::max(1, count));
}

QString qVardaDialog::ExportOptionKey(ExportOptions option)
{
    switch (option) {
    case PROJECT_ON_CLOUD1: return QStringLiteral("cloud1");
    case PROJECT_ON_CLOUD2: return QStringLiteral("cloud2");
    case PROJECT_ON_CORE_POINTS: return QStringLiteral("core_points");
    }
    return QString();
}

bool qVardaDialog::readParams(const QSettings& settings, Params& params)
{
    Params read = params;
    QString text;
    if (settings.contains(QLatin1String(kOutputKey))) {
        if (!textValue(settings, kOutputKey, text)) return false;
        bool known = false;
        for (ExportOptions option : {PROJECT_ON_CLOUD1, PROJECT_ON_CLOUD2, PROJECT_ON_CORE_POINTS}) {
            if (text == ExportOptionKey(option)) {
                read.exportOption = option;
                known = true;
            }
        }
        if (!known) return false;
    }
    if (settings.contains(QLatin1String(kKeepOriginalKey))) {
        if (!textValue(settings, kKeepOriginalKey, text)) return false;
        if (text == QLatin1String("true"))
            read.keepOriginal = true;
        else if (text == QLatin1String("false"))
            read.keepOriginal = false;
        else
            return false;
    }
    if (settings.contains(QLatin1String(kThreadsKey))) {
        if (!textValue(settings, kThreadsKey, text)) return false;
        bool ok = false;
        const int threads = text.toInt(&ok);
        if (!ok || threads < 1) return false;
        read.maxThreads = threads;
    }
    params = read;
    return true;
}

qVardaDialog::Params qVardaDialog::currentParams() const
{
    Params p;
    p.exportOption = getExportOption();
    p.keepOriginal = keepOriginalCloud();
    p.maxThreads = getMaxThreadCount();
    return p;
}

void qVardaDialog::applyParams(const Params& params)
{
    setExportOption(params.exportOption);
    setKeepOriginalCloud(params.keepOriginal);
    setMaxThreadCount(params.maxThreads);
}

bool qVardaDialog::loadParamsFromFile(const QString& filename)
{
    // A name with a NUL names no file (the system would read it cut short, as another file).
    if (filename.isEmpty() || filename.contains(QChar(u'\0'))) return false;
    // Only a regular file is a parameter file: a FIFO would block its reader (with the Python
    // interpreter's lock held) until a writer comes, and a device such as /dev/zero never
    // ends. The kind and the size are checked on the opened descriptor and the bytes are read
    // from it, so a file swapped in after the check is never read; at most the size seen then
    // is read, so a file that grows meanwhile stops there too. QSettings would read a missing
    // or unreadable file as an empty one ("no changes").
    const int fd = ravel::openRegularFile(QFile::encodeName(filename).toStdString());
    if (fd < 0) return false;
    QByteArray text;
    if (!ravel::readWholeFile(fd, text, kMaxParamFileBytes)) return false;
    // QSettings parses INI only from a named file, so the bytes read go through a private copy
    // with a name of its own: QSettings keeps what it read under a name and serves it again
    // while the size and time stamp there stay the same, so a reused name such as
    // /proc/self/fd/<n> could give the values of another file.
    QTemporaryFile copy;
    if (!copy.open() || copy.write(text) != text.size() || !copy.flush()) return false;
    QSettings settings(copy.fileName(), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) return false;
    settings.beginGroup(QLatin1String(kFileGroup));
    Params params = currentParams();
    if (!readParams(settings, params)) return false;
    applyParams(params);
    return true;
}

void qVardaDialog::loadParamsFromPersistentSettings()
{
    QSettings settings;
    settings.beginGroup(QLatin1String(kSettingsGroup));
    Params params = currentParams();
    if (readParams(settings, params)) applyParams(params);
}

void qVardaDialog::saveParamsToPersistentSettings() const
{
    QSettings settings;
    settings.beginGroup(QLatin1String(kSettingsGroup));
    const Params p = currentParams();
    settings.setValue(QLatin1String(kOutputKey), ExportOptionKey(p.exportOption));
    settings.setValue(QLatin1String(kKeepOriginalKey), p.keepOriginal ? QStringLiteral("true") : QStringLiteral("false"));
    settings.setValue(QLatin1String(kThreadsKey), QString::number(p.maxThreads));
}
