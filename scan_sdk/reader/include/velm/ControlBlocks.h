// Control targets (block 407), target distances (408) and reference points (409).
#pragma once

#include <TooN/TooN.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace velm_interface {

// Has no virtual destructor, so derived records must be held and destroyed as their own type, as
// the vectors of SceneControlData do.
struct SceneItemRecord {
    // A fresh random identifier; the block's own replaces it, also when empty.
    SceneItemRecord();
    std::string id;
    std::vector<std::uint8_t> trailingBytes;
};

struct ControlTargetRecord : SceneItemRecord {
    double position[3] = {0.0, 0.0, 0.0};
    std::string name;
    bool blockFlag = false;
};

struct TargetDistanceRecord : SceneItemRecord {
    std::string targetA;
    std::string targetB;
    double distance = 0.0;
};

// Not derived from SceneItemRecord, so it carries no id; its coordinates are float where a control
// target's are double.
struct ReferencePointRecord {
    std::string name;
    // TooN leaves a default-constructed vector uninitialised, hence the explicit zeros.
    TooN::Vector<3, float> position = TooN::Zeros;
    std::vector<std::uint8_t> trailingBytes;
};

struct SceneControlData {
    std::vector<ControlTargetRecord> controlTargets;
    std::vector<TargetDistanceRecord> targetDistances;
    std::vector<ReferencePointRecord> referencePoints;
    // A list added to this struct must be cleared here too, or its old entries would outlive the
    // call.
    void clear() {
        controlTargets.clear();
        targetDistances.clear();
        referencePoints.clear();
    }
};

void readControlTargetBlock(ControlTargetRecord& r, std::istream& in, std::uint32_t size);
void readTargetDistanceBlock(TargetDistanceRecord& r, std::istream& in, std::uint32_t size);
void readReferencePointBlock(ReferencePointRecord& r, std::istream& in, std::uint32_t size);

} // namespace velm_interface
