#pragma once
// 2-D labels: a text shown in the views that points at picked points of clouds.

#include "oxPointCloud.h"

#include <vector>

class ox2DLabel : public oxHObject {
public:
    struct PickedPoint {
        oxPointCloud* cloud = nullptr;
        unsigned index = 0;
        bool entityCenter = false;
    };

    explicit ox2DLabel(const QString& name = QStringLiteral("label"), unsigned uniqueID = GENERATE_ID);

    unsigned getClassID() const override { return oxClass::LABEL_2D; }

    // Adds a picked point; false for a null cloud or an index beyond the cloud's points.
    bool addPickedPoint(oxPointCloud* cloud, unsigned pointIndex, bool entityCenter = false);
    unsigned size() const { return static_cast<unsigned>(m_points.size()); }
    const PickedPoint& getPickedPoint(unsigned i) const { return m_points[i]; }
    void clear() { m_points.clear(); }

    // The two display switches: the label is drawn in the 2-D overlay (text box) and shown in
    // its collapsed form.
    bool m_dispIn2D = true;
    bool m_collapsed = false;
    void setDisplayedIn2D(bool state) { m_dispIn2D = state; }
    void setCollapsed(bool state) { m_collapsed = state; }

private:
    std::vector<PickedPoint> m_points;
};
