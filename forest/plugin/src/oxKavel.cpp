/*
 * Connects one host action to the pipeline: doAction() checks the selection, keeps the cloud in
 * m_currentCloud and runs the modal dialog, whose compute signal leads to computeKavel(). There
 * the cloud is copied into a processor, which gets its drawer, parameters and output path before a
 * pool thread runs it. The end of the run comes back through a future watcher, and a successful
 * one is published to the host. The finish handler shares ownership of the processor and the
 * result group, so the worker's plain pointer stays valid.
 */
#include "oxKavel.h"

#include "oxKavelDlg.h"
#include "oxKavelDrawer.h"

#include "oxColorScale.h"
#include "oxLog.h"
#include "oxMemory.h"
#include "oxPointCloud.h"

#include <QAction>
#include <QCoreApplication>
#include <QException>
#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <new>

namespace {

constexpr unsigned kNewID = 4294967295u;

// Text of an exception for the host log; a wrapped one is unwrapped first.
QString describe(std::exception_ptr error)
{
    try {
        // Rethrowing a null exception_ptr is undefined, hence the test of the nested pointer
        // below. QtConcurrent wraps foreign exceptions in QUnhandledException, which itself
        // derives from std::exception, so its handler must come first or the inner text would be
        // lost.
        std::rethrow_exception(error);
    } catch (const QUnhandledException& e) {
        if (e.exception()) return describe(e.exception());
        return QStringLiteral("unknown error");
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// What the finish handler of one run owns: the processing object (with its drawer) and the
// result group until it is handed to the host.
struct RunCaptures {
    // On the heap so that its address stays fixed while the worker thread uses it.
    std::unique_ptr<libkavel::KavelProcessor> processor;
    std::unique_ptr<oxHObject> group;
};

// Runs one step of publishing a finished run; a failure is logged as "[Kavel] <failure>: ..."
// (or as the memory message) and does not stop the steps after it.
template <class Step>
void runLoggedStep(const QString& failure, Step&& step)
{
    // std::bad_alloc derives from std::exception, so its handler has to stay ahead of the general
    // one.
    try {
        step();
    } catch (const std::bad_alloc&) {
        oxLog::Error(QStringLiteral("[Kavel] Not enough memory!"));
    } catch (const std::exception& e) {
        oxLog::Error(QStringLiteral("[Kavel] %1: %2").arg(failure, QString::fromUtf8(e.what())));
    } catch (...) {
        oxLog::Error(QStringLiteral("[Kavel] %1: unknown error").arg(failure));
    }
}

} // namespace

oxKavel::oxKavel(QObject* parent) : QObject(parent), oxStdPluginInterface(QStringLiteral(":/OX/plugin/Kavel/info.json"))
{
    createColorScale();
}

oxKavel::~oxKavel()
{
    // A run still going holds its processing object in a watcher that is our child: let the
    // worker finish before the watcher and what it captures go.
    for (QFutureWatcherBase* watcher : findChildren<QFutureWatcherBase*>()) watcher->waitForFinished();
}

// The UUID decides whether the scale exists, so a second plug-in object leaves the first
// registration alone. By position the stops run from blue at 0.0 through green and yellow to
// orange at 1.0.
void oxKavel::createColorScale()
{
    oxColorScalesManager* manager = oxColorScalesManager::GetUniqueInstance();
    if (manager->getScale(KAVEL_COLOR_SCALE_UUID)) {
        oxLog::Print(QStringLiteral("[Kavel] Color Scale already exists"));
        return;
    }
    oxColorScale::Shared scale = oxColorScale::Create(QStringLiteral("Kavel"));
    scale->setUuid(KAVEL_COLOR_SCALE_UUID);
    scale->setLocked(true);
    scale->insert(oxColorScaleElement(0.0, QColor(91, 155, 213, 255)), true);
    scale->insert(oxColorScaleElement(1.0, QColor(237, 125, 49, 255)), true);
    scale->insert(oxColorScaleElement(0.28571428571, QColor(112, 173, 71, 255)), true);
    scale->insert(oxColorScaleElement(0.642857142857, QColor(255, 192, 0, 255)), true);
    manager->addScale(scale);
}

// The action is made on the first call and reused, so later calls neither duplicate it nor connect
// it twice.
QList<QAction*> oxKavel::pluginActions()
{
    if (!m_action) {
        m_action = new QAction(name(), this);
        m_action->setToolTip(description());
        m_action->setIcon(icon());
        connect(m_action, &QAction::triggered, this, &oxKavel::doAction);
    }
    return {m_action};
}

void oxKavel::selectionChanged(const std::vector<oxHObject*>& selection)
{
    if (m_action) m_action->setEnabled(!selection.empty());
}

void oxKavel::doAction()
{
    if (!m_app) return;
    const std::vector<oxHObject*>& selection = m_app->selectedEntities();
    if (selection.size() != 1) {
        oxLog::Error(QStringLiteral("Select only one cloud!"));
        return;
    }
    if (!selection.front()->isA(oxClass::POINT_CLOUD)) {
        oxLog::Error(QStringLiteral("Select a cloud!"));
        return;
    }
    m_currentCloud = static_cast<oxPointCloud*>(selection.front());

    QStringList names;
    for (unsigned i = 0; i < m_currentCloud->getNumberOfScalarFields(); ++i) {
        const oxScalarField::Shared field = m_currentCloud->getOXScalarField(int(i));
        // Null fields are skipped, so a position in this list need not be the field's index;
        // readZ0Field() looks the field up by name instead.
        if (!field) continue;
        names.append(QString::fromStdString(field->getName()));
    }

    oxKavelDlg dialog(m_app->mainWindow(), names);
    connect(&dialog, &oxKavelDlg::computeRequested, this,
            [this, &dialog] { computeKavel(dialog.getParams(), dialog); });

    m_app->freezeInterface(true);
    m_currentCloud->setEnabled(false);
    // exec() runs its own event loop until the dialog closes; each computeKavel() call and its
    // finish handler run inside it, as the dialog refuses to close while computing.
    dialog.exec();
    m_app->freezeInterface(false);
    QCoreApplication::processEvents();
}

std::optional<libkavel::PointMatrix> oxKavel::cloudToMatrix() const
{
    return coordinatesOf(*m_currentCloud);
}

std::optional<libkavel::PointMatrix> oxKavel::coordinatesOf(const oxPointCloud& cloud)
{
    // The copy below walks the cloud as one float array starting at the first point's x, which
    // needs points without padding. Float 4 is the y of point 1 and goes to element 4 of the
    // matrix, meant as row 1, column 1, so PointMatrix has to store row after row.
    static_assert(sizeof(oxVec3f) == 3 * sizeof(float), "points are stored as three packed floats");
    const std::size_t n = cloud.size();
    try {
        if (!oxMemory::fits(n, 3 * sizeof(double))) throw std::bad_alloc();
        libkavel::PointMatrix m(Eigen::Index(n), 3);
        // An empty cloud has no point 0 to refer to; it gives a 0 x 3 matrix.
        if (n) {
            const float* src = &cloud.getPointRef(0).x;
            double* dst = m.data();
            for (std::size_t i = 0; i < 3 * n; ++i) dst[i] = double(src[i]);
        }
        return m;
    } catch (const std::bad_alloc&) {
        oxLog::Error(QStringLiteral("[Kavel] Point cloud allocation failure (OoM)"));
        return std::nullopt;
    }
}

std::optional<std::vector<double>> oxKavel::readZ0Field(const std::string& name) const
{
    const int index = m_currentCloud->getScalarFieldIndexByName(name);
    if (index == -1) return std::nullopt;
    const oxScalarField::Shared field = m_currentCloud->getOXScalarField(index);
    if (!field) return std::nullopt;
    try {
        const std::size_t n = field->size();
        if (!oxMemory::fits(n, sizeof(double))) throw std::bad_alloc();
        std::vector<double> z0(n);
        // Values are stored as floats relative to a double offset: a stored 1.5 with offset 100
        // gives 101.5.
        const double offset = field->getOffset();
        const std::vector<float>& values = field->localValues();
        for (std::size_t i = 0; i < n; ++i) z0[i] = double(values[i]) + offset;
        return z0;
    } catch (const std::bad_alloc&) {
        oxLog::Error(QStringLiteral("[Kavel] z0 allocation failure (OoM)"));
        return std::nullopt;
    }
}

void oxKavel::computeKavel(const libkavel::Params& parameters, oxKavelDlg& dialog)
{
    dialog.setComputing(true);
    if (!m_currentCloud) {
        dialog.setComputing(false);
        return;
    }
    const QString cloudName = m_currentCloud->getName();
    // Empty when the user declines to overwrite an existing report. The run still goes ahead, just
    // without export_flag and output_path being set below.
    const std::optional<std::filesystem::path> outputPath = dialog.prepareOutputFile(cloudName);
    const oxVec3d shift = m_currentCloud->getGlobalShift();
    const double scale = m_currentCloud->getGlobalScale();

    std::optional<libkavel::PointMatrix> matrix = cloudToMatrix();
    if (!matrix) {
        dialog.setComputing(false);
        return;
    }
    auto captures = std::make_shared<RunCaptures>();
    captures->processor = std::make_unique<libkavel::KavelProcessor>(std::move(*matrix));
    libkavel::KavelProcessor& processor = *captures->processor;

    if (const std::optional<std::string> z0Name = dialog.getZ0FieldName()) {
        std::optional<std::vector<double>> z0 = readZ0Field(*z0Name);
        if (!z0) {
            dialog.setComputing(false);
            return; // the processing object goes with the captures
        }
        processor.setZ0(std::move(*z0));
    }

    captures->group = std::make_unique<oxHObject>(cloudName + QStringLiteral("_KAVEl"), kNewID);
    // The drawer gets a plain pointer to the group. Moving the unique_ptr later leaves that
    // address unchanged, so the drawing in publishResults() still reaches the same object.
    processor.drawer = std::make_unique<oxKavelDrawer>(m_currentCloud, captures->group.get());
    processor.params = parameters;
    processor.cloud_summary.shift_x = shift.x;
    processor.cloud_summary.shift_y = shift.y;
    processor.cloud_summary.shift_z = shift.z;
    processor.cloud_summary.scale = scale;
    if (outputPath) {
        processor.export_flag = true;
        processor.output_path = *outputPath;
    }

    libkavel::KavelProcessor* worker = &processor;
    QFuture<libkavel::Status> future =
        QtConcurrent::run(QThreadPool::globalInstance(), [worker] { return worker->run(); });

    auto* watcher = new QFutureWatcher<libkavel::Status>(this);
    QPointer<oxKavelDlg> dialogGuard(&dialog);
    // Connected before setFuture(), so that the end of a very short run is not missed. With this
    // object as context the handler runs in its thread, and the guard is null if the dialog has
    // gone by then.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, dialogGuard, captures] {
        libkavel::Status status = libkavel::Status::StageFailed;
        bool finished = false;
        try {
            status = watcher->future().result();
            finished = true;
        } catch (...) {
            oxLog::Error(QStringLiteral("[Kavel] Computation failed: %1").arg(describe(std::current_exception())));
        }
        if (!finished || status != libkavel::Status::Success) {
            if (dialogGuard) dialogGuard->setComputing(false);
            // Deleted later because the watcher is still emitting the signal; the connection and
            // this handler's share of the captures go with it.
            watcher->deleteLater();
            return;
        }

        publishResults(*captures->processor, std::move(captures->group));
        if (dialogGuard) dialogGuard->setComputing(false);
        if (m_app) m_app->redrawViews(false);
        watcher->deleteLater();
    });
    watcher->setFuture(future);
}

void oxKavel::publishResults(libkavel::KavelProcessor& done, std::unique_ptr<oxHObject> group)
{
    // Report and drawing run on the GUI thread; their failures are reported here and do not
    // keep the entities drawn so far from the host.
    runLoggedStep(QStringLiteral("Report not written"), [&done] { done.exportXlsx(); });
    runLoggedStep(QStringLiteral("Drawing failed"), [&done] {
        if (done.drawer) done.drawer->draw(done, done.params.drawParams());
    });
    // Released only after both steps, since the drawer fills the group through its plain pointer.
    if (m_app) m_app->addEntity(group.release(), false, true, false, true);
}
