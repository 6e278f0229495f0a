// Writes the sample scene of quillon_export: four frames of a synthetic room from different
// places, one through a distorted lens and one with its colour at half resolution.
#include "scene_writer/SyntheticRoom.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: quillon_make_sample_scene <scene.ql>\n";
        return 2;
    }
    std::vector<scene_writer::RoomView> views(4);
    for (std::size_t i = 0; i < views.size(); ++i) {
        views[i].width = 320;
        views[i].height = 240;
        views[i].yaw = 1.3 * static_cast<double>(i);
        views[i].position = {-600.0 + 400.0 * static_cast<double>(i), -200.0, 300.0 * static_cast<double>(i) - 500.0};
    }
    views[2].halfResolutionColour = true;
    views[3].distorted = true;
    const std::string bytes = scene_writer::roomScene(views);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
