/*
 * Turns a quadtree of covered grid cells on a plane or cylinder into a triangle mesh and a covered
 * area. CoverageTreeWalker visits the cells parent before child, and surface frames carry grid
 * coordinates into world space. The plane builder emits occupied leaves with shared corner
 * vertices, while the cylinder builder marks occupied cells on a unit grid and emits one quad per
 * run. The walker does not look for cycles or bad child numbers, so coverageTreeWalkable has to
 * accept a tree before it is walked.
 */
#include "qgeom/PrimitiveGeometry.h"
#include "qgeom/SceneAnnotation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

// ---- path bits and walker ----

void CoveragePathBits::set(int pos, bool value) {
    // Shifting a 32-bit value by a negative count or by 32 and more is undefined, so such
    // positions are refused.
    if (pos < 0 || pos > 31)
        throw std::out_of_range("invalid bitset position");
    const std::uint32_t mask = std::uint32_t(1) << pos;
    bits_ = value ? (bits_ | mask) : (bits_ & ~mask);
}

bool CoveragePathBits::test(int pos) const {
    if (pos < 0 || pos > 31)
        throw std::out_of_range("invalid bitset position");
    return (bits_ >> pos) & 1u;
}

// Shrinks the box to one quadrant: bit 0 of slot picks the upper x half, bit 1 the upper y half.
// The old midpoints are saved first because they become the new edges. With x from 0 to 8 and midX
// 4, slot 1 leaves x from 4 to 8.
void splitCoverageBox(CoverageBox& b, unsigned slot) {
    const std::int32_t pmx = b.midX, pmy = b.midY;
    if (slot & 1u) {
        b.minX = pmx;
        b.midX = coverageMid(b.maxX, pmx);
    } else {
        b.maxX = pmx;
        b.midX = coverageMid(b.minX, pmx);
    }
    if (slot & 2u) {
        b.minY = pmy;
        b.midY = coverageMid(b.maxY, pmy);
    } else {
        b.maxY = pmy;
        b.midY = coverageMid(b.minY, pmy);
    }
}

// cells_ and boxes_ grow and shrink together, with entry 0 for the root and entry d for the cell
// at depth d on the current path.
CoverageTreeWalker::CoverageTreeWalker(const CoverageTree& tree) : tree_(tree) {
    cells_.reserve(kMaxCoverageDepth + 2);
    boxes_.reserve(kMaxCoverageDepth + 2);
    cells_.push_back(0);
    boxes_.push_back(tree.rootBox);
}

void CoverageTreeWalker::descend(unsigned slot) {
    // The path fills the bits from the top: the first step down uses bit 31, the second bit 30.
    const int pos = 32 - static_cast<int>(depth_ + 1);
    // Set the bits first: a walk below the 32 path positions is refused before anything moves.
    xBits_.set(pos, (slot & 1u) != 0);
    yBits_.set(pos, slot >= 2);
    cells_.push_back(tree_.children[current()][slot]);
    // Works on a copy, so the parent's box stays on the stack for ascend to return to.
    CoverageBox b = boxes_.back();
    splitCoverageBox(b, slot);
    boxes_.push_back(b);
    ++depth_;
}

// Steps back to the parent and returns the slot that was left, rebuilt from the path bits, so no
// separate slot stack is needed. At the root the position would be 32 and test throws.
unsigned CoverageTreeWalker::ascend() {
    const int pos = 32 - static_cast<int>(depth_);
    const unsigned slot = (yBits_.test(pos) ? 2u : 0u) + (xBits_.test(pos) ? 1u : 0u);
    cells_.pop_back();
    boxes_.pop_back();
    xBits_.set(pos, false);
    yBits_.set(pos, false);
    --depth_;
    return slot;
}

// Moves to the next cell in depth-first order: the first child if there is one, otherwise the next
// sibling of the nearest ancestor that has one. The root is current before the first call, so
// callers use do-while loops. After false the walker is back at the root, and another call would
// start the walk over.
bool CoverageTreeWalker::next() {
    const auto& kids = tree_.children[current()];
    for (unsigned k = 0; k < 4; ++k)
        if (kids[k] != kNoCoverageChild) {
            descend(k);
            return true;
        }
    while (depth_ > 0) {
        const unsigned from = ascend();
        const auto& up = tree_.children[current()];
        // Slots up to from have been walked already, so the search resumes one later.
        for (unsigned k = from + 1; k < 4; ++k)
            if (up[k] != kNoCoverageChild) {
                descend(k);
                return true;
            }
    }
    return false;
}

