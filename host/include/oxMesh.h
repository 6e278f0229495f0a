#pragma once
// Triangle meshes on a vertex cloud.

#include "oxPointCloud.h"

#include <array>
#include <vector>

class oxMesh : public oxShiftedObject {
public:
    using Triangle = std::array<unsigned, 3>;

    // The mesh uses the cloud as its vertex set. A vertex cloud without a parent becomes the
    // mesh's child (and is deleted with it); callers may also make it a child themselves.
    // Whoever deletes the vertex cloud first, the mesh then has none (getAssociatedCloud()
    // gives null) instead of a dangling one.
    explicit oxMesh(oxPointCloud* vertices, unsigned uniqueID = GENERATE_ID);
    ~oxMesh() override;

    unsigned getClassID() const override { return oxClass::MESH; }

    oxPointCloud* getAssociatedCloud() const { return m_vertices; }

    unsigned size() const { return static_cast<unsigned>(m_triangles.size()); }
    unsigned capacity() const { return static_cast<unsigned>(m_triangles.capacity()); }
    // Memory-checked; false when memory is short.
    bool reserve(unsigned triangleCount);
    void addTriangle(unsigned i1, unsigned i2, unsigned i3) { m_triangles.push_back({i1, i2, i3}); }
    const Triangle& getTriangle(unsigned i) const { return m_triangles[i]; }
    void shrinkToFit() { m_triangles.shrink_to_fit(); }

    // Normals per vertex (averaged over the adjacent triangles) or per triangle. False when
    // there are no vertices or triangles, a triangle refers to a missing vertex, or memory
    // is short.
    bool computeNormals(bool perVertex);
    bool hasNormals() const { return !m_normals.empty(); }
    bool hasPerVertexNormals() const { return m_normalsPerVertex && !m_normals.empty(); }
    const std::vector<oxVec3f>& normals() const { return m_normals; }

    bool isShownAsWire() const { return m_wired; }
    void showWired(bool state) { m_wired = state; }

protected:
    void onDeletionOf(oxHObject* other) override;

private:
    oxPointCloud* m_vertices;
    std::vector<Triangle> m_triangles;
    std::vector<oxVec3f> m_normals;
    bool m_normalsPerVertex = false;
    bool m_wired = false;
};
