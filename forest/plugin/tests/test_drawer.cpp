// The result drawer on hand-made results: which entities it adds, in which order, with which
// points, fields and labels, and what it leaves out when memory is short.

#include "oxKavelDrawer.h"

#include "ox2DLabel.h"
#include "oxColorScale.h"
#include "oxLog.h"
#include "oxMemory.h"
#include "oxMesh.h"
#include "oxPointCloud.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <memory>

using libkavel::KavelProcessor;
using libkavel::SectionDescriptor;
using libkavel::TreeDescriptor;

namespace {

// Collects the error lines logged while it lives; messages of other levels are dropped. The sink
// holds a pointer to this object, so the object must stay in place, and the destructor clears the
// sink before that pointer goes stale. The sink is shared by the whole program, so two of these
// must not overlap.
struct LogLines {
    QStringList errors;
    LogLines()
    {
        oxLog::SetSink([this](const QString& text, int level) {
            if (level == oxLog::LOG_ERROR) errors << text;
        });
    }
    ~LogLines() { oxLog::SetSink({}); }
};

// Gives every point a different x, so a copied point can be traced back to its index. The shift
// and scale are set to distinctive values so that a test can see whether the drawn entities took
// them over.
std::unique_ptr<oxPointCloud> sourceCloud(unsigned n)
{
    auto cloud = std::make_unique<oxPointCloud>("plot.las");
    cloud->reserve(n);
    for (unsigned i = 0; i < n; ++i) cloud->addPoint(float(i), float(i) * 0.5f, float(i % 7));
    cloud->setGlobalShift(100.0, -200.0, 5.0);
    cloud->setGlobalScale(2.0);
    return cloud;
}

// Centre (1, 2) and radius 0.25 are fixed, which puts the circle point at angle 0 at x = 1.25.
// Only height and status differ between sections.
SectionDescriptor section(double height, std::int8_t status)
{
    SectionDescriptor s;
    s.x = 1.0;
    s.y = 2.0;
    s.radius = 0.25;
    s.height = height;
    s.status = status;
    s.sector_coverage = 0.75;
    s.outlier_probability = 0.1;
    s.inner_points = 3;
    return s;
}

// The numbers fit together: the axis direction has length 1 (0.36 + 0.64), its angle to the
// vertical is acos 0.8 = 36.87 degrees, and the height 10 is the highest z 11 less the ground z 1.
// Keep them consistent when changing one, as the expected axis length is worked out from them.
TreeDescriptor tree(double dbh, bool withinLimit)
{
    TreeDescriptor t;
    t.axis_direction = Eigen::Vector3d(0.0, 0.6, 0.8);
    t.centroid = Eigen::Vector3d(1.0, 2.0, 3.0);
    t.tilt = 36.87;
    t.tilt_within_limit = withinLimit;
    t.ground_z = 1.0;
    t.highest_point = Eigen::Vector3d(1.0, 4.0, 11.0);
    t.height = 10.0;
    t.dbh = dbh;
    t.location = Eigen::Vector3d(1.0, 2.0, 2.3);
    return t;
}

// A processor with a 4-vertex terrain model (vertex 2 without ground), two trees and stripe
// labels, over a source cloud of n points.
std::unique_ptr<KavelProcessor> results(unsigned n)
{
    // The processor gets an empty point matrix because nothing is computed here: its result
    // members are filled by hand.
    auto p = std::make_unique<KavelProcessor>(libkavel::PointMatrix(0, 3));
    p->dtm.vertices.resize(4, 3);
    p->dtm.vertices << 0, 0, 0.1, 1, 0, 0.2, 0, 1, 0.3, 1, 1, 0.4;
    // Two of the three triangles use vertex 2, the one without ground, so only 0-1-3 can survive
    // in the filtered mesh.
    p->dtm.triangles = {0, 1, 2, 1, 3, 2, 0, 1, 3};
    p->dtm.valid = {true, true, false, true};
    TreeDescriptor a = tree(0.3, true);
    // One section for each status from -2 to 5, with heights from -1.5 to 5.5, so a single tree
    // covers both the drawn and the skipped statuses. The second tree has no sections at all.
    for (std::int8_t st : {-2, -1, 0, 1, 2, 3, 4, 5}) a.sections.push_back(section(0.5 + st, st));
    p->trees.trees = {a, tree(0.0, false)};
    // The per-point arrays hold one entry per source point, so n must equal the size of the cloud
    // passed to the drawer.
    p->trees.distance_to_axis.assign(n, 0.5);
    p->trees.tree_id.assign(n, -1);
    p->z0.assign(n, 1.25);
    p->stripe.labels.assign(n, -1);
    return p;
}

// Runs the drawer once and hands back the group it filled. The drawer gets plain pointers to the
// source and the group, and both outlive it here.
std::unique_ptr<oxHObject> drawn(oxPointCloud& source, const KavelProcessor& p, std::int32_t circa = 200,
                                 double interval = 0.01)
{
    auto group = std::make_unique<oxHObject>("plot.las_KAVEl", 4294967295u);
    oxKavelDrawer drawer(&source, group.get());
    drawer.draw(p, libkavel::DrawParams{circa, interval});
    return group;
}

QStringList childNames(const oxHObject& group)
{
    QStringList names;
    for (unsigned i = 0; i < group.getChildrenNumber(); ++i) names << group.getChild(i)->getName();
    return names;
}

// Looks at direct children only, so the vertex cloud of a mesh is not found. Returns null when the
// name is missing or when the first child of that name is not a point cloud.
oxPointCloud* childCloud(const oxHObject& group, const QString& name)
{
    for (unsigned i = 0; i < group.getChildrenNumber(); ++i)
        if (group.getChild(i)->getName() == name) return dynamic_cast<oxPointCloud*>(group.getChild(i));
    return nullptr;
}

// The field must exist in the cloud, since the index found by name is used without a check.
double fieldValue(const oxPointCloud& cloud, const char* field, unsigned i)
{
    return cloud.getOXScalarField(cloud.getScalarFieldIndexByName(field))->getValue(i);
}

// Order matters: it is compared with the order of the children, and the edge cases drop the two
// meshes by cutting off the first two names.
const QStringList kAllEntities = {"DTM mesh (filtered)", "DTM mesh",      "Fitted sections", "Tree Locations",
                                  "Highest points",      "Tree axes",     "plot.las",        "Stems in stripe"};

} // namespace

