// Writes the scenes of the allocation-failure tests into the folder given as argument: a room
// seen through a pinhole, through a distorted lens and with its colour at half resolution
// (sized sections), and one frame whose images are PNM files. Run at test time.
#include "scene_writer/FixtureFile.h"
#include "scene_writer/SceneWriter.h"
#include "scene_writer/SyntheticRoom.h"

#include <filesystem>
#include <iostream>

using namespace scene_writer;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_allocation_fixtures <folder>\n";
        return 1;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);

    // Small frames of one size (the colour at half resolution must still be 50 pixels wide), so
    // that the export sets up one camera for the two pinhole views and one for the distorted view:
    // each failure is followed by a whole export.
    std::vector<RoomView> views(3);
    for (RoomView& v : views) {
        v.width = 100;
        v.height = 32;
    }
    views[1].halfResolutionColour = true;
    views[1].position = {400.0, -200.0, 300.0};
    views[2].distorted = true;
    views[2].yaw = 1.3;
    saveFixture(dir, "room.ql", roomScene(views));

    SceneSpec files;
    files.keyframes.push_back(keyframeRecord(sampleKeyframe(0, false)));
    saveFixture(dir, "files.ql", writeScene(files, SceneForm::BinaryData));
    return 0;
}