// Checks that the arrays match cellCount and that the cells reached from the root form a tree
// within the depth limit. An empty tree fails. It uses its own stack rather than the walker, which
// depends on the result.
bool coverageTreeWalkable(const CoverageTree& t) {
    const std::uint32_t n = t.cellCount;
    if (n == 0 || t.children.size() != n || t.cellStates.size() != n)
        return false;
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<std::pair<std::uint32_t, unsigned>> stack;
    stack.push_back({0u, 0u});
    seen[0] = 1;
    while (!stack.empty()) {
        const auto [cell, depth] = stack.back();
        stack.pop_back();
        for (std::uint32_t c : t.children[cell]) {
            if (c == kNoCoverageChild)
                continue;
            // Meeting a cell twice means a cycle or a shared child. Refusing it makes a walk
            // certain to end and gives each reached cell one parent. The depth limit also keeps
            // the per-depth area table of buildPlaneCoverage in range.
            if (c >= n || seen[c] || depth + 1 > kMaxCoverageDepth)
                return false;
            seen[c] = 1;
            stack.push_back({c, depth + 1});
        }
    }
    return true;
}

void SurfaceMesh::clear() {
    positions.clear();
    normals.clear();
    indices.clear();
    counterA = counterB = 0;
    extra.clear();
}

// ---- rigid frames ----

TooN::Matrix<3, 3, float> rotationBetween(const TooN::Vector<3, float>& a, const TooN::Vector<3, double>& b) {
    const TooN::Vector<3, double> ad = a;
    const TooN::Vector<3, double> cd = ad ^ b;
    TooN::Vector<3, float> c = cd;
    const double c2 = cd * cd;
    // The cross product vanishes for parallel, exactly opposite and zero vectors, which leave no
    // axis to turn about, so the identity is returned. surfaceRotation keeps the opposite case
    // away from here.
    if (!(c2 != 0.0))
        return TooN::Identity;
    c = c / std::sqrt(c * c);
    const TooN::Vector<3, float> an = a / std::sqrt(a * a);
    const TooN::Vector<3, double> bn = b / std::sqrt(b * b);
    const TooN::Vector<3, double> cn = c;
    const TooN::Vector<3, double> ann = an;
    TooN::Matrix<3, 3, double> A, B;
    // Row i of the transpose is column i of the matrix. A gets the columns a, c and a x c, and B
    // the columns b, c and b x c, with c the shared turning axis.
    A.T()[0] = ann;
    A.T()[1] = cn;
    A.T()[2] = ann ^ cn;
    B.T()[0] = bn;
    B.T()[1] = cn;
    B.T()[2] = bn ^ cn;
    // A is orthonormal, so its transpose is its inverse. The product therefore takes a onto b and
    // leaves c in place.
    const TooN::Matrix<3, 3, double> r = B * A.T();
    return r;
}

// Gram-Schmidt on the rows: row 0 keeps its direction, row 1 loses its part along row 0, and row 2
// its parts along both. The rows must be non-zero and independent, or a division by zero follows.
void orthonormalizeRows(TooN::Matrix<3, 3, float>& m) {
    TooN::Vector<3, float> r0 = m[0], r1 = m[1], r2 = m[2];
    r0 = r0 / std::sqrt(r0 * r0);
    r1 = r1 - (r0 * r1) * r0;
    r1 = r1 / std::sqrt(r1 * r1);
    r2 = r2 - (r0 * r2) * r0;
    r2 = r2 - (r1 * r2) * r1;
    r2 = r2 / std::sqrt(r2 * r2);
    m[0] = r0;
    m[1] = r1;
    m[2] = r2;
}