TEST(Drawer, FullResultGivesEveryEntityInOrderWithTheSourceShift)
{
    auto source = sourceCloud(6);
    auto p = results(6);
    // Labels and tree ids differ on purpose, so the checks can tell which array feeds which cloud.
    p->stripe.labels = {-1, 4, -1, 7, 7, -1};
    p->trees.tree_id = {0, 0, 1, -1, 1, 0};
    auto group = drawn(*source, *p, 12, 0.5);
    // A mismatch must end the test here, because the meshes are fetched by position below.
    ASSERT_EQ(childNames(*group), kAllEntities);

    for (unsigned i = 0; i < group->getChildrenNumber(); ++i) {
        auto* e = dynamic_cast<oxShiftedObject*>(group->getChild(i));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getGlobalShift(), source->getGlobalShift()) << e->getName().toStdString();
        EXPECT_EQ(e->getGlobalScale(), 2.0);
        EXPECT_EQ(group->getDependencyFlagsWith(e), 24);
    }

    // Terrain: mesh A on every vertex, mesh B only on the valid ones (vertex 2 has no ground).
    auto* filtered = dynamic_cast<oxMesh*>(group->getChild(0));
    auto* full = dynamic_cast<oxMesh*>(group->getChild(1));
    ASSERT_TRUE(filtered && full);
    EXPECT_EQ(full->size(), 3u);
    EXPECT_EQ(full->getAssociatedCloud()->size(), 4u);
    EXPECT_FALSE(full->getAssociatedCloud()->isEnabled());
    EXPECT_TRUE(full->hasNormals());
    EXPECT_EQ(filtered->getAssociatedCloud()->size(), 3u);
    ASSERT_EQ(filtered->size(), 1u);
    EXPECT_EQ(filtered->getTriangle(0), (oxMesh::Triangle{0, 1, 2})); // vertex 3 is the third valid one
    EXPECT_TRUE(filtered->isShownAsWire());
    EXPECT_FALSE(filtered->isEnabled());
    EXPECT_FALSE(full->isEnabled());
    const oxPointCloud& vertices = *full->getAssociatedCloud();
    for (unsigned v = 0; v < 4; ++v) EXPECT_EQ(fieldValue(vertices, "Invalid ground", v), v == 2 ? 1.0 : 0.0);

    // Sections of status 0, 1, 4 and 5 are drawn: centre and 12 circle points each.
    const oxPointCloud* sections = childCloud(*group, "Fitted sections");
    ASSERT_EQ(sections->size(), 4u * 13u);
    EXPECT_EQ(sections->getOXScalarField(sections->getCurrentDisplayedScalarFieldIndex())->getName(), "status");
    EXPECT_EQ(sections->getNumberOfScalarFields(), 7u);
    // Each section takes 13 points, so index 13 is the centre of the second drawn section, the one
    // of status 1.
    EXPECT_EQ(fieldValue(*sections, "status", 13), 1.0);
    EXPECT_NEAR(fieldValue(*sections, "height", 0), 0.5 + 0 + 1.0, 1e-6); // height + base height
    // The first tree is 1 here, while the copy of the source cloud below keeps the ids as stored,
    // with 0 for the first tree and -1 for none.
    EXPECT_EQ(fieldValue(*sections, "tree_ID", 0), 1.0);
    EXPECT_NEAR(sections->getPoint(1)->x, 1.25f, 1e-6); // first circle point at angle 0
    // Twelve points make steps of 30 degrees, so the point three after index 1 stands at 90
    // degrees.
    EXPECT_NEAR(sections->getPoint(4)->y, 2.25f, 1e-6); // a quarter turn later

    // Locations: one label per tree; DBH 0 is not reliable.
    const oxPointCloud* locations = childCloud(*group, "Tree Locations");
    ASSERT_EQ(locations->getChildrenNumber(), 2u);
    EXPECT_EQ(locations->getChild(0)->getName(), "Tree 1 | 0.3");
    EXPECT_EQ(locations->getChild(1)->getName(), "Tree 2 | Not Reliable");
    EXPECT_EQ(locations->getPointSize(), 8);
    EXPECT_TRUE(locations->colorsShown());
    EXPECT_EQ(locations->getPointColor(1).g, 0);

    // Highest points: heights as labels; "deviated" holds the within-limit flag.
    const oxPointCloud* highest = childCloud(*group, "Highest points");
    EXPECT_EQ(highest->getChild(0)->getName(), "10");
    EXPECT_EQ(fieldValue(*highest, "deviated", 0), 1.0);
    EXPECT_EQ(fieldValue(*highest, "deviated", 1), 0.0);
    auto* label = dynamic_cast<ox2DLabel*>(highest->getChild(1));
    ASSERT_NE(label, nullptr);
    // The label is tied to its own tree's point, not just placed near it.
    EXPECT_EQ(label->getPickedPoint(0).index, 1u);

    // Axis of the first tree only: from the foot (z = base height) to the highest point.
    const oxPointCloud* axes = childCloud(*group, "Tree axes");
    // Start (1, 0.5, 1); length (highest - start) . d = 3.5 * 0.6 + 10 * 0.8 = 10.1 -> 20 steps.
    ASSERT_EQ(axes->size(), 21u);
    EXPECT_NEAR(axes->getPoint(0)->z, 1.0f, 1e-6);
    EXPECT_NEAR(axes->getPoint(20)->z, 1.0f + 20 * 0.5f * 0.8f, 1e-5);
    EXPECT_FALSE(axes->isEnabled());
    EXPECT_EQ(axes->getPointSize(), 2);

    // The copy of the source cloud.
    const oxPointCloud* copy = childCloud(*group, "plot.las");
    ASSERT_EQ(copy->size(), 6u);
    EXPECT_EQ(fieldValue(*copy, "tree_ID", 3), -1.0);
    EXPECT_EQ(fieldValue(*copy, "tree_ID", 2), 1.0);
    EXPECT_EQ(fieldValue(*copy, "Z0", 5), 1.25);
    EXPECT_EQ(copy->getCurrentDisplayedScalarFieldIndex(), copy->getScalarFieldIndexByName("dist_axes"));

    // Stems in the stripe: the labelled points only.
    const oxPointCloud* stems = childCloud(*group, "Stems in stripe");
    // Labels other than -1 sit at source points 1, 3 and 4. The last of them has label 7 but tree
    // id 1, so the value 7 below shows that this field comes from the stripe labels.
    ASSERT_EQ(stems->size(), 3u);
    EXPECT_EQ(*stems->getPoint(0), *source->getPoint(1));
    EXPECT_EQ(fieldValue(*stems, "tree_ID", 2), 7.0);
}

