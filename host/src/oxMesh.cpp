/*
 * Binds triangles to a vertex cloud and computes face or vertex normals from both. The constructor
 * subscribes to the cloud's deletion and the destructor unsubscribes, so whichever of the two dies
 * first, the other is not left with a dangling pointer. Triangles must index existing points for
 * computeNormals to succeed.
 */
#include "oxMesh.h"

#include "oxMemory.h"

#include <new>

oxMesh::oxMesh(oxPointCloud* vertices, unsigned uniqueID)
    : oxShiftedObject(QStringLiteral("Mesh"), uniqueID), m_vertices(vertices)
{
    if (!m_vertices) return;
    m_vertices->addDeletionListener(this);
    // A cloud that already has a parent stays under it and is only referenced here.
    if (!m_vertices->getParent()) addChild(m_vertices, DP_PARENT_OF_OTHER);
}

oxMesh::~oxMesh()
{
    if (m_vertices) m_vertices->removeDeletionListener(this);
}

void oxMesh::onDeletionOf(oxHObject* other)
{
    if (other == m_vertices) m_vertices = nullptr;
}

bool oxMesh::reserve(unsigned triangleCount)
{
    return oxMemory::reserve(m_triangles, triangleCount);
}

bool oxMesh::computeNormals(bool perVertex)
{
    if (!m_vertices || m_vertices->size() == 0 || m_triangles.empty()) return false;
    const unsigned n = m_vertices->size();
    // Checked for all triangles up front, as these indices address both the points and, per
    // vertex, the normals array.
    for (const Triangle& t : m_triangles)
        if (t[0] >= n || t[1] >= n || t[2] >= n) return false;
    const size_t count = perVertex ? n : m_triangles.size();
    if (!oxMemory::fits(count, sizeof(oxVec3f))) return false;
    std::vector<oxVec3f> normals;
    try {
        normals.assign(count, oxVec3f());
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t i = 0; i < m_triangles.size(); ++i) {
        const Triangle& t = m_triangles[i];
        const oxVec3f& a = m_vertices->getPointRef(t[0]);
        const oxVec3f& b = m_vertices->getPointRef(t[1]);
        const oxVec3f& c = m_vertices->getPointRef(t[2]);
        const oxVec3f nrm = (b - a).cross(c - a); // area-weighted
        if (perVertex) {
            normals[t[0]] += nrm;
            normals[t[1]] += nrm;
            normals[t[2]] += nrm;
        } else {
            normals[i] = nrm;
        }
    }
    for (oxVec3f& v : normals) v.normalize();
    // Swapped in last, so a failure above leaves the previous normals untouched.
    m_normals.swap(normals);
    m_normalsPerVertex = perVertex;
    return true;
}
