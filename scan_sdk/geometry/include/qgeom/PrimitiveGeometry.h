// Fitted planes and cylinders: their geometry records, the coverage quadtree over an integer
// grid laid on the surface, the float rigid frames between surface and scene coordinates, and
// the builders that turn a coverage tree into a triangle mesh and a covered area.
#pragma once

#include <TooN/TooN.h>

#include <array>
#include <cstdint>
#include <vector>

// Integer extent of a coverage cell: grid units [minX, maxX) x [minY, maxY).
struct CoverageBox {
    std::int32_t minX = 0, minY = 0, maxX = 0, maxY = 0, midX = 0, midY = 0;
};

// (a + b) / 2 truncated toward zero, without overflow.
inline std::int32_t coverageMid(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(a) + b) / 2);
}

constexpr std::uint32_t kNoCoverageChild = 0xFFFFFFFFu;
// Deepest level a coverage tree may reach: the walker's path has 32 bit positions and the
// per-depth area table 32 entries.
constexpr unsigned kMaxCoverageDepth = 31;

struct CoverageTree {
    // Child cell index per slot 0-3 (kNoCoverageChild = none); cell 0 is the root.
    std::vector<std::array<std::uint32_t, 4>> children;
    // 1 = occupied (covered); anything else = not covered.
    std::vector<std::uint8_t> cellStates;
    CoverageBox rootBox;
    std::uint32_t cellCount = 0;
    std::uint32_t headerWord = 0;
    std::uint8_t headerFlag = 0;
    double originX = 0.0, originY = 0.0;
    double originZ = 0.0;
    double cellSizeX = 0.0, cellSizeY = 0.0;
    bool trailingFlagA = false, trailingFlagB = false;
};

// True when the tree can be walked: a root exists, both vectors hold cellCount entries, every
// child index is kNoCoverageChild or below cellCount, no cell is reached twice and no cell lies
// deeper than kMaxCoverageDepth. File content chooses all of these; a tree that fails is
// treated as covering nothing.
bool coverageTreeWalkable(const CoverageTree& tree);

struct PlaneGeometry {
    bool leadingFlag = false;
    std::uint64_t reservedWord = 0;
    TooN::Vector<3, double> origin = TooN::Zeros;
    TooN::Vector<3, double> normal = TooN::Zeros;
    CoverageTree coverage;
    TooN::Vector<3, double> auxVector = TooN::Zeros;
};

struct CylinderGeometry {
    bool leadingFlag = false;
    std::uint64_t reservedWords[3] = {0, 0, 0};
    TooN::Vector<3, double> basePoint = TooN::Zeros;
    TooN::Vector<3, double> axis = TooN::Zeros;
    double radius = 0.0;
    bool inward = false;
    CoverageTree coverage;
    TooN::Vector<3, double> auxVector = TooN::Zeros;
};

// Path bits of a coverage walk: 32 positions, any other position is refused.
class CoveragePathBits {
public:
    // Throw std::out_of_range("invalid bitset position") outside 0-31.
    void set(int pos, bool value);
    bool test(int pos) const;
    // The top `depth` bits read as a number (0 at depth 0).
    std::uint32_t prefix(unsigned depth) const { return depth == 0 ? 0u : bits_ >> (32 - depth); }

private:
    std::uint32_t bits_ = 0;
};

void splitCoverageBox(CoverageBox& box, unsigned slot);

// Depth-first walker over a coverage tree. The tree must be walkable (coverageTreeWalkable).
class CoverageTreeWalker {
public:
    explicit CoverageTreeWalker(const CoverageTree& tree);

    std::uint32_t current() const { return cells_.empty() ? 0u : cells_.back(); }
    const CoverageBox& box() const { return boxes_.back(); }
    unsigned depth() const { return depth_; }
    // Column and row of the current cell among the 2^depth x 2^depth cells of its depth.
    std::uint32_t column() const { return xBits_.prefix(depth_); }
    std::uint32_t row() const { return yBits_.prefix(depth_); }

