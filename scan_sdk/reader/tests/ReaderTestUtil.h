// Helpers shared by the reader tests: streams over bytes, temporary scene files.
#pragma once

#include "scene_writer/SceneWriter.h"
#include "velm/ReadException.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace rt {

inline std::istringstream streamOf(const std::string& bytes) {
    return std::istringstream(bytes, std::ios_base::in | std::ios_base::binary);
}

// The ReadException code of f, or -1 when it returns normally.
inline int readCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const velm_interface::ReadException& e) {
        return e.code;
    }
    return -1;
}

// A file in a fresh folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& bytes, const std::string& name = "scene.ql") {
        char tmpl[] = "/tmp/sdkreaderXXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/" + name;
        std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove_all(dir_); }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, path_;
};

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old) old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

} // namespace rt
