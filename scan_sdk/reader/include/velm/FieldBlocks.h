// Readers of the annotation field blocks (300-305 first generation, 350-355 second) and of the
// point-to-point measurement block 202, with the measurement record and its acceptance rule.
#pragma once

#include "qgeom/SceneAnnotation.h"

#include <TooN/TooN.h>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace velm_interface {

// Reads one field block (300-305, 350-355) and appends its field to the annotation of the list
// that the block names. A block that names no annotation of the list is stepped over by its
// size: nothing could receive its field.
void readAnnotationFieldBlock(std::istream& in, SceneAnnotationList& list, std::uint32_t type, std::uint32_t size);
inline bool isAnnotationFieldBlock(std::uint32_t type) {
    return (type >= 300 && type <= 305) || (type >= 350 && type <= 355);
}

class SceneMeasurementPointToPoint {
public:
    SceneMeasurementPointToPoint();

    // Only while fewer than two points are held; a third point is ignored.
    void addPoint(const TooN::Vector<3, float>& p);

    TooN::Vector<3, float> points[2] = {TooN::Zeros, TooN::Zeros};
    bool blockFlag = true;
    // True when refWordA or refWordB is non-zero: the reference points are then in effect.
    bool hasRef = false;
    TooN::Vector<3, float> refPointA = TooN::Zeros;
    TooN::Vector<3, float> refPointB = TooN::Zeros;
    std::string label;
    std::vector<std::uint8_t> trailingBytes;
    std::int32_t pointCount = 0;
    std::int32_t lastPointIndex = 1;
    std::uint32_t refWordA = 0;
    std::int32_t refIndexA = -1;
    std::uint32_t refWordB = 0;
    std::int32_t refIndexB = -1;
    std::string id;
};

using SceneMeasurementList = std::vector<boost::shared_ptr<SceneMeasurementPointToPoint>>;

void readMeasurementBlock(std::istream& in, SceneMeasurementPointToPoint& m, std::uint32_t size);
// Finite endpoints (of the pair in effect), at most 10,000,000 apart and from the origin.
bool measurementAccepted(const SceneMeasurementPointToPoint& m);

} // namespace velm_interface