RigidFrameF invertRigidFrame(const RigidFrameF& f) {
    RigidFrameF out;
    // The transpose is the inverse only for an orthonormal rotation. It has to be set before the
    // next line, which uses it to compute -(R^T * t).
    out.rotation = f.rotation.T();
    out.translation = -(out.rotation * f.translation);
    return out;
}

TooN::Vector<3, double> applyRigidFrame(const RigidFrameF& f, const TooN::Vector<3, double>& p) {
    const TooN::Matrix<3, 3, double> r = f.rotation;
    const TooN::Vector<3, double> t = f.translation;
    return r * p + t;
}

namespace {
// Rotation taking local z onto `dir`; for a direction close to -z the half turn about local x
// keeps the construction away from the degenerate opposite case.
TooN::Matrix<3, 3, float> surfaceRotation(const TooN::Vector<3, double>& dir) {
    const TooN::Vector<3, float> z = TooN::makeVector(0.0f, 0.0f, 1.0f);
    // Compared with a cosine, so dir is expected to have unit length.
    if (dir[2] > static_cast<double>(-0.999f))
        return rotationBetween(z, dir);
    TooN::Matrix<3, 3, float> r = rotationBetween(z, -dir);
    // With z turned onto -dir, negating columns 1 and 2 brings it onto dir. For dir = (0, 0, -1)
    // the first step gives the identity and the result is diag(1, -1, -1), whose z column is dir.
    // Flipping two columns, not one, keeps the matrix a rotation.
    r.T()[1] = -r.T()[1];
    r.T()[2] = -r.T()[2];
    orthonormalizeRows(r);
    return r;
}
} // namespace

// Puts the local origin at g.origin and local z along the plane normal, so points of the plane
// have local z = 0. worldToLocal is derived last, from the finished localToWorld.
PlaneSurfaceFrame makePlaneSurfaceFrame(const PlaneGeometry& g) {
    PlaneSurfaceFrame f;
    f.origin = g.origin;
    f.normal = g.normal;
    f.localToWorld.rotation = surfaceRotation(g.normal);
    f.localToWorld.translation = g.origin;
    f.worldToLocal = invertRigidFrame(f.localToWorld);
    return f;
}

TooN::Vector<3, double> planePointToWorld(const PlaneSurfaceFrame& f, double u, double v) {
    return applyRigidFrame(f.localToWorld, TooN::makeVector(u, v, 0.0));
}

TooN::Vector<3, double> planeSurfaceNormal(const PlaneSurfaceFrame& f) {
    // Column 2 is where local z ends up, so this normal agrees with the rotation used for the
    // points.
    const TooN::Vector<3, double> n = f.localToWorld.rotation.T()[2];
    return n;
}

CylinderSurfaceFrame makeCylinderSurfaceFrame(const CylinderGeometry& g) {
    CylinderSurfaceFrame f;
    f.basePoint = g.basePoint;
    f.axis = g.axis;
    f.radius = g.radius;
    f.inward = g.inward;
    f.localToWorld.rotation = surfaceRotation(g.axis);
    f.localToWorld.translation = g.basePoint;
    f.worldToLocal = invertRigidFrame(f.localToWorld);
    return f;
}

TooN::Vector<3, double> cylinderPointToWorld(const CylinderSurfaceFrame& f, double s, double h) {
    // s is an arc length, so dividing by the radius gives the angle. With radius 2 and s = pi the
    // angle is pi / 2 and the local point is (0, 2, h). The radius must not be zero.
    const double theta = s / f.radius;
    return applyRigidFrame(f.localToWorld, TooN::makeVector(f.radius * std::cos(theta), f.radius * std::sin(theta), h));
}

TooN::Vector<3, double> cylinderSurfaceNormal(const CylinderSurfaceFrame& f, double s) {
    const double theta = s / f.radius;
    const TooN::Matrix<3, 3, double> r = f.localToWorld.rotation;
    // Only the rotation applies, since a direction does not move with the translation. The vector
    // points away from the axis and is flipped below for an inward surface.
    TooN::Vector<3, double> n = r * TooN::makeVector(std::cos(theta), std::sin(theta), 0.0);
    return f.inward ? TooN::Vector<3, double>(-n) : n;
}

// ---- coverage builders ----

