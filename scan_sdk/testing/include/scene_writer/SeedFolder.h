// The seed files of a fuzz target: <root>/<target>/<prefix>0, <prefix>1, ... in the order they
// are given, so that seed makers sharing one target's folder keep apart by their prefixes.
#pragma once

#include "FixtureFile.h"

#include <filesystem>
#include <string>
#include <utility>

namespace scene_writer {

class SeedFolder {
public:
    SeedFolder(const std::string& root, const std::string& target, std::string prefix = "seed")
        : dir_(std::filesystem::path(root) / target), prefix_(std::move(prefix)) {
        std::filesystem::create_directories(dir_);
    }
    void operator()(const std::string& bytes) {
        saveFixture(dir_.string(), prefix_ + std::to_string(count_++), bytes);
    }

private:
    std::filesystem::path dir_;
    std::string prefix_;
    int count_ = 0;
};

} // namespace scene_writer
