// Entity library: scalar-field offsets, hierarchy ownership, meta-data, shift and scale,
// colour scales and their manager, unique ids, meshes, labels, progress and log.
#include "ox2DLabel.h"
#include "oxColorScale.h"
#include "oxLog.h"
#include "oxMemory.h"
#include "oxMesh.h"
#include "oxPointCloud.h"
#include "oxProgress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

// The first value given to an empty field, the offset it must lead to, and whether that offset
// then counts as fixed.
struct OffsetCase {
    double first;
    double expectedOffset;
    bool offsetSet;
};

TEST(ScalarFieldOffset, FirstFiniteValueFixesTheOffset)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases sit on both sides of a magnitude limit: 99.9 keeps offset 0, while 100 becomes the
    // offset itself, with its sign. NaN and infinity leave the offset open for a later value.
    const OffsetCase cases[] = {
        {5.0, 0.0, true},      {99.9, 0.0, true},    {-99.9, 0.0, true},     {100.0, 100.0, true},
        {-100.0, -100.0, true}, {1.5e9, 1.5e9, true}, {nan, 0.0, false},
        {std::numeric_limits<double>::infinity(), 0.0, false},
    };
    for (const OffsetCase& c : cases) {
        oxScalarField sf("f");
        sf.addElement(c.first);
        EXPECT_EQ(sf.offsetIsSet(), c.offsetSet) << c.first;
        EXPECT_EQ(sf.getOffset(), c.expectedOffset) << c.first;
        if (std::isfinite(c.first)) {
            // The field stores a float relative to the offset, so the expected value takes the
            // same rounding. For 99.9 the offset is 0 and about 99.9000015 comes back; for 1.5e9
            // the stored difference is 0 and the value is exact.
            EXPECT_EQ(sf.getValue(0), double(float(c.first - c.expectedOffset)) + c.expectedOffset);
        }
    }
}

TEST(ScalarFieldOffset, OffsetStaysFixedAndKeepsPrecision)
{
    oxScalarField sf("gps_time");
    sf.addElement(std::numeric_limits<double>::quiet_NaN()); // does not fix the offset
    sf.addElement(1.5e9 + 0.25);
    sf.addElement(1.5e9 + 10.5);
    sf.addElement(3.0); // offset stays 1.5e9 + 0.25
    EXPECT_EQ(sf.getOffset(), 1.5e9 + 0.25);
    EXPECT_TRUE(std::isnan(sf.getValue(0)));
    EXPECT_EQ(sf.getLocalValue(1), 0.0f);
    // The stored part is (1.5e9 + 10.5) - (1.5e9 + 0.25) = 10.25, which a float holds exactly.
    // Floats near 1.5e9 are 128 apart.
    EXPECT_EQ(sf.getLocalValue(2), 10.25f);
    EXPECT_EQ(sf.getValue(2), 1.5e9 + 10.5); // would be lost in a plain float
    // A value far from the offset pays for it: 3 - (1.5e9 + 0.25) rounds to -1.5e9 as a float, so
    // 0.25 comes back instead of 3.
    EXPECT_EQ(sf.getValue(3), double(float(3.0 - (1.5e9 + 0.25))) + 1.5e9 + 0.25);

    // Overwriting the value that fixed the offset doesn't move the offset; the others are stored
    // relative to it and would all change.
    sf.setValue(1, 1.5e9 + 1.0);
    EXPECT_EQ(sf.getValue(1), 1.5e9 + 1.0);
    sf.computeMinAndMax(); // NaN ignored
    EXPECT_EQ(sf.getMax(), 1.5e9 + 10.5);
    // The minimum is taken from the values as stored, so it is the rounded 0.25 and not the 3 that
    // was added.
    EXPECT_EQ(sf.getMin(), sf.getValue(3));
    EXPECT_EQ(sf.displayMax(), sf.getMax());
}

TEST(ScalarFieldOffset, SetterAndResizeFollowTheSameRule)
{
    oxScalarField sf("z");
    ASSERT_TRUE(sf.resizeSafe(3, true, 250.0));
    // The fill value fixes the offset just as a first added value would, so 260 is then stored as
    // 10.
    EXPECT_EQ(sf.getOffset(), 250.0);
    EXPECT_EQ(sf.getValue(2), 250.0);
    sf.setValue(0, 260.0);
    EXPECT_EQ(sf.getLocalValue(0), 10.0f);

    oxScalarField empty("e");
    empty.computeMinAndMax();
    // Without values both limits are 0, not NaN or infinity, so callers can use them as they are.
    EXPECT_EQ(empty.getMin(), 0.0);
    EXPECT_EQ(empty.getMax(), 0.0);
}