void updateCoverageBounds(ScenePrimitiveCylinder& cyl) {
    const CoverageTree& t = cyl.geometry.coverage;
    if (!coverageTreeWalkable(t)) {
        cyl.coveredHeight = 0.0f;
        return;
    }
    // Starting with the bounds swapped lets the first occupied cell replace both. Occupied boxes
    // spanning 4 to 8 and 10 to 12 in y give 4 and 12, an extent of 8, with the gap included.
    std::int32_t lowY = t.rootBox.maxY, highY = t.rootBox.minY;
    CoverageTreeWalker w(t);
    do {
        if (t.cellStates[w.current()] == 1) {
            lowY = std::min(lowY, w.box().minY);
            highY = std::max(highY, w.box().maxY);
        }
    } while (w.next());
    // The extent is a signed 32-bit difference, as the grid's own coordinates are.
    const auto extent = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::int64_t>(highY) - static_cast<std::int64_t>(lowY)));
    cyl.coveredHeight = static_cast<float>(extent * t.cellSizeY);
}

namespace {

constexpr std::uint32_t kNoVertex = 0xFFFFFFFFu;

struct GridPoint {
    std::int32_t x, y;
    bool operator==(const GridPoint& o) const { return x == o.x && y == o.y; }
};

// Numbers corners as slots are numbered: bit 0 picks max x, bit 1 max y. A child in slot k
// therefore shares corner k with its parent.
GridPoint cornerPoint(const CoverageBox& b, unsigned k) {
    return {(k & 1u) ? b.maxX : b.minX, (k & 2u) ? b.maxY : b.minY};
}

// The cells of the same depth that meet at each corner: (dx, dy, the neighbour's corner).
struct NeighbourCorner {
    int dx, dy;
    unsigned corner;
};
// Corner 0, at min x and min y, is corner 1 of the cell at x - 1, corner 3 of the diagonal cell
// and corner 2 of the cell at y - 1.
constexpr NeighbourCorner kCornerNeighbours[4][3] = {
    {{-1, 0, 1}, {-1, -1, 3}, {0, -1, 2}},
    {{0, -1, 3}, {1, -1, 2}, {1, 0, 0}},
    {{-1, 0, 3}, {-1, 1, 1}, {0, 1, 0}},
    {{1, 0, 2}, {1, 1, 0}, {0, 1, 1}},
};

struct CellAt {
    std::uint32_t cell;
    CoverageBox box;
    bool fullDepth;
};

// Walks down from the root along the column and row bits, most significant first.
CellAt findCell(const CoverageTree& t, unsigned depth, std::uint32_t col, std::uint32_t row) {
    CellAt r{0, t.rootBox, true};
    // At depth 2, column 2 (binary 10) and row 1 (binary 01) lead through slot 1 and then slot 2.
    for (int i = static_cast<int>(depth) - 1; i >= 0; --i) {
        const unsigned slot = (((row >> i) & 1u) << 1) | ((col >> i) & 1u);
        const std::uint32_t child = t.children[r.cell][slot];
        if (child == kNoCoverageChild) {
            // The branch ends early, so the result is the deepest existing cell around the wanted
            // position, and its box is larger than asked for.
            r.fullDepth = false;
            return r;
        }
        r.cell = child;
        splitCoverageBox(r.box, slot);
    }
    return r;
}

void pushVec(std::vector<float>& out, const TooN::Vector<3, double>& v) {
    out.push_back(static_cast<float>(v[0]));
    out.push_back(static_cast<float>(v[1]));
    out.push_back(static_cast<float>(v[2]));
}

} // namespace

