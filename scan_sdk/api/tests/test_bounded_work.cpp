// Files that would make the facade work without end, wait for ever or hold memory for every
// frame: each call runs in a child process under an alarm (and, without sanitizers, an
// address-space limit), so a regression ends the test instead of the machine's patience.
// Only QuillonAPI.h and libQuillon_x64.so, with a header-only test helper; the scenes come from
// the scene writer at build time.
#include "QuillonAPI.h"
#include "sdk_test/AddressSpace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kDir = QUILLON_BOUND_FIXTURES;
std::string fixture(const std::string& name) { return kDir + "/" + name; }

std::string scratch(const std::string& name) {
    return ::testing::TempDir() + "quillon_bound_" + std::to_string(::getpid()) + "_" + name;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Point count and point offset of a LAS header; -1 when the file has no LAS header.
struct LasHead {
    long long count = -1;
    long long pointOffset = -1;
    int format = -1;
};
LasHead lasHead(const std::string& path) {
    const std::string b = fileBytes(path);
    LasHead h;
    if (b.size() < 235 || b.compare(0, 4, "LASF") != 0) return h;
    std::uint32_t count = 0, offset = 0;
    std::memcpy(&count, b.data() + 107, 4);
    std::memcpy(&offset, b.data() + 96, 4);
    h.count = count;
    h.pointOffset = offset;
    h.format = static_cast<unsigned char>(b[104]);
    return h;
}

struct ChildResult {
    bool finished = false;  // the body returned (no signal, no alarm)
    int signal = 0;
    std::vector<long long> values;
};

// Runs body in a forked child that is killed by SIGALRM after `seconds`. With addressSpace > 0
// the child may map at most that many bytes beyond what it holds when it starts (not under a
// sanitizer, see SDK_TEST_SANITIZED). The values the body reports come back through a pipe.
ChildResult inChild(const std::function<void(std::vector<long long>&)>& body, unsigned seconds,
                    std::uint64_t addressSpace = 0) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
#ifndef SDK_TEST_SANITIZED
        if (addressSpace > 0) {
            if (!sdk_test::limitAddressSpaceBeyondNow(addressSpace)) ::_exit(100);
        }
#else
        (void)addressSpace;
#endif
        ::alarm(seconds);
        std::vector<long long> values;
        try {
            body(values);
        } catch (...) {
            ::_exit(101);
        }
        const auto* p = reinterpret_cast<const char*>(values.data());
        std::size_t left = values.size() * sizeof(long long);
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) ::_exit(102);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult result;
    if (pid < 0) {
        ::close(fds[0]);
        return result;
    }
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return result;
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "child exited with " << WEXITSTATUS(status) << " (101: an exception, 100: no limit set)";
    result.values.resize(bytes.size() / sizeof(long long));
    if (!result.values.empty())
        std::memcpy(result.values.data(), bytes.data(), result.values.size() * sizeof(long long));
    return result;
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A FIFO nobody writes to or reads from: opening it for reading or writing blocks.
struct Fifo {
    std::string path;
    explicit Fifo(const std::string& name = "fifo") : path(scratch(name)) { ::mkfifo(path.c_str(), 0600); }
    ~Fifo() { std::remove(path.c_str()); }
};

// Puts a FIFO in a regular file's place and back, again and again, until stopped; the file
// waits under a name of its own meanwhile, and is back in its place when the swapping ends.
// Each trade there and back is counted.
class FifoSwapper {
public:
    FifoSwapper(const std::string& file, const std::string& fifo)
        : file_(file), fifo_(fifo), parked_(file + ".parked"), thread_([this] { run(); }) {}
    ~FifoSwapper() {
        stop_ = true;
        thread_.join();
    }
    unsigned long long trades() const { return trades_.load(); }

private:
    void run() {
        while (!stop_) {
            ::rename(file_.c_str(), parked_.c_str());
            ::rename(fifo_.c_str(), file_.c_str());
            ::rename(file_.c_str(), fifo_.c_str());
            ::rename(parked_.c_str(), file_.c_str());
            trades_.fetch_add(1);
        }
    }
    std::string file_, fifo_, parked_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> trades_{0};
    std::thread thread_;
};

} // namespace

