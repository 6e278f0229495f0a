/*
 * Runs plug-ins outside the real application and records what they ask for. ensureApplication()
 * supplies the QApplication and starts the modal watcher; the recording main application and the
 * plug-in loader both call it in their constructors. RecordingMainApp keeps a database tree, a
 * selection and a console list that is fed by consoleMessage() and by the process-wide oxLog sink.
 * RecordingCommandLine notes saves and texts without writing a file. TempSettingsStore points
 * QSettings at a temporary folder, and LoadedPlugin wraps QPluginLoader and keeps the error text
 * of a failed load.
 */
#include "oxTestHost.h"

#include "oxColorScale.h"
#include "oxLog.h"
#include "oxPointCloud.h"
#include "oxStdPluginInterface.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSettings>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

// Leaks inside system libraries that Qt's offscreen platform loads (font configuration caches
// kept for the life of the process) are not ours to fix; every test program that links the
// test host tells LeakSanitizer so, whatever its environment.
extern "C" const char* __lsan_default_suppressions()
{
    // The pattern matches as a part of the library's name, so "libfontconfig.so.1" is covered too.
    return "leak:libfontconfig.so\n";
}

// Qt is not built with ThreadSanitizer: the allocations and copies its own worker threads
// make (font and rendering pools of the offscreen platform) show up as races between
// uninstrumented frames. Interceptor calls made from Qt's libraries are not tracked; races in
// our own code, also on Qt containers it owns, are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    // These entries name the Qt 6 libraries with their major version; a build against libraries
    // named otherwise needs them changed.
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}

namespace oxTestHost {

QApplication* ensureApplication()
{
    // Qt permits one application object per process, so one made by the test program itself is
    // reused.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        startModalWatcher();
        return app;
    }
    // Has to happen before QApplication is constructed, because that is when the platform plug-in
    // is chosen.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication keeps a reference to argc and uses argv for as long as it lives, hence the
    // static storage.
    static int argc = 1;
    static char name[] = "ordalis-test-host";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    startModalWatcher();
    return app;
}

// ---------------------------------------------------------------------------------------------

RecordingMainApp::RecordingMainApp(bool withMainWindow)
    : m_root(new oxHObject(QStringLiteral("DB root"))),
      m_generator(new oxUniqueIDGenerator),
      m_colorScales(oxColorScalesManager::GetUniqueInstance())
{
    // Widgets cannot be created without an application, so this comes before the main window.
    ensureApplication();
    if (withMainWindow) {
        m_mainWindow.reset(new QWidget);
        m_mainWindow->setObjectName(QStringLiteral("RecordingMainWindow"));
    }
    // The lambda captures this, so the destructor has to take the sink away again. The last field
    // marks the line as coming from oxLog.
    oxLog::SetSink([this](const QString& text, int level) { console.push_back({text, level, true}); });
}

RecordingMainApp::~RecordingMainApp()
{
    // Dropped before the members are destroyed: a log line written after this must not reach the
    // console vector of a dead object.
    oxLog::SetSink({});
    oxObject::SetUniqueIDGenerator({});
}

QWidget* RecordingMainApp::mainWindow()
{
    return m_mainWindow.get();
}

void RecordingMainApp::addEntity(oxHObject* entity, bool updateZoom, bool autoExpandDBTree,
                                 bool checkDimensions, bool autoRedraw)
{
    if (!entity) return;
    // Recorded whether or not the entity already has a parent. The list keeps plain pointers and
    // removeEntity() does not touch it, so an entry may be compared after a removal but not
    // dereferenced.
    added.push_back({entity, updateZoom, autoExpandDBTree, checkDimensions, autoRedraw});
    // An entity that already hangs under a parent belongs to that parent; a free one becomes
    // a top-level entity of the database.
    if (!entity->getParent()) m_root->addChild(entity);
}

void RecordingMainApp::removeEntity(oxHObject* entity, bool deleteIt)
{
    if (!entity) return;
    // Goes through the whole list because setSelection() stores what it is given, duplicates
    // included.
    for (auto it = m_selection.begin(); it != m_selection.end();)
        it = (*it == entity) ? m_selection.erase(it) : it + 1;
    // Detached before the delete, so that the parent holds no pointer to it. With deleteIt false
    // the entity is left to the caller.
    if (oxHObject* parent = entity->getParent()) parent->detachChild(entity);
    if (deleteIt) delete entity;
}

oxHObject* RecordingMainApp::dbRootObject()
{
    return m_root.get();
}

void RecordingMainApp::setSelectedInDB(oxHObject* entity, bool selected)
{
    if (!entity) return;
    auto it = std::find(m_selection.begin(), m_selection.end(), entity);
    // Selecting an entity twice leaves one entry, and deselecting one that is not selected changes
    // nothing.
    if (selected && it == m_selection.end()) m_selection.push_back(entity);
    if (!selected && it != m_selection.end()) m_selection.erase(it);
}

void RecordingMainApp::consoleMessage(const QString& text, int level)
{
    console.push_back({text, level, false});
}

void RecordingMainApp::refreshViews(bool onlyActive)
{
    ++refreshCount;
    refreshOnlyActive.push_back(onlyActive);
}

void RecordingMainApp::redrawViews(bool)
{
    ++redrawCount;
}

