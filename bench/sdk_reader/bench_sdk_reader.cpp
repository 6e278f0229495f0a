// open on 1,000 keyframes (half up to 10,000 bytes) and 1,000 blocks against a plain read of
// the same file; openFrame at 640x480 and 1920x1440 for raw sections, PNM files and codecs
// 8 (depth) / 2 (colour) against the base decoders alone; whole-file deciphering against
// Crypto++ CFB-8 on the same buffer, keyframes/s with skipImages, and peak RSS; a 16 MB JPEG
// padded with fill bytes or with comments located from a file stream against a plain read;
// JPEGs of 2048 x 1024 with many scans read in every place a scene holds one against a plain
// decode of that size in the same place.
#include "JpegPlaceScenes.h"
#include "TestEncoders.h"
#include "qbase/Assert.h"
#include "qbase/FrameImages.h"
#include "scene_writer/ContentWriter.h"
#include "scene_writer/ImageFileWriter.h"
#include "scene_writer/SceneWriter.h"
#include "velm/ImageFiles.h"
#include "velm/SceneRecord.h"

#define QUILLON_BASE_EXCEPTIONS_DECLARED
#include "QuillonAPI.h"

#include "JpegPlaces.h"

#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cvd/image_io.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

using namespace scene_writer;

namespace {

double peakRssMB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("bench_sdk_reader_" + std::to_string(getpid()) + "_" + name))
        .string();
}