    void descend(unsigned slot);
    // Returns the slot the walk came through.
    unsigned ascend();
    // Pre-order step: into the first child, else up to the next sibling; false at the end.
    bool next();

private:
    const CoverageTree& tree_;
    std::vector<std::uint32_t> cells_;
    std::vector<CoverageBox> boxes_;
    CoveragePathBits xBits_, yBits_;
    unsigned depth_ = 0;
};

struct RigidFrameF {
    TooN::Matrix<3, 3, float> rotation = TooN::Identity;
    TooN::Vector<3, float> translation = TooN::Zeros;
};

struct PlaneSurfaceFrame {
    TooN::Vector<3, double> origin = TooN::Zeros;
    TooN::Vector<3, double> normal = TooN::Zeros;
    RigidFrameF worldToLocal;
    RigidFrameF localToWorld;
};

struct CylinderSurfaceFrame {
    TooN::Vector<3, double> basePoint = TooN::Zeros;
    TooN::Vector<3, double> axis = TooN::Zeros;
    double radius = 0.0;
    bool inward = false;
    RigidFrameF worldToLocal;
    RigidFrameF localToWorld;
};

struct SurfaceMesh {
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<std::uint32_t> indices;
    std::uint32_t counterA = 0, counterB = 0;
    std::vector<std::uint32_t> extra;
    void clear();
};

TooN::Matrix<3, 3, float> rotationBetween(const TooN::Vector<3, float>& a, const TooN::Vector<3, double>& b);
void orthonormalizeRows(TooN::Matrix<3, 3, float>& m);
RigidFrameF invertRigidFrame(const RigidFrameF& f);
TooN::Vector<3, double> applyRigidFrame(const RigidFrameF& f, const TooN::Vector<3, double>& p);

PlaneSurfaceFrame makePlaneSurfaceFrame(const PlaneGeometry& g);
TooN::Vector<3, double> planePointToWorld(const PlaneSurfaceFrame& f, double u, double v);
TooN::Vector<3, double> planeSurfaceNormal(const PlaneSurfaceFrame& f);

CylinderSurfaceFrame makeCylinderSurfaceFrame(const CylinderGeometry& g);
TooN::Vector<3, double> cylinderPointToWorld(const CylinderSurfaceFrame& f, double s, double h);
TooN::Vector<3, double> cylinderSurfaceNormal(const CylinderSurfaceFrame& f, double s);

struct ScenePrimitiveCylinder;
// Sets coveredHeight from the Y extent of the occupied cells; 0 for a tree that cannot be
// walked.
void updateCoverageBounds(ScenePrimitiveCylinder& cylinder);

// Mesh and covered area of a plane's coverage; a tree that cannot be walked covers nothing.
void buildPlaneCoverage(const CoverageTree& tree, const PlaneGeometry& g, SurfaceMesh& mesh, float& coveredArea);
// Mesh and covered area of a cylinder's coverage, one quad per run of covered grid units of a
// row. A tree that cannot be walked, a raster over kMaxCylinderRasterCells units, or a radius
// that is not positive and finite gives no mesh and area 0.
void buildCylinderCoverage(const CoverageTree& tree, const CylinderGeometry& g, SurfaceMesh& mesh,
                           float& coveredArea);
constexpr std::int64_t kMaxCylinderRasterCells = std::int64_t(1) << 26;
// The same with a null mesh: only the covered area. Loading a scene needs nothing else, and a
// single occupied cell over a long thin grid would otherwise build one quad per grid row.
void buildPlaneCoverage(const CoverageTree& tree, const PlaneGeometry& g, SurfaceMesh* mesh, float& coveredArea);
void buildCylinderCoverage(const CoverageTree& tree, const CylinderGeometry& g, SurfaceMesh* mesh,
                           float& coveredArea);