TEST(Memory, ShortMemoryMakesReservationsFail)
{
    oxMemory::setLimitForTesting(1024);
    oxPointCloud cloud("c");
    oxScalarField sf("f");
    oxMesh mesh(new oxPointCloud("v"));
    // Memory is counted by size, not by number of elements: 10 points of three floats take 120
    // bytes and fit in 1024, 1000 points take 12000 and don't.
    EXPECT_FALSE(cloud.reserve(1000));
    EXPECT_TRUE(cloud.reserve(10));
    EXPECT_FALSE(sf.resizeSafe(1000));
    EXPECT_FALSE(mesh.reserve(1000));
    EXPECT_FALSE(oxMemory::fits(std::numeric_limits<size_t>::max(), 2)); // overflow
    // Zero lifts the limit. It holds for the whole process, so left in place it would make later
    // tests fail.
    oxMemory::setLimitForTesting(0);
    EXPECT_TRUE(cloud.reserve(1000));
    EXPECT_EQ(cloud.capacity(), 1000u);
}

// Counts destructions to check ownership.
struct Probe : oxHObject {
    explicit Probe(int* counter, const QString& name = QString()) : oxHObject(name), counter(counter) {}
    ~Probe() override { ++*counter; }
    // Borrowed: the counter has to outlive the probe, whose destructor writes to it.
    int* counter;
};

TEST(Hierarchy, ChildrenFlagsPositionsAndOwnership)
{
    int deleted = 0;
    auto* root = new Probe(&deleted, "root");
    auto* a = new Probe(&deleted, "a");
    auto* b = new Probe(&deleted, "b");
    auto* c = new Probe(&deleted, "c");
    auto* loose = new Probe(&deleted, "loose");

    // The flags decide who frees the child. Here a, b and c will be deleted with root, while
    // DP_NONE leaves loose to the test.
    EXPECT_TRUE(root->addChild(a, oxHObject::DP_PARENT_OF_OTHER, -1));
    EXPECT_TRUE(root->addChild(b, 24, -1));
    EXPECT_TRUE(root->addChild(c, 24, 0)); // inserted first
    EXPECT_TRUE(root->addChild(loose, oxHObject::DP_NONE, 99)); // out of range appends
    // The order grows as a, then a b, then c a b, then c a b loose.
    ASSERT_EQ(root->getChildrenNumber(), 4u);
    EXPECT_EQ(root->getChild(0), c);
    EXPECT_EQ(root->getChild(1), a);
    EXPECT_EQ(root->getChild(2), b);
    EXPECT_EQ(root->getChild(3), loose);
    EXPECT_EQ(root->getDependencyFlagsWith(b), 24);
    EXPECT_EQ(root->getDependencyFlagsWith(loose), 0);
    EXPECT_EQ(a->getParent(), root);

    // A node has one parent, and no cycles.
    EXPECT_FALSE(a->addChild(b));
    EXPECT_FALSE(a->addChild(root));
    EXPECT_FALSE(root->addChild(root));
    EXPECT_FALSE(root->addChild(nullptr));

    // Deleting a child directly detaches it from its parent.
    delete b;
    // The parent must forget the child at once, or deleting root below would free b a second time.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(root->getChildrenNumber(), 3u);

    // The owned children go with the parent; the unowned one is only detached.
    delete root;
    // b went earlier; root, a and c follow now, which makes four.
    EXPECT_EQ(deleted, 4);
    EXPECT_EQ(loose->getParent(), nullptr);
    delete loose;
    EXPECT_EQ(deleted, 5);
}

TEST(Hierarchy, RemoveAndDetach)
{
    int deleted = 0;
    oxHObject root("root");
    auto* owned = new Probe(&deleted);
    auto* kept = new Probe(&deleted);
    // Without explicit flags the parent owns the child, so removeChild() below deletes it.
    root.addChild(owned);
    root.addChild(kept);
    // Detaching hands the child back to the caller, which is why kept is deleted by hand at the
    // end.
    EXPECT_TRUE(root.detachChild(kept));
    EXPECT_EQ(kept->getParent(), nullptr);
    root.removeChild(owned);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(root.getChildrenNumber(), 0u);
    delete kept;
}