struct File {
    std::string path;
    std::string bytes;
    File(const std::string& name, std::string content) : path(tempPath(name)), bytes(std::move(content)) {
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~File() { std::filesystem::remove(path); }
};

std::uint64_t fnv(const void* p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// 1,000 keyframes, every second one at most 10,000 bytes, and 1,000 metadata blocks.
const File& openScene() {
    static const File f("open.ql", [] {
        SceneSpec s;
        const std::string small = keyframeRecord(sampleKeyframe(0, true, 50, 20));
        const std::string large = keyframeRecord(sampleKeyframe(1, true, 100, 60));
        for (int i = 0; i < 1000; ++i) s.keyframes.push_back(i % 2 ? large : small);
        for (int i = 0; i < 1000; ++i) s.blocks.push_back({static_cast<std::uint32_t>(100 + i % 90), std::string(64, 'b')});
        return writeScene(s, SceneForm::BinaryData);
    }());
    return f;
}

void BM_Open(benchmark::State& state) {
    const File& f = openScene();
    for (auto _ : state) {
        QuillonAPI api;
        benchmark::DoNotOptimize(api.open(f.path.c_str(), nullptr));
    }
    QuillonAPI api;
    api.open(f.path.c_str(), nullptr);
    state.counters["frames"] = api.getFrameCount();
    state.counters["MB"] = static_cast<double>(f.bytes.size()) / 1e6;
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

// The floor of a reading benchmark: the file's bytes read once through a file stream.
void plainRead(benchmark::State& state, const File& f) {
    std::string buf(f.bytes.size(), '\0');
    for (auto _ : state) {
        std::ifstream in(f.path, std::ios::binary);
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["hash"] = static_cast<double>(fnv(buf.data(), buf.size()) & 0xFFFFFF);
}

void BM_PlainReadOfOpenScene(benchmark::State& state) { plainRead(state, openScene()); }
BENCHMARK(BM_PlainReadOfOpenScene)->Unit(benchmark::kMillisecond);

// Frame opening: 0 raw sections, 1 PNM files, 2 codecs 8 (depth) and 2 (colour).
struct FrameCase {
    std::unique_ptr<File> file;
    std::string colourSection, depthSection;
};

const FrameCase& frameCase(int kind, int w, int h) {
    static std::map<std::tuple<int, int, int>, FrameCase> cache;
    FrameCase& c = cache[{kind, w, h}];
    if (c.file) return c;
    const auto colour = patternColour(w, h, 3);
    CVD::Image<unsigned short> depth(CVD::ImageRef(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) depth[y][x] = static_cast<unsigned short>(2000 + x + y);
    KeyframeSpec k = sampleKeyframe(0, kind != 1, w, h);
    // The sample lens with its focal lengths scaled to the image (as at 640 x 480): the same
    // field of view and distortion at every size. Unscaled at 1920 x 1440 the corners lie 2.4
    // focal lengths out, where the set-up's fit of the inverse lens misses by more than its
    // pixel and a half: it refuses the lens, and openFrame would time a refusal.
    const float focalScale = static_cast<float>(w) / 640.0f;
    k.camera[0] *= focalScale;
    k.camera[1] *= focalScale;
    k.greyIndicator = 0;
    k.grey.clear();
    if (kind == 0) {
        k.colour = rawColourSection(colour);
        k.depth = rawDepthSection(depth);
    } else if (kind == 1) {
        k.colour = pnmFile(colour);
        k.depth = pnmFile(depth);
    } else {
        k.colour = enc::frameBlob(2, w, h, enc::rgbpEncode(reinterpret_cast<const unsigned char*>(colour.data()), w, h));
        std::vector<std::uint16_t> px(depth.data(), depth.data() + static_cast<std::size_t>(w) * h);
        std::vector<std::uint8_t> modes(static_cast<std::size_t>(w / 8 - 1) * (h / 8 - 1), 0);
        k.depth = enc::frameBlob(8, w, h, enc::depthFrameEncode(px, w, h, true, 0, modes, nullptr));
    }
    c.colourSection = k.colour;
    c.depthSection = k.depth;
    SceneSpec s;
    s.keyframes.push_back(keyframeRecord(k));
    c.file = std::make_unique<File>("frame" + std::to_string(kind) + "_" + std::to_string(w) + ".ql",
                                    writeScene(s, SceneForm::BinaryData));
    return c;
}

void BM_OpenFrame(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1)),
              h = static_cast<int>(state.range(2));
    const FrameCase& c = frameCase(kind, w, h);
    QuillonAPI api;
    api.open(c.file->path.c_str(), nullptr);
    int code = 0;
    for (auto _ : state) code |= api.openFrame(0);
    if (code != 0) state.SkipWithError("openFrame failed");
    state.SetLabel(kind == 0 ? "raw" : kind == 1 ? "pnm" : "codecs 8/2");
}
BENCHMARK(BM_OpenFrame)->Args({0, 640, 480})->Args({0, 1920, 1440})->Args({1, 640, 480})->Args({1, 1920, 1440})
    ->Args({2, 640, 480})->Args({2, 1920, 1440})->Unit(benchmark::kMillisecond);

// The same images through the base decoders alone (sections) or libCVD (files): the floor.
void BM_DecodersAlone(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1)),
              h = static_cast<int>(state.range(2));
    const FrameCase& c = frameCase(kind, w, h);
    std::uint64_t hash = 0;
    for (auto _ : state) {
        if (kind == 1) {
            std::istringstream ci(c.colourSection), di(c.depthSection);
            CVD::Image<CVD::Rgb<unsigned char>> col;
            CVD::Image<unsigned short> dep;
            CVD::img_load<CVD::Rgb<unsigned char>, CVD::PNM::Reader>(col, ci);
            CVD::img_load<unsigned short, CVD::PNM::Reader>(dep, di);
            hash = dep[h - 1][w - 1];
        } else {
            auto col = decodeColourFrameImage(c.colourSection, 0);
            auto dep = decodeDepthFrameImage(c.depthSection, 0);
            hash = dep[h - 1][w - 1];
        }
        benchmark::DoNotOptimize(hash);
    }
    state.counters["lastDepth"] = static_cast<double>(hash);
}
BENCHMARK(BM_DecodersAlone)->Args({0, 640, 480})->Args({0, 1920, 1440})->Args({1, 640, 480})->Args({1, 1920, 1440})
    ->Args({2, 640, 480})->Args({2, 1920, 1440})->Unit(benchmark::kMillisecond);

// Whole-file reading of an enciphered tail of 200 keyframes with skipImages. Run it alone
// (--benchmark_filter=ReadWholeFile) for a peak RSS of its own.
const File& tailScene() {
    static const File f("tail.ql", [] {
        SceneSpec s;
        const std::string rec = keyframeRecord(sampleKeyframe(0, true, 320, 240));
        for (int i = 0; i < 200; ++i) s.keyframes.push_back(rec);
        return writeScene(s, SceneForm::LightDataEncipheredTail, velm_interface::CipherSettings::builtIn());
    }());
    return f;
}

void BM_ReadWholeFileSkipImages(benchmark::State& state) {
    const File& f = tailScene();
    std::size_t n = 0;
    for (auto _ : state) {
        velm_interface::VelmQlFileInterface scene;
        scene.readWholeFile(f.path, nullptr, nullptr, false, true, {}, true);
        n = scene.keyframes.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
    state.counters["peakRssMB"] = peakRssMB();
}
BENCHMARK(BM_ReadWholeFileSkipImages)->Unit(benchmark::kMillisecond);

// Both decipher the same 8 MiB into a second buffer, so their hashes must agree.
const std::string& cipherInput() {
    static const std::string in = [] {
        std::string b(8 << 20, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) >> 3);
        return b;
    }();
    return in;
}

void BM_Decipher(benchmark::State& state) {
    std::string buf(cipherInput().size(), '\0');
    const auto s = velm_interface::CipherSettings::builtIn();
    const auto* in = reinterpret_cast<const std::uint8_t*>(cipherInput().data());
    for (auto _ : state) {
        auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
        velm_interface::decipherBytes(s, 0, p, in, buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
    state.counters["hash"] = static_cast<double>(fnv(buf.data(), 4096) & 0xFFFFFF);
}
BENCHMARK(BM_Decipher)->Unit(benchmark::kMillisecond);

void BM_CryptoppCfb8Alone(benchmark::State& state) {
    std::string buf(cipherInput().size(), '\0');
    const auto s = velm_interface::CipherSettings::builtIn();
    const auto* in = reinterpret_cast<const std::uint8_t*>(cipherInput().data());
    for (auto _ : state) {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption d(s.key.data(), 16, s.iv.data(), 1);
        auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
        d.ProcessData(p, in, buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
    state.counters["hash"] = static_cast<double>(fnv(buf.data(), 4096) & 0xFFFFFF);
}
BENCHMARK(BM_CryptoppCfb8Alone)->Unit(benchmark::kMillisecond);

// A JPEG of 16 MB: 0 with 4000 fill bytes before each of 4096 markers, 1 with 256 comment
// segments of 64 KB.
const File& paddedJpeg(int padding) {
    static const File fill("fill.jpg", fillPaddedJpeg(tinyJpeg(64, 48), 4096, 4000));
    static const File comments("comments.jpg", [] {
        const std::string jpeg = tinyJpeg(64, 48);
        std::string out = jpeg.substr(0, 2);
        for (int i = 0; i < 256; ++i) out += std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'c');
        return out + jpeg.substr(2);
    }());
    return padding == 0 ? fill : comments;
}

// Locating the JPEG as a record holds it, from a file stream: the cost stays near that of
// reading its bytes once (BM_PlainReadOfPaddedJpeg), whatever they hold.
void BM_LocatePaddedJpeg(benchmark::State& state) {
    const File& f = paddedJpeg(static_cast<int>(state.range(0)));
    std::ifstream in(f.path, std::ios::binary);
    velm_interface::ImageFileKind kind;
    velm_interface::ImageFileLayout layout;
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        benchmark::DoNotOptimize(velm_interface::locateImageFileInStream(in, 0, f.bytes.size(), kind, layout));
    }
    state.counters["MB"] = static_cast<double>(layout.bytes) / 1e6;
    state.counters["located"] = layout.bytes == f.bytes.size() ? 1 : 0;
}
BENCHMARK(BM_LocatePaddedJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlainReadOfPaddedJpeg(benchmark::State& state) {
    plainRead(state, paddedJpeg(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_PlainReadOfPaddedJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// JPEGs of 2048 x 1024 in every place a scene holds one, each scene opened once and the JPEG
// read again and again as a caller reads it there (jpeg_places): a plain file; the progression
// that costs the decoder most within the scan budget, the costliest file the locator accepts;
// and files the locator refuses from their headers (200 progressive scans and a sequential
// frame coding its components 500 times, each tens of plain decodes if decoded; the costliest
// progression one unit past the budget). Each case reports xPlain, its fastest read over the
// fastest plain decode in the same place measured in this run (the floor, plainMs), and fails
// when a read gives another code than the place gives such a file (0 for the first two).
const jpeg_places::Place& jpegPlace(std::size_t place) { return jpeg_places::places()[place]; }

// The scenes, written once into a folder of their own.
class JpegPlaceScenes {
public:
    JpegPlaceScenes() : dir_(tempPath("jpeg_scans")) {
        std::filesystem::create_directories(dir_);
        const auto cipher = velm_interface::CipherSettings::builtIn();
        for (const auto& [name, file] : jpeg_places::manyScanFiles())
            for (const auto& [sceneName, bytes] : jpeg_places::placeScenes(name, file, cipher))
                std::ofstream(dir_ / sceneName, std::ios::binary)
                    .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~JpegPlaceScenes() { std::filesystem::remove_all(dir_); }
    std::string path(std::size_t place, const std::string& file) const {
        return (dir_ / jpegPlace(place).sceneOf(file)).string();
    }

private:
    std::filesystem::path dir_;
};

const JpegPlaceScenes& jpegPlaceScenes() {
    static const JpegPlaceScenes scenes;
    return scenes;
}

// One read of the place: its seconds, and its code in `code`.
double timedJpegRead(std::size_t place, QuillonAPI& api, int& code) {
    const auto start = std::chrono::steady_clock::now();
    code = jpegPlace(place).read(api);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of five plain decodes in the place, once per place and run; 0 when one failed.
double plainJpegDecode(std::size_t place) {
    static std::map<std::size_t, double> floors;
    const auto known = floors.find(place);
    if (known != floors.end()) return known->second;
    QuillonAPI api;
    double fastest = std::numeric_limits<double>::infinity();
    bool read = api.open(jpegPlaceScenes().path(place, "plain").c_str(), nullptr) == 0;
    for (int run = 0; run < 5 && read; ++run) {
        int code = 0;
        fastest = std::min(fastest, timedJpegRead(place, api, code));
        read = code == 0;
    }
    return floors[place] = read ? fastest : 0.0;
}

void jpegScans(benchmark::State& state, std::size_t place, const std::string& file) {
    const jpeg_places::Place& p = jpegPlace(place);
    const int expected = file == "plain" || file == "budget" ? 0 : p.refused;
    const double plain = plainJpegDecode(place);
    QuillonAPI api;
    if (plain <= 0.0 || api.open(jpegPlaceScenes().path(place, file).c_str(), nullptr) != 0) {
        state.SkipWithError("the scene or its plain JPEG could not be read");
        return;
    }
    double fastest = std::numeric_limits<double>::infinity();
    int code = expected;
    for (auto _ : state) {
        int read = 0;
        const double seconds = timedJpegRead(place, api, read);
        state.SetIterationTime(seconds);
        fastest = std::min(fastest, seconds);
        if (read != expected) code = read;
    }
    if (code != expected) {
        state.SkipWithError(("read gave " + std::to_string(code) + ", not " + std::to_string(expected)).c_str());
        return;
    }
    state.counters["xPlain"] = fastest / plain;
    state.counters["plainMs"] = plain * 1e3;
}

[[maybe_unused]] const bool jpegScanCasesRegistered = [] {
    for (std::size_t place = 0; place < jpeg_places::places().size(); ++place)
        for (const char* file : {"plain", "budget", "progressive200", "sequential500", "over_budget"})
            benchmark::RegisterBenchmark(
                ("BM_JpegScans/" + std::string(jpegPlace(place).name) + "/" + file).c_str(), jpegScans, place,
                std::string(file))
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