// Block 0 may claim up to 0xFFFFFFFF frames in a 28-byte file. The facade offers the frames
// the file holds (none), the export walks none of them, and the log keeps the stored value.
TEST(BoundedWork, StoredFrameCountWithoutRecords) {
    struct Case {
        const char* file;
        const char* logLine;
    } cases[] = {
        {"count_7fffffff.ql", "Number of frames: 2147483647"},
        {"count_ffffffff.ql", "Number of frames: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string log = scratch("count.log"), las = scratch("count.las");
        const ChildResult r = inChild(
            [&](std::vector<long long>& v) {
                QuillonAPI api;
                v.push_back(api.open(fixture(c.file).c_str(), log.c_str()));
                v.push_back(api.getFrameCount());
                v.push_back(api.openFrame(0));
                v.push_back(api.exportLAS(las.c_str(), false));
            },
            60);
        EXPECT_TRUE(r.finished) << "signal " << r.signal << (r.signal == SIGALRM ? " (no end in sight)" : "");
        EXPECT_EQ(r.values, (std::vector<long long>{0, 0, 5, 0}));
        const std::vector<std::string> logLines = lines(log);
        ASSERT_GE(logLines.size(), 2u);
        EXPECT_EQ(logLines[1], c.logLine);
        const LasHead head = lasHead(las);
        EXPECT_EQ(head.count, 0);
        EXPECT_EQ(head.pointOffset, 235);
        std::remove(log.c_str());
        std::remove(las.c_str());
    }
}

// Forty frames of 1.4 to 1.8 million pixels (about 25 MB of buffers each), rising or falling
// in size: every frame is exported (its first row, one point a column) within 160 MB more
// address space than the child held before, where keeping every frame's rays, or every
// frame's image copies, would take 300 MB to 1 GB. The alarm only ends an export that never
// finishes: one takes some 15 s on a machine kept busy, and ten times that under ThreadSanitizer.
TEST(BoundedWork, ExportMemoryStaysNearTheLargestFrame) {
    constexpr std::uint64_t kAddressSpace = 160ull << 20;
    long long columns = 0;
    for (int i = 0; i < 40; ++i) columns += 1384 + 4 * i;
    for (const char* file : {"rising.ql", "falling.ql"}) {
        SCOPED_TRACE(file);
        const std::string las = scratch("sized.las");
        const ChildResult r = inChild(
            [&](std::vector<long long>& v) {
                QuillonAPI api;
                v.push_back(api.open(fixture(file).c_str(), nullptr));
                v.push_back(api.getFrameCount());
                v.push_back(api.exportLAS(las.c_str(), false));
            },
            600, kAddressSpace);
        EXPECT_TRUE(r.finished) << "signal " << r.signal << " (SIGSEGV or SIGABRT: out of address space)";
        EXPECT_EQ(r.values, (std::vector<long long>{0, 40, 0}));
        EXPECT_EQ(lasHead(las).count, columns);
        std::remove(las.c_str());
    }
}

// Memory that cannot be had is std::bad_alloc out of the facade, never an internal check's
// abort: open and export run under address-space limits rising from far too little to enough,
// 2 MB apart, so that one allocation after another (the image blocks, the buffer stacks, the
// decoded images) is the one that fails. Each run ends with std::bad_alloc or, once the
// limit is enough, with the file written.
TEST(BoundedWork, ExportOutOfMemoryIsBadAlloc) {
#ifdef SDK_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's allocator cannot be run out of memory";
#endif
    constexpr long long kBadAlloc = -2;
    const std::string las = scratch("limited.las");
    long long badAllocs = 0, exported = -1;
    for (std::uint64_t mb = 2; mb <= 200 && exported < 0; mb += 2) {
        SCOPED_TRACE(std::to_string(mb) + " MB");
        const ChildResult r = inChild(
            [&](std::vector<long long>& v) {
                QuillonAPI api;
                try {
                    v.push_back(api.open(fixture("two_sized.ql").c_str(), nullptr));
                    v.push_back(api.exportLAS(las.c_str(), false));
                } catch (const std::bad_alloc&) {
                    v.push_back(kBadAlloc);
                }
            },
            60, mb << 20);
        ASSERT_TRUE(r.finished) << "signal " << r.signal << (r.signal == SIGABRT ? " (an internal check)" : "");
        if (r.values == std::vector<long long>{0, 0}) {
            exported = static_cast<long long>(mb);
        } else {
            ASSERT_FALSE(r.values.empty());
            EXPECT_EQ(r.values.back(), kBadAlloc);
            ++badAllocs;
        }
    }
    EXPECT_GT(exported, 0) << "no limit up to 200 MB was enough";
    EXPECT_GT(badAllocs, 0);
    std::remove(las.c_str());
}

// Only regular files are opened: a FIFO as the scene path (kept by the failed open for the
// scene-wide tag list) or as the log path neither blocks nor is written to.
TEST(BoundedWork, FifosAreNeverOpened) {
    Fifo fifo;
    struct stat st {};
    ASSERT_EQ(::stat(fifo.path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISFIFO(st.st_mode));
    const ChildResult r = inChild(
        [&](std::vector<long long>& v) {
            {
                QuillonAPI api;
                v.push_back(api.open(fifo.path.c_str(), nullptr));
                QL_AprilTagInformation* tags = nullptr;
                std::size_t count = 7;
                v.push_back(api.getSceneAprilTagInformation(tags, count));
                v.push_back(static_cast<long long>(count));
                v.push_back(tags == nullptr);
                api.free_QL_Buffer(tags);
            }
            {
                QuillonAPI api;
                v.push_back(api.open(fixture("count_7fffffff.ql").c_str(), fifo.path.c_str()));
            }
        },
        60);
    EXPECT_TRUE(r.finished) << "signal " << r.signal << (r.signal == SIGALRM ? " (blocked on the FIFO)" : "");
    EXPECT_EQ(r.values, (std::vector<long long>{2, 0, 0, 1, 0}));
}

// The kind of the log path and of the export's output is tested on the opened descriptor: a
// FIFO taking a file's place between a test of the path and its open (here put in and taken out
// as fast as the machine can) is neither waited for nor written. An open whose log keeps trading
// places with one opens the scene; an export whose output does returns 0 or -1. The scene-wide
// tag list reads the scene open opened, so a FIFO trading places with the scene's path changes
// nothing: every round gives all the scene's tags. The rounds go on past the first 2000 until
// each swapper has traded places 2000 times meanwhile, so that a machine too busy to run the
// swappers takes longer rather than leaving the paths still.
TEST(BoundedWork, FifoTakingAFilesPlaceIsNeverWaitedFor) {
    const std::string scene = scratch("traded.ql"), log = scratch("traded.log"), las = scratch("traded.las");
    {
        std::ifstream in(fixture("tagged.ql"), std::ios::binary);
        std::ofstream(scene, std::ios::binary) << in.rdbuf();
        std::ofstream{log};
        std::ofstream{las};
    }
    Fifo sceneFifo("scene_fifo"), logFifo("log_fifo"), lasFifo("las_fifo");
    constexpr long long kRounds = 2000;
    constexpr unsigned kRoundSeconds = 60;
    const ChildResult r = inChild(
        [&](std::vector<long long>& v) {
            const auto sceneTags = [](QuillonAPI& api) -> long long {
                QL_AprilTagInformation* tags = nullptr;
                std::size_t count = 0;
                const int code = api.getSceneAprilTagInformation(tags, count);
                api.free_QL_Buffer(tags);
                return code == 0 ? static_cast<long long>(count) : -1 - code;
            };
            QuillonAPI api;
            v.push_back(api.open(scene.c_str(), nullptr));
            const long long all = sceneTags(api);
            v.push_back(all > 0);
            long long whole = 0, logged = 0, exported = 0, rounds = 0;
            {
                FifoSwapper sceneSwapper(scene, sceneFifo.path), logSwapper(log, logFifo.path),
                    lasSwapper(las, lasFifo.path);
                const FifoSwapper* swappers[] = {&sceneSwapper, &logSwapper, &lasSwapper};
                unsigned long long before[3];
                for (int i = 0; i < 3; ++i) before[i] = swappers[i]->trades();
                const auto traded = [&] {
                    for (int i = 0; i < 3; ++i)
                        if (swappers[i]->trades() - before[i] < static_cast<unsigned long long>(kRounds)) return false;
                    return true;
                };
                for (; rounds < kRounds || !traded(); ++rounds) {
                    // The alarm catches a round that blocks, however slowly a busy or
                    // instrumented process goes through all of them.
                    ::alarm(kRoundSeconds);
                    whole += sceneTags(api) == all;
                    QuillonAPI other;
                    logged += other.open(fixture("tagged.ql").c_str(), log.c_str()) == 0;
                    const int code = api.exportLAS(las.c_str(), false);
                    exported += code == 0 || code == -1;
                }
            }
            v.push_back(whole == rounds);
            v.push_back(logged == rounds);
            v.push_back(exported == rounds);
        },
        120);
    EXPECT_TRUE(r.finished) << "signal " << r.signal << (r.signal == SIGALRM ? " (blocked on the FIFO)" : "");
    EXPECT_EQ(r.values, (std::vector<long long>{0, 1, 1, 1, 1}));
    std::remove(scene.c_str());
    std::remove(log.c_str());
    std::remove(las.c_str());
}
