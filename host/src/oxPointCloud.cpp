/*
 * Stores points with optional scalar fields, colours and waveform records, and casts generic
 * entities to clouds or meshes. PointCloudTpl handles the points, the fields and the index of the
 * displayed field; oxPointCloud adds the colour and waveform tables, which are sized from the
 * point count by separate calls. A waveform record refers to a descriptor by id and to bytes in a
 * data store, and waveformProxy brings the three together for computeFWFAmplitude. Allocation
 * failures in the sizing methods are reported as false.
 */
#include "oxPointCloud.h"

#include "oxMemory.h"
#include "oxMesh.h"
#include "oxProgressDialog.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace OXCoreLib {

bool PointCloudTpl::reserve(unsigned count)
{
    return oxMemory::reserve(m_points, count);
}

bool PointCloudTpl::resize(unsigned count)
{
    // Only growth goes through the memory check; shrinking skips it.
    if (count > m_points.size() && !reserve(count)) return false;
    try {
        m_points.resize(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int PointCloudTpl::addScalarField(const std::string& name)
{
    if (name.empty() || getScalarFieldIndexByName(name) >= 0) return -1;
    return addScalarField(oxScalarField::Shared(new oxScalarField(name)));
}

int PointCloudTpl::addScalarField(const oxScalarField::Shared& field)
{
    // Names are unique and not empty, since fields are looked up by name. Both overloads return
    // the new index, or -1 when the field is refused.
    if (!field || field->getName().empty() || getScalarFieldIndexByName(field->getName()) >= 0) return -1;
    try {
        m_fields.push_back(field);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<int>(m_fields.size()) - 1;
}

int PointCloudTpl::getScalarFieldIndexByName(const std::string& name) const
{
    for (size_t i = 0; i < m_fields.size(); ++i)
        if (m_fields[i]->getName() == name) return static_cast<int>(i);
    return -1;
}

QSharedPointer<ScalarField> PointCloudTpl::getScalarField(int index) const
{
    return getOXScalarField(index).staticCast<ScalarField>();
}

oxScalarField::Shared PointCloudTpl::getOXScalarField(int index) const
{
    // An index out of range gives a null handle, which getScalarField and getScalarFieldName pass
    // on as null and as an empty name.
    if (index < 0 || static_cast<size_t>(index) >= m_fields.size()) return {};
    return m_fields[index];
}

std::string PointCloudTpl::getScalarFieldName(int index) const
{
    const auto f = getOXScalarField(index);
    return f ? f->getName() : std::string();
}

void PointCloudTpl::deleteScalarField(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= m_fields.size()) return;
    m_fields.erase(m_fields.begin() + index);
    // Keeps the displayed index on the same field after the erase: with 3 displayed, deleting
    // field 1 makes it 2, deleting field 3 makes it -1 (none), and deleting field 4 leaves it
    // alone.
    if (m_displayedSF == index) m_displayedSF = -1;
    else if (m_displayedSF > index) --m_displayedSF;
}

void PointCloudTpl::deleteAllScalarFields()
{
    m_fields.clear();
    m_displayedSF = -1;
}

void PointCloudTpl::setCurrentDisplayedScalarField(int index)
{
    // An index out of range turns the display off instead of keeping the previous choice.
    m_displayedSF = (index >= 0 && static_cast<size_t>(index) < m_fields.size()) ? index : -1;
}

void PointCloudTpl::shrinkToFit()
{
    m_points.shrink_to_fit();
    for (auto& f : m_fields) f->shrinkToFit();
}

void PointCloudTpl::clear()
{
    m_points.clear();
    deleteAllScalarFields();
}

} // namespace OXCoreLib

// ---------------------------------------------------------------------------------------------

oxPointCloud::oxPointCloud(const QString& name, unsigned uniqueID) : oxGenericPointCloud(name, uniqueID) {}

oxPointCloud::~oxPointCloud() = default;

bool oxPointCloud::reserve(unsigned count)
{
    return PointCloudTpl::reserve(count);
}

bool oxPointCloud::resize(unsigned count)
{
    return PointCloudTpl::resize(count);
}

void oxPointCloud::shrinkToFit()
{
    PointCloudTpl::shrinkToFit();
    // Entries beyond the last point are dropped first, so that the shrink can release their memory
    // too.
    if (m_colors.size() > m_points.size()) m_colors.resize(m_points.size());
    m_colors.shrink_to_fit();
    m_fwfWaveforms.shrink_to_fit();
}

void oxPointCloud::clear()
{
    PointCloudTpl::clear();
    m_colors.clear();
    clearFWFData();
}

oxBBox oxPointCloud::getOwnBB() const
{
    oxBBox box;
    // Goes over all points on each call; nothing is cached here, so hold on to the result when it
    // is needed repeatedly.
    for (const oxVec3f& p : m_points) box.add(p);
    return box;
}

bool oxPointCloud::reserveTheRGBTable()
{
    // Follows the capacity of the points rather than their count, so colours can be added up to
    // the reserved size without reallocating.
    return oxMemory::reserve(m_colors, std::max(m_points.capacity(), m_points.size()));
}

bool oxPointCloud::resizeTheRGBTable(bool fillWithWhite)
{
    if (m_points.empty()) return false;
    if (!oxMemory::fits(m_points.size(), sizeof(oxRgb))) return false;
    try {
        // Only entries added by this resize get the fill colour; existing colours stay as they
        // are.
        m_colors.resize(m_points.size(), fillWithWhite ? oxRgb(255, 255, 255) : oxRgb(0, 0, 0));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool oxPointCloud::setColor(const oxRgb& c)
{
    // The resize also fails on a cloud without points, but then there is nothing to colour and the
    // result is true. False therefore means that memory ran out.
    if (!resizeTheRGBTable(false)) return m_points.empty();
    for (oxRgb& col : m_colors) col = c;
    return true;
}

void oxPointCloud::unallocateColors()
{
    m_colors.clear();
    m_colors.shrink_to_fit();
    showColors(false);
}

bool oxPointCloud::hasFWF() const
{
    // Records alone are not enough: without stored bytes there is nothing to decode.
    return !m_fwfWaveforms.empty() && m_fwfData && !m_fwfData->empty();
}

FWFDescriptorSet& oxPointCloud::fwfDescriptors()
{
    // Created on first write access, so clouds without waveforms carry no descriptor set. The
    // const overload returns a shared empty set instead of creating one.
    if (!m_fwfDescriptors) m_fwfDescriptors.reset(new FWFDescriptorSet);
    return *m_fwfDescriptors;
}

const FWFDescriptorSet& oxPointCloud::fwfDescriptors() const
{
    static const FWFDescriptorSet empty;
    return m_fwfDescriptors ? *m_fwfDescriptors : empty;
}

bool oxPointCloud::reserveTheFWFTable()
{
    return oxMemory::reserve(m_fwfWaveforms, std::max(m_points.capacity(), m_points.size()));
}

bool oxPointCloud::resizeTheFWFTable()
{
    if (!oxMemory::fits(m_points.size(), sizeof(oxWaveform))) return false;
    try {
        m_fwfWaveforms.resize(m_points.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void oxPointCloud::clearFWFData()
{
    // Records, descriptors and bytes go together, because a record means nothing without the other
    // two.
    m_fwfWaveforms.clear();
    m_fwfWaveforms.shrink_to_fit();
    m_fwfDescriptors.reset();
    m_fwfData.reset();
}

oxWaveformProxy oxPointCloud::waveformProxy(unsigned i) const
{
    // Static, so that a proxy which refers to these fallbacks remains usable after the return.
    static const oxWaveform noWaveform;
    static const WaveformDescriptor noDescriptor;
    if (i >= m_fwfWaveforms.size()) return oxWaveformProxy(noWaveform, noDescriptor, nullptr);
    const oxWaveform& w = m_fwfWaveforms[i];
    if (!m_fwfDescriptors) return oxWaveformProxy(w, noDescriptor, m_fwfData.data());
    auto it = m_fwfDescriptors->constFind(w.descriptorID());
    // An unknown descriptor id yields the default descriptor instead of an error, so callers must
    // test the proxy with isValid().
    const WaveformDescriptor& d = (it != m_fwfDescriptors->constEnd()) ? *it : noDescriptor;
    return oxWaveformProxy(w, d, m_fwfData.data());
}

bool oxPointCloud::computeFWFAmplitude(double& minVal, double& maxVal, oxProgressDialog* progress) const
{
    minVal = maxVal = 0.0;
    if (!hasFWF()) return false;
    if (progress) {
        progress->setMethodTitle(QStringLiteral("FWF amplitude"));
        progress->setInfo(QStringLiteral("Determining min and max FWF values..."));
        // Started before the first step because start() clears a cancel request left over from an
        // earlier run.
        progress->start();
    }
    OXCoreLib::NormalizedProgress nprogress(progress, static_cast<unsigned>(m_fwfWaveforms.size()));
    bool any = false;
    std::vector<double> values;
    for (size_t i = 0; i < m_fwfWaveforms.size(); ++i) {
        const oxWaveformProxy w = waveformProxy(static_cast<unsigned>(i));
        // Records that cannot be decoded are skipped and do not fail the scan.
        if (w.isValid() && w.decodeSamples(values)) {
            for (double v : values) {
                if (!std::isfinite(v)) continue;
                // The first finite value sets both bounds. Starting from the zeros above would
                // give a minimum of 0 for samples that span 5 to 9.
                if (!any) {
                    minVal = maxVal = v;
                    any = true;
                } else if (v < minVal) {
                    minVal = v;
                } else if (v > maxVal) {
                    maxVal = v;
                }
            }
        }
        if (progress && !nprogress.oneStep()) {
            progress->stop();
            // On cancel, minVal and maxVal hold the range of the records seen so far and must not
            // be taken as the result.
            return false;
        }
    }
    if (progress) progress->stop();
    // False when no finite sample was found; both bounds are then 0.
    return any;
}

// ---------------------------------------------------------------------------------------------

oxPointCloud* oxHObjectCaster::ToPointCloud(oxObject* entity, bool* lockedVertices, bool allowMeshVertices)
{
    if (lockedVertices) *lockedVertices = false;
    if (!entity) return nullptr;
    if (entity->isA(oxClass::POINT_CLOUD)) return static_cast<oxPointCloud*>(entity);
    if (allowMeshVertices && entity->isA(oxClass::MESH)) {
        oxPointCloud* v = static_cast<oxMesh*>(entity)->getAssociatedCloud();
        // Set only when the cloud was reached through a mesh, which still depends on these
        // vertices.
        if (v && lockedVertices) *lockedVertices = true;
        return v;
    }
    return nullptr;
}

oxMesh* oxHObjectCaster::ToMesh(oxObject* entity)
{
    return (entity && entity->isA(oxClass::MESH)) ? static_cast<oxMesh*>(entity) : nullptr;
}
