// The finish handler of a successful run: a report or a drawing that fails is logged, the other
// step still runs, and the result group reaches the host with whatever was drawn.

#include "oxKavel.h"
#include "oxKavelDrawer.h"

#include "oxPointCloud.h"
#include "oxTestHost.h"

#include <kavel/xlsx_report.hpp>

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

using libkavel::KavelProcessor;

namespace {

// Adds one entity to the group, then fails the way it was told to.
struct FailingDrawer : libkavel::KVLDrawer {
    // Not owned here: the test's unique_ptr holds the group, and publishResults takes it over.
    oxHObject* group;
    std::function<void()> fail;
    FailingDrawer(oxHObject* g, std::function<void()> f) : group(g), fail(std::move(f)) {}
    void draw(const KavelProcessor&, const libkavel::DrawParams&) override
    {
        // Added before the failure, so "drawn first" among the children proves that a half-drawn
        // group is still delivered.
        group->addChild(new oxHObject("drawn first"), 24, -1);
        fail();
    }
};

libkavel::TreeDescriptor treeWithSections(std::size_t sections)
{
    libkavel::TreeDescriptor t;
    t.location = Eigen::Vector3d(1.0, 2.0, 0.0);
    t.highest_point = Eigen::Vector3d(1.0, 2.0, 12.0);
    t.centroid = Eigen::Vector3d(1.0, 2.0, 3.0);
    t.axis_direction = Eigen::Vector3d(0.0, 0.0, 1.0);
    t.height = 12.0;
    t.dbh = 0.3;
    libkavel::SectionDescriptor s;
    s.x = 1.0;
    s.y = 2.0;
    s.radius = 0.15;
    s.status = libkavel::SectionValid;
    // The sections are copies of one record; the loop then gives each its own height, so three
    // sections lie at 0.3, 0.5 and 0.7.
    t.sections.assign(sections, s);
    for (std::size_t i = 0; i < sections; ++i) t.sections[i].height = 0.3 + 0.2 * double(i);
    return t;
}

QStringList childNames(const oxHObject& group)
{
    QStringList names;
    for (unsigned i = 0; i < group.getChildrenNumber(); ++i) names << group.getChild(i)->getName();
    return names;
}

} // namespace

TEST(FinishHandler, FailingReportOrDrawingIsLoggedAndTheGroupStillReachesTheHost)
{
    oxTestHost::ensureApplication();
    // Picks the drawer in the switch below: the real one, or a FailingDrawer with one of three
    // kinds of throw.
    enum class Drawing { Real, Throws, OutOfMemory, ThrowsNonException };
    struct Case {
        const char* name;
        bool reportFails; // more sections per tree than a worksheet holds
        Drawing drawing;
        QStringList errors;
        QStringList children; // first entities of the group
    };
    // Compared as a whole line, so a change to the report's wording has to be made here too.
    const QString reportFailure =
        "[Kavel] Report not written: XLSX report: more sections than a worksheet holds";
    const Case cases[] = {
        {"report fails, drawing completes", true, Drawing::Real, {reportFailure},
         {"Fitted sections", "Tree Locations", "Highest points", "Tree axes", "plot.las", "Stems in stripe"}},
        {"drawing throws", false, Drawing::Throws, {"[Kavel] Drawing failed: no room for the axes"}, {"drawn first"}},
        {"both fail", true, Drawing::OutOfMemory, {reportFailure, "[Kavel] Not enough memory!"}, {"drawn first"}},
        {"drawing throws a non-exception", false, Drawing::ThrowsNonException,
         {"[Kavel] Drawing failed: unknown error"}, {"drawn first"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        oxTestHost::RecordingMainApp app(false);
        oxKavel plugin;
        plugin.attachApplication(&app);

        oxPointCloud source("plot.las");
        for (int i = 0; i < 4; ++i) source.addPoint(float(i), 0.0f, 0.0f);
        auto group = std::make_unique<oxHObject>("plot.las_KAVEl", 4294967295u);
        // No points at all: the handler is exercised on hand-made results, without a computation
        // before it.
        KavelProcessor done(libkavel::PointMatrix(0, 3));
        // One section above the limit is the smallest count the report refuses; three sections are
        // written normally.
        done.trees.trees = {treeWithSections(c.reportFails ? libkavel::kReportMaxSections + 1 : 3)};
        done.params.circa = 2; // keeps the drawn circles small
        done.export_flag = true;
        done.output_path = out.filePath("plot").toStdString();
        switch (c.drawing) {
        case Drawing::Real: done.drawer = std::make_unique<oxKavelDrawer>(&source, group.get()); break;
        case Drawing::Throws:
            done.drawer = std::make_unique<FailingDrawer>(
                group.get(), [] { throw std::runtime_error("no room for the axes"); });
            break;
        // In this case the report fails as well, so the handler meets two failures in one call.
        case Drawing::OutOfMemory:
            done.drawer = std::make_unique<FailingDrawer>(group.get(), [] { throw std::bad_alloc(); });
            break;
        // An int does not derive from std::exception, so a handler for that type misses it and
        // just a catch-all can turn it into "unknown error".
        case Drawing::ThrowsNonException:
            done.drawer = std::make_unique<FailingDrawer>(group.get(), [] { throw 7; });
            break;
        }
        // Taken before the move, which leaves the unique_ptr null; the raw address later shows
        // that the host got this very group and not a copy.
        const oxHObject* expected = group.get();

        plugin.publishResults(done, std::move(group));

        // The whole list is compared, so an extra error fails the test, and so does a wrong order:
        // when both steps fail, the report's line comes before the drawing's.
        EXPECT_EQ(app.linesOfLevel(2), c.errors);
        // ASSERT, since the next lines read element 0.
        ASSERT_EQ(app.added.size(), 1u);
        EXPECT_EQ(app.added[0].entity, expected);
        // Compares just as many leading children as the case lists, so a drawer may append further
        // entities without breaking the test.
        EXPECT_EQ(childNames(*app.added[0].entity).mid(0, int(c.children.size())), c.children);
        // A report that fails leaves no file; one that works is written whatever the drawing does.
        EXPECT_EQ(QFile::exists(out.filePath("plot.xlsx")), !c.reportFails);
    }
}
