// Writing a fixture or seed file: <dir>/<name> holding exactly `bytes`.
#pragma once

#include <fstream>
#include <string>

namespace scene_writer {

inline void saveFixture(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace scene_writer