namespace {

// Gives every occupied cell its four corner vertices, sharing each vertex with the cells that
// meet at it, and returns the corner slots per cell.
std::vector<std::array<std::uint32_t, 4>> placePlaneVertices(const CoverageTree& t, const PlaneGeometry& g,
                                                             SurfaceMesh& mesh) {
    const PlaneSurfaceFrame frame = makePlaneSurfaceFrame(g);
    const TooN::Vector<3, double> negN = -planeSurfaceNormal(frame);

    std::vector<std::array<std::uint32_t, 4>> corners(t.cellCount, {kNoVertex, kNoVertex, kNoVertex, kNoVertex});
    // Numbering starts at zero, so the mesh has to be empty on entry; buildPlaneCoverage clears it
    // first.
    std::uint32_t nextVertex = 0;

    CoverageTreeWalker w(t);
    do {
        const std::uint32_t cell = w.current();
        const CoverageBox& box = w.box();
        const unsigned depth = w.depth();
        const bool occupied = t.cellStates[cell] == 1;
        // The grid at this depth has side x side cells; columns and rows outside 0 to side - 1 lie
        // beyond the root.
        const std::int64_t side = std::int64_t(1) << depth;
        for (unsigned k = 0; k < 4; ++k) {
            // The corner may already be filled by a parent or a neighbour visited earlier, and
            // then that vertex is reused. corners is never resized in the walk, so the reference
            // stays valid.
            std::uint32_t& slotVertex = corners[cell][k];
            if (occupied && slotVertex == kNoVertex) {
                slotVertex = nextVertex++;
                const GridPoint p = cornerPoint(box, k);
                const double u = t.originX + p.x * t.cellSizeX;
                const double v = t.originY + p.y * t.cellSizeY;
                pushVec(mesh.positions, planePointToWorld(frame, u, v));
                pushVec(mesh.normals, negN);
            }
            // An empty cell gets no vertex of its own, but one handed to it is still passed on, so
            // it can reach occupied cells further down.
            if (slotVertex == kNoVertex)
                continue;
            const std::uint32_t vertex = slotVertex;
            // Child k has the same corner k, and parents are visited first, so the vertex is in
            // place when the walk gets there.
            const std::uint32_t child = t.children[cell][k];
            if (child != kNoCoverageChild && corners[child][k] == kNoVertex)
                corners[child][k] = vertex;
            for (const NeighbourCorner& nb : kCornerNeighbours[k]) {
                const std::int64_t col = std::int64_t(w.column()) + nb.dx;
                const std::int64_t row = std::int64_t(w.row()) + nb.dy;
                if (col < 0 || row < 0 || col >= side || row >= side)
                    continue;
                const CellAt found =
                    findCell(t, depth, static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
                std::uint32_t& target = corners[found.cell][nb.corner];
                // A neighbour at the same depth meets this corner by construction. A shallower one
                // has a larger box, so it takes the vertex only when occupied and when its own
                // corner has the same coordinates.
                if (found.fullDepth) {
                    if (target == kNoVertex)
                        target = vertex;
                } else if (t.cellStates[found.cell] == 1 &&
                           cornerPoint(found.box, nb.corner) == cornerPoint(box, k)) {
                    target = vertex;
                }
            }
        }
    } while (w.next());
    return corners;
}

} // namespace

void buildPlaneCoverage(const CoverageTree& t, const PlaneGeometry& g, SurfaceMesh& mesh, float& coveredArea) {
    buildPlaneCoverage(t, g, &mesh, coveredArea);
}

// Computes the covered area and, when mesh is not null, the triangles as well. Both outputs are
// reset first, so a tree that cannot be walked yields an empty mesh and area 0.
void buildPlaneCoverage(const CoverageTree& t, const PlaneGeometry& g, SurfaceMesh* mesh, float& coveredArea) {
    if (mesh)
        mesh->clear();
    coveredArea = 0.0f;
    if (!coverageTreeWalkable(t))
        return;
    std::vector<std::array<std::uint32_t, 4>> corners;
    if (mesh)
        corners = placePlaneVertices(t, g, *mesh);

    float area[kMaxCoverageDepth + 1];
    // Widened to 64 bits, since the difference of two 32-bit coordinates may not fit in 32 bits.
    const double rootW = static_cast<double>(static_cast<std::int64_t>(t.rootBox.maxX) - t.rootBox.minX);
    const double rootH = static_cast<double>(static_cast<std::int64_t>(t.rootBox.maxY) - t.rootBox.minY);
    area[0] = static_cast<float>((rootH * t.cellSizeY) * (rootW * t.cellSizeX));
    // Each level down quarters the cell: a root of 0.64 gives 0.16 at depth 1 and 0.04 at depth 2.
    for (unsigned d = 1; d <= kMaxCoverageDepth; ++d)
        area[d] = area[d - 1] * 0.25f;

    CoverageTreeWalker leaves(t);
    do {
        const std::uint32_t cell = leaves.current();
        // In a do-while loop, continue jumps to the condition, so next() still advances the walk.
        if (t.cellStates[cell] != 1)
            continue;
        // Only occupied cells without children count, so a parent and its children are not added
        // twice.
        const auto& kids = t.children[cell];
        if (kids[0] != kNoCoverageChild || kids[1] != kNoCoverageChild || kids[2] != kNoCoverageChild ||
            kids[3] != kNoCoverageChild)
            continue;
        if (mesh) {
            const auto& c = corners[cell];
            // Two triangles over corners 0, 2, 1 and 1, 2, 3. With positive cell sizes this order
            // faces against local z, matching the negated normals of the vertices.
            mesh->indices.insert(mesh->indices.end(), {c[0], c[2], c[1], c[1], c[2], c[3]});
        }
        coveredArea += area[leaves.depth()];
    } while (leaves.next());
}

void buildCylinderCoverage(const CoverageTree& t, const CylinderGeometry& g, SurfaceMesh& mesh, float& coveredArea) {
    buildCylinderCoverage(t, g, &mesh, coveredArea);
}

namespace {

// The covered area of a cylinder without its raster: the same runs, row by row in the same
// order, found from the occupied boxes. Memory grows with the tree, not with the grid.
float cylinderAreaBySweep(const CoverageTree& t, std::int64_t rows) {
    struct Span {
        std::int64_t x0, x1, y0, y1;
    };
    const CoverageBox& root = t.rootBox;
    std::vector<Span> spans;
    // Rows where a span starts or ends. Between two neighbouring cuts the set of spans does not
    // change, so its merged runs need to be found only once.
    std::vector<std::int64_t> cuts{0, rows};
    CoverageTreeWalker w(t);
    do {
        if (t.cellStates[w.current()] != 1)
            continue;
        const CoverageBox& b = w.box();
        // Clipped to the root box and shifted to start at 0, as in the raster. Ends are exclusive,
        // so a span with equal start and end is empty and is dropped.
        const Span s{std::max<std::int64_t>(b.minX, root.minX) - root.minX,
                     std::min<std::int64_t>(b.maxX, root.maxX) - root.minX,
                     std::max<std::int64_t>(b.minY, root.minY) - root.minY,
                     std::min<std::int64_t>(b.maxY, root.maxY) - root.minY};
        if (s.x0 >= s.x1 || s.y0 >= s.y1)
            continue;
        spans.push_back(s);
        cuts.push_back(s.x0);
        cuts.push_back(s.x1);
    } while (w.next());
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Spans enter the active set in the order of their first row and leave after their last.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });

