// The places a scene holds a JPEG in, read as a caller reads them (QuillonAPI.h alone), each
// with the code it gives for a JPEG it refuses: shared by the image-limit tests and the reader
// benchmark (the PNM tests take its whole-file read too). The scenes are JpegPlaceScenes.h's.
#pragma once

#include "QuillonAPI.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace jpeg_places {

// The code of a whole-file read: 0, or 100 + the code of the ReadException it throws.
inline int wholeFileRead(QuillonAPI& api) {
    QL_AprilTagInformation* tags = nullptr;
    std::size_t count = 0;
    try {
        const int code = api.getSceneAprilTagInformation(tags, count);
        api.free_QL_Buffer(tags);
        return code;
    } catch (const velm_interface::ReadException& e) {
        return 100 + e.code;
    }
}

struct Place {
    const char* name;
    const char* scene;  // the scene's file name, with %s for the JPEG's name
    int refused;        // the code of a read of a JPEG this place refuses
    std::function<int(QuillonAPI&)> read;

    std::string sceneOf(const std::string& jpegName) const {
        std::string s = scene;
        s.replace(s.find("%s"), 2, jpegName);
        return s;
    }
};

// Keyframe files are read by opening the frame (read error 7 when a file cannot be read), the
// preview by a whole-file read (ReadException 3), photos by their pixels (3).
inline const std::vector<Place>& places() {
    static const std::vector<Place> list = [] {
        static std::vector<unsigned char> pixels(2048 * 1024 * 3);
        const auto frame = [](QuillonAPI& api) { return api.openFrame(0); };
        return std::vector<Place>{
            {"colour", "frame_colour_%s.ql", 7, frame},
            {"grey", "frame_grey_%s.ql", 7, frame},
            {"depth", "frame_depth_%s.ql", 7, frame},
            {"alternate", "frame_alternate_%s.ql", 7, frame},
            {"preview", "preview_%s.ql", 103, wholeFileRead},
            {"high_res_photo", "photos_%s.ql", 3,
             [](QuillonAPI& api) { return api.getImageData(0u << 8, pixels.data()); }},
            {"annotation_photo", "photos_%s.ql", 3,
             [](QuillonAPI& api) { return api.getImageData((0u << 8) | 1u, pixels.data()); }},
        };
    }();
    return list;
}

} // namespace jpeg_places
