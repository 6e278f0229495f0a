#pragma once
// Turns the results of a successful forest-inventory run into host entities under the run's
// result group: terrain model, fitted sections, tree locations, highest points, tree axes, the
// distance-to-axes copy of the source cloud and the stems found in the stripe.

#include <kavel/processor.hpp>

#include <QString>

#include <cstdint>
#include <vector>

class oxHObject;
class oxPointCloud;

// The UUID under which the plug-in registers its colour scale; the distance-to-axes field
// takes that scale.
extern const QString KAVEL_COLOR_SCALE_UUID;

class oxKavelDrawer : public libkavel::KVLDrawer {
public:
    // Neither pointer is owned; both must outlive draw().
    oxKavelDrawer(oxPointCloud* sourceCloud, oxHObject* resultGroup);
    ~oxKavelDrawer() override;

    void draw(const libkavel::KavelProcessor& processor, const libkavel::DrawParams& drawParams) override;

    unsigned circa() const { return m_circa; }
    double pInterval() const { return m_pInterval; }

private:
    void drawDtm(const libkavel::DtmMesh& dtm);
    void drawFittedSections(const std::vector<libkavel::TreeDescriptor>& trees);
    void drawTreeLocations(const std::vector<libkavel::TreeDescriptor>& trees);
    void drawHighestPoints(const std::vector<libkavel::TreeDescriptor>& trees);
    void drawTreeAxes(const std::vector<libkavel::TreeDescriptor>& trees);
    void drawDistanceToAxes(const libkavel::TreeData& trees, const std::vector<double>& z0);
    void drawStemsInStripe(const libkavel::Labels& stripeLabels);

    oxPointCloud* m_source;
    oxHObject* m_group;
    unsigned m_circa = 200;
    double m_pInterval = 0.01;
};