void RecordingMainApp::adopt(oxHObject* entity)
{
    if (entity && !entity->getParent()) m_root->addChild(entity);
}

bool RecordingMainApp::hasLine(const QString& text, int level) const
{
    for (const ConsoleLine& l : console)
        if (l.text == text && l.level == level) return true;
    return false;
}

bool RecordingMainApp::hasLineContaining(const QString& part, int level) const
{
    // A negative level, which is the default, accepts lines of any level.
    for (const ConsoleLine& l : console)
        if (l.text.contains(part) && (level < 0 || l.level == level)) return true;
    return false;
}

QStringList RecordingMainApp::linesOfLevel(int level) const
{
    QStringList out;
    for (const ConsoleLine& l : console)
        if (l.level == level) out.append(l.text);
    return out;
}

// ---------------------------------------------------------------------------------------------

RecordingCommandLine::RecordingCommandLine()
    : m_saveFormat(QStringLiteral("ASCII cloud (*.txt *.asc)")), m_saveExtension(QStringLiteral("asc"))
{
}

RecordingCommandLine::~RecordingCommandLine()
{
    // Whatever is still listed is deleted, including clouds that commands added through
    // loadedClouds(). Code that takes a cloud back must remove or null its entry.
    for (CloudDesc& c : clouds) delete c.cloud;
}

bool RecordingCommandLine::addCommand(Command::Shared command)
{
    // Keywords keep their case here: a command registered as "OPEN" is not found by run("open").
    if (!command || m_commands.count(command->keyword())) return false;
    m_commands[command->keyword()] = command;
    return true;
}

QString RecordingCommandLine::saveEntity(CloudDesc& cloudDesc, const QString& suffix, QString* outputFilename,
                                         int index)
{
    // Noted even when saveError is set, so a test sees failed attempts as well.
    saves.push_back({cloudDesc.basename, suffix, m_saveFormat, m_saveExtension, index, cloudDesc.cloud});
    // The name is made up without a folder: "a" with suffix "X" and the initial extension gives
    // "a_X.asc".
    if (outputFilename) {
        QString name = cloudDesc.basename;
        if (!suffix.isEmpty()) name += QLatin1Char('_') + suffix;
        *outputFilename = name + QLatin1Char('.') + m_saveExtension;
    }
    return saveError;
}

void RecordingCommandLine::setCloudSaveFormat(const QString& fileFilter, const QString& extension)
{
    formatChanges.emplace_back(fileFilter, extension);
    m_saveFormat = fileFilter;
    m_saveExtension = extension;
}

bool RecordingCommandLine::reportError(const QString& text)
{
    errors.append(text);
    return false;
}

void RecordingCommandLine::addCloud(oxPointCloud* cloud, const QString& basename)
{
    clouds.emplace_back(cloud, basename);
}

bool RecordingCommandLine::run(const QString& keyword)
{
    Command::Shared cmd = command(keyword);
    // False can also mean that the command was found and its execute() failed.
    return cmd ? cmd->execute(*this) : false;
}

oxCommandLineInterface::Command::Shared RecordingCommandLine::command(const QString& keyword) const
{
    auto it = m_commands.find(keyword);
    return it == m_commands.end() ? Command::Shared() : it->second;
}

// ---------------------------------------------------------------------------------------------

TempSettingsStore::TempSettingsStore()
    : m_oldOrganization(QCoreApplication::organizationName()), m_oldApplication(QCoreApplication::applicationName())
{
    // Both scopes are redirected because a user-scope QSettings falls back to system-wide values
    // for keys it does not have.
    for (QSettings::Format f : {QSettings::NativeFormat, QSettings::IniFormat})
        for (QSettings::Scope s : {QSettings::UserScope, QSettings::SystemScope}) QSettings::setPath(f, s, m_dir.path());
    // A default-constructed QSettings takes its organization and application from these two names.
    QCoreApplication::setOrganizationName(QStringLiteral("OrdalisTest"));
    QCoreApplication::setApplicationName(QStringLiteral("Ordalis"));
}

TempSettingsStore::~TempSettingsStore()
{
    QCoreApplication::setOrganizationName(m_oldOrganization);
    QCoreApplication::setApplicationName(m_oldApplication);
}

// ---------------------------------------------------------------------------------------------

LoadedPlugin::LoadedPlugin(const QString& file) : m_loader(file)
{
    // instance() below creates the plug-in's root object, whose constructor may need an
    // application.
    ensureApplication();
    m_instance = m_loader.instance();
    if (!m_instance) m_error = m_loader.errorString();
}

LoadedPlugin::~LoadedPlugin()
{
    unload();
}

oxPluginInterface* LoadedPlugin::plugin() const
{
    // Null both when the load failed and when the root object does not implement the interface.
    return qobject_cast<oxPluginInterface*>(m_instance.data());
}

oxStdPluginInterface* LoadedPlugin::standard() const
{
    return qobject_cast<oxStdPluginInterface*>(m_instance.data());
}

bool LoadedPlugin::unload()
{
    // Makes a repeated call do nothing, as when the destructor runs after an explicit unload().
    if (!m_loader.isLoaded()) return true;
    const bool ok = m_loader.unload(); // deletes the root instance
    // Cleared even when the unload failed, so isLoaded() answers false from here on.
    m_instance.clear();
    return ok;
}

} // namespace oxTestHost