// Edge cases, each on the full result with one thing changed: what the group then holds.
TEST(Drawer, EdgeCasesLeaveOutOrEmptyTheirEntity)
{
    // One change to the full result, the child names then expected, and one cloud whose point
    // count is checked.
    struct Case {
        const char* name;
        std::function<void(KavelProcessor&)> change;
        std::int32_t circa;
        QStringList entities;
        const char* cloud;
        unsigned points;
    };
    QStringList noDtm = kAllEntities.mid(2);
    QStringList noSections = kAllEntities;
    noSections.removeAll("Fitted sections");
    const std::vector<Case> cases = {
        {"no triangles", [](KavelProcessor& p) { p.dtm.triangles.clear(); }, 200, noDtm, "Fitted sections", 4 * 201},
        {"only sections of status 2 and 3",
         [](KavelProcessor& p) {
             for (auto& t : p.trees.trees)
                 for (auto& s : t.sections) s.status = s.status % 2 ? 3 : 2;
         },
         200, noSections, "Tree Locations", 2},
        {"circa 0 draws the centres", [](KavelProcessor&) {}, 0, kAllEntities, "Fitted sections", 4},
        {"stripe labels all -1", [](KavelProcessor&) {}, 200, kAllEntities, "Stems in stripe", 0},
        {"no tree within the tilt limit", [](KavelProcessor& p) { p.trees.trees[0].tilt_within_limit = false; }, 200,
         kAllEntities, "Tree axes", 0},
    };
    for (const Case& c : cases) {
        // Source and results are built anew for each case, so one case's change does not reach the
        // next.
        auto source = sourceCloud(5);
        auto p = results(5);
        c.change(*p);
        auto group = drawn(*source, *p, c.circa);
        EXPECT_EQ(childNames(*group), c.entities) << c.name;
        const oxPointCloud* cloud = childCloud(*group, c.cloud);
        ASSERT_NE(cloud, nullptr) << c.name;
        EXPECT_EQ(cloud->size(), c.points) << c.name;
    }
}

