#pragma once
// Point clouds: local float coordinates with the global shift and scale of oxShiftedObject,
// optional per-point colours, scalar fields, and full-waveform records.

#include "oxObject.h"
#include "oxScalarField.h"
#include "oxWaveform.h"

#include <string>
#include <vector>

class oxProgressDialog;
class oxMesh;

namespace OXCoreLib {

// Point and scalar-field storage of a cloud, without the entity side.
class PointCloudTpl {
public:
    virtual ~PointCloudTpl() = default;

    unsigned size() const { return static_cast<unsigned>(m_points.size()); }
    unsigned capacity() const { return static_cast<unsigned>(m_points.capacity()); }
    // Memory-checked; false when memory is short (nothing changes then).
    virtual bool reserve(unsigned count);
    virtual bool resize(unsigned count);
    void addPoint(const oxVec3f& p) { m_points.push_back(p); }
    void addPoint(float x, float y, float z) { m_points.push_back(oxVec3f(x, y, z)); }
    const oxVec3f* getPoint(unsigned i) const { return &m_points[i]; }
    oxVec3f* getPointPtr(unsigned i) { return &m_points[i]; }
    const oxVec3f& getPointRef(unsigned i) const { return m_points[i]; }
    const std::vector<oxVec3f>& points() const { return m_points; }

    // Scalar fields. addScalarField refuses (-1) an empty or already used name.
    int addScalarField(const std::string& name);
    int addScalarField(const char* name) { return addScalarField(std::string(name ? name : "")); }
    int addScalarField(const oxScalarField::Shared& field);
    unsigned getNumberOfScalarFields() const { return static_cast<unsigned>(m_fields.size()); }
    bool hasScalarFields() const { return !m_fields.empty(); }
    // -1 when no field has that name.
    int getScalarFieldIndexByName(const std::string& name) const;
    int getScalarFieldIndexByName(const char* name) const
    {
        return getScalarFieldIndexByName(std::string(name ? name : ""));
    }
    // Empty pointer for an index out of range.
    QSharedPointer<ScalarField> getScalarField(int index) const;
    oxScalarField::Shared getOXScalarField(int index) const;
    std::string getScalarFieldName(int index) const;
    void deleteScalarField(int index);
    void deleteAllScalarFields();

    int getCurrentDisplayedScalarFieldIndex() const { return m_displayedSF; }
    oxScalarField::Shared getCurrentDisplayedScalarField() const { return getOXScalarField(m_displayedSF); }
    // Any index out of range (e.g. -1) means "no displayed field".
    void setCurrentDisplayedScalarField(int index);

    virtual void shrinkToFit();
    virtual void clear();

protected:
    std::vector<oxVec3f> m_points;
    std::vector<oxScalarField::Shared> m_fields;
    int m_displayedSF = -1;
};

} // namespace OXCoreLib

// A point cloud as seen by generic code (entity side, point count and access).
class oxGenericPointCloud : public oxShiftedObject {
public:
    using oxShiftedObject::oxShiftedObject;
    virtual unsigned pointCount() const = 0;
    virtual const oxVec3f* pointAt(unsigned i) const = 0;
};

class oxPointCloud : public oxGenericPointCloud, public OXCoreLib::PointCloudTpl {
public:
    explicit oxPointCloud(const QString& name = QString(), unsigned uniqueID = GENERATE_ID);
    ~oxPointCloud() override;

    unsigned getClassID() const override { return oxClass::POINT_CLOUD; }
    unsigned pointCount() const override { return size(); }
    const oxVec3f* pointAt(unsigned i) const override { return getPoint(i); }

    bool reserve(unsigned count) override;
    bool resize(unsigned count) override;
    void shrinkToFit() override;
    void clear() override;

    oxBBox getOwnBB() const;

    // Colours (one per point once the table is sized).
    bool hasColors() const { return !m_colors.empty() && m_colors.size() >= m_points.size(); }
    bool reserveTheRGBTable();
    // Sizes the colour table to the point count; new entries are white when fillWithWhite
    // is set, else black.
    bool resizeTheRGBTable(bool fillWithWhite = false);
    void addColor(const oxRgb& c) { m_colors.push_back(c); }
    void setPointColor(unsigned i, const oxRgb& c) { m_colors[i] = c; }
    const oxRgb& getPointColor(unsigned i) const { return m_colors[i]; }
    // Gives every point the same colour (sizing the table); false when memory is short.
    bool setColor(const oxRgb& c);
    void unallocateColors();

    // Full-waveform data.
    // True when the cloud has waveform records and sample data.
    bool hasFWF() const;
    FWFDescriptorSet& fwfDescriptors();
    const FWFDescriptorSet& fwfDescriptors() const;
    // The descriptor table itself, for sharing it between clouds.
    SharedFWFDescriptorSet& sharedFWFDescriptors() { return m_fwfDescriptors; }
    const SharedFWFDescriptorSet& sharedFWFDescriptors() const { return m_fwfDescriptors; }
    std::vector<oxWaveform>& waveforms() { return m_fwfWaveforms; }
    const std::vector<oxWaveform>& waveforms() const { return m_fwfWaveforms; }
    // The sample store; assign another cloud's pointer to share it.
    SharedFWFDataContainer& waveformSampleData() { return m_fwfData; }
    const SharedFWFDataContainer& waveformSampleData() const { return m_fwfData; }
    // Reserves the waveform table for the cloud's point capacity.
    bool reserveTheFWFTable();
    // Sizes the waveform table to the point count (new records have descriptor id 0).
    bool resizeTheFWFTable();
    void clearFWFData();
    // View of point i's waveform. A point without a record, or whose descriptor id is
    // unknown, gives a view that is not valid.
    oxWaveformProxy waveformProxy(unsigned i) const;
    // Smallest and largest amplitude over all valid waveforms; false when there is none or
    // the user cancelled the progress dialog.
    bool computeFWFAmplitude(double& minVal, double& maxVal, oxProgressDialog* progress = nullptr) const;

private:
    std::vector<oxRgb> m_colors;
    SharedFWFDescriptorSet m_fwfDescriptors;
    std::vector<oxWaveform> m_fwfWaveforms;
    SharedFWFDataContainer m_fwfData;
};

// Conversion of entities to point clouds.
class oxHObjectCaster {
public:
    // The entity as a point cloud, or null. With allowMeshVertices, a mesh gives its vertex
    // cloud and *lockedVertices (when given) is set to true; a plain cloud sets it to false.
    static oxPointCloud* ToPointCloud(oxObject* entity, bool* lockedVertices = nullptr,
                                      bool allowMeshVertices = true);
    static oxMesh* ToMesh(oxObject* entity);
};
