/*
 * Copies the results of a run into new point clouds, meshes and labels and hangs them under one
 * result group. draw() stores the drawing settings, then calls the helpers one after another. A
 * helper fills its entity completely before it gives it to the group, so an entity that runs out
 * of memory is logged and dropped while the others are still drawn. Except for the terrain, the
 * clouds are made through CloudBuilder, in the order reserve, fill, finalise, hand over. The
 * clouds and meshes take their global shift and scale from the source cloud, which is only read.
 */
#include "oxKavelDrawer.h"

#include "ox2DLabel.h"
#include "oxColorScale.h"
#include "oxLog.h"
#include "oxMemory.h"
#include "oxMesh.h"
#include "oxPointCloud.h"

#include <QString>

#include <cmath>
#include <limits>
#include <memory>

const QString KAVEL_COLOR_SCALE_UUID = QStringLiteral("{25ec76a1-9b8d-4e4a-a129-21ae313ef8ba}");

namespace {

constexpr unsigned kNewID = 4294967295u;
constexpr int kChildFlags = 24;
const char* const kNotEnoughMemory = "[Kavel] Not enough memory!";

// A cloud under construction with its scalar fields; owned until handed to the group.
struct CloudBuilder {
    std::unique_ptr<oxPointCloud> cloud;
    // Kept in the order of the constructor's names; add() and the callers that index this list
    // rely on that order.
    std::vector<oxScalarField::Shared> fields;

    CloudBuilder(const QString& name, const oxPointCloud& source, std::initializer_list<const char*> fieldNames)
        : cloud(std::make_unique<oxPointCloud>(name, kNewID))
    {
        cloud->copyGlobalShiftAndScale(source);
        for (const char* f : fieldNames) fields.push_back(cloud->getOXScalarField(cloud->addScalarField(f)));
    }

    // Reserves the points and every field for count entries; false when the count does not fit
    // a cloud or the memory is not there.
    bool reserve(std::uint64_t count)
    {
        // Tested before the cast, which would turn a count of 4294967296 into 0 and let the
        // reservation appear to succeed.
        if (count > std::numeric_limits<unsigned>::max()) return false;
        if (!cloud->reserve(static_cast<unsigned>(count))) return false;
        // A failure here leaves the cloud partly reserved; the callers then return, and the
        // builder frees it.
        for (auto& f : fields)
            if (!f->reserveSafe(static_cast<std::size_t>(count))) return false;
        return true;
    }

