// The export and the open's log never write onto the scene being read, whatever name the
// caller gives it; as a caller sees it, through QuillonAPI.h and libQuillon_x64.so.
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder of this process holding the fixture scene as scene.las (a name a user may
// give a scene), a symbolic link and a hard link to it, and an empty sub-folder.
struct Scratch {
    fs::path dir = fs::path(::testing::TempDir()) / ("quillon_onto_scene_" + std::to_string(::getpid()));
    fs::path scene = dir / "scene.las";
    fs::path symlink = dir / "symlink.las";
    fs::path hardlink = dir / "hardlink.las";
    std::string original;

    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        fs::copy_file(QUILLON_ONTO_SCENE_FIXTURE, scene);
        fs::create_symlink(scene.filename(), symlink);
        fs::create_hard_link(scene, hardlink);
        original = bytesOf(scene);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The scene byte for byte as it was, its two links still in place.
    ::testing::AssertionResult intact() const {
        const std::string now = bytesOf(scene);
        if (now != original)
            return ::testing::AssertionFailure()
                   << "the scene changed: " << now.size() << " bytes, " << original.size() << " before";
        if (!fs::is_symlink(symlink) || fs::hard_link_count(scene) != 2)
            return ::testing::AssertionFailure() << "a link to the scene is gone";
        return ::testing::AssertionSuccess();
    }
};

} // namespace

TEST(ExportOntoScene, EveryNameOfTheOpenSceneIsRefusedAndTheSceneKept) {
    // Paths in the scratch folder; the relative one is spelt from the working directory.
    const auto in = [](const Scratch& s, const fs::path& p) { return (s.dir / p).string(); };
    struct Case {
        const char* what;
        fs::path opened, output;
        bool relative = false;
    } cases[] = {
        {"the same path", "scene.las", "scene.las"},
        {"with ./", "scene.las", "./scene.las"},
        {"with ..", "scene.las", "sub/../scene.las"},
        {"relative", "scene.las", "scene.las", true},
        {"a symbolic link", "scene.las", "symlink.las"},
        {"a hard link", "scene.las", "hardlink.las"},
        {"opened through the link", "symlink.las", "scene.las"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Scratch s;
        ASSERT_GT(s.original.size(), 1000u);
        std::string output = in(s, c.output);
        if (c.relative) output = fs::relative(output, fs::current_path()).string();
        QuillonAPI api;
        ASSERT_EQ(api.open(in(s, c.opened).c_str(), nullptr), 0);
        const int frames = api.getFrameCount();
        ASSERT_GT(frames, 0);
        for (bool compress : {false, true}) EXPECT_EQ(api.exportLAS(output.c_str(), compress), -1) << output;
        EXPECT_TRUE(s.intact());
        // The open scene still reads: every frame opens.
        for (int i = 0; i < frames; ++i) EXPECT_EQ(api.openFrame(i), 0) << "frame " << i;
    }
}

TEST(ExportOntoScene, AnotherFileBesideTheSceneIsWritten) {
    Scratch s;
    QuillonAPI api;
    ASSERT_EQ(api.open(s.scene.string().c_str(), nullptr), 0);
    const fs::path out = s.dir / "sub" / ".." / "scene_copy.las";
    EXPECT_EQ(api.exportLAS(out.string().c_str(), false), 0);
    // More than the 235-byte header: the points are there.
    EXPECT_GT(fs::file_size(out), 235u);
    EXPECT_TRUE(s.intact());
}

TEST(ExportOntoScene, OpenLogNamingTheSceneIsNotWritten) {
    Scratch s;
    for (const fs::path& log : {s.scene, s.symlink, s.hardlink}) {
        SCOPED_TRACE(log.string());
        QuillonAPI api;
        EXPECT_EQ(api.open(s.scene.string().c_str(), log.string().c_str()), 0);
        EXPECT_TRUE(s.intact());
        EXPECT_GT(api.getFrameCount(), 0);
    }
}

// The scene is known by the file open opened, not by its path: once the scene is renamed while
// open, or the working folder changes under a relative scene path, every name of the scene is
// still refused and the scene kept byte for byte, while the path open was given, which names
// another file by then, is written from the open scene.
TEST(ExportOntoScene, TheOpenSceneIsRefusedOnceItMoved) {
    for (const bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "renamed while open" : "working folder changed");
        const Scratch s;
        // Declared after the scratch folder, so that the working folder is back before it goes.
        struct WorkingFolder {
            fs::path was = fs::current_path();
            ~WorkingFolder() { fs::current_path(was); }
        } restore;
        QuillonAPI api;
        fs::path sceneNow = s.scene, openedPath;
        std::vector<std::string> names{s.hardlink.string()};
        if (renamed) {
            openedPath = s.scene;
            ASSERT_EQ(api.open(openedPath.string().c_str(), nullptr), 0);
            sceneNow = s.dir / "moved.las";
            fs::rename(s.scene, sceneNow);
        } else {
            fs::current_path(s.dir);
            openedPath = "scene.las";
            ASSERT_EQ(api.open(openedPath.string().c_str(), nullptr), 0);
            fs::current_path(s.dir / "sub");
            names.push_back("../scene.las");
        }
        names.push_back(sceneNow.string());
        for (const std::string& output : names)
            for (bool compress : {false, true}) EXPECT_EQ(api.exportLAS(output.c_str(), compress), -1) << output;
        EXPECT_TRUE(bytesOf(sceneNow) == s.original);

        EXPECT_EQ(api.exportLAS(openedPath.string().c_str(), false), 0);
        EXPECT_GT(fs::file_size(openedPath), 235u);
        EXPECT_TRUE(bytesOf(sceneNow) == s.original);
    }
}