TEST(ObjectMetaData, CopyWithAndWithoutOverwrite)
{
    oxPointCloud src("src"), dst("dst");
    src.setMetaData("a", 1);
    src.setMetaData("b", QStringLiteral("two"));
    dst.setMetaData("a", 42);
    // Without overwrite only the missing key b is copied, and a keeps its 42.
    dst.setMetaData(src.metaData(), false);
    EXPECT_EQ(dst.getMetaData("a").toInt(), 42);
    EXPECT_EQ(dst.getMetaData("b").toString(), "two");
    dst.setMetaData(src.metaData(), true);
    EXPECT_EQ(dst.getMetaData("a").toInt(), 1);
    dst.setMetaData("a", 7); // one key replaced
    EXPECT_EQ(dst.getMetaData("a").toInt(), 7);
    EXPECT_EQ(dst.metaData().size(), 2);
    // An unknown key gives an invalid QVariant, which differs from a stored zero or empty text.
    EXPECT_FALSE(dst.getMetaData("missing").isValid());
}

TEST(ShiftAndScale, NewEntitiesTakeTheSourcesShiftAndScale)
{
    oxPointCloud src("src");
    src.setGlobalShift(-500000.0, -4000000.0, -100.0);
    src.setGlobalScale(2.0);
    src.addPoint(oxVec3f(2.0f, 4.0f, 6.0f));
    oxPointCloud derived("derived");
    oxMesh mesh(new oxPointCloud("v"));
    EXPECT_FALSE(derived.isShifted());
    derived.copyGlobalShiftAndScale(src);
    mesh.copyGlobalShiftAndScale(src);
    EXPECT_EQ(derived.getGlobalShift(), oxVec3d(-500000.0, -4000000.0, -100.0));
    EXPECT_EQ(derived.getGlobalScale(), 2.0);
    EXPECT_EQ(mesh.getGlobalScale(), 2.0);
    EXPECT_TRUE(derived.isShifted());
    // Global is local divided by the scale, minus the shift: 2 / 2 + 500000 = 500001, 4 / 2 +
    // 4000000 = 4000002, 6 / 2 + 100 = 103. toLocal3f() goes the other way: (500001 - 500000) * 2
    // = 2.
    const oxVec3d g = src.toGlobal3d(*src.getPoint(0));
    EXPECT_EQ(g, oxVec3d(500001.0, 4000002.0, 103.0));
    EXPECT_EQ(src.toLocal3f(g), *src.getPoint(0));
}

