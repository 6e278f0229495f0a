// Dispatch of the scene-content blocks: annotations (200-205, 250-254, 310-314), fields
// (300-305, 350-355), the measurement (202), preview, pose arrays, scene graph, GNSS,
// pose set and control blocks (402-409) and photos (500, 501). Until a reader takes a
// block it is stepped over by its size.
#include "velm/SceneRecord.h"

namespace velm_interface {

bool isContentBlock(std::uint32_t type) {
    return (type >= 200 && type <= 205) || (type >= 250 && type <= 254) || (type >= 300 && type <= 305) ||
           (type >= 310 && type <= 314) || (type >= 350 && type <= 355) || (type >= 402 && type <= 409) ||
           type == 500 || type == 501;
}

bool readContentBlock(VelmQlFileInterface&, std::istream&, std::uint32_t, std::int32_t, const MetadataFlags&) {
    return false;
}

} // namespace velm_interface