    float area = 0.0f;
    std::vector<Span> active;
    std::size_t next = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::int64_t xa = cuts[i], xb = cuts[i + 1];
        // Ends are exclusive, so a span ending at xa no longer covers row xa.
        active.erase(std::remove_if(active.begin(), active.end(), [xa](const Span& s) { return s.x1 <= xa; }),
                     active.end());
        while (next < spans.size() && spans[next].x0 <= xa)
            active.push_back(spans[next++]);
        if (active.empty())
            continue;
        runs.clear();
        for (const Span& s : active)
            runs.emplace_back(s.y0, s.y1);
        std::sort(runs.begin(), runs.end());
        // Touching or overlapping column ranges form one run, as adjacent covered units do.
        std::size_t merged = 0;
        // After sorting, [0, 4), [4, 6) and [8, 9) become [0, 6) and [8, 9). merged is the index
        // of the last finished run.
        for (std::size_t k = 1; k < runs.size(); ++k) {
            if (runs[k].first <= runs[merged].second)
                runs[merged].second = std::max(runs[merged].second, runs[k].second);
            else
                runs[++merged] = runs[k];
        }
        runs.resize(merged + 1);
        // Adds once per row and run instead of multiplying by xb - xa. Float sums depend on the
        // order and number of additions, so this keeps the result equal to that of the raster
        // path.
        for (std::int64_t r = xa; r < xb; ++r)
            for (const auto& run : runs)
                area += static_cast<float>(static_cast<double>(run.second - run.first) * t.cellSizeY * t.cellSizeX);
    }
    return area;
}

} // namespace