TEST(PointCloud, ScalarFieldsColoursAndClassTests)
{
    oxPointCloud cloud("c");
    for (int i = 0; i < 4; ++i) cloud.addPoint(float(i), 0.f, 0.f);
    EXPECT_TRUE(cloud.isA(257));
    EXPECT_TRUE(cloud.isKindOf(oxClass::HIERARCHY_OBJECT));
    EXPECT_FALSE(cloud.hasScalarFields());

    EXPECT_EQ(cloud.addScalarField("Intensity"), 0);
    EXPECT_EQ(cloud.addScalarField(std::string("Return Number")), 1);
    // A refused field gives -1 and leaves the cloud as it was. This holds for a name in use, an
    // empty name and a null pointer, so the count stays at 2.
    EXPECT_EQ(cloud.addScalarField("Intensity"), -1); // name taken
    EXPECT_EQ(cloud.addScalarField(""), -1);
    EXPECT_EQ(cloud.addScalarField(oxScalarField::Shared()), -1);
    EXPECT_EQ(cloud.getNumberOfScalarFields(), 2u);
    EXPECT_EQ(cloud.getScalarFieldIndexByName("Return Number"), 1);
    EXPECT_EQ(cloud.getScalarFieldIndexByName("nope"), -1);
    EXPECT_FALSE(cloud.getOXScalarField(5));
    EXPECT_EQ(cloud.getScalarField(1)->getName(), "Return Number");

    EXPECT_FALSE(cloud.getCurrentDisplayedScalarField());
    cloud.setCurrentDisplayedScalarField(1);
    EXPECT_EQ(cloud.getCurrentDisplayedScalarField()->getName(), "Return Number");
    cloud.deleteScalarField(0);
    // The displayed field stays the same one: with field 0 gone, Return Number moves from index 1
    // to 0 and the displayed index follows.
    EXPECT_EQ(cloud.getCurrentDisplayedScalarFieldIndex(), 0);
    cloud.setCurrentDisplayedScalarField(7);
    // An index out of range means that no field is displayed; the former choice isn't kept.
    EXPECT_EQ(cloud.getCurrentDisplayedScalarFieldIndex(), -1);

    EXPECT_FALSE(cloud.hasColors());
    ASSERT_TRUE(cloud.resizeTheRGBTable(false));
    EXPECT_TRUE(cloud.hasColors());
    // The new table has one black entry for each point already in the cloud.
    EXPECT_EQ(cloud.getPointColor(3), oxRgb(0, 0, 0));
    cloud.setPointColor(2, oxRgb(1, 2, 3));
    EXPECT_EQ(cloud.getPointColor(2), oxRgb(1, 2, 3));
    ASSERT_TRUE(cloud.setColor(oxRgb(255, 0, 255)));
    EXPECT_EQ(cloud.getPointColor(2), oxRgb(255, 0, 255));
    cloud.addPoint(9.f, 9.f, 9.f); // one colour short now
    // Colours count only when there is one for every point. Adding a point doesn't extend the
    // table, so there are now five points and four colours.
    EXPECT_FALSE(cloud.hasColors());

    oxBBox box = cloud.getOwnBB();
    ASSERT_TRUE(box.isValid());
    EXPECT_EQ(box.maxCorner(), oxVec3f(9.f, 9.f, 9.f));
    EXPECT_EQ(box.getDiagVec(), oxVec3f(9.f, 9.f, 9.f));
    EXPECT_TRUE(box.contains(oxVec3f(1.f, 1.f, 1.f)));
    // Adding a vector moves the whole box, and doesn't enlarge it to take in a point: the lower
    // corner goes from x = 0 to x = 1.
    box += oxVec3f(1.f, 0.f, 0.f);
    EXPECT_EQ(box.minCorner(), oxVec3f(1.f, 0.f, 0.f));
    EXPECT_FALSE(oxBBox().isValid());

    // Starts as true so that the check below proves the caster wrote false.
    bool locked = true;
    EXPECT_EQ(oxHObjectCaster::ToPointCloud(&cloud, &locked, true), &cloud);
    EXPECT_FALSE(locked);
    oxMesh mesh(new oxPointCloud("verts"));
    // For a mesh the third argument decides whether its vertex cloud may stand in. That cloud is
    // reported as locked; with false the result is null.
    EXPECT_EQ(oxHObjectCaster::ToPointCloud(&mesh, &locked, true), mesh.getAssociatedCloud());
    EXPECT_TRUE(locked);
    EXPECT_EQ(oxHObjectCaster::ToPointCloud(&mesh, nullptr, false), nullptr);
    EXPECT_EQ(oxHObjectCaster::ToPointCloud(nullptr), nullptr);
    EXPECT_FALSE(mesh.isA(257));
}

TEST(UniqueIDs, EntitiesDrawFromTheInstalledGenerator)
{
    oxUniqueIDGenerator::Shared host(new oxUniqueIDGenerator);
    // The generator counts on from the given number, so the first id drawn is 1001.
    host->update(1000);
    oxObject::SetUniqueIDGenerator(host);
    // The largest 32-bit number as id asks for a fresh one. An explicit id such as 7 is kept and
    // draws nothing, so the last number stays 1002.
    oxPointCloud a("a", 4294967295u);
    oxHObject b("b");
    oxHObject fixed("fixed", 7);
    EXPECT_EQ(a.getUniqueID(), 1001u);
    EXPECT_EQ(b.getUniqueID(), 1002u);
    EXPECT_EQ(fixed.getUniqueID(), 7u);
    EXPECT_EQ(host->getLast(), 1002u);
    oxObject::SetUniqueIDGenerator({}); // back to the library's own
    oxHObject c("c");
    // The installed generator would have given 1003 next, so another number shows that it is no
    // longer used.
    EXPECT_NE(c.getUniqueID(), 1003u);
}