TEST(Drawer, FifthTreeLabelsItsDbhOrNotReliable)
{
    for (double dbh : {0.0, 0.3}) {
        auto source = sourceCloud(3);
        auto p = results(3);
        // Five equal trees, of which only the last gets the diameter under test. Its label reads
        // "Tree 5" because the numbers start at 1.
        p->trees.trees.assign(5, tree(0.4, true));
        p->trees.trees[4].dbh = dbh;
        auto group = drawn(*source, *p);
        const oxPointCloud* locations = childCloud(*group, "Tree Locations");
        ASSERT_EQ(locations->getChildrenNumber(), 5u);
        EXPECT_EQ(locations->getChild(4)->getName(), dbh == 0.0 ? "Tree 5 | Not Reliable" : "Tree 5 | 0.3");
        // 0.3 has no exact binary form, so both sides are cut to float before comparing.
        EXPECT_FLOAT_EQ(float(fieldValue(*locations, "dbh", 4)), float(dbh));
    }
}

TEST(Drawer, DistanceFieldTakesTheRegisteredColourScale)
{
    oxColorScale::Shared scale = oxColorScale::Create("Kavel");
    scale->setUuid(KAVEL_COLOR_SCALE_UUID);
    // The manager is shared by the whole program: the scale must be registered before drawing and
    // is removed at the end so that later tests do not see it. The check before the removal is an
    // EXPECT, so a failure still reaches the removal.
    oxColorScalesManager::GetUniqueInstance()->addScale(scale);
    auto source = sourceCloud(4);
    auto group = drawn(*source, *results(4));
    const oxPointCloud* copy = childCloud(*group, "plot.las");
    EXPECT_EQ(copy->getOXScalarField(copy->getScalarFieldIndexByName("dist_axes"))->getColorScale(), scale);
    oxColorScalesManager::GetUniqueInstance()->removeScale(KAVEL_COLOR_SCALE_UUID);
}

// Entities whose point count does not fit are left out with a message; the rest is drawn.
TEST(Drawer, EntitiesThatDoNotFitAreLeftOutWithAMessage)
{
    {
        // Every section at the largest circa: 4 x 2^31 points do not fit one cloud. An axis
        // drawn at a vanishing interval neither.
        LogLines log;
        auto source = sourceCloud(5);
        auto p = results(5);
        // The sections would need 4 x (2147483647 + 1) = 2^33 points, a count that wraps to
        // exactly 0 in 32 bits. The axis would need about 10^301 steps, more than any built-in
        // integer type can hold.
        auto group = drawn(*source, *p, 2147483647, 1e-300);
        QStringList expected = kAllEntities;
        expected.removeAll("Fitted sections");
        expected.removeAll("Tree axes");
        EXPECT_EQ(childNames(*group), expected);
        EXPECT_EQ(log.errors, QStringList({"[Kavel] Not enough memory!", "[Kavel] Not enough memory!"}));
    }
    {
        // A memory limit below the full-size copies and the terrain model.
        LogLines log;
        auto source = sourceCloud(2000);
        auto p = results(2000);
        // Resizing an Eigen matrix to another size does not keep its values, hence the fill with
        // zeros. The validity flags must grow along with the vertices, one per row.
        p->dtm.vertices.resize(3000, 3);
        p->dtm.vertices.setZero();
        p->dtm.valid.assign(3000, true);
        // Set only after the inputs are built, so the limit bears on the drawing alone, and put
        // back before the checks.
        oxMemory::setLimitForTesting(20000);
        auto group = drawn(*source, *p, 10);
        oxMemory::setLimitForTesting(0);
        EXPECT_EQ(childNames(*group),
                  QStringList({"Fitted sections", "Tree Locations", "Highest points", "Tree axes"}));
        // Four entities are missing but only three messages appear, as a single one stands for
        // both terrain meshes. The stems are left out too, although all their labels are -1.
        EXPECT_EQ(log.errors, QStringList({"[Kavel] Unable to initialize DTM entity", "[Kavel] Not enough memory!",
                                           "[Kavel] Not enough memory!"}));
    }
}
