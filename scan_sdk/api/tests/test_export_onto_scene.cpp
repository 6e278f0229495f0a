// The export and the open's log never write onto the scene being read, whatever name the
// caller gives it; as a caller sees it, through QuillonAPI.h and libQuillon_x64.so.
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

// Points a symbolic link at one folder, then at the other, again and again until stopped: a
// fresh link is renamed over it each time, so the link always names one of the two. Each flip
// is counted, so that a caller can wait until the link has moved since it last looked.
class FolderFlipper {
public:
    FolderFlipper(const fs::path& link, const fs::path& first, const fs::path& second)
        : link_(link), fresh_(link.string() + ".fresh"), targets_{first, second}, thread_([this] { run(); }) {}
    ~FolderFlipper() {
        stop_ = true;
        thread_.join();
    }
    unsigned flips() const { return flips_.load(); }
    // Returns once the link has been flipped again after `seen` flips, however long the
    // machine takes to run the flipping thread.
    void waitPast(unsigned seen) const { flips_.wait(seen); }

private:
    void run() {
        for (unsigned i = 0; !stop_; ++i) {
            std::error_code ec;
            fs::remove(fresh_, ec);
            fs::create_directory_symlink(targets_[i % 2], fresh_, ec);
            fs::rename(fresh_, link_, ec);
            flips_.fetch_add(1);
            flips_.notify_all();
        }
    }
    fs::path link_, fresh_;
    fs::path targets_[2];
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> flips_{0};
    std::thread thread_;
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

// The output path and the log path are opened once, and the file that open reached is compared
// with the scene before anything is emptied. Here the output's folder is a symbolic link that a
// thread keeps flipping between the scene's folder, where the output's name is the scene's, and
// an empty one: each export and each open's log either is refused (export -1, the open without a
// log) or writes a new file in the empty folder, and the scene is never cut. A round starts only
// once the link has flipped since the last one began, so every round meets a link that moved,
// however rarely a busy machine runs the flipping thread; the rounds go on past the first few
// until both outcomes were seen, and give up only after many rounds that each followed a flip.
TEST(ExportOntoScene, AFolderLinkFlippedOntoTheSceneNeverLetsItBeEmptied) {
    Scratch s;
    const fs::path link = s.dir / "flip", written = s.dir / "sub" / "scene.las";
    fs::create_directory_symlink(".", link);
    const std::string output = (link / "scene.las").string();
    struct Kind {
        const char* what;
        long long rounds, mostRounds;
        bool exports;
    } kinds[] = {{"export", 40, 400, true}, {"open's log", 2000, 20000, false}};
    QuillonAPI api;
    ASSERT_EQ(api.open(s.scene.string().c_str(), nullptr), 0);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        long long refused = 0, wrote = 0, otherwise = 0, rounds = 0;
        {
            FolderFlipper flipper(link, ".", "sub");
            unsigned seen = 0;
            for (; rounds < k.rounds || ((refused == 0 || wrote == 0) && rounds < k.mostRounds); ++rounds) {
                flipper.waitPast(seen);
                seen = flipper.flips();
                std::remove(written.c_str());
                if (k.exports) {
                    const int code = api.exportLAS(output.c_str(), false);
                    if (code != 0 && code != -1) ++otherwise;
                    if (code == 0 && !fs::exists(written)) ++otherwise;
                } else {
                    QuillonAPI other;
                    if (other.open(s.scene.string().c_str(), output.c_str()) != 0) ++otherwise;
                }
                (fs::exists(written) ? wrote : refused) += 1;
                if (fs::file_size(s.scene) != s.original.size()) break;
            }
        }
        EXPECT_TRUE(s.intact()) << "after " << rounds << " rounds";
        EXPECT_EQ(otherwise, 0);
        EXPECT_GT(refused, 0) << "after " << rounds << " rounds, each after a flip";
        EXPECT_GT(wrote, 0) << "after " << rounds << " rounds, each after a flip";
    }
}