TEST(ColorScales, ManagerRegistersByUniqueID)
{
    oxColorScalesManager* mgr = oxColorScalesManager::GetUniqueInstance();
    // The manager is one object for the whole process, so it is emptied before and after;
    // otherwise the counts would depend on which tests ran earlier.
    mgr->clear();
    auto s1 = oxColorScale::Create("one");
    auto s2 = oxColorScale::Create("one");
    // Scales are told apart by their id; two may share a name.
    EXPECT_NE(s1->getUuid(), s2->getUuid());
    EXPECT_TRUE(mgr->addScale(s1));
    EXPECT_TRUE(mgr->addScale(s1)); // again: still one entry
    EXPECT_EQ(mgr->count(), 1);

    auto fixed = oxColorScale::Create("Kavel");
    fixed->setUuid("{25ec76a1-9b8d-4e4a-a129-21ae313ef8ba}");
    EXPECT_FALSE(mgr->getScale(fixed->getUuid()));
    EXPECT_TRUE(mgr->addScale(fixed));
    EXPECT_EQ(mgr->getScale("{25ec76a1-9b8d-4e4a-a129-21ae313ef8ba}"), fixed);
    auto replacement = oxColorScale::Create("Kavel 2");
    replacement->setUuid(fixed->getUuid());
    mgr->addScale(replacement);
    // A scale with a known id takes the place of the old one, so the count stays at 2: s1 and the
    // replacement.
    EXPECT_EQ(mgr->getScale(fixed->getUuid()), replacement);
    EXPECT_EQ(mgr->count(), 2);
    EXPECT_FALSE(mgr->addScale({}));
    EXPECT_FALSE(mgr->getScale("{unknown}"));
    mgr->clear();
}

TEST(ColorScales, StepsRangeAndLabels)
{
    auto s = oxColorScale::Create("classes");
    EXPECT_TRUE(s->isRelative());
    s->setAbsolute(2.0, 6.0);
    EXPECT_FALSE(s->isRelative());
    // The steps go in out of order and false puts off the update. Only update() sorts them and
    // makes the scale valid, so it must follow a series of inserts.
    s->insert(oxColorScaleElement(1.0, QColor(255, 0, 0)), false);
    s->insert(oxColorScaleElement(0.0, QColor(0, 0, 255)), false);
    EXPECT_FALSE(s->isValid()); // not updated yet
    s->update();
    ASSERT_TRUE(s->isValid());
    EXPECT_EQ(s->step(0).getRelativePos(), 0.0);
    EXPECT_EQ(s->getColorByRelativePos(0.0), QColor(0, 0, 255));
    // Positions beyond 1 take the last colour.
    EXPECT_EQ(s->getColorByRelativePos(7.0), QColor(255, 0, 0));
    // Value 4 in the range 2 to 6 lies at (4 - 2) / (6 - 2) = 0.5, halfway from blue to red:
    // 127.5, rounded to 128.
    EXPECT_EQ(s->getColorByValue(4.0, 0, 0).red(), 128);
    EXPECT_FALSE(s->getColorByRelativePos(std::nan("")).isValid());

    s->customLabels().insert({5.0, "five"});
    s->customLabels().insert({1.0, "one"});
    s->customLabels().insert({5.0, "again"}); // value already there
    // Labels are ordered by value and unique by value, not by text. The first text for a value
    // stays, so "again" is dropped.
    ASSERT_EQ(s->customLabels().size(), 2u);
    EXPECT_EQ(s->customLabels().begin()->text, "one");
    EXPECT_EQ(std::prev(s->customLabels().end())->text, "five");

    oxScalarField sf("label");
    sf.showNaNValuesInGrey(false);
    sf.setColorScale(s);
    EXPECT_EQ(sf.getColorScale(), s);
    EXPECT_FALSE(sf.areNaNValuesShownInGrey());
    EXPECT_TRUE(oxColorScalesManager::GetDefaultScale()->isValid());
}

