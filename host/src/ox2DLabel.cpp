/*
 * Collects picked points; a null cloud or an out-of-range index is refused and leaves the list
 * unchanged.
 */
#include "ox2DLabel.h"

ox2DLabel::ox2DLabel(const QString& name, unsigned uniqueID) : oxHObject(name, uniqueID) {}

bool ox2DLabel::addPickedPoint(oxPointCloud* cloud, unsigned pointIndex, bool entityCenter)
{
    if (!cloud || pointIndex >= cloud->size()) return false;
    m_points.push_back({cloud, pointIndex, entityCenter});
    return true;
}
