// Scene-wide blocks beside the keyframes: the pose with its item list (403), the scene graph
// as XML (404), GNSS records (405) and the pose block of the scene's pose set (406).
#pragma once

#include "qgeom/Pose.h"
#include "velm/KeyframeData.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace velm_interface {

struct PoseListRecord {
    // Five 32-bit words per item; the block fills words 0, 1, 2 and 4.
    std::vector<std::array<std::uint32_t, 5>> items;
    Pose pose;
    std::array<float, 3> vectorA{};
    std::array<float, 3> vectorB{};
    void clear() {
        items.clear();
        pose = Pose();
        vectorA = {};
        vectorB = {};
    }
};

struct SceneGraph {
    boost::property_tree::ptree tree;
    bool loaded = false;
    void clear() {
        tree.clear();
        tree.data().clear();
        loaded = false;
    }
};

struct GnssTime {
    std::uint32_t words[7] = {0, 0, 0, 0, 0, 0, 0};
};

// One GNSS record. Members in the record's own order; the block stores them in another
// (see readGnssRecord).
struct GnssRecord {
    GnssTime firstTime;
    GnssTime secondTime;
    double primaryValue = 0.0;
    double secondValue = 0.0;
    double gnssValueK = 0.0;
    double gnssValueC = 0.0;
    double gnssValueD = 0.0;
    std::uint32_t gnssWordE = 0;
    double gnssValueF = -1.0;
    double gnssValueL = -1.0;
    std::uint32_t gnssWordG = 0;
    double gnssValueH = 0.0;
    double gnssValueN = 0.0;
    std::string gnssTextA;
    double gnssValueI = 0.0;
    std::string gnssTextB;
    std::string gnssTextC;
    double gnssValueJ = 0.0;
    std::uint32_t gnssWordM = 0;
    std::string gnssTextD;
    std::vector<std::uint8_t> gnssExtra;
    double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double translation[3] = {0, 0, 0};
    std::uint64_t allOnes = ~std::uint64_t(0);
};

// Seven f64 logarithm parameters (translation part, rotation vector, log scale) as a pose.
void readSevenDoublePose(std::istream& in, Pose& pose);
void readPoseListBlock(std::istream& in, PoseListRecord& record, std::uint32_t size);
// A scene graph that is not well-formed XML, or nests elements deeper than
// kMaxSceneGraphDepth, ends the read with ReadException 7.
void readSceneGraphXmlBlock(std::istream& in, SceneGraph& graph, std::uint32_t size);
constexpr int kMaxSceneGraphDepth = 256;
void readGnssRecord(GnssRecord& record, std::istream& in, std::uint32_t size);
void readPoseBlock(std::istream& in, FramePoseSet& poseSet, std::uint32_t size);

} // namespace velm_interface