TEST(Mesh, NormalsTrianglesAndVertexOwnership)
{
    auto* verts = new oxPointCloud("v");
    verts->addPoint(0.f, 0.f, 0.f);
    verts->addPoint(1.f, 0.f, 0.f);
    verts->addPoint(0.f, 1.f, 0.f);
    oxMesh mesh(verts);
    // The mesh adopts a vertex cloud without a parent and frees it, so the test must not delete
    // verts.
    EXPECT_EQ(verts->getParent(), &mesh);
    EXPECT_FALSE(mesh.computeNormals(true)); // no triangle yet
    ASSERT_TRUE(mesh.reserve(2));
    mesh.addTriangle(0, 1, 2);
    ASSERT_TRUE(mesh.computeNormals(false));
    EXPECT_FALSE(mesh.hasPerVertexNormals());
    // The corner order sets the direction: (1, 0, 0) x (0, 1, 0) gives +z.
    EXPECT_EQ(mesh.normals()[0], oxVec3f(0.f, 0.f, 1.f));
    ASSERT_TRUE(mesh.computeNormals(true));
    EXPECT_EQ(mesh.normals().size(), 3u);
    mesh.addTriangle(0, 1, 3); // vertex 3 does not exist
    // addTriangle() doesn't refuse the index; the bad vertex only shows when the normals are
    // computed.
    EXPECT_FALSE(mesh.computeNormals(true));
    mesh.showWired(true);
    EXPECT_TRUE(mesh.isShownAsWire());

    // A cloud that is already someone's child stays there.
    oxHObject group("g");
    auto* v2 = new oxPointCloud("v2");
    group.addChild(v2);
    oxMesh m2(v2);
    // The group remains the owner of v2. Had the mesh taken it as well, both would free it.
    EXPECT_EQ(v2->getParent(), &group);
}

TEST(Label, PickedPointsAndFlags)
{
    oxPointCloud cloud("c");
    cloud.addPoint(1.f, 2.f, 3.f);
    ox2DLabel label;
    EXPECT_EQ(label.getName(), "label");
    EXPECT_TRUE(label.addPickedPoint(&cloud, 0, false));
    // The cloud has one point, so index 1 is out of range; refused points don't change the size.
    EXPECT_FALSE(label.addPickedPoint(&cloud, 1, false));
    EXPECT_FALSE(label.addPickedPoint(nullptr, 0));
    EXPECT_EQ(label.size(), 1u);
    EXPECT_TRUE(label.isA(oxClass::LABEL_2D));
    label.setDisplayedIn2D(true);
    label.toggleVisibility();
    label.setCollapsed(false);
    // A label starts visible, so a single toggle hides it.
    EXPECT_FALSE(label.isVisible());
}

// Records each percentage sent and lets the test ask for a cancel at a chosen moment.
struct FakeCallback : OXCoreLib::GenericProgressCallback {
    std::vector<float> updates;
    bool cancel = false;
    void update(float p) override { updates.push_back(p); }
    void setMethodTitle(const QString&) override {}
    void setInfo(const QString&) override {}
    void start() override {}
    void stop() override {}
    bool isCancelRequested() override { return cancel; }
};

TEST(NormalizedProgress, BoundedUpdatesAndCancellation)
{
    FakeCallback cb;
    OXCoreLib::NormalizedProgress p(&cb, 1000, 10);
    ASSERT_EQ(cb.updates.size(), 1u); // reset to 0
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(p.oneStep());
    // At most 10 updates for 1000 steps means one per 100 steps, and the initial 0 makes eleven.
    ASSERT_EQ(cb.updates.size(), 11u);
    EXPECT_EQ(cb.updates.back(), 100.0f);
    cb.cancel = true;
    // Cancelling is told through the return value, so a loop has to check oneStep() and stop by
    // itself.
    EXPECT_FALSE(p.oneStep());

    // Neither a null callback nor a total of 0 may disturb the caller: each step just says to go
    // on.
    OXCoreLib::NormalizedProgress none(nullptr, 0, 100);
    EXPECT_TRUE(none.oneStep());
    FakeCallback few;
    OXCoreLib::NormalizedProgress small(&few, 3, 100);
    small.oneStep();
    small.oneStep();
    small.oneStep();
    EXPECT_EQ(few.updates.back(), 100.0f);
    // With fewer steps than allowed updates there is at most one per step: the initial 0 and three
    // more.
    EXPECT_LE(few.updates.size(), 4u);
}

TEST(Log, LinesReachTheSinkWithTheirLevels)
{
    std::vector<std::pair<QString, int>> lines;
    oxLog::SetSink([&](const QString& t, int l) { lines.emplace_back(t, l); });
    // Error() returns false, so a function can report a problem and fail in one statement.
    EXPECT_FALSE(oxLog::Error("bad"));
    oxLog::Print("hello");
    oxLog::Warning("careful");
    oxLog::PrintDebug("dbg");
    // The sink holds a reference to lines, so it must be removed before that vector goes out of
    // scope.
    oxLog::SetSink({});
    oxLog::Print("to stderr");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::make_pair(QString("bad"), 2));
    EXPECT_EQ(lines[1].second, 0);
    EXPECT_EQ(lines[2].second, 1);
    EXPECT_EQ(lines[3].second, 3);
}

