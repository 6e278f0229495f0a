// The SDK as a caller sees it: only QuillonAPI.h and libQuillon_x64.so.
#include "QuillonAPI.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::string kDir = QUILLON_FIXTURES;
std::string fixture(const std::string& name) { return kDir + "/" + name; }

std::vector<std::string> logLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// One log file per process: the tests of this program run side by side as separate processes.
struct Log {
    std::string path = ::testing::TempDir() + "quillon_open_" + std::to_string(::getpid()) + ".log";
    ~Log() { std::remove(path.c_str()); }
    std::vector<std::string> lines() const { return logLines(path); }
};

} // namespace

TEST(QuillonCaller, OpenCodesAndTheirLogLines) {
    struct Case {
        const char* name; // null: a null path
        int code;
        const char* line;
    } cases[] = {
        {nullptr, 2, "Given path is not a file!"},
        {"", 2, "Given path is not a file!"},
        {"missing.ql", 2, "Given path is not a file!"},
        {".", 2, "Given path is not a file!"},
        {"not_a_scene.bin", 3, "ERROR: Given file stream is not a QL file."},
        {"negative_size.ql", 3, "ERROR: Unspecified file reading error"},
        {"record_10000_refused.ql", 3, "ERROR: Error Reading frame image."},
        {"light_partly.ql", 5, "ERROR: QLX format is not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        Log log;
        QuillonAPI api;
        const std::string p = c.name ? (std::string(c.name) == "." ? kDir : fixture(c.name)) : std::string();
        EXPECT_EQ(api.open(c.name ? p.c_str() : nullptr, log.path.c_str()), c.code);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

TEST(QuillonCaller, SummaryOfASuccessfulOpen) {
    Log log;
    QuillonAPI api;
    const char* before = std::setlocale(LC_ALL, nullptr);
    const std::string localeBefore = before ? before : "";
    ASSERT_EQ(api.open(fixture("good.ql").c_str(), log.path.c_str()), 0);
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), localeBefore);
    const std::vector<std::string> expected = {
        "==== Summary: ====",   "Number of frames: 3",     "High Res: 4",      "Scan Time: 1700000000",
        "Scene ID: -2",         "PP done: 1",              "Base Scene PP done: -1", "Append start: 2",
        "Output transform code: 1", "Read QL success.",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(api.getFrameCount(), 3);
    // No log path, or one in a missing folder: the scene opens all the same.
    QuillonAPI quiet;
    EXPECT_EQ(quiet.open(fixture("good.ql").c_str(), nullptr), 0);
    EXPECT_EQ(quiet.open(fixture("good.ql").c_str(), (kDir + "/no/such/folder/log.txt").c_str()), 0);
}

TEST(QuillonCaller, FrameCodesByState) {
    {
        QuillonAPI api;
        EXPECT_EQ(api.openFrame(0), 1);  // never opened
        EXPECT_EQ(api.getFrameCount(), 0);
        api.closeFrame();  // nothing to close
        EXPECT_EQ(api.open(fixture("missing.ql").c_str(), nullptr), 2);
        EXPECT_EQ(api.openFrame(0), 2);  // a stream but no scene record
    }
    {
        QuillonAPI api;
        ASSERT_EQ(api.open(fixture("good.ql").c_str(), nullptr), 0);
        EXPECT_EQ(api.openFrame(-1), 6);
        EXPECT_EQ(api.openFrame(3), 6);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(api.openFrame(i), 0) << i;
        api.closeFrame();
        // A failed open closes the file but keeps the scene record.
        EXPECT_EQ(api.open(fixture("missing.ql").c_str(), nullptr), 2);
        EXPECT_EQ(api.getFrameCount(), 3);
        EXPECT_EQ(api.openFrame(0), 3);
        // A reader exception leaves the record unread.
        EXPECT_EQ(api.open(fixture("negative_size.ql").c_str(), nullptr), 3);
        EXPECT_EQ(api.openFrame(0), 4);
        EXPECT_EQ(api.open(fixture("no_frames.ql").c_str(), nullptr), 0);
        EXPECT_EQ(api.openFrame(0), 5);
        EXPECT_EQ(api.open(fixture("light_partly.ql").c_str(), nullptr), 5);
        EXPECT_EQ(api.openFrame(0), 3);
        EXPECT_EQ(api.getFrameCount(), 0);
        // A record cut short is a reader exception of the frame, not of the open.
        EXPECT_EQ(api.open(fixture("cut_last_frame.ql").c_str(), nullptr), 0);
        EXPECT_EQ(api.openFrame(1), 0);
        EXPECT_EQ(api.openFrame(2), 7);
        EXPECT_EQ(api.openFrame(1), 0);
        // The enciphered tail holds the frames: the head alone lists no record, so the facade
        // offers none of the three that block 0 counts.
        EXPECT_EQ(api.open(fixture("light_tail.ql").c_str(), nullptr), 0);
        EXPECT_EQ(api.getFrameCount(), 0);
        EXPECT_EQ(api.openFrame(0), 5);
    }
}

TEST(QuillonCaller, SmallRecordsAreReadWhenTheSceneOpens) {
    // Records up to 10,000 bytes are parsed by open; larger ones only by openFrame.
    struct Case {
        const char* name;
        int openCode;
        int frameCode;
    } cases[] = {
        {"record_10000.ql", 0, 0},
        {"record_10001.ql", 0, 0},
        {"record_10000_refused.ql", 3, 4},
        {"record_10001_refused.ql", 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuillonAPI api;
        EXPECT_EQ(api.open(fixture(c.name).c_str(), nullptr), c.openCode);
        EXPECT_EQ(api.openFrame(0), c.frameCode);
    }
}

TEST(QuillonCaller, InternalCheckReachesTheCaller) {
    QuillonAPI api;
    try {
        api.open(fixture("block33.ql").c_str(), nullptr);
        FAIL() << "no exception";
    } catch (const HVInternalException& e) {
        const std::runtime_error& base = e;
        EXPECT_NE(std::string(base.what()), "");
    }
    try {
        api.open(fixture("block33.ql").c_str(), nullptr);
    } catch (const HVExceptionBase&) {
        SUCCEED();
    }
}