    // Appends one point and its field values, given in the order of the field names. The list must
    // have exactly one value per field: the iterator is not checked against the end, and a shorter
    // list would leave fields with fewer entries than the cloud has points.
    void add(double x, double y, double z, std::initializer_list<double> values)
    {
        cloud->addPoint(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
        auto f = fields.begin();
        for (double v : values) (*f++)->addElement(v);
    }

    // Call after the last value is added, because the ranges are computed from what the fields
    // hold at that moment.
    void finalise()
    {
        for (auto& f : fields) f->computeMinAndMax();
    }

    // The index counts from 0 in the order of the constructor's names, so 3 in the fitted sections
    // is "status".
    void display(int field)
    {
        cloud->setCurrentDisplayedScalarField(field);
        cloud->toggleSF();
    }
};

void styleLabel(ox2DLabel& label)
{
    label.setDisplayedIn2D(true);
    label.toggleVisibility();
    label.setCollapsed(false);
}

} // namespace

oxKavelDrawer::oxKavelDrawer(oxPointCloud* sourceCloud, oxHObject* resultGroup)
    : m_source(sourceCloud), m_group(resultGroup)
{
}

oxKavelDrawer::~oxKavelDrawer() = default;

void oxKavelDrawer::draw(const libkavel::KavelProcessor& processor, const libkavel::DrawParams& drawParams)
{
    // A negative count becomes 0, which draws section centres without circles; casting -1 directly
    // would ask for 4294967295 points per circle.
    m_circa = drawParams.circa > 0 ? static_cast<unsigned>(drawParams.circa) : 0u;
    m_pInterval = drawParams.p_interval;
    // The settings are stored before this check, so circa() and pInterval() report them even when
    // nothing is drawn.
    if (!m_source || !m_group) return;

    // The triangles are one flat list of vertex numbers, three per triangle, so fewer than three
    // entries make no mesh.
    if (processor.dtm.triangles.size() >= 3) drawDtm(processor.dtm);
    drawFittedSections(processor.trees.trees);
    drawTreeLocations(processor.trees.trees);
    drawHighestPoints(processor.trees.trees);
    drawTreeAxes(processor.trees.trees);
    drawDistanceToAxes(processor.trees, processor.z0);
    drawStemsInStripe(processor.stripe.labels);
}

// Builds two meshes from one terrain: A has all vertices and a field that marks the invalid ones,
// B has only the valid vertices and the triangles whose three corners are valid.
void oxKavelDrawer::drawDtm(const libkavel::DtmMesh& dtm)
{
    const std::uint64_t n = static_cast<std::uint64_t>(dtm.vertices.rows());
    const std::uint64_t t = dtm.triangles.size() / 3;

    auto* cloudA = new oxPointCloud(QStringLiteral("DTM vertices"), kNewID);
    auto* cloudB = new oxPointCloud(QStringLiteral("DTM vertices"), kNewID);
    const int invalidIndex = cloudA->addScalarField("Invalid ground");
    oxScalarField::Shared invalid = cloudA->getOXScalarField(invalidIndex);
    std::unique_ptr<oxMesh> meshA(new oxMesh(cloudA, kNewID));
    std::unique_ptr<oxMesh> meshB(new oxMesh(cloudB, kNewID));
    meshA->setName(QStringLiteral("DTM mesh"));
    meshB->setName(QStringLiteral("DTM mesh (filtered)"));
    meshA->addChild(cloudA, kChildFlags, -1); // already its child through the mesh constructor
    meshB->addChild(cloudB, kChildFlags, -1);
    for (oxShiftedObject* e : {static_cast<oxShiftedObject*>(meshA.get()), static_cast<oxShiftedObject*>(meshB.get()),
                               static_cast<oxShiftedObject*>(cloudA), static_cast<oxShiftedObject*>(cloudB)})
        e->copyGlobalShiftAndScale(*m_source);
    cloudA->setEnabled(false);

    const unsigned maxCount = std::numeric_limits<unsigned>::max();
    // The two size tests stand first so that the casts after them never see a count they would cut
    // short.
    if (n > maxCount || t > maxCount || !cloudA->reserve(unsigned(n)) || !cloudB->reserve(unsigned(n))
        || !invalid->reserveSafe(n) || !meshA->reserve(unsigned(t)) || !meshB->reserve(unsigned(t))) {
        oxLog::Error(QStringLiteral("[Kavel] Unable to initialize DTM entity"));
        return; // both meshes go with their clouds
    }

    // Cannot clash with a real number in B: n is at most this value, so the highest vertex number
    // is one less.
    constexpr unsigned kNotValid = std::numeric_limits<unsigned>::max();
    // Maps a vertex number in A to its number in B. Flags 1, 0, 1, 1 give 0, kNotValid, 1, 2, so
    // triangle 0, 2, 3 becomes 0, 1, 2 in B and triangle 0, 1, 2 is left out.
    std::vector<unsigned> indexInB;
    if (!oxMemory::reserve(indexInB, n)) {
        oxLog::Error(QStringLiteral("[Kavel] Unable to initialize DTM entity"));
        return;
    }
    unsigned nextB = 0;
    for (std::uint64_t v = 0; v < n; ++v) {
        const auto row = dtm.vertices.row(Eigen::Index(v));
        cloudA->addPoint(float(row(0)), float(row(1)), float(row(2)));
        // A vertex past the end of the flag list counts as invalid.
        const bool valid = v < dtm.valid.size() && dtm.valid[v];
        invalid->addElement(valid ? 0.0 : 1.0);
        if (valid) {
            cloudB->addPoint(float(row(0)), float(row(1)), float(row(2)));
            indexInB.push_back(nextB++);
        } else {
            indexInB.push_back(kNotValid);
        }
    }
    for (std::uint64_t k = 0; k < t; ++k) {
        const std::uint64_t a = dtm.triangles[3 * k], b = dtm.triangles[3 * k + 1], c = dtm.triangles[3 * k + 2];
        if (a >= n || b >= n || c >= n) continue; // a triangle on a missing vertex cannot be drawn
        meshA->addTriangle(unsigned(a), unsigned(b), unsigned(c));
        // These lookups rely on the range check above, since indexInB has exactly n entries.
        if (indexInB[a] != kNotValid && indexInB[b] != kNotValid && indexInB[c] != kNotValid)
            meshB->addTriangle(indexInB[a], indexInB[b], indexInB[c]);
    }

    meshA->computeNormals(false);
    meshA->setEnabled(false);
    meshB->showWired(true);
    meshB->setEnabled(false);
    invalid->computeMinAndMax();
    cloudA->setCurrentDisplayedScalarField(invalidIndex);
    meshA->toggleSF();
    cloudA->toggleSF();
    // B was reserved for all vertices and triangles before it was known how many are valid, so the
    // surplus is given back.
    meshB->shrinkToFit();
    cloudB->shrinkToFit();

    m_group->addChild(meshB.release(), kChildFlags, -1);
    m_group->addChild(meshA.release(), kChildFlags, -1);
}

// Draws a section as its centre plus m_circa points on its circle. A first pass counts them for
// the reservation: three drawn sections at 200 points per circle take 603 points.
void oxKavelDrawer::drawFittedSections(const std::vector<libkavel::TreeDescriptor>& trees)
{
    // Counting and drawing must use this same test, or the reservation would not match the points
    // added.
    auto drawn = [](std::int8_t status) { return status >= 0 && status != 2 && status != 3; };
    std::uint64_t count = 0;
    for (const auto& tree : trees)
        for (const auto& s : tree.sections)
            if (drawn(s.status)) count += 1 + std::uint64_t(m_circa);
    if (count == 0) return;

    CloudBuilder b(QStringLiteral("Fitted sections"), *m_source,
                   {"tree_ID", "radius", "height", "status", "number of points inner circle", "sector coverage",
                    "outlier probability"});
    if (!b.reserve(count)) {
        oxLog::Error(QString::fromLatin1(kNotEnoughMemory));
        return;
    }
    // The angles start at 0 and stop one step before the full turn, so no point is doubled: four
    // points lie at 0, 90, 180 and 270 degrees.
    const double step = m_circa ? 2.0 * M_PI / double(m_circa) : 0.0;
    double treeNumber = 0.0;
    for (const auto& tree : trees) {
        // Advances even for a tree without drawn sections, so the number agrees with the "Tree"
        // labels of drawTreeLocations().
        treeNumber += 1.0;
        for (const auto& s : tree.sections) {
            if (!drawn(s.status)) continue;
            // Section heights count from the tree's ground: a height of 1.3 over ground at 12.0 is
            // drawn at z 13.3.
            const double z = s.height + tree.ground_z;
            // The order follows the field names above. The list's values live as long as this
            // variable, so the whole circle can reuse them.
            const std::initializer_list<double> values = {treeNumber, s.radius, z, double(s.status),
                                                          double(s.inner_points), s.sector_coverage,
                                                          s.outlier_probability};
            b.add(s.x, s.y, z, values);
            for (unsigned j = 0; j < m_circa; ++j) {
                const double angle = double(j) * step;
                b.add(s.x + s.radius * std::cos(angle), s.y + s.radius * std::sin(angle), z, values);
            }
        }
    }
    b.finalise();
    b.display(3);
    m_group->addChild(b.cloud.release(), kChildFlags, -1);
}

void oxKavelDrawer::drawTreeLocations(const std::vector<libkavel::TreeDescriptor>& trees)
{
    CloudBuilder b(QStringLiteral("Tree Locations"), *m_source, {"dbh"});
    b.cloud->setPointSize(8);
    if (!b.reserve(trees.size())) {
        oxLog::Error(QString::fromLatin1(kNotEnoughMemory));
        return;
    }
    unsigned t = 0;
    for (const auto& tree : trees) {
        ++t;
        b.add(tree.location.x(), tree.location.y(), tree.location.z(), {tree.dbh});
        auto* label = new ox2DLabel(QStringLiteral("label"), kNewID);
        // The label refers to a point by its index, so the point has to be added first. Tree
        // numbers start at 1 and point indices at 0.
        label->addPickedPoint(b.cloud.get(), t - 1, false);
        if (tree.dbh < 1.1920928955078125e-7)
            label->setName(QStringLiteral("Tree %1 | Not Reliable").arg(t));
        else
            label->setName(QStringLiteral("Tree %1 | %2").arg(t).arg(tree.dbh, 0, 'g', -1));
        styleLabel(*label);
        b.cloud->addChild(label, kChildFlags, -1);
    }
    b.finalise();
    b.cloud->setColor(oxRgb(255, 0, 255));
    b.cloud->toggleColors();
    m_group->addChild(b.cloud.release(), kChildFlags, -1);
}

void oxKavelDrawer::drawHighestPoints(const std::vector<libkavel::TreeDescriptor>& trees)
{
    CloudBuilder b(QStringLiteral("Highest points"), *m_source, {"z0", "deviated"});
    b.cloud->setPointSize(8);
    if (!b.reserve(trees.size())) {
        oxLog::Error(QString::fromLatin1(kNotEnoughMemory));
        return;
    }
    unsigned i = 0;
    for (const auto& tree : trees) {
        const auto& p = tree.highest_point;
        // "deviated" holds the within-limit flag: 1 marks a tree whose tilt is below the limit.
        b.add(p.x(), p.y(), p.z(), {tree.height, tree.tilt_within_limit ? 1.0 : 0.0});
        auto* label = new ox2DLabel(QStringLiteral("point %1").arg(i + 1), kNewID);
        label->addPickedPoint(b.cloud.get(), i, false);
        // Replaces the name given above with the height in at most six significant digits:
        // 23.456789 reads 23.4568.
        label->setName(QString::number(tree.height, 'g', 6));
        styleLabel(*label);
        b.cloud->addChild(label, kChildFlags, -1);
        ++i;
    }
    b.finalise();
    b.cloud->setColor(oxRgb(255, 0, 255));
    b.cloud->toggleColors();
    m_group->addChild(b.cloud.release(), kChildFlags, -1);
}

// Works in two passes: the first finds where each axis starts and how many points it needs, the
// second draws. If one axis needs too many points, the entity is dropped as a whole.
void oxKavelDrawer::drawTreeAxes(const std::vector<libkavel::TreeDescriptor>& trees)
{
    struct Axis {
        // The direction must have unit length, because both the projected length and the point
        // spacing are measured with it.
        Eigen::Vector3d start, direction;
        std::uint64_t steps; // points drawn: steps + 1
        double tilt;
    };
    std::vector<Axis> axes;
    std::uint64_t count = 0;
    bool fits = true;
    for (const auto& tree : trees) {
        if (!tree.tilt_within_limit) continue;
        const Eigen::Vector3d& d = tree.axis_direction;
        const Eigen::Vector3d& o = tree.centroid;
        // Slides along the axis from the centroid to ground level. With centroid z 10, ground 4
        // and direction (0.6, 0, 0.8), t0 is -7.5, and the start lies at z 4 and 4.5 back in x.
        const double t0 = (tree.ground_z - o.z()) / d.z();
        const Eigen::Vector3d s = o + t0 * d;
        // Projects the highest point onto the axis, so the axis ends level with the tip even when
        // the tip lies beside it.
        const double length = (tree.highest_point - s).dot(d);
        // Written as a negation so that NaN is skipped too; a horizontal axis, with d.z() of 0,
        // ends up here.
        if (!(length > 0.0)) continue;
        const double steps = length / m_pInterval;
        // Steps beyond a cloud's point count cannot be drawn; a zero or tiny interval lands here.
        if (!(steps < 4294967295.0)) {
            fits = false;
            break;
        }
        // The cast drops the fraction: length 2.5 at interval 1 gives 2 steps, thus 3 points at 0,
        // 1 and 2.
        axes.push_back({s, d, std::uint64_t(steps), tree.tilt});
        count += axes.back().steps + 1;
    }

    CloudBuilder b(QStringLiteral("Tree axes"), *m_source, {"tilting_degree"});
    if (!fits || !b.reserve(count)) {
        oxLog::Error(QString::fromLatin1(kNotEnoughMemory));
        return;
    }
    for (const Axis& a : axes) {
        for (std::uint64_t k = 0; k <= a.steps; ++k) {
            // Computed from the start each time, so rounding does not build up along the axis.
            const Eigen::Vector3d p = a.start + double(k) * m_pInterval * a.direction;
            b.add(p.x(), p.y(), p.z(), {a.tilt});
        }
    }
    b.cloud->setPointSize(2);
    b.finalise();
    b.display(0);
    b.cloud->setEnabled(false);
    m_group->addChild(b.cloud.release(), kChildFlags, -1);
}

// Copies the source cloud point by point in its own order, so index i means the same point in the
// cloud and in the three result lists. A list that is too short is filled up with NaN, or with -1
// for the tree number.
void oxKavelDrawer::drawDistanceToAxes(const libkavel::TreeData& trees, const std::vector<double>& z0)
{
    CloudBuilder b(m_source->getName(), *m_source, {"dist_axes", "tree_ID", "Z0"});
    const unsigned n = m_source->size();
    if (!b.reserve(n)) {
        oxLog::Error(QString::fromLatin1(kNotEnoughMemory));
        return;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (unsigned i = 0; i < n; ++i) {
        const oxVec3f& p = m_source->getPointRef(i);
        b.cloud->addPoint(p);
        b.fields[0]->addElement(i < trees.distance_to_axis.size() ? trees.distance_to_axis[i] : nan);
        b.fields[1]->addElement(i < trees.tree_id.size() ? double(trees.tree_id[i]) : -1.0);
        b.fields[2]->addElement(i < z0.size() ? z0[i] : nan);
    }
    b.finalise();
    b.cloud->setCurrentDisplayedScalarField(0);
    b.fields[0]->setColorScale(oxColorScalesManager::GetUniqueInstance()->getScale(KAVEL_COLOR_SCALE_UUID));
    b.cloud->toggleSF();
    b.cloud->setEnabled(false);
    m_group->addChild(b.cloud.release(), kChildFlags, -1);
}

void oxKavelDrawer::drawStemsInStripe(const libkavel::Labels& stripeLabels)
{
    CloudBuilder b(QStringLiteral("Stems in stripe"), *m_source, {"tree_ID"});
    const unsigned n = m_source->size();
    if (!b.reserve(n)) {
        oxLog::Error(QString::fromLatin1(kNotEnoughMemory));
        return;
    }
    // Labels belong to source points by index, so the loop stops at the shorter of the two; points
    // with a negative label are left out.
    const std::size_t end = std::min<std::size_t>(stripeLabels.size(), n);
    for (std::size_t i = 0; i < end; ++i) {
        if (stripeLabels[i] < 0) continue;
        b.cloud->addPoint(m_source->getPointRef(unsigned(i)));
        b.fields[0]->addElement(double(stripeLabels[i]));
    }
    b.finalise();
    b.display(0);
    b.cloud->setEnabled(false);
    m_group->addChild(b.cloud.release(), kChildFlags, -1);
}