TEST(GLMatrix, TextFormRoundTrip)
{
    oxGLMatrix m;
    m.setTranslation(oxVec3f(1.5f, -2.f, 3.f));
    // The indices are row, then column, and a new matrix is the identity, so column 1 becomes
    // (0.5, 1, 0).
    m(0, 1) = 0.5f;
    bool ok = false;
    const oxGLMatrix back = oxGLMatrix::FromString(m.toString(6, ','), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back.getTranslationAsVec3D(), oxVec3f(1.5f, -2.f, 3.f));
    EXPECT_EQ(back.getColumnAsVec3D(1), oxVec3f(0.5f, 1.f, 0.f));
    // The text must hold sixteen finite numbers: three are too few, and a single nan spoils a full
    // set.
    oxGLMatrix::FromString("1 2 3", ok);
    EXPECT_FALSE(ok);
    oxGLMatrix::FromString("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 nan", ok);
    EXPECT_FALSE(ok);
    // x = 0.5 * 2 + 1.5 = 2.5, y = 2 - 2 = 0, z = 0 + 3 = 3.
    EXPECT_EQ(m * oxVec3f(0.f, 2.f, 0.f), oxVec3f(2.5f, 0.f, 3.f));
}

} // namespace

// Entity trees as the plug-ins build them: a group holding a mesh with its own vertex cloud, and
// a cloud holding a mesh drawn on that cloud's points. Deleting the entities in any order, each
// while it is still alive, frees every node exactly once and leaves no mesh with a vertex cloud
// that is gone (ASan checks the frees).
TEST(Hierarchy, EveryDeletionOrderFreesEachNodeOnce)
{
    enum { G, M, V, C, MC, COUNT };
    // next_permutation() stops after the last ordering, so the array must start sorted to reach
    // all 5! = 120 of them.
    std::array<int, COUNT> order{G, M, V, C, MC};
    int orders = 0;
    do {
        oxHObject root("root");
        std::array<oxHObject*, COUNT> node{};
        auto* group = new oxHObject("group");
        root.addChild(group);
        auto* verts = new oxPointCloud("verts");
        verts->addPoint(0.f, 0.f, 0.f);
        auto* mesh = new oxMesh(verts); // adopts its parentless vertex cloud
        group->addChild(mesh);
        auto* cloud = new oxPointCloud("cloud");
        cloud->addPoint(1.f, 1.f, 1.f);
        group->addChild(cloud);
        auto* onCloud = new oxMesh(cloud); // the cloud already has a parent: not adopted
        ASSERT_TRUE(cloud->addChild(onCloud));
        node = {group, mesh, verts, cloud, onCloud};

        std::array<bool, COUNT> alive{};
        alive.fill(true);
        // Deleting a node takes its owned descendants along, so the tree is searched again from
        // root after each deletion. Pointers of freed nodes are only compared, never followed.
        auto refresh = [&] {
            for (int i = 0; i < COUNT; ++i) {
                if (!alive[i]) continue;
                std::vector<oxHObject*> all;
                root.filterChildren(all);
                alive[i] = std::find(all.begin(), all.end(), node[i]) != all.end();
            }
        };
        for (int k : order) {
            // The node may have gone with an ancestor: when G comes first, all five are freed and
            // the other four turns do nothing.
            if (!alive[k]) continue;
            delete node[k];
            refresh();
            // A mesh that outlives its vertex cloud forgets it instead of keeping a dangling pointer.
            if (alive[M]) {
                // With V before M the mesh is left without vertices; with M first, its adopted
                // cloud goes with it.
                EXPECT_EQ(mesh->getAssociatedCloud(), alive[V] ? verts : nullptr);
            }
            if (alive[MC]) {
                EXPECT_EQ(onCloud->getAssociatedCloud(), alive[C] ? cloud : nullptr);
            }
        }
        // Each order reaches G at some point, so nothing may be left under root.
        EXPECT_EQ(root.getChildrenNumber(), 0u);
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
}