void buildCylinderCoverage(const CoverageTree& t, const CylinderGeometry& g, SurfaceMesh* mesh, float& coveredArea) {
    if (mesh)
        mesh->clear();
    coveredArea = 0.0f;
    // The angle is s divided by the radius, so the radius must be finite and positive. Otherwise
    // the mesh stays empty and the area 0.
    if (!coverageTreeWalkable(t) || !std::isfinite(g.radius) || !(g.radius > 0.0))
        return;
    const CoverageBox& root = t.rootBox;
    const std::int64_t rows = std::int64_t(root.maxX) - root.minX;
    const std::int64_t cols = std::int64_t(root.maxY) - root.minY;
    // Dividing the limit by cols tests rows * cols without forming a product that could overflow.
    // The limit also holds when no mesh is wanted, so both paths accept the same trees.
    if (rows <= 0 || cols <= 0 || rows > kMaxCylinderRasterCells / cols)
        return;

    if (!mesh) {
        coveredArea = cylinderAreaBySweep(t, rows);
        return;
    }

    // One byte per unit cell, stored as x * cols + y. Marking a cell twice changes nothing, so an
    // occupied parent and its occupied children count once.
    std::vector<std::uint8_t> grid(static_cast<std::size_t>(rows * cols), 0);
    CoverageTreeWalker w(t);
    do {
        if (t.cellStates[w.current()] != 1)
            continue;
        const CoverageBox& b = w.box();
        const std::int64_t x0 = std::max<std::int64_t>(b.minX, root.minX) - root.minX;
        const std::int64_t x1 = std::min<std::int64_t>(b.maxX, root.maxX) - root.minX;
        const std::int64_t y0 = std::max<std::int64_t>(b.minY, root.minY) - root.minY;
        const std::int64_t y1 = std::min<std::int64_t>(b.maxY, root.maxY) - root.minY;
        for (std::int64_t x = x0; x < x1; ++x)
            for (std::int64_t y = y0; y < y1; ++y)
                grid[static_cast<std::size_t>(x * cols + y)] = 1;
    } while (w.next());

    const CylinderSurfaceFrame frame = makeCylinderSurfaceFrame(g);
    auto addVertex = [&](std::int64_t x, std::int64_t y) {
        const double s = t.originX + static_cast<double>(x) * t.cellSizeY;
        const double h = t.originY + static_cast<double>(y) * t.cellSizeX;
        pushVec(mesh->positions, cylinderPointToWorld(frame, s, h));
        // The stored normal is the opposite of the surface normal, as in the plane mesh.
        pushVec(mesh->normals, -cylinderSurfaceNormal(frame, s));
    };
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint8_t* line = grid.data() + r * cols;
        std::int64_t c = 0;
        while (c < cols) {
            if (!line[c]) {
                ++c;
                continue;
            }
            // A row of 0 1 1 1 0 1 gives the runs [1, 4) and [5, 6), so long covered stretches
            // need just one quad.
            const std::int64_t c0 = c;
            while (c < cols && line[c])
                ++c;
            const std::int64_t c1 = c;
            if (mesh) {
                // Three floats make up a vertex, so this is the index of the first of the four
                // added next. Quads do not share vertices with one another.
                const auto b = static_cast<std::uint32_t>(mesh->positions.size() / 3);
                addVertex(r, c0);
                addVertex(r + 1, c0);
                addVertex(r + 1, c1);
                addVertex(r, c1);
                // The order of the corners depends on inward, so that the triangles face the same
                // way as the negated normals in both cases.
                if (!g.inward)
                    mesh->indices.insert(mesh->indices.end(), {b, b + 2, b + 1, b + 2, b, b + 3});
                else
                    mesh->indices.insert(mesh->indices.end(), {b, b + 1, b + 2, b + 2, b + 3, b});
            }
            coveredArea += static_cast<float>(static_cast<double>(c1 - c0) * t.cellSizeY * t.cellSizeX);
        }
    }
}
