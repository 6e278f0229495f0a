#pragma once
// The forest-inventory plug-in: registers its colour scale, offers one action that opens the
// parameter dialog on one selected point cloud, and runs the forest-inventory pipeline on a
// worker thread for each Compute of that dialog.

#include "oxStdPluginInterface.h"

#include <kavel/params.hpp>
#include <kavel/processor.hpp>

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class oxKavelDlg;
class oxPointCloud;

class oxKavel : public QObject, public oxStdPluginInterface {
    Q_OBJECT
    Q_INTERFACES(oxPluginInterface oxStdPluginInterface)
    Q_PLUGIN_METADATA(IID "kavel.ordalis.plugin.oxKavel" FILE "../info.json")

public:
    explicit oxKavel(QObject* parent = nullptr);
    ~oxKavel() override;

    QList<QAction*> pluginActions() override;
    void selectionChanged(const std::vector<oxHObject*>& selection) override;

    // One run: copies the current cloud, starts the pipeline on the global thread pool and
    // returns at once; the dialog stays computing until the run's finish handler resets it.
    void computeKavel(const libkavel::Params& parameters, oxKavelDlg& dialog);

    // What the finish handler does with a successful run, on the GUI thread: writes the report,
    // draws the results into the group and hands the group to the host (without a host, the
    // group goes). A failing report or drawing is logged ("[Kavel] Report not written: ...",
    // "[Kavel] Drawing failed: ...", "[Kavel] Not enough memory!") and keeps neither the other
    // step nor the entities drawn so far from the host.
    void publishResults(libkavel::KavelProcessor& done, std::unique_ptr<oxHObject> group);

    // The current cloud's coordinates as an N x 3 matrix; empty when memory is short.
    std::optional<libkavel::PointMatrix> cloudToMatrix() const;
    // The same for any cloud: its stored local coordinates as doubles, one row per point.
    static std::optional<libkavel::PointMatrix> coordinatesOf(const oxPointCloud& cloud);
    // The values (offset added) of the current cloud's scalar field of that name (UTF-8);
    // empty when there is no such field or memory is short.
    std::optional<std::vector<double>> readZ0Field(const std::string& name) const;

private:
    void createColorScale();
    void doAction();

    QAction* m_action = nullptr;
    oxPointCloud* m_currentCloud = nullptr;
};
